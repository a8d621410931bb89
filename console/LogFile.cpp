/*
 * Opens a log by path, then appends its bytes block by block to a string of the caller. ReadSome
 * needs an Open that returned Opened; the descriptor then stays with the object until the
 * destructor closes it. Both calls report trouble as GBK text built by Failure from the path, a
 * reason and, when nonzero, the errno.
 */
#include "console/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ErrnoText.h"
#include "platform/Gbk.h"

namespace kelv {
namespace {

std::string Failure(const std::string& path, std::string_view what, int err) {
  std::string text = Gbk("日志文件 ") + Utf8ToGbk(path) + Gbk(what);
  if (err != 0) text += ErrnoText(err);
  return text;
}

}  // namespace

TLogFile::~TLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

TLogFile::TOpen TLogFile::Open(const std::string& path, std::string* error) {
  path_ = path;
  // Non-blocking, so a pipe in the log's place cannot hold the open.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) {
    const int e = errno;
    if (e == ENOENT) return TOpen::Missing;
    if (error) *error = Failure(path, " 无法打开：", e);
    return TOpen::Failed;
  }
  struct stat st {};
  // Checks the descriptor already open, so the file judged is the one that gets read even if the
  // name is replaced meanwhile.
  if (::fstat(fd_, &st) != 0) {
    const int e = errno;
    if (error) *error = Failure(path, " 无法读取：", e);
    return TOpen::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    if (error) *error = Failure(path, " 不是普通文件", 0);
    return TOpen::Failed;
  }
  return TOpen::Opened;
}

ssize_t TLogFile::ReadSome(std::string& out, size_t max, std::string* error) {
  const size_t old = out.size();
  // Makes room for a full block, then cuts it to what arrived: 10 bytes held, max 100 and 30 read
  // leave 40.
  out.resize(old + max);
  for (;;) {
    const ssize_t n = ::read(fd_, out.data() + old, max);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      out.resize(old);
      if (error) *error = Failure(path_, " 无法读取：", e);
      return -1;
    }
    out.resize(old + static_cast<size_t>(n));
    return n;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  size_t size = 0;
  for (const std::string& l : lines) size += l.size() + 1;
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace kelv
