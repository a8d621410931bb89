/*
 * Reads a TCP socket's output state from the kernel and switches its keepalive probes on or off.
 * Both calls work on the bare descriptor and report failure as false.
 */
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
  // Bytes the kernel still holds for the socket, sent but unacknowledged ones included.
  int held = 0;
  if (::ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return false;
  progress.Acked = info.tcpi_bytes_acked;
  progress.Held = static_cast<uint64_t>(held);
  progress.Unsent = info.tcpi_notsent_bytes;
  // The window field came later than the byte counts, so its presence is judged separately by the
  // returned length.
  progress.WindowKnown = len >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd;
  progress.Window = progress.WindowKnown ? info.tcpi_snd_wnd : 0;
  return true;
}

bool AskPeerWindow(int fd, int seconds) {
  if (seconds <= 0) {
    const int off = 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off) == 0;
  }
  // Rounded up, so the probes span at least a minute: 7 seconds gives 9 probes over 63 seconds.
  const int on = 1, count = (60 + seconds - 1) / seconds;
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
}

}  // namespace kelv
