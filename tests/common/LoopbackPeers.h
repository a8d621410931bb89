#pragma once
// Test clients from loopback addresses of their own (any in 127/8) to a
// listener on 127.0.0.1, so that one test can be many client addresses: the
// connections, and whether the listener closed them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace kelv::test {

class LoopbackPeers {
 public:
  LoopbackPeers() = default;
  LoopbackPeers(const LoopbackPeers&) = delete;
  LoopbackPeers& operator=(const LoopbackPeers&) = delete;
  ~LoopbackPeers() { CloseAll(); }

  // The listener's port, once it is known.
  void SetPort(uint16_t port) { port_ = port; }

  // A connection to the listener from the loopback address From; the kernel
  // completes it whether or not the listener keeps it. -1 when it failed
  // (errno tells why).
  int ConnectFrom(const char* from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    fds_.push_back(fd);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      return -1;
    return fd;
  }

  // Closes every connection made.
  void CloseAll() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

  // Whether the listener closed the connection: its end or its reset came.
  static bool Closed(int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  static size_t ClosedOf(const std::vector<int>& fds) {
    return static_cast<size_t>(std::count_if(fds.begin(), fds.end(), Closed));
  }

 private:
  uint16_t port_ = 0;
  std::vector<int> fds_;
};

}  // namespace kelv::test
