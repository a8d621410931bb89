/*
 * Drives a message transport that works on integer handles, mostly against a bare socket server
 * that can send broken or partial data, and at the end against its own Listen and Accept. On the
 * wire a message is its length as four bytes, lowest first, followed by that many bytes. Connect
 * and Accept return a handle or a negative number; the other calls return 0 or an error code. A
 * handle whose connection has failed stays taken until Disconnect, and calls on it go on failing.
 */
#include "platform/SyncTransport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/Gbk.h"
#include "tests/common/Ports.h"

namespace kelv::synctransport {
namespace {

// A plain socket server, so that tests can put any bytes on the wire.
class RawServer {
 public:
  RawServer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the system picks a free one, which getsockname reads
    // back below.
    EXPECT_EQ(0, ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // From here on the system completes connections by itself, so Connect can return before
    // AcceptOne is called on the same thread.
    EXPECT_EQ(0, ::listen(lfd_, 4));
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawServer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(lfd_);
  }
  uint16_t port() const { return port_; }
  // Blocks until a connection is waiting, so Connect has to come first. The descriptor is
  // overwritten, so close an earlier connection before accepting the next.
  void AcceptOne() { fd_ = ::accept(lfd_, nullptr, nullptr); }
  void Write(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  void Close() {
    ::close(fd_);
    // Keeps the destructor from closing the same number a second time.
    fd_ = -1;
  }
  void ResetConn() {
    // Lingering switched on with a time of zero makes close send a reset instead of the normal end
    // of stream.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  std::string ReadExactly(size_t n) {
    std::string s;
    char b[4096];
    while (s.size() < n) {
      // Asks for no more than is still wanted, so bytes of a following message stay in the socket.
      // An early end gives a shorter string, which the caller's comparison catches.
      ssize_t r = ::recv(fd_, b, std::min(sizeof b, n - s.size()), 0);
      if (r <= 0) break;
      s.append(b, static_cast<size_t>(r));
    }
    return s;
  }

 private:
  int lfd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  // Lowest byte first: 6 becomes 06 00 00 00. The cast keeps the low eight bits of each shift.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

TEST(SyncTransport, MapsSocketErrorsToTheLinkCodes) {
  // A broken pipe shares the code of a reset, since both mean that the peer is gone.
  struct Case {
    int err;
    int code;
  } cases[] = {{ECONNABORTED, 10053}, {ECONNRESET, 10054}, {EPIPE, 10054},
               {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061}, {EHOSTUNREACH, 18005}};
  for (const auto& c : cases) EXPECT_EQ(CodeOfSocketError(c.err), c.code) << c.err;
}

TEST(SyncTransport, BadHandlesAndRefusedProtocolsAreErrors) {
  const uint8_t* d = nullptr;
  int32_t n = 0;
  EXPECT_EQ(Send(987654, "x", 1, 1), kErrBadHandle);
  EXPECT_FALSE(GetLastErrorMsg().empty());
  EXPECT_EQ(Recv(-1, &d, &n, 1), kErrBadHandle);
  EXPECT_EQ(Disconnect(-1), kErrBadHandle);
  EXPECT_LT(Connect(kProtocolSpx, "127.0.0.1", 1), 0);
  EXPECT_NE(GetLastErrorMsg().find(Gbk("不支持SPX协议")), std::string::npos);
  EXPECT_LT(Connect(7, "127.0.0.1", 1), 0);
}

TEST(SyncTransport, RefusedConnectGivesNegativeHandle) {
  // Held by a socket that never listens: no one else can listen there.
  const test::HeldTcpPort closed;
  EXPECT_LT(Connect(kProtocolTcp, "127.0.0.1", closed.Port()), 0);
  EXPECT_EQ(GetLastErrorCode(), kErrRefused);
}

TEST(SyncTransport, KeepsAPartlyReceivedMessageAcrossATimeout) {
  RawServer s;
  int h = Connect(kProtocolTcp, "127.0.0.1", s.port());
  ASSERT_GE(h, 0);
  s.AcceptOne();
  // Promises 6 bytes and sends 3. The timeout must keep both the length and "abc", or the next
  // call would take "def" for the start of a new length.
  s.Write(Le32(6) + "abc");
  const uint8_t* d = nullptr;
  int32_t n = -1;
  EXPECT_EQ(Recv(h, &d, &n, 1), kErrRecvTimeout);
  EXPECT_EQ(GetLastErrorCode(), kErrRecvTimeout);
  // Ends the first message and adds an empty one and the bare length of a third, so Recv must stop
  // at each boundary and keep what lies behind it.
  s.Write("def" + Le32(0) + Le32(2));
  ASSERT_EQ(Recv(h, &d, &n, 1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), n), "abcdef");
  ASSERT_EQ(Recv(h, &d, &n, 1), 0);  // an empty message
  EXPECT_EQ(n, 0);
  s.Write("hi");
  ASSERT_EQ(Recv(h, &d, &n, 1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), n), "hi");

