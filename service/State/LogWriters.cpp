#include "service/State/LogWriters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/Gbk.h"

namespace kelv {

const std::string& LogKindWord(int32_t kind) {
  if (kind == 0) return Gbk("提示");
  if (kind == 1) return Gbk("错误");
  return Gbk("警告");
}

LogKindColour LogKindColourOf(int32_t kind) {
  if (kind == 0) return LogKindColour::Black;
  if (kind == 1) return LogKindColour::Red;
  return LogKindColour::Unchanged;
}

std::string DateText(const LocalTime& t) {
  char b[16];
  std::snprintf(b, sizeof b, "%04d%02d%02d", t.year % 10000, t.month % 100, t.day % 100);
  return b;
}

std::string WindowLogLine(int32_t kind, const std::string& text, const LocalTime& t) {
  char b[32];
  std::snprintf(b, sizeof b, " %02d:%02d:%02d  ", t.hour % 100, t.minute % 100, t.second % 100);
  return DateText(t) + b + LogKindWord(kind) + "  " + text;
}

std::string FileLogLine(const std::string& text, const LocalTime& t) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d->", t.hour % 100, t.minute % 100, t.second % 100);
  return b + text + "\r\n";
}

namespace {

// True for an empty file and for one whose last byte ends a line.
bool EndsWithNewLine(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0) return true;
  char last = '\n';
  if (pread(fd, &last, 1, st.st_size - 1) != 1) return true;
  return last == '\n';
}

}  // namespace

std::string TodaysRequestErrorFile(const std::string& appDir) {
  return appDir + "/Log/ReqError[" + DateText(Now()) + "].log";
}

std::string TLogWriters::DayLogFile() const { return appDir_ + "/Log/" + DateText(Now()) + ".log"; }

void TLogWriters::WriteLog(int32_t kind, const std::string& text) {
  {
    std::lock_guard<std::mutex> g(LogLock);
    view_.ShowLogLine(WindowLogLine(kind, text, Now()), LogKindColourOf(kind));
  }
  AppendLogLine(DayLogFile(), text);
}

void TLogWriters::AppendLogLine(const std::string& fileName, const std::string& text) {
  std::lock_guard<std::mutex> g(LogLock);
  const std::string line = FileLogLine(text, Now());
  // Append only: an existing day file is never cut, and one write per line
  // keeps lines whole even when another process appends too. The logs hold
  // account numbers and orders: a new file is for the gateway's user alone.
  int fd = open(fileName.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // A file we may append to but not read still takes the line.
  const bool readable = fd >= 0;
  if (!readable) fd = open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A full disk or a file-size limit may have cut the last line short: this
  // one starts on a line of its own rather than glued to those bytes.
  const std::string whole = !readable || EndsWithNewLine(fd) ? line : "\r\n" + line;
  size_t done = 0;
  while (done < whole.size()) {
    const ssize_t w = write(fd, whole.data() + done, whole.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // No room (ENOSPC, or EFBIG past the file-size limit): the rest is lost.
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  close(fd);
}

}  // namespace kelv
