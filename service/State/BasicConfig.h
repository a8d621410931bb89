#pragma once
// BasicConfig.ini in the working folder remembers the configuration file in
// use across restarts: section [ConfigFileName], key LastOpenConfigFileName.
// Only that key is read and written here, through the same ini reader as every
// settings file (first of a repeated section or key, quotes around a value
// dropped, a file that is not GBK text refused); the rest of the file is kept
// as it is.

#include <string>

namespace kelv {

inline constexpr const char* kBasicConfigName = "BasicConfig.ini";

// The key's value, blanks around it removed; empty when the file or the key
// is missing. Section and key match without case, as profile files do.
std::string ReadLastOpenConfigFileName(const std::string& path);

// A new file of exactly the two lines "[ConfigFileName]" and
// "LastOpenConfigFileName=", each ended by CR LF. False when it cannot be
// written.
bool WriteNewBasicConfig(const std::string& path);

// Sets the key, adding the section or key when missing. The file is replaced
// whole (written aside, then renamed), so a failure never leaves half a file.
bool WriteLastOpenConfigFileName(const std::string& path, const std::string& value);

}  // namespace kelv
