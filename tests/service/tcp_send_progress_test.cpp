// What the kernel tells of a real loopback connection's output, and the
// probes it is told to send for the peer's room.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "service/Intake/TcpSendProgress.h"

namespace kelv {
namespace {

// A connected loopback pair: Sender is the accepted end, as the gateway's.
struct Pair {
  int sender = -1, receiver = -1;
  Pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
      receiver = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
        sender = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ::close(listener);
  }
  ~Pair() {
    if (sender >= 0) ::close(sender);
    if (receiver >= 0) ::close(receiver);
  }
};

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

TEST(TcpSendProgress, ACountsWhatThePeerAcknowledgedAndTheRoomItAnnounced) {
  Pair p;
  ASSERT_GE(p.sender, 0);
  TSendProgress before;
  ASSERT_TRUE(ReadSendProgress(p.sender, before));
  EXPECT_EQ(before.Acked, 0u);
  EXPECT_EQ(before.Held, 0u);
  EXPECT_TRUE(before.WindowKnown);
  EXPECT_GT(before.Window, 0u);

  const std::string bytes(3000, 'x');
  ASSERT_EQ(::send(p.sender, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  TSendProgress after;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(ReadSendProgress(p.sender, after));
    if (after.Acked == bytes.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(after.Acked, bytes.size());
  EXPECT_EQ(after.Held, 0u);
  EXPECT_EQ(after.Unsent, 0u);
  EXPECT_TRUE(after.WindowKnown);
}

TEST(TcpSendProgress, NothingIsToldOfWhatIsNoTcpSocket) {
  TSendProgress p;
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(ReadSendProgress(udp, p));
  ::close(udp);
  EXPECT_FALSE(ReadSendProgress(-1, p));
}

TEST(TcpSendProgress, ThePeerIsAskedForItsRoomEverySecondsUntilToldToStop) {
  Pair p;
  ASSERT_GE(p.sender, 0);
  ASSERT_TRUE(AskPeerWindow(p.sender, 1));
  EXPECT_EQ(IntOption(p.sender, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(p.sender, IPPROTO_TCP, TCP_KEEPIDLE), 1);
  EXPECT_EQ(IntOption(p.sender, IPPROTO_TCP, TCP_KEEPINTVL), 1);
  // A peer that answers none for a minute is given up.
  EXPECT_EQ(IntOption(p.sender, IPPROTO_TCP, TCP_KEEPCNT), 60);
  ASSERT_TRUE(AskPeerWindow(p.sender, 0));
  EXPECT_EQ(IntOption(p.sender, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_FALSE(AskPeerWindow(-1, 1));
}

}  // namespace
}  // namespace kelv
