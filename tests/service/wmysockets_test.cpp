// The gateway's own UDP sockets on loopback: sending, receiving, the error
// events, over-long and empty datagrams, the heartbeat's loopback address.
#include "service/Loop/WMySockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QTest>

#include <gtest/gtest.h>

#include "messaging/SysError.h"
#include "tests/common/Ports.h"
#include "tests/common/TestLoop.h"

namespace kelv {
namespace {

using test::PumpFor;
using test::TestLoop;
using test::WaitFor;

// Upper limit for a wait on the loop; poll() also takes it as its timeout, in milliseconds, so 10
// seconds.
constexpr int kWaitMs = 10000;

// A plain UDP socket for the other side of the tests.
class RawUdp {
 public:
  // SO_BROADCAST has to be on before a send to a broadcast address, or the kernel refuses it with
  // EACCES. The socket is left blocking, so Receive can wait in recv() without the event loop.
  explicit RawUdp(bool broadcast = false) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    if (broadcast) {
      int on = 1;
      EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    }
  }
  ~RawUdp() { ::close(fd_); }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  // Port 0 lets the kernel pick a free port, which LocalPort then reads back. A failed bind
  // returns false and leaves the decision to the test.
  bool Bind(const char* address, std::uint16_t port) {
    sockaddr_in a = Address(address, port);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  std::uint16_t LocalPort() const { return LocalPortOf(fd_); }
  // True only when the kernel took the whole datagram. On a socket that was never bound, the first
  // send also gives it a local port, so LocalPort is meaningful afterwards.
  bool SendTo(const char* address, std::uint16_t port, const std::string& bytes) {
    sockaddr_in a = Address(address, port);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Waits for one datagram; empty optional-like result through ok.
  std::string Receive(bool& ok) {
    // Without this limit a lost datagram would hang the test; with it recv() fails after 10
    // seconds and ok becomes false.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Enough for the short texts the tests expect here; recv() would cut a longer datagram to 2048
    // bytes.
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero bytes is a valid empty datagram, so only a negative result counts as failure. The
    // caller needs ok to tell an empty datagram from a timeout, as both return an empty string.
    ok = n >= 0;
    return ok ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  // Takes dotted numeric addresses only, since inet_pton does no name lookup. Port and address are
  // stored in network byte order.
  static sockaddr_in Address(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
  }
  // Static and given a descriptor, so a test can also ask for the port of a socket that the class
  // under test owns.
  static std::uint16_t LocalPortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  int fd_ = -1;
};

// One call of OnError, kept for later checks. The sender pointer is held for comparing identity,
// not for use.
struct ErrorEvent {
  TMyCustomWSocket* sender;
  int code;
  std::string msg;
};

// One datagram that ReceiveFrom delivered, with its source address still in network byte order.
struct Datagram {
  std::string text;
  sockaddr_in from;
};

// A server on a free port that reads every datagram in its data event.
struct ReadingServer {
  TUDPServer server{TestLoop()};
  std::vector<ErrorEvent> errors;
  std::vector<Datagram> received;
  // Counts every call of the data event, including those where ReceiveFrom gave nothing, so it can
  // exceed received.size() when datagrams are dropped.
  int dataEvents = 0;
  std::uint16_t port = 0;

  // Both handlers capture this, so the object has to stay where it was built. A test may replace a
  // handler afterwards, and then the matching list or counter here stops filling.
  ReadingServer() {
    server.OnError = [this](TMyCustomWSocket* s, int code, const std::string& msg) {
      errors.push_back({s, code, msg});
    };
    server.OnData = [this](TMyCustomWSocket* s, int socket) {
      ++dataEvents;
      EXPECT_EQ(s, &server);
      // The filler text would show up in a test's comparison if ReceiveFrom returned true without
      // setting the text.
      Datagram d{"untouched", {}};
      // The read is needed in each event: the server raises no further data event until
      // ReceiveFrom has been called.
      if (server.ReceiveFrom(socket, d.from, d.text)) received.push_back(d);
    };
  }
  // On a port kept for this test, so that it opens there again after a close.
  bool Open() {
    reserved.Release();
    port = reserved.Port();
    server.Port = std::to_string(port);
    server.Open();
    // A failed bind is not thrown but goes to OnError, so the state is what tells whether the
    // server came up.
    return server.State() == TMyCustomWSocket::kBound;
  }
  test::ReservedUdpPort reserved;
  // n is the total since the server was built, not the number of new datagrams, so callers pass a
  // running count.
  bool WaitReceived(std::size_t n) {
    return WaitFor([&] { return received.size() >= n; }, kWaitMs);
  }
  bool WaitErrors(std::size_t n) {
    return WaitFor([&] { return errors.size() >= n; }, kWaitMs);
  }
};

// Codes with no entry, among them 0, negatives and 10072 just past 10071, all get the same
// fallback text.
TEST(WMySocketsTest, ErrorTextsFollowTheWinSockTable) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {10004, "Interrupted system call"},
      {10035, "Operation would block"},
      {10040, "Message too long"},
      {10048, "Address already in use"},
      {10049, "Can't assign requested address"},
      {10059, "Too many references:can't splice"},
      {10071, "Too many levels of remote in path"},
      {10092, "Winsock DLL cannot support this application"},
      {11002, "Non authoritative - host not found"},
      {11004, "Valid name, no data record of requested type"},
      {0, "Not a Winsock error"},
      {10000, "Not a Winsock error"},
      {10072, "Not a Winsock error"},
      {-1, "Not a Winsock error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SocketErrorTextOf(c.code), c.text) << c.code;
    // A new server for each code, so that LastError cannot be left over from the case before.
    TUDPServer s(TestLoop());
    s.RaiseSocketError(c.code);  // no handler: only recorded
    EXPECT_EQ(s.LastError(), c.code);
    EXPECT_EQ(s.SocketErrorText(), c.text);
  }
}

// System errno values are turned into the WinSock numbers that handlers and LastError report, for
// example EAGAIN into 10035.
TEST(WMySocketsTest, PosixErrorsBecomeWinSockCodes) {
  struct Case {
    int err;
    int code;
  } cases[] = {
      {EADDRINUSE, 10048}, {EACCES, 10013},      {ECONNREFUSED, 10061}, {EMSGSIZE, 10040},
      {EAGAIN, 10035},     {ENOTCONN, 10057},    {EADDRNOTAVAIL, 10049}, {EHOSTUNREACH, 10065},
      {ENOTSOCK, 10038},   {ENETUNREACH, 10051},
  };
  for (const auto& c : cases) EXPECT_EQ(WinSockCodeOf(c.err), c.code) << c.err;
}

TEST(WMySocketsTest, RaiseSocketErrorReportsToTheHandler) {
  TUDPClient c(TestLoop());
  std::vector<ErrorEvent> errors;
  c.OnError = [&](TMyCustomWSocket* s, int code, const std::string& msg) {
    errors.push_back({s, code, msg});
  };
  // The loop is not run between this call and the checks, so the handler has to be called before
  // RaiseSocketError returns.
  c.RaiseSocketError(10061);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].sender, &c);
  EXPECT_EQ(errors[0].code, 10061);
  EXPECT_EQ(errors[0].msg, "Connection refused");
}

TEST(WMySocketsTest, PortTextsResolveToTheirLow16Bits) {
  TUDPClient c(TestLoop());
  sockaddr_in a{};
  ASSERT_TRUE(c.ResolveAddr("127.0.255.255", "98888", a));
  // 98888 is 65536 + 33352, and only the low 16 bits fit in a port.
  EXPECT_EQ(ntohs(a.sin_port), 33352);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F00FFFFu);
  EXPECT_EQ(a.sin_family, AF_INET);

