#pragma once
// Which paths a client may download: the path of a 9003 request, kept inside
// the download folder, and the names the folder offers at all.
//
// The wire path is GBK with "\" (or "/") between its parts. Refused: a NUL,
// a drive (":"), a leading separator, a ".." part, a full path of 1024 bytes
// or more, bytes that are no GBK text, and names the file list would never
// show. The file is then opened part by part below the folder without
// following a symbolic link, and only a regular file is served, so nothing
// outside the folder can be reached, whatever the folder holds.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelv {

// Field 4 of a 9003 body (the fields split as everywhere, "|" inside a GBK
// character not counting). nullopt when a NUL cuts into the field or lies
// before it: the path would be what is left in front of the NUL.
std::optional<std::string> RequestedPath(std::string_view body);

// The parts of a wire path, each in the file system's encoding (UTF-8), or
// nullopt when the path is refused. baseLen is the length of the folder
// path in front of it (with its closing separator): the full path must stay
// below 1024 bytes.
std::optional<std::vector<std::string>> ConfineDownloadPath(std::string_view gbkPath, size_t baseLen);

// A name (GBK) the file list shows and a request may name: none of the bytes
// "|", "\", "/", ":" or a control byte outside a double-byte character (they
// would break the list's rows or name another path), and not a twin that is
// still being written.
bool ServableName(std::string_view gbkName);

// The file-system name (UTF-8) as GBK, or nullopt when it has no GBK form.
std::optional<std::string> GbkName(std::string_view fsName);

// The name of the twin of Name while it is being written, and the test for
// such names: the twin is renamed into place only once it is whole.
std::string TwinTempName(std::string_view name);
bool IsTwinTempName(std::string_view name);

// Opens the file Parts names below Folder read-only, following no symbolic
// link on the way; -1 unless it is a regular file, errno then saying why
// (EMFILE or ENFILE: the process is out of descriptors, not the file).
// Never blocks on a FIFO.
int OpenInsideFolder(const std::string& folder, const std::vector<std::string>& parts);

}  // namespace kelv
