#include "tests/common/Ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace kelv::test {

namespace {

// Marks the port as this test's: a lock on its byte of the shared file, on
// an open file of its own so that two objects of one program exclude each
// other too. The file's descriptor, or -1 when another test has the port.
// Without a shared file at all the bind alone decides.
int MarkPort(uint16_t port, bool& taken) {
  taken = false;
  const auto path = std::filesystem::temp_directory_path() / "kelvanor-test-ports.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = port;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return fd;
  ::close(fd);
  taken = true;
  return -1;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

int BoundSocket(int type, uint16_t port, bool reuse) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if ((reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first port the system hands out by itself.
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low) || low <= 0) low = 32768;
  return low;
}

}  // namespace

HeldTcpPort::HeldTcpPort() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = BoundSocket(SOCK_STREAM, 0, true);
    if (fd < 0) continue;
    const uint16_t port = LocalPort(fd);
    bool taken = false;
    const int lock = port != 0 ? MarkPort(port, taken) : -1;
    if (port == 0 || taken) {
      ::close(fd);
      continue;
    }
    fd_ = fd;
    lockFd_ = lock;
    port_ = port;
    return;
  }
  throw std::runtime_error("no TCP port could be held");
}

HeldTcpPort::~HeldTcpPort() {
  if (fd_ >= 0) ::close(fd_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

ReservedUdpPort::ReservedUdpPort()
    : ReservedUdpPort(20000, static_cast<uint16_t>(std::max(EphemeralLow() - 1, 21000))) {}

ReservedUdpPort::ReservedUdpPort(uint16_t low, uint16_t high) {
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> any(low, high);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const auto port = static_cast<uint16_t>(any(pick));
    bool taken = false;
    const int lock = MarkPort(port, taken);
    if (taken) continue;
    const int fd = BoundSocket(SOCK_DGRAM, port, false);
    if (fd < 0) {
      if (lock >= 0) ::close(lock);
      continue;
    }
    fd_ = fd;
    lockFd_ = lock;
    port_ = port;
    return;
  }
  throw std::runtime_error("no UDP port could be reserved");
}

ReservedUdpPort::~ReservedUdpPort() {
  Release();
  if (lockFd_ >= 0) ::close(lockFd_);
}

void ReservedUdpPort::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kelv::test
