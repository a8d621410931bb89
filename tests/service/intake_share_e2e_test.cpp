// The built gateway's share of slots per client address, with its own
// figures (4096 slots, a share of 512, a reserve of 512), on loopback
// connections from addresses of their own in 127/8: many honest clients
// behind one address are all served, and one address that floods the
// gateway with silent connections still leaves other addresses served.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "platform/ProcessLimits.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/GatewayConfig.h"
#include "tests/common/GatewayProcesses.h"
#include "tests/common/LoopbackPeers.h"
#include "tests/common/Ports.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

using test::PollUntil;

// The gateway's figures, as a client sees them.
constexpr size_t kSlots = 4096;
constexpr size_t kShare = 512;
constexpr size_t kReserve = 512;

using test::Request5999;

// The gateway with one listener against upper-sim, its service started by
// the watchdog's request, and the test's connections to it.
class AddressShare : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test holds every connection it opens, as the gateway does.
    ASSERT_GE(RaiseDescriptorLimit(), kSlots + 256) << "the test needs as many descriptors as the gateway's slots";
    const std::string deploy = (dir_ / kDeploymentFileName).string();
    std::string error;
    ASSERT_TRUE(WriteRandomDeployment(deploy, &error)) << error;
    std::string syncPort;
    ASSERT_NO_FATAL_FAILURE(test::StartUpperSimWithSyncPort(upper_, deploy, &syncPort));
    port_ = listenHold_.Port();
    peers_.SetPort(port_);
    test::WriteGatewayIni(dir_.path(), {.file = "share.ini",
                                        .listener = "share",
                                        .receivePort = recvHold_.Port(),
                                        .listenPort = port_,
                                        .sendPort = sendHold_.Port(),
                                        .upperPort = static_cast<uint16_t>(std::stoi(syncPort))});
    test::PrepareGateway(gateway_, dir_.str());
    test::EndWithParent(gateway_);
    gateway_.start();
    ASSERT_TRUE(gateway_.waitForStarted(test::kChildStartMs)) << gateway_.errorString().toStdString();
    ASSERT_NO_FATAL_FAILURE(test::AwaitGatewayStart(dir_.path(), day_));
    ASSERT_NO_FATAL_FAILURE(test::StartServiceListening(dir_.path(), day_, port_, recvHold_, sendHold_));
  }
  void TearDown() override {
    peers_.CloseAll();
    test::EndChild(gateway_);
    test::EndChild(upper_);
  }

  int ConnectFrom(const char* from) { return peers_.ConnectFrom(from); }
  // Count connections from From, all of them made.
  std::vector<int> ConnectMany(const char* from, size_t count) {
    std::vector<int> out;
    for (size_t i = 0; i < count; ++i) {
      const int fd = ConnectFrom(from);
      EXPECT_GE(fd, 0) << from << " connection " << i << ": " << std::strerror(errno);
      if (fd < 0) break;
      out.push_back(fd);
    }
    return out;
  }
  static size_t ClosedOf(const std::vector<int>& fds) { return test::LoopbackPeers::ClosedOf(fds); }
  static bool Send5999(int fd) {
    const std::string r = Request5999();
    return ::send(fd, r.data(), r.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(r.size());
  }
  // The body of the one reply on Fd when its status is '0'; empty when the
  // connection ended, or nothing whole came within the bound.
  static std::string AnswerOn(int fd) {
    std::string in;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (in.size() >= 80 && in.size() >= 80 + static_cast<size_t>(std::stoi(in.substr(26, 5)))) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) in.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    }
    return in.size() > 80 && in[25] == '0' ? in.substr(80) : std::string();
  }
  // A 5999 on Fd and its answer's body.
  static std::string Ping(int fd) { return Send5999(fd) ? AnswerOn(fd) : std::string(); }
  // The body of 5999 once it names Clients connections (the gateway counts
  // a connection it has closed until its socket is gone).
  static std::string PingUntilCount(int fd, size_t clients) {
    const std::string want = "x|" + std::to_string(clients) + "|500|";
    std::string got;
    PollUntil([&] { return (got = Ping(fd)) == want || got.empty(); });
    return got;
  }

  bool LogHas(const std::string& utf8) const {
    return test::GatewayDayLogHas(dir_.path(), day_, utf8);
  }

  test::TempDir dir_;
  const std::string day_ = test::TodayText();
  test::HeldTcpPort listenHold_;
  test::ReservedUdpPort recvHold_, sendHold_;
  uint16_t port_ = 0;
  QProcess upper_, gateway_;
  test::LoopbackPeers peers_;
};

// Twice a share and more behind one address (a broker's own proxy, a large
// office behind NAT) while most of the slots stand free: every connection is
// kept and each one served.
TEST_F(AddressShare, ManyClientsBehindOneAddressAreAllServedWhileSlotsStandFree) {
  constexpr size_t kClients = 2 * kShare + 6;
  const std::vector<int> clients = ConnectMany("127.0.0.2", kClients);
  ASSERT_EQ(clients.size(), kClients);
  for (const int fd : clients) ASSERT_TRUE(Send5999(fd));
  size_t served = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::string body = AnswerOn(clients[i]);
    EXPECT_EQ(body.substr(0, 2), "x|") << "connection " << i;
    if (body.substr(0, 2) == "x|") ++served;
  }
  EXPECT_EQ(served, kClients);
  // All of them at once, none closed.
  EXPECT_EQ(PingUntilCount(clients.front(), kClients), "x|" + std::to_string(kClients) + "|500|");
  EXPECT_EQ(ClosedOf(clients), 0u);
  EXPECT_FALSE(LogHas("同一地址连接数已达上限"));
}

// One address opens more silent connections than the table has slots less
// the reserve: it keeps that many, the rest are closed at once and logged as
// past its share, and a client from another address is served at once.
TEST_F(AddressShare, AFloodFromOneAddressLeavesTheReserveToOtherAddresses) {
  constexpr size_t kKept = kSlots - kReserve;
  constexpr size_t kPast = 16;
  const std::vector<int> flood = ConnectMany("127.0.0.3", kKept + kPast);
  ASSERT_EQ(flood.size(), kKept + kPast);
  // The refused ones are closed at once; wait for them, then a moment more
  // for any the gateway might close late.
  ASSERT_TRUE(PollUntil([&] { return ClosedOf(flood) >= kPast; })) << ClosedOf(flood) << " closed";
  ASSERT_TRUE(PollUntil([&] { return LogHas("同一地址连接数已达上限512，拒绝客户端连接"); }));

  const int other = ConnectFrom("127.0.0.4");
  ASSERT_GE(other, 0) << std::strerror(errno);
  EXPECT_EQ(Ping(other).substr(0, 2), "x|");
  EXPECT_EQ(PingUntilCount(other, kKept + 1), "x|" + std::to_string(kKept + 1) + "|500|");
  EXPECT_EQ(ClosedOf(flood), kPast);
  EXPECT_FALSE(LogHas("连接数已满，拒绝客户端连接"));
}

}  // namespace
}  // namespace kelv
