/*
 * Gives tests files and folders to work on and cleans up after them. TempDir and ReadOnly undo in
 * their destructors what their constructors did, so a ReadOnly inside a TempDir must go first, or
 * its contents may resist removal. The free functions read and write whole files and gather day
 * logs.
 */
#include "tests/common/TestSupport.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kelv::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelv-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ReadOnly::ReadOnly(const std::filesystem::path& p) : p_(p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  mode_ = st.st_mode & 07777;
  if (::geteuid() != 0) {
    ok_ = ::chmod(p.c_str(), S_ISDIR(st.st_mode) ? 0555 : 0444) == 0;
    return;
  }
  immutable_ = true;
  ok_ = SetImmutable(true);
}

ReadOnly::~ReadOnly() {
  if (!ok_) return;
  if (immutable_)
    SetImmutable(false);
  else
    ::chmod(p_.c_str(), static_cast<mode_t>(mode_));
}

bool ReadOnly::SetImmutable(bool on) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO.
  int fd = ::open(p_.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Changes the one bit and writes the file's other flags back as they were read.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string TodayText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

std::string DayLogsFrom(const std::filesystem::path& workDir, const std::string& from) {
  std::vector<std::string> days;
  std::error_code ec;
  // Without a Log folder the error code is set, the loop has no entries and the result is empty.
  for (const auto& e : std::filesystem::directory_iterator(workDir / "Log", ec)) {
    const std::string name = e.path().filename().string();
    const std::string day = name.substr(0, name.size() >= 4 ? name.size() - 4 : 0);
    // Accepts eight digits and ".log", 12 characters as in 20240131.log. Days of equal length
    // compare as text in date order, which both the test against from and the sort rely on.
    if (name.size() != 12 || name.compare(8, 4, ".log") != 0 ||
        day.find_first_not_of("0123456789") != std::string::npos || day < from)
      continue;
    days.push_back(day);
  }
  std::sort(days.begin(), days.end());
  std::string all;
  for (const std::string& day : days) all += ReadFile(workDir / "Log" / (day + ".log"));
  return all;
}

}  // namespace kelv::test
