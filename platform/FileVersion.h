#pragma once
// The version text that a Windows program file carries in its version
// resource. The client program offered for download is such a file, and its
// version answers the clients' version query, so it is read here on any
// platform without help from the system.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kelv {

// Reads the version resource of the PE image held in the bytes.
// - no version resource, or bytes that are not a well-formed PE image with a
//   readable resource tree: nullopt;
// - a version resource: the "FileVersion" string of the first language and
//   code page of its translation table, as GBK, or the empty text when the
//   table or that entry is missing.
// Never reads outside the bytes given.
std::optional<std::string> ReadFileVersion(const uint8_t* data, size_t size);

// The same for a file; a file that cannot be read has no version.
std::optional<std::string> ReadFileVersionOfFile(const std::string& path);

// The window's call: when the file has a version resource, Version becomes its
// FileVersion text (possibly empty) and true is returned; otherwise Version is
// left as it was and false is returned.
bool FileVersionOf(const std::string& path, std::string& version);

}  // namespace kelv
