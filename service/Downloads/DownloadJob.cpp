/*
 * Owns a file descriptor by move only, and reads blocks at explicit offsets, so the descriptor's
 * own position is neither used nor moved.
 */
#include "service/Downloads/DownloadJob.h"

#include <unistd.h>

#include <cerrno>

namespace kelv {

TFileHandle::~TFileHandle() { Reset(); }

TFileHandle& TFileHandle::operator=(TFileHandle&& o) noexcept {
  // Without this test a self-move would close the descriptor and then forget it.
  if (this != &o) {
    Reset(o.fd_);
    o.fd_ = -1;
  }
  return *this;
}

void TFileHandle::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ssize_t ReadFileAt(int fd, void* data, size_t n, off_t offset) {
  auto* p = static_cast<unsigned char*>(data);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace kelv