  ASSERT_EQ(Send(h, "xyz", 3, 1), 0);
  // Four length bytes and three of text make 7.
  EXPECT_EQ(s.ReadExactly(7), Le32(3) + "xyz");
  EXPECT_EQ(Disconnect(h), 0);
  EXPECT_EQ(Disconnect(h), kErrBadHandle);
}

TEST(SyncTransport, OversizeLengthClosesTheConnection) {
  RawServer s;
  int h = Connect(kProtocolTcp, "127.0.0.1", s.port());
  ASSERT_GE(h, 0);
  s.AcceptOne();
  // No content follows; the length alone is enough for the refusal.
  s.Write(Le32(static_cast<uint32_t>(kMaxMessage) + 1));
  const uint8_t* d = nullptr;
  int32_t n = 0;
  EXPECT_EQ(Recv(h, &d, &n, 1), kErrConnection);
  EXPECT_NE(GetLastErrorMsg().find(Gbk("报文长度超限")), std::string::npos);
  EXPECT_EQ(Recv(h, &d, &n, 1), kErrConnection);
  EXPECT_EQ(Send(h, "a", 1, 1), kErrConnection);
  // A message too long to send is refused before anything is written.
  int h2 = Connect(kProtocolTcp, "127.0.0.1", s.port());
  ASSERT_GE(h2, 0);
  std::string big(static_cast<size_t>(kMaxMessage) + 1, 'x');
  EXPECT_EQ(Send(h2, big.data(), static_cast<int32_t>(big.size()), 1), kErrMsgSize);
  EXPECT_EQ(Send(h2, nullptr, -1, 1), kErrMsgSize);
  Disconnect(h);
  Disconnect(h2);
}

TEST(SyncTransport, PeerCloseAndResetAreReported) {
  RawServer s;
  int h = Connect(kProtocolTcp, "127.0.0.1", s.port());
  ASSERT_GE(h, 0);
  s.AcceptOne();
  s.Close();
  const uint8_t* d = nullptr;
  int32_t n = 0;
  EXPECT_EQ(Recv(h, &d, &n, 1), kErrConnection);
  Disconnect(h);

  h = Connect(kProtocolTcp, "127.0.0.1", s.port());
  ASSERT_GE(h, 0);
  s.AcceptOne();
  s.ResetConn();
  EXPECT_EQ(Recv(h, &d, &n, 2), kErrConnReset);
  Disconnect(h);

  // A send after the reset arrived reports the reset rather than writing
  // into a connection that is gone.
  h = Connect(kProtocolTcp, "127.0.0.1", s.port());
  ASSERT_GE(h, 0);
  s.AcceptOne();
  s.ResetConn();
  int code = 0;
  // The reset may take a moment to arrive, and sends before that still succeed. Up to 200 tries 5
  // ms apart give it about a second, and the first code other than 0 must be the reset.
  for (int i = 0; i < 200 && code == 0; ++i) {
    code = Send(h, "a", 1, 1);
    if (code == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(code, kErrConnReset);
  Disconnect(h);
}

TEST(SyncTransport, SendThatCannotFinishTimesOutAndDropsTheConnection) {
  RawServer s;  // accepts but never reads
  int h = Connect(kProtocolTcp, "127.0.0.1", s.port());
  ASSERT_GE(h, 0);
  s.AcceptOne();
  std::string big(static_cast<size_t>(kMaxMessage), 'x');
  int code = 0;
  // The first sends may vanish into the socket buffers; one of them cannot finish once these are
  // full.
  for (int i = 0; i < 64 && code == 0; ++i) code = Send(h, big.data(), static_cast<int32_t>(big.size()), 1);
  EXPECT_EQ(code, kErrTimedOut);
  // Part of a message may already be on the wire, so another one could not be told apart from its
  // rest. The connection is therefore given up.
  EXPECT_EQ(Send(h, "a", 1, 1), kErrConnection);
  Disconnect(h);
}

TEST(SyncTransport, ListenAcceptAndResetForTheOtherEnd) {
  const int before = OpenHandleCount();
  uint16_t port = 0;
  int l = Listen("127.0.0.1", 0, &port);
  ASSERT_GE(l, 0);
  ASSERT_NE(port, 0);
  // A handle is 0 or more, so Accept returns its error code negated.
  EXPECT_EQ(Accept(l, 10), -kErrRecvTimeout);
  int c = Connect(kProtocolTcp, "127.0.0.1", port);
  ASSERT_GE(c, 0);
  int a = Accept(l, 2000);
  ASSERT_GE(a, 0);
  ASSERT_EQ(Send(c, "ping", 4, 1), 0);
  const uint8_t* d = nullptr;
  int32_t n = 0;
  ASSERT_EQ(Recv(a, &d, &n, 1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), n), "ping");
  EXPECT_EQ(Send(l, "x", 1, 1), kErrBadHandle);  // a listener carries no messages
  // Reset gives up the handle as well: a gets no Disconnect, yet the count at the end is back at
  // its start.
  EXPECT_EQ(Reset(a), 0);
  EXPECT_EQ(Recv(c, &d, &n, 2), kErrConnReset);
  EXPECT_EQ(Disconnect(c), 0);
  EXPECT_EQ(Disconnect(l), 0);
  EXPECT_EQ(OpenHandleCount(), before);
}

}  // namespace
}  // namespace kelv::synctransport
