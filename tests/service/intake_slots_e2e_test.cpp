// Clients that take without giving, end to end: a real listener of the
// gateway's window, the simulated upper system on the asynchronous link, and
// test clients from loopback addresses of their own. Connections that never
// send a byte leave the reserve of the slots to other addresses and hold the
// rest only for a limited time, while a keep-alive keeps its connection; a
// client that pipelines past the busy rule gets an answer for every request
// it sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/NewFunction.h"
#include "platform/AsyncLink.h"
#include "platform/Gbk.h"
#include "tests/common/LoopbackPeers.h"
#include "tests/common/StoppedProcess.h"
#include "tests/service/upper_road_e2e_test.h"

namespace kelv {
namespace {

// The test's clock, set before the window is made.
struct WithClock {
  test::ScopedClock clock;
};

// A tagged request that also names a count, as the trading client's queries do.
std::string Request(const std::string& funcId, const std::string& body, const std::string& tag) {
  std::string r = test::TaggedRequest(funcId, body, tag);
  r.replace(31, 5, "    3");
  return r;
}

class GreedyClients : public WithClock, public UpperRoadTest {
 protected:
  void SetUp() override {
    clock.Set(2024, 3, 13, 10, 0, 0);
    // The upper system is held still below for a moment: the link's silence
    // rule is not what these tests are about.
    comm32::DefaultLibrary().SetSilenceLimit(0);
    ASSERT_NO_FATAL_FAILURE(OpenRoad());
    peers.SetPort(static_cast<uint16_t>(std::stoi(server.ListenPortText())));
  }
  void TearDown() override {
    if (sim) ::kill(sim->Pid(), SIGCONT);
    peers.CloseAll();
    CloseRoad();
    comm32::DefaultLibrary().SetSilenceLimit(comm32::kDefaultSilenceMs);
  }

  // A connection from the loopback address From, made (whether or not the
  // gateway keeps it).
  int ConnectFrom(const char* from) {
    const int fd = peers.ConnectFrom(from);
    EXPECT_GE(fd, 0) << from << ": " << std::strerror(errno);
    return fd;
  }
  static bool Closed(int fd) { return test::LoopbackPeers::Closed(fd); }
  static size_t ClosedOf(const std::vector<int>& fds) { return test::LoopbackPeers::ClosedOf(fds); }
  // A 5999 on Fd and its answer's body; empty when none came.
  std::string Ping(int fd, const std::string& field) {
    const std::string r = Request("5999", field + "|", "ping");
    if (::send(fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) return {};
    std::string in;
    WaitFor([&] {
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) in.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      return in.size() >= 80 && in.size() >= 80 + static_cast<size_t>(std::stoi(in.substr(26, 5)));
    });
    return in.size() > 80 && in[25] == '0' ? in.substr(80) : std::string();
  }

  // The fixture's client completes a message, so the rule for silent
  // connections leaves it be.
  void FixtureClientCompletesAMessage() {
    const std::string r = Request("5999", "f|", "fixt");
    client.write(r.data(), static_cast<qint64>(r.size()));
    client.flush();
    const std::string reply = Reply();
    ASSERT_GT(reply.size(), 80u);
    EXPECT_EQ(reply.substr(80, 2), "f|");
  }

