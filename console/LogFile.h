#pragma once
// Reading the gateway's own log files for the viewers. Only regular files are
// read: a pipe or a device put where a log should be would otherwise hang the
// reader or feed it without end. Reading goes in blocks, so that a reader on
// its own thread can stop between two of them.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelv {

class TLogFile {
 public:
  enum class TOpen { Opened, Missing, Failed };

  TLogFile() = default;
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // Missing: there is no file of that name (not an error for a viewer).
  // Failed: *error (GBK, fit for the log) says why it cannot be read.
  TOpen Open(const std::string& path, std::string* error);
  // Appends up to max bytes to out. The count appended, 0 at the end of the
  // file, -1 with *error set when reading fails.
  ssize_t ReadSome(std::string& out, size_t max, std::string* error);

 private:
  int fd_ = -1;
  std::string path_;
};

// The lines as one text for a memo, "\n" between them.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace kelv
