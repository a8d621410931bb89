#pragma once
// Helpers shared by the tests: a temporary working folder and a clock that
// tests set by hand.

#include <filesystem>
#include <string>

#include "platform/Clock.h"

namespace kelv::test {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Installs a ManualClock for the life of the object.
class ScopedClock : public ManualClock {
 public:
  ScopedClock() { SetClock(this); }
  ~ScopedClock() override { SetClock(nullptr); }
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& bytes);

}  // namespace kelv::test
