// What the kernel tells of a real loopback connection's output, and the
// probes it is told to send for the peer's room.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "service/Intake/TcpSendProgress.h"

namespace kelv {
namespace {

// A connected loopback pair: Sender is the accepted end, as the gateway's.
// ReceiveBuffer, when set, is the receiver's SO_RCVBUF from before it
// connects, so the room it announces stays small.
struct Pair {
  int sender = -1, receiver = -1;
  explicit Pair(int receiveBuffer = 0) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
      receiver = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (receiveBuffer > 0) ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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

// Waits, up to a long limit for a loaded machine, for the peer to
// acknowledge Written bytes in all; false when it does not.
bool Acknowledged(int sender, uint64_t written) {
  TSendProgress progress;
  for (int i = 0; i < 10000; ++i) {
    if (!ReadSendProgress(sender, progress)) return false;
    if (progress.Acked == written) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Held counts bytes sent and not yet acknowledged, Unsent only those not yet
// sent. A receiver told to delay its acknowledgements leaves a few bytes in
// flight for 40 ms or more: read at once, they are held and not unsent. A
// loaded machine may let the delayed acknowledgement come before the read, so
// the write is tried many times; quick acknowledgements are turned off
// before each, since the kernel turns them back on when its timer fires.
TEST(TcpSendProgress, BytesSentAndNotYetAcknowledgedAreHeldAndNotUnsent) {
  Pair p;
  ASSERT_GE(p.sender, 0);
  const int on = 1, off = 0;
  ASSERT_EQ(::setsockopt(p.sender, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
  const std::string bytes = "8 bytes.";
  int inFlight = 0;
  uint64_t sent = 0;
  for (int attempt = 0; attempt < 100 && inFlight < 5; ++attempt) {
    ASSERT_EQ(::setsockopt(p.receiver, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
    ASSERT_EQ(::send(p.sender, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    sent += bytes.size();
    TSendProgress progress;
    ASSERT_TRUE(ReadSendProgress(p.sender, progress));
    ASSERT_GE(progress.Held, progress.Unsent) << "attempt " << attempt;
    if (progress.Held > progress.Unsent) {
      ++inFlight;
      EXPECT_EQ(progress.Held, bytes.size()) << "attempt " << attempt;
      EXPECT_EQ(progress.Unsent, 0u) << "attempt " << attempt;
    }
    char got[16];
    ASSERT_EQ(::recv(p.receiver, got, sizeof got, 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(Acknowledged(p.sender, sent)) << "attempt " << attempt;
  }
  EXPECT_GT(inFlight, 0) << "no write was ever read in flight";
}

// A receiver that reads nothing, with little room, closes its window: what
// the sender writes beyond it stays unsent, and held.
TEST(TcpSendProgress, BytesBeyondAClosedWindowAreUnsentAndHeld) {
  Pair p(4096);
  ASSERT_GE(p.sender, 0);
  const int sendBuffer = 64 * 1024;
  ASSERT_EQ(::setsockopt(p.sender, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
  const std::string chunk(4096, 'x');
  uint64_t written = 0;
  for (;;) {
    const ssize_t n = ::send(p.sender, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
      break;
    }
    written += static_cast<uint64_t>(n);
  }
  // The figures are read in two calls: an acknowledgement between them would
  // put them out of step, so read until they agree.
  TSendProgress progress;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(ReadSendProgress(p.sender, progress));
    if (progress.Acked + progress.Held == written) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(progress.Acked + progress.Held, written);
  EXPECT_GT(progress.Unsent, 0u);
  EXPECT_GE(progress.Held, progress.Unsent);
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
