/*
 * Questions the kernel about TCP sockets open in this process. AcceptedEndOf finds the server side
 * of a loopback connection by comparing address pairs over the descriptors in /proc/self/fd. The
 * descriptor it returns can then go to the two option queries, which share no state with it.
 */
#include "tests/common/TcpInfo.h"

// The kernel's own header: the C library's struct tcp_info stops short of the
// segment counts.
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kelv::test {
namespace {

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Fails on whatever is no connected IPv4 socket: getsockname refuses a plain file, getpeername a
// listener. So the scan can try each descriptor without knowing its kind.
bool Ends(int fd, sockaddr_in& local, sockaddr_in& peer) {
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) return false;
  len = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

}  // namespace

int AcceptedEndOf(int clientFd) {
  sockaddr_in local{}, peer{};
  if (!Ends(clientFd, local, peer)) return -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == clientFd) continue;
    sockaddr_in l{}, p{};
    // The ends mirror each other: a client at port 40000 connected to 9000 matches the socket with
    // local port 9000 and peer port 40000.
    if (Ends(static_cast<int>(fd), l, p) && SameAddress(l, peer) && SameAddress(p, local)) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool NoDelayOn(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

bool DataSegmentsOut(int fd, uint32_t& segments) {
  tcp_info info;
  std::memset(&info, 0, sizeof info);
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // An older kernel fills a shorter struct and says so in len; the zero from memset would then
  // pass for a real count.
  if (len < offsetof(tcp_info, tcpi_data_segs_out) + sizeof info.tcpi_data_segs_out) return false;
  segments = info.tcpi_data_segs_out;
  return true;
}

}  // namespace kelv::test
