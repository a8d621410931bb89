#pragma once
// gwclient's download commands: "list" asks the gateway for its file list
// (9002) and prints it; "download" fetches files in blocks (9003) over one
// connection, all requested at once, inflates twins and checks every size
// against the list.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::gwclient {

// argv[0] is the command word. Exit: 0 done and checked, 1 usage error,
// 2 connection, timeout or unreadable reply, 3 the gateway refused the list
// or a file did not arrive whole.
int DownloadCommand(int argc, char** argv);

// One row of the file list: path (GBK, "\" between its parts), size, time.
struct ListRow {
  std::string path;
  size_t size = 0;
  std::string time;
};

// The rows of a 9002 answer; rows that are not path|size|time| are left out
// (a cipher-'1' answer ends in blanks).
std::vector<ListRow> ParseFileList(std::string_view text);

// The whole zlib stream at the start of Bytes, inflated; nullopt when it is
// not one complete stream. Bytes behind it (the blanks that fill a DES
// block) are allowed only when blanksMayFollow is set.
std::optional<std::string> InflateTwin(std::string_view bytes, bool blanksMayFollow);

}  // namespace kelv::gwclient