  test::LoopbackPeers peers;
};

// One address opens more connections than its share and sends nothing: it
// goes past its share until only the reserve stands free, the rest are
// closed at once, and a client from another address is served. Once the time
// is past, the silent connections are closed; the one that completed a
// message and the one that only sent a keep-alive stay.
TEST_F(GreedyClients, SilentConnectionsHoldNoMoreThanTheReserveLeavesAndOnlyForTheTime) {
  constexpr int kShare = 4;
  w.Intake.MaxSlotsPerAddress = kShare;
  w.Intake.SlotReserve = kShare;
  // The fixture's client, two shares for the silent address, and the reserve.
  w.Intake.MaxSlots = 1 + 2 * kShare + kShare;
  ASSERT_NO_FATAL_FAILURE(FixtureClientCompletesAMessage());

  std::vector<int> silent;
  for (int i = 0; i < 2 * kShare + 2; ++i) silent.push_back(ConnectFrom("127.0.0.2"));
  ASSERT_TRUE(WaitFor([&] { return ClosedOf(silent) == 2 && server.ClientCount() == 1 + 2 * kShare; }))
      << ClosedOf(silent) << " closed, " << server.ClientCount() << " held";

  // The first refusal is logged at once, the next held back with its number.
  EXPECT_EQ(Count("同一地址连接数已达上限4，拒绝客户端连接[端口："), 1);

  const int other = ConnectFrom("127.0.0.3");
  EXPECT_EQ(Ping(other, "o").substr(0, 2), "o|");
  // A client at its login dialog: it keeps its connection alive and asks
  // nothing yet.
  const int waiting = ConnectFrom("127.0.0.4");
  ASSERT_EQ(::send(waiting, kKeepAlive, 4, MSG_NOSIGNAL), 4);
  ASSERT_TRUE(WaitFor([&] {
    return std::any_of(w.State.ConnList.begin(), w.State.ConnList.end(), [](const TClientConn& c) {
      return c.ClientSocket != nullptr && c.Peer == "127.0.0.4" && c.MessageDone;
    });
  }));

  w.Intake.Settings.PartialMessageMaxMs = 60000;
  clock.AdvanceMs(59000);
  w.Gateway.ExpireWaiting();
  Spin(100);
  EXPECT_EQ(ClosedOf(silent), 2u);
  clock.AdvanceMs(2000);
  w.Gateway.ExpireWaiting();
  EXPECT_TRUE(WaitFor([&] { return ClosedOf(silent) == silent.size() && server.ClientCount() == 3; }))
      << ClosedOf(silent) << " closed, " << server.ClientCount() << " held";
  for (const int fd : {other, waiting}) EXPECT_FALSE(Closed(fd));
  EXPECT_EQ(Ping(other, "again").substr(0, 6), "again|");
  EXPECT_EQ(Ping(waiting, "login").substr(0, 6), "login|");
  EXPECT_EQ(Count("同一地址连接数已达上限4，拒绝客户端连接，本次累计：1，总计：2"), 1);
  EXPECT_EQ(Count("秒未收全，连接已关闭"), 1);
}

// Twenty requests in one write while the upper system holds still: ten wait
// for it, and each of the other ten gets its own busy refusal; then the ten
// answers come. Every request is answered once, each kind in request order.
TEST_F(GreedyClients, EveryPipelinedRequestGetsItsAnswerOrItsOwnBusyRefusal) {
  ASSERT_TRUE(test::StopProcess(sim->Pid()));
  std::string burst;
  for (int i = 0; i < 20; ++i) {
    char tag[5];
    std::snprintf(tag, sizeof tag, "%04d", i);
    burst += Request("5300", "0|1|880012|123456||", tag);
  }
  client.write(burst.data(), static_cast<qint64>(burst.size()));
  client.flush();

  const std::string& busy = Gbk("服务器请求繁忙，请稍候再试！");
  std::vector<int> refused, served;
  for (int i = 0; i < 20; ++i) {
    if (i == 10) {
      EXPECT_EQ(PendingCount(), kPendingLimit);
      ASSERT_EQ(::kill(sim->Pid(), SIGCONT), 0);
    }
    const std::string reply = Reply();
    ASSERT_GE(reply.size(), 80u) << "reply " << i;
    const int tag = std::stoi(reply.substr(1, 4));
    if (reply[25] == '1') {
      EXPECT_EQ(reply.substr(36, busy.size()), busy) << tag;
      refused.push_back(tag);
    } else {
      EXPECT_NE(reply.find("512345.67"), std::string::npos) << reply;
      served.push_back(tag);
    }
  }
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(refused, (std::vector<int>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  Spin(200);
  EXPECT_EQ(client.bytesAvailable(), 0);
}

}  // namespace
}  // namespace kelv