  ASSERT_TRUE(c.ResolveAddr("localhost", "2845", a));
  EXPECT_EQ(ntohs(a.sin_port), 2845);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F000001u);

  TUDPServer s(TestLoop());
  // 65536 has all its low 16 bits clear and gives port 0; -1 has them all set and gives 65535. The
  // server form also fills in the wildcard address.
  ASSERT_TRUE(s.ResolvePort("65536", a));
  EXPECT_EQ(ntohs(a.sin_port), 0);
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
  ASSERT_TRUE(s.ResolvePort("-1", a));
  EXPECT_EQ(ntohs(a.sin_port), 65535);

  // Wrapping applies to numbers that were parsed. Text with trailing letters, or a number beyond
  // 32 bits, is refused with an exception by both resolvers.
  for (const char* bad : {"abc", "", "12x", "99999999999"}) {
    EXPECT_THROW(s.ResolvePort(bad, a), SysError) << bad;
    EXPECT_THROW(c.ResolveAddr("127.0.0.1", bad, a), SysError) << bad;
  }
}

// A bad port text is a setup error and is thrown, unlike a failed bind or connect, which goes to
// OnError. The throw must leave no descriptor behind and the state unchanged.
TEST(WMySocketsTest, OpenWithAPortThatIsNotANumberThrowsAndStaysClosed) {
  TUDPServer s(TestLoop());
  s.Port = "abc";
  EXPECT_THROW(s.Open(), SysError);
  EXPECT_EQ(s.State(), TMyCustomWSocket::kStarted);
  EXPECT_EQ(s.Handle(), TMyCustomWSocket::kInvalidSocket);

  TUDPClient c(TestLoop());
  c.Host = "127.0.0.1";
  c.Port = "x1";
  EXPECT_THROW(c.Open(), SysError);
  EXPECT_EQ(c.State(), TMyCustomWSocket::kStarted);
  EXPECT_EQ(c.Handle(), TMyCustomWSocket::kInvalidSocket);
}

