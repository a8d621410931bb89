#pragma once
// All of a message on a blocking socket, across short writes and signals:
// header-only, so the download bench and the tests that play clients write
// their requests as gwclient does.

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace kelv::gwclient {

// All of Bytes on Fd; false once the socket fails or is closed.
inline bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kelv::gwclient
