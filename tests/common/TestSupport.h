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

// Makes a file or folder unwritable for the life of the object: by its mode,
// or for root (whom modes do not bind) by the immutable flag where the file
// system has one. ok() is false when neither works here.
class ReadOnly {
 public:
  explicit ReadOnly(const std::filesystem::path& p);
  ~ReadOnly();
  ReadOnly(const ReadOnly&) = delete;
  ReadOnly& operator=(const ReadOnly&) = delete;
  bool ok() const { return ok_; }

 private:
  bool SetImmutable(bool on);
  std::filesystem::path p_;
  unsigned mode_ = 0;
  bool immutable_ = false;
  bool ok_ = false;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& bytes);

// The date of the system clock as the programs under test name their day
// logs (YYYYMMDD). A test reads it once: the day may change while it runs.
std::string TodayText();
// The day logs (Log/YYYYMMDD.log) of a program's working folder from the day
// From on, joined in date order: a program that runs past midnight goes on
// writing in the next day's file.
std::string DayLogsFrom(const std::filesystem::path& workDir, const std::string& from);

}  // namespace kelv::test