TEST(WMySocketsTest, ClientSendsAndServerReceivesOnLoopback) {
  ReadingServer rs;
  ASSERT_TRUE(rs.Open());
  EXPECT_GE(rs.server.Handle(), 0);

  TUDPClient c(TestLoop());
  c.Host = "127.0.0.1";
  c.Port = std::to_string(rs.port);
  c.Open();
  ASSERT_EQ(c.State(), TMyCustomWSocket::kConnected);

  // The length is given because the constructor would otherwise stop at the NUL and keep two of
  // the five bytes.
  const std::string withNul("ab\0cd", 5);
  // Bytes above 0x7F must arrive as sent, with no conversion of the text on either side.
  const std::string gbk = "\xD6\xD0\xCE\xC4";
  c.SendText(withNul);
  c.SendText(gbk);
  ASSERT_TRUE(rs.WaitReceived(2));
  EXPECT_EQ(rs.received[0].text, withNul);
  EXPECT_EQ(rs.received[1].text, gbk);
  // The source address handed out with the datagram has to be the sender's own: its port equals
  // the local port the kernel gave the client.
  EXPECT_EQ(ntohs(rs.received[0].from.sin_port), RawUdp::LocalPortOf(c.Handle()));
  EXPECT_EQ(ntohl(rs.received[0].from.sin_addr.s_addr), 0x7F000001u);
  EXPECT_TRUE(rs.errors.empty());

  // The server's socket is blocking-free and closed on exec.
  int fl = ::fcntl(rs.server.Handle(), F_GETFL);
  EXPECT_TRUE(fl & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(rs.server.Handle(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(c.Handle(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(c.Handle(), F_GETFD) & FD_CLOEXEC);
}

TEST(WMySocketsTest, PortAbove65535WrapsEndToEnd) {
  ReadingServer rs;
  ASSERT_TRUE(rs.Open());
  TUDPClient c(TestLoop());
  c.Host = "127.0.0.1";
  // With a server on port 40000 the text is "105536", whose low 16 bits are 40000 again.
  c.Port = std::to_string(rs.port + 65536);  // as "98888" reaches 33352
  c.Open();
  ASSERT_EQ(c.State(), TMyCustomWSocket::kConnected);
  c.SendText("KelvanorMsg");
  ASSERT_TRUE(rs.WaitReceived(1));
  EXPECT_EQ(rs.received[0].text, "KelvanorMsg");
}

TEST(WMySocketsTest, HeartbeatAddressReachesAWildcardReceiver) {
  // 127.0.255.255 lies inside loopback's 127/8: a receiver on any address
  // gets it, as the watchdog does.
  ReadingServer rs;
  ASSERT_TRUE(rs.Open());
  TUDPClient c(TestLoop());
  c.Host = "127.0.255.255";
  c.Port = std::to_string(rs.port);
  c.Open();
  ASSERT_EQ(c.State(), TMyCustomWSocket::kConnected);
  c.SendText("StopByAdmin");
  ASSERT_TRUE(rs.WaitReceived(1));
  EXPECT_EQ(rs.received[0].text, "StopByAdmin");

  // This receiver blocks in recv() and does not run the loop, so SendText has to hand the datagram
  // to the kernel before it returns.
  RawUdp watchdog;
  ASSERT_TRUE(watchdog.Bind("0.0.0.0", 0));
  TUDPClient h(TestLoop());
  h.Host = "127.0.255.255";
  h.Port = std::to_string(watchdog.LocalPort());
  h.Open();
  ASSERT_EQ(h.State(), TMyCustomWSocket::kConnected);
  h.SendText("KelvanorMsg");
  bool ok = false;
  EXPECT_EQ(watchdog.Receive(ok), "KelvanorMsg");
  EXPECT_TRUE(ok);
}

TEST(WMySocketsTest, ServerReceivesTheLoopbackBroadcast) {
  ReadingServer rs;
  ASSERT_TRUE(rs.Open());
  // Starts at 0 so that the check below can pass only on a value getsockopt wrote.
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(rs.server.Handle(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
  EXPECT_NE(on, 0);

  RawUdp upper(/*broadcast=*/true);
  ASSERT_TRUE(upper.SendTo("127.255.255.255", rs.port, "100005hello"));
  ASSERT_TRUE(rs.WaitReceived(1));
  EXPECT_EQ(rs.received[0].text, "100005hello");
}

TEST(WMySocketsTest, BindingAPortInUseReportsAndStaysClosed) {
  ReadingServer first;
  ASSERT_TRUE(first.Open());

  TUDPServer second(TestLoop());
  std::vector<ErrorEvent> errors;
  second.OnError = [&](TMyCustomWSocket* s, int code, const std::string& msg) {
    errors.push_back({s, code, msg});
  };
  second.Port = std::to_string(first.port);
  // The port is still held by the first server, so bind fails inside Open; the error is already
  // recorded when Open returns, and the new socket is closed again.
  second.Open();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].sender, &second);
  EXPECT_EQ(errors[0].code, 10048);
  EXPECT_EQ(errors[0].msg, "Address already in use");
  EXPECT_EQ(second.LastError(), 10048);
  EXPECT_EQ(second.State(), TMyCustomWSocket::kStarted);
  EXPECT_EQ(second.Handle(), TMyCustomWSocket::kInvalidSocket);

  // The failure leaves it ready for a later try.
  first.server.Close();
  second.Open();
  EXPECT_EQ(second.State(), TMyCustomWSocket::kBound);
  // Still the one error of the first try: the successful retry reports nothing.
  EXPECT_EQ(errors.size(), 1u);
}

// The client does not turn on SO_BROADCAST, so connect() to the general or the loopback broadcast
// address fails with EACCES, reported as 10013.
TEST(WMySocketsTest, ConnectingToABroadcastAddressWithoutPermissionFails) {
  for (const char* host : {"255.255.255.255", "127.255.255.255"}) {
    TUDPClient c(TestLoop());
    std::vector<ErrorEvent> errors;
    c.OnError = [&](TMyCustomWSocket*, int code, const std::string& msg) {
      // The sender is not checked in this test, so null is stored in its place.
      errors.push_back({nullptr, code, msg});
    };
    c.Host = host;
    c.Port = "33352";
    c.Open();
    ASSERT_EQ(errors.size(), 1u) << host;
    EXPECT_EQ(errors[0].code, 10013) << host;
    EXPECT_EQ(errors[0].msg, "Permission denied");
    EXPECT_EQ(c.State(), TMyCustomWSocket::kStarted);
    EXPECT_EQ(c.Handle(), TMyCustomWSocket::kInvalidSocket);
    // Sending on no socket reports, it does not crash.
    c.SendText("x");
    ASSERT_EQ(errors.size(), 2u);
    // The failed Open left no socket, so the send is reported as 10038, not a socket, on top of
    // the connect error.
    EXPECT_EQ(errors[1].code, 10038);
  }
}

TEST(WMySocketsTest, SendingToAClosedPortReportsConnectionRefused) {
  TUDPClient c(TestLoop());
  std::vector<ErrorEvent> errors;
  c.OnError = [&](TMyCustomWSocket* s, int code, const std::string& msg) {
    errors.push_back({s, code, msg});
  };
  // A port kept for this test that nothing binds.
  test::ReservedUdpPort closed;
  closed.Release();
  c.Host = "127.0.0.1";
  c.Port = std::to_string(closed.Port());
  c.Open();
  ASSERT_EQ(c.State(), TMyCustomWSocket::kConnected);
  // The refusal comes back asynchronously: either as the socket's pending
  // error or on a later send.
  ASSERT_TRUE(WaitFor(
      [&] {
        // The refusal arrives only after a datagram has gone out, so each turn sends another until
        // an error is recorded.
        if (errors.empty()) c.SendText("KelvanorMsg");
        return !errors.empty();
      },
      kWaitMs));
  EXPECT_EQ(errors[0].sender, &c);
  EXPECT_EQ(errors[0].code, 10061);
  EXPECT_EQ(errors[0].msg, "Connection refused");
  // A refused datagram does not close the client; it keeps its socket and can send again once a
  // receiver is there.
  EXPECT_EQ(c.State(), TMyCustomWSocket::kConnected);
}

// The limit lies between 1024 bytes, which fill the buffer exactly and are delivered, and 1025,
// the first size to be dropped whole instead of being cut.
TEST(WMySocketsTest, DatagramsLongerThanTheBufferAreDroppedAndReported) {
  struct Case {
    std::size_t size;
    bool delivered;
  } cases[] = {{1, true}, {1023, true}, {1024, true}, {1025, false}, {4096, false}, {65000, false}};
  ReadingServer rs;
  ASSERT_TRUE(rs.Open());
  RawUdp upper;
  std::size_t wantReceived = 0, wantErrors = 0;
  for (const auto& c : cases) {
    std::string bytes(c.size, 'x');
    // Different first and last bytes make a cut or shifted text visible. For size 1 both writes
    // hit the same byte, which ends as 'z'.
    bytes.front() = '1';
    bytes.back() = 'z';
    ASSERT_TRUE(upper.SendTo("127.0.0.1", rs.port, bytes)) << c.size;
    if (c.delivered) {
      // Each datagram is awaited before the next is sent, so back() is the result of this case and
      // the running totals stay exact.
      ++wantReceived;
      ASSERT_TRUE(rs.WaitReceived(wantReceived)) << c.size;
      EXPECT_EQ(rs.received.back().text, bytes) << c.size;
    } else {
      ++wantErrors;
      ASSERT_TRUE(rs.WaitErrors(wantErrors)) << c.size;
      EXPECT_EQ(rs.errors.back().code, 10040);
      EXPECT_EQ(rs.errors.back().msg, "Message too long");
      EXPECT_EQ(rs.received.size(), wantReceived) << c.size;
    }
  }
  EXPECT_EQ(rs.errors.size(), wantErrors);
  // Three delivered and three dropped make six events: a dropped datagram uses up one event, just
  // like a delivered one.
  EXPECT_EQ(rs.dataEvents, static_cast<int>(wantReceived + wantErrors));
}

TEST(WMySocketsTest, AnOversizedHandlerGetsTheSourceAndSizeInsteadOfAnError) {
  struct Oversized {
    std::string from;
    std::size_t size;
  };
  ReadingServer rs;
  std::vector<Oversized> oversized;
  rs.server.OnOversized = [&](TMyCustomWSocket* s, const sockaddr_in& from, std::size_t size) {
    EXPECT_EQ(s, &rs.server);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    oversized.push_back({text, size});
  };
  ASSERT_TRUE(rs.Open());
  RawUdp other;
  ASSERT_TRUE(other.Bind("127.0.0.2", 0));
  struct Case {
    std::size_t size;
    bool delivered;
  } cases[] = {{1024, true}, {1025, false}, {9000, false}, {5, true}};
  std::size_t wantReceived = 0, wantOversized = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(other.SendTo("127.0.0.1", rs.port, std::string(c.size, 'q'))) << c.size;
    if (c.delivered) {
      ASSERT_TRUE(rs.WaitReceived(++wantReceived)) << c.size;
      EXPECT_EQ(rs.received.back().text.size(), c.size);
    } else {
      ++wantOversized;
      ASSERT_TRUE(WaitFor([&] { return oversized.size() >= wantOversized; }, kWaitMs)) << c.size;
      EXPECT_EQ(oversized.back().from, "127.0.0.2");
      // The size is that of the datagram as sent, for example 9000, and not the 1024 bytes the
      // buffer could hold.
      EXPECT_EQ(oversized.back().size, c.size);
    }
  }
  // Reading goes on after a drop, and no error was raised for one.
  EXPECT_EQ(rs.received.size(), wantReceived);
  EXPECT_TRUE(rs.errors.empty());
}

// A handler may drop itself while it runs: what it captured stays alive until
// it returns, and the next oversized datagram is an error again.
TEST(WMySocketsTest, AnOversizedHandlerMayDropItself) {
  ReadingServer rs;
  std::string seen;
  const std::string tag(64, 't');  // on the heap, with the handler
  // tag is captured by value and so lives inside the handler. Clearing OnOversized and then
  // reading tag works only if the server keeps the running handler alive until it returns.
  rs.server.OnOversized = [&rs, &seen, tag](TMyCustomWSocket*, const sockaddr_in&, std::size_t) {
    rs.server.OnOversized = nullptr;
    seen = tag;
  };
  ASSERT_TRUE(rs.Open());
  RawUdp other;
  ASSERT_TRUE(other.Bind("127.0.0.2", 0));
  ASSERT_TRUE(other.SendTo("127.0.0.1", rs.port, std::string(1025, 'q')));
  ASSERT_TRUE(WaitFor([&] { return !seen.empty(); }, kWaitMs));
  EXPECT_EQ(seen, std::string(64, 't'));
  EXPECT_TRUE(rs.errors.empty());
  // With the handler gone, the same size now takes the other path and ends in OnError.
  ASSERT_TRUE(other.SendTo("127.0.0.1", rs.port, std::string(1025, 'q')));
  ASSERT_TRUE(rs.WaitErrors(1));
}

TEST(WMySocketsTest, TheReceiveBufferAskedForIsSetAndReadBack) {
  int rmemMax = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    // If the limit cannot be read it stays 0, and the test then asks only for at least the default
    // size.
    if (std::fscanf(f, "%d", &rmemMax) != 1) rmemMax = 0;
    std::fclose(f);
  }
  ReadingServer plain;
  ASSERT_TRUE(plain.Open());
  const int byDefault = plain.server.GrantedReceiveBuffer();
  EXPECT_GT(byDefault, 0);
  ReadingServer asked;
  // Set before Open, since the size is applied to the socket that Open creates.
  asked.server.ReceiveBuffer = 4 * 1024 * 1024;
  ASSERT_TRUE(asked.Open());
  // The kernel grants at most rmem_max (and counts its own overhead in what it reports).
  const int expected = rmemMax > 0 ? std::min(asked.server.ReceiveBuffer, rmemMax) : byDefault;
  // With rmem_max at 212992 the 4 MiB request is capped to 212992. Linux reports double the value
  // it set, so the comparison is "at least" and not "equal".
  EXPECT_GE(asked.server.GrantedReceiveBuffer(), expected);
  // Growth over the default can be expected only where the system limit leaves room for it.
  if (rmemMax > byDefault) {
    EXPECT_GT(asked.server.GrantedReceiveBuffer(), byDefault);
  }
}

TEST(WMySocketsTest, EmptyDatagramIsReadAsEmptyText) {
  ReadingServer rs;
  ASSERT_TRUE(rs.Open());
  RawUdp upper;
  // UDP allows a datagram without data; the read returns 0 bytes, which must count as a delivery
  // and not as an error or an end of stream.
  ASSERT_TRUE(upper.SendTo("127.0.0.1", rs.port, ""));
  ASSERT_TRUE(rs.WaitReceived(1));
  EXPECT_EQ(rs.received[0].text, "");
  EXPECT_EQ(ntohs(rs.received[0].from.sin_port), upper.LocalPort());

  // An empty text is not sent at all: the next datagram is the first to come.
  TUDPClient c(TestLoop());
  c.Host = "127.0.0.1";
  c.Port = std::to_string(rs.port);
  c.Open();
  c.SendText("");
  c.SendText("after");
  ASSERT_TRUE(rs.WaitReceived(2));
  // Had the empty text been sent, it would stand at this index and "after" would come one later.
  EXPECT_EQ(rs.received[1].text, "after");
  PumpFor(1);
  EXPECT_EQ(rs.received.size(), 2u);
  EXPECT_TRUE(rs.errors.empty());
}

TEST(WMySocketsTest, OpenTwiceAndCloseTwiceChangeNothing) {
  TUDPServer never(TestLoop());
  never.Close();  // never opened: nothing
  EXPECT_EQ(never.State(), TMyCustomWSocket::kStarted);

  ReadingServer rs;
  ASSERT_TRUE(rs.Open());
  int handle = rs.server.Handle();
  rs.server.Open();
  // The same descriptor shows that the second Open kept the bound socket and did not replace it.
  EXPECT_EQ(rs.server.Handle(), handle);
  EXPECT_EQ(rs.server.State(), TMyCustomWSocket::kBound);

  TUDPClient c(TestLoop());
  c.Host = "127.0.0.1";
  c.Port = std::to_string(rs.port);
  c.Open();
  int clientHandle = c.Handle();
  c.Open();
  EXPECT_EQ(c.Handle(), clientHandle);

  c.Close();
  c.Close();
  EXPECT_EQ(c.State(), TMyCustomWSocket::kStarted);
  EXPECT_EQ(c.Handle(), TMyCustomWSocket::kInvalidSocket);
  rs.server.Close();
  rs.server.Close();
  EXPECT_EQ(rs.server.State(), TMyCustomWSocket::kStarted);
  EXPECT_EQ(rs.server.Handle(), TMyCustomWSocket::kInvalidSocket);
  EXPECT_TRUE(rs.errors.empty());

  // And it opens again after a close.
  rs.server.Open();
  ASSERT_EQ(rs.server.State(), TMyCustomWSocket::kBound);
  c.Open();
  c.SendText("again");
  ASSERT_TRUE(rs.WaitReceived(1));
  EXPECT_EQ(rs.received[0].text, "again");
}

TEST(WMySocketsTest, DataQueuedAtCloseIsNotDelivered) {
  ReadingServer rs;
  ASSERT_TRUE(rs.Open());
  RawUdp upper;
  ASSERT_TRUE(upper.SendTo("127.0.0.1", rs.port, "late"));
  // Let the kernel queue it, without running the event loop.
  pollfd p{rs.server.Handle(), POLLIN, 0};
  // poll() returns once the datagram is queued in the kernel, so the close below happens with data
  // certainly waiting.
  ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
  rs.server.Close();
  // Gives a notification left over from the closed socket the chance to show itself.
  PumpFor(50);
  EXPECT_EQ(rs.dataEvents, 0);
  EXPECT_TRUE(rs.errors.empty());
}

TEST(WMySocketsTest, AHandlerThatDoesNotReadIsNotCalledAgainUntilARead) {
  ReadingServer rs;
  ASSERT_TRUE(rs.Open());
  int events = 0;
  int socket = -1;
  // Replaces the fixture's reading handler by one that only notes the descriptor, so the datagrams
  // stay queued.
  rs.server.OnData = [&](TMyCustomWSocket*, int s) {
    ++events;
    socket = s;
  };
  RawUdp upper;
  ASSERT_TRUE(upper.SendTo("127.0.0.1", rs.port, "one"));
  ASSERT_TRUE(upper.SendTo("127.0.0.1", rs.port, "two"));
  ASSERT_TRUE(WaitFor([&] { return events == 1; }, kWaitMs));
  PumpFor(50);
  // Two datagrams are waiting, yet there is one event: notification pauses after a call and
  // resumes with ReceiveFrom, which keeps an idle handler from spinning the loop.
  EXPECT_EQ(events, 1);

  sockaddr_in from{};
  std::string text;
  ASSERT_TRUE(rs.server.ReceiveFrom(socket, from, text));
  EXPECT_EQ(text, "one");
  ASSERT_TRUE(WaitFor([&] { return events == 2; }, kWaitMs));
  ASSERT_TRUE(rs.server.ReceiveFrom(socket, from, text));
  EXPECT_EQ(text, "two");
  // Nothing left: a read that would block changes nothing and reports nothing.
  text = "kept";
  // Finding the queue empty is normal on a non-blocking socket, so it returns false without
  // calling OnError.
  EXPECT_FALSE(rs.server.ReceiveFrom(socket, from, text));
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(rs.errors.empty());
}

TEST(WMySocketsTest, ReceiveFromAnotherSocketIsRefused) {
  ReadingServer rs;
  ASSERT_TRUE(rs.Open());
  RawUdp other;
  ASSERT_TRUE(other.Bind("127.0.0.1", 0));
  // The duplicate leads to the same kernel socket under another number. It is still refused, so
  // the descriptor itself has to match the server's handle.
  int otherFd = ::dup(rs.server.Handle());
  sockaddr_in from{};
  std::string text = "kept";
  EXPECT_FALSE(rs.server.ReceiveFrom(otherFd, from, text));
  ::close(otherFd);
  EXPECT_FALSE(rs.server.ReceiveFrom(-1, from, text));
  EXPECT_EQ(text, "kept");
  // Each refused read reports once, and neither touches the text passed in.
  ASSERT_EQ(rs.errors.size(), 2u);
  EXPECT_EQ(rs.errors[0].code, 10038);
}

TEST(WMySocketsTest, HandlersMayCloseOrDestroyTheSocket) {
  // One port for the three servers in turn, kept for this test.
  test::ReservedUdpPort reserved;
  const std::uint16_t port = reserved.Port();
  reserved.Release();
  RawUdp upper;

  // Closed from inside its own data event.
  {
    TUDPServer s(TestLoop());
    s.Port = std::to_string(port);
    int events = 0;
    s.OnData = [&](TMyCustomWSocket*, int) {
      ++events;
      // Closing here ends the socket while the server's own event code is still on the stack, so
      // that code must not go on using the old descriptor.
      s.Close();
    };
    s.Open();
    ASSERT_EQ(s.State(), TMyCustomWSocket::kBound);
    ASSERT_TRUE(upper.SendTo("127.0.0.1", port, "a"));
    ASSERT_TRUE(WaitFor([&] { return events == 1; }, kWaitMs));
    EXPECT_EQ(s.State(), TMyCustomWSocket::kStarted);
    PumpFor(20);
    EXPECT_EQ(events, 1);
  }

  // Destroyed from inside its own data event.
  {
    auto* s = new TUDPServer(TestLoop());
    s->Port = std::to_string(port);
    int events = 0;
    bool deleted = false;
    s->OnData = [&](TMyCustomWSocket* sender, int) {
      ++events;
      // The running handler belongs to the object being deleted, yet it still writes through its
      // captures on the next line. The server therefore has to keep the handler alive and must not
      // touch its own members after the call.
      delete sender;
      deleted = true;
    };
    s->Open();
    ASSERT_EQ(s->State(), TMyCustomWSocket::kBound);
    ASSERT_TRUE(upper.SendTo("127.0.0.1", port, "b"));
    ASSERT_TRUE(WaitFor([&] { return deleted; }, kWaitMs));
    PumpFor(20);
    EXPECT_EQ(events, 1);
  }

  // Destroyed by its owner while data is waiting and the notifier is armed.
  {
    auto owner = std::make_unique<TUDPServer>(TestLoop());
    auto* s = owner.get();
    s->Port = std::to_string(port);
    int events = 0;
    s->OnData = [&](TMyCustomWSocket*, int) { ++events; };
    s->Open();
    ASSERT_EQ(s->State(), TMyCustomWSocket::kBound);
    int fd = s->Handle();
    ASSERT_TRUE(upper.SendTo("127.0.0.1", port, "c"));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
    // The datagram is already queued but the loop has not run, so destroying the server has to
    // cancel the pending notification; otherwise it would reach a freed object.
    owner.reset();
    PumpFor(20);
    EXPECT_EQ(events, 0);
    // The port is free again: the socket was closed with its object.
    TUDPServer again(TestLoop());
    again.Port = std::to_string(port);
    again.Open();
    EXPECT_EQ(again.State(), TMyCustomWSocket::kBound);
  }
}

}  // namespace
}  // namespace kelv
