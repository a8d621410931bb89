#pragma once
// A private folder for the files a fuzz target writes each run, removed at
// exit. In memory where the system has a memory file system and TMPDIR does
// not say otherwise: a target that writes and syncs a file every run would
// otherwise spend its time waiting for the disk.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kelv::fuzz {

inline std::string& FuzzDir() {
  static std::string dir;
  return dir;
}

// Makes the folder (once) and gives its path; empty when it cannot be made.
inline const std::string& MakeFuzzDir(const char* name) {
  std::string& dir = FuzzDir();
  if (!dir.empty()) return dir;
  const char* tmp = std::getenv("TMPDIR");
  std::error_code ec;
  const std::string base = tmp && *tmp ? tmp : (std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp");
  std::string pattern = base + "/kelv-" + name + "-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return dir;
  dir = pattern;
  std::atexit([] {
    std::error_code e;
    std::filesystem::remove_all(FuzzDir(), e);
  });
  return dir;
}

}  // namespace kelv::fuzz
