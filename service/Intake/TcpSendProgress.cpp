#include "service/Intake/TcpSendProgress.h"

// The kernel's own header: the C library's struct tcp_info stops short of the
// byte counts.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace kelv {

bool ReadSendProgress(int fd, TSendProgress& progress) {
  tcp_info info;
  std::memset(&info, 0, sizeof info);
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // A kernel older than the byte counts gives a shorter record.
  if (len < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) return false;
  int held = 0;
  if (::ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return false;
  progress.Acked = info.tcpi_bytes_acked;
  progress.Held = static_cast<uint64_t>(held);
  progress.Unsent = info.tcpi_notsent_bytes;
  return true;
}

}  // namespace kelv
