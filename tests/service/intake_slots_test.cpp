// Slots and connection identities across serial wraps and listener closes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "messaging/FuncTables.h"
#include "messaging/NewFunction.h"
#include "messaging/SysError.h"
#include "platform/Gbk.h"
#include "service/Intake/ClientListener.h"
#include "service/Intake/ClientSocket.h"
#include "service/Intake/Intake.h"
#include "service/Intake/IntakeWiring.h"
#include "service/State/ServiceState.h"
#include "tests/common/FakeSocket.h"
#include "tests/common/TestSupport.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

using test::InTempFolder;
using test::RecordingView;

bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    test::PumpService(20);
    QThread::msleep(1);
  }
  return true;
}

struct FakeSocket : test::FakeSocket {
  FakeSocket() : test::FakeSocket("7000", "10.0.0.1") {}
};

// The road raises once: from the packet's making or from its sending.
class ThrowingSteps : public TIntakeSteps {
 public:
  explicit ThrowingSteps(bool inSend) : inSend_(inSend) {}
  bool PrepareRequest(TProcessData&, TPack&, int32_t&, const std::string&) override {
    if (!inSend_ && ++calls == 1) throw SysError("transient");
    return inSend_;
  }
  void SendToUpper(int32_t, int32_t, TPack&, ConnId) override {
    if (inSend_ && ++calls == 1) throw SysError("transient");
  }
  int calls = 0;

 private:
  bool inSend_;
};

std::string Request(const std::string& funcId, const std::string& body) {
  std::string h(80, ' ');
  h[0] = '\x01';
  h[5] = '0';
  h[19] = '0';
  h.replace(21, 4, funcId);
  h.replace(26, 5, PadLeftWith(std::to_string(body.size()), " ", 5));
  return h + body;
}

class IntakeSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    state.FormCreate();
    auto l = std::make_unique<TListenerConfig>();
    std::memcpy(l->ListenPort, "7000", 4);
    state.Listeners.push_back(std::move(l));
  }
  InTempFolder folder;
  RecordingView view;
  TServiceState state{view};
  test::PumpLoop pump{state.Loop};
  TIntake intake{state};
};

// After 0xFFFFF accepts the serial wraps to 0 and slot 0 gets ConnId 0, the
// value every free slot and every closed list carries.
TEST_F(IntakeSlots, ConnIdNeverEqualsTheFreeSlotValue) {
  state.ConnSerial = static_cast<int32_t>(kConnSerialModulus) - 1;
  FakeSocket s;
  ASSERT_EQ(intake.ClientConnect(&s), 0);
  EXPECT_NE(state.ConnList[0].ConnId, 0u);
}

// A request whose road raised is queued once: its bytes are not handled a
// second time on the next read.
TEST_F(IntakeSlots, ARequestIsQueuedOnceEvenAfterAnErrorInItsRoad) {
  for (bool inSend : {false, true}) {
    ThrowingSteps steps(inSend);
    intake.SetSteps(&steps);
    FakeSocket s;
    const int32_t slot = intake.ClientConnect(&s);
    for (const char* body : {"0|1|A|", "0|1|B|"}) {
      const std::string r = Request("5300", body);
      intake.HandleRead(slot, r.data(), static_cast<int64_t>(r.size()));
    }
    auto& items = state.ConnList[static_cast<size_t>(slot)].Pending->Items;
    ASSERT_EQ(items.size(), 2u) << inSend;
    EXPECT_EQ(items[0]->Body.substr(0, static_cast<size_t>(items[0]->BodyLen)), "0|1|A|");
    EXPECT_EQ(items[1]->Body.substr(0, static_cast<size_t>(items[1]->BodyLen)), "0|1|B|");
    intake.ClientDisconnect(&s);
  }
}

// A client whose disconnect arrives after its listener was closed (the stop
// closes clients, then the server; a graceful close finishes later).
TEST_F(IntakeSlots, SlotIsFreedWhenTheClientLeavesAfterTheListenerClosed) {
  TWSocketServer server{state.Loop.Context()};
  ASSERT_TRUE(server.Listen(0));
  const std::string port = server.ListenPortText();
  state.Listeners.clear();
  auto l = std::make_unique<TListenerConfig>();
  std::memcpy(l->ListenPort, port.data(), port.size());
  l->Server = &server;
  state.Listeners.push_back(std::move(l));
  AttachListener(server, intake);

  QTcpSocket peer;
  peer.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(std::stoi(port)));
  ASSERT_TRUE(WaitFor([&] { return state.ConnList[0].ClientSocket != nullptr; }));
  server.Close();
  peer.disconnectFromHost();
  WaitFor([&] { return server.ClientCount() == 0; });
  ASSERT_EQ(server.ClientCount(), 0);        // the client object is gone (deleteLater)
  // The slot is freed once the deferred delete has run.
  EXPECT_TRUE(WaitFor([&] { return state.ConnList[0].ClientSocket == nullptr; }));
}

// A socket that notes its close, as the listener's would close the connection.
class ClosingSocket : public FakeSocket {
 public:
  void Close() override { ++closes; }
  int closes = 0;
};

// Lines of the window log that hold the text.
std::vector<std::string> LinesWith(const RecordingView& view, const std::string& utf8) {
  std::vector<std::string> out;
  for (const auto& l : view.lines)
    if (l.find(Gbk(utf8)) != std::string::npos) out.push_back(l);
  return out;
}

// A connection whose partial message is older than the limit is closed; one
// that keeps completing its messages is aged from its latest partial one,
// and one that keeps nothing is never closed for it. The closes are logged
// at a bounded rate. (The busy and idle clients have completed a message
// before: one that never does is closed for that, see below.)
TEST_F(IntakeSlots, APartialMessageOlderThanTheLimitClosesItsConnection) {
  test::ScopedClock clock;
  clock.Set(2024, 3, 5, 10, 0, 0);
  intake.Settings.PartialMessageMaxMs = 60000;
  ClosingSocket stale, busy, idle;
  const int32_t s1 = intake.ClientConnect(&stale);
  const int32_t s2 = intake.ClientConnect(&busy);
  const int32_t s3 = intake.ClientConnect(&idle);
  ASSERT_GE(s3, 0);
  const std::string ping = Request("5999", "p|");
  for (const int32_t s : {s2, s3}) intake.HandleRead(s, ping.data(), static_cast<int64_t>(ping.size()));
  const std::string r = Request("5300", "0|1|A|");
  const std::string head40 = r.substr(0, 40);

  intake.HandleRead(s1, head40.data(), 40);
  clock.AdvanceMs(30000);
  intake.HandleRead(s2, head40.data(), 40);
  clock.AdvanceMs(30000);
  EXPECT_EQ(intake.CloseStalePartials(), 0);  // not older than the limit yet
  clock.AdvanceMs(1000);
  EXPECT_EQ(intake.CloseStalePartials(), 1);
  EXPECT_EQ(stale.closes, 1);
  EXPECT_EQ(state.ConnList[static_cast<size_t>(s1)].ClientSocket, nullptr);
  ASSERT_EQ(LinesWith(view, "秒未收全，连接已关闭").size(), 1u);

  // The busy client finishes its message and starts the next one: that one
  // is aged from now.
  const std::string rest = r.substr(40) + head40;
  intake.HandleRead(s2, rest.data(), static_cast<int64_t>(rest.size()));
  EXPECT_EQ(state.ConnList[static_cast<size_t>(s2)].Pending->Items.size(), 1u);
  clock.AdvanceMs(59000);
  EXPECT_EQ(intake.CloseStalePartials(), 0);
  // More bytes of the same message do not make it young again.
  intake.HandleRead(s2, head40.data(), 20);
  clock.AdvanceMs(2000);
  EXPECT_EQ(intake.CloseStalePartials(), 1);
  EXPECT_EQ(busy.closes, 1);
  EXPECT_EQ(idle.closes, 0);
  const auto lines = LinesWith(view, "秒未收全，连接已关闭");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(Gbk("60秒未收全，连接已关闭[端口：7000]10.0.0.1，本次累计：1")), std::string::npos)
      << lines[1];
}

// With every slot taken a new client is closed at once; the refusals are
// counted and logged at a bounded rate, the held-back ones with their number.
TEST_F(IntakeSlots, RefusalsForAFullSlotTableAreCountedAndLoggedAtABoundedRate) {
  test::ScopedClock clock;
  clock.Set(2024, 3, 5, 10, 0, 0);
  intake.MaxSlots = 2;
  ClosingSocket kept[2], refused[5];
  for (auto& k : kept) ASSERT_GE(intake.ClientConnect(&k), 0);
  for (auto& r : refused) EXPECT_EQ(intake.ClientConnect(&r), -1);
  for (auto& r : refused) EXPECT_EQ(r.closes, 1);
  for (auto& k : kept) EXPECT_EQ(k.closes, 0);
  auto lines = LinesWith(view, "连接数已满，拒绝客户端连接");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("7000]10.0.0.1"), std::string::npos) << lines[0];
  clock.AdvanceMs(11000);
  intake.CloseStalePartials();
  lines = LinesWith(view, "连接数已满，拒绝客户端连接");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(Gbk("本次累计：4，总计：5")), std::string::npos) << lines[1];
}

// A connection that has neither completed a message nor sent a keep-alive
// within the limit of its accept is closed as a stale partial one is,
// whatever else it sent; one that keeps its connection alive, however its
// keep-alives were cut or joined, is not, though it asked nothing; a
// keep-alive does not shield a partial message either side of it. The
// closes share the stale partials' line; the keep-alives are not requests.
TEST_F(IntakeSlots, AConnectionThatSendsNoMessageNorKeepAliveIsClosedAfterTheLimit) {
  test::ScopedClock clock;
  clock.Set(2024, 3, 5, 10, 0, 0);
  intake.Settings.PartialMessageMaxMs = 60000;
  std::string badStart = Request("5999", "b|");
  badStart[0] = '\x02';
  const std::string halfHeader = Request("5999", "h|").substr(0, 40);
  const struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool closed;
    size_t replies;
  } cases[] = {
      {"nothing", {}, true, 0},
      {"a keep-alive", {"Test"}, false, 0},
      {"keep-alives joined in one read", {"TestTest"}, false, 0},
      {"a keep-alive cut over two reads", {"Te", "st"}, false, 0},
      {"a message its header check refuses", {badStart}, true, 1},
      {"half a header", {halfHeader}, true, 0},
      {"a keep-alive, then half a header", {"Test" + halfHeader}, true, 0},
      {"half a header, then a keep-alive", {halfHeader, "Test"}, true, 0},
      {"a whole request", {Request("5999", "w|")}, false, 1},
  };
  ClosingSocket sockets[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_GE(intake.ClientConnect(&sockets[i]), 0);
    for (const std::string& read : cases[i].reads) {
      sockets[i].inbox = read;
      intake.ClientDataAvailable(&sockets[i], 0);
    }
  }
  clock.AdvanceMs(60000);
  EXPECT_EQ(intake.CloseStalePartials(), 0);
  clock.AdvanceMs(1000);
  EXPECT_EQ(intake.CloseStalePartials(), 5);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(sockets[i].closes, cases[i].closed ? 1 : 0);
    EXPECT_EQ(intake.FindSlot(&sockets[i]) < 0, cases[i].closed);
    EXPECT_EQ(sockets[i].sent.size(), cases[i].replies);
  }
  // 5999 is not in the statistics table, and keep-alives are no requests.
  EXPECT_EQ(state.ReceivedCount, 0);
  const auto lines = LinesWith(view, "秒未收全，连接已关闭");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(Gbk("本次累计：5")), std::string::npos) << lines[0];
  // Later passes leave the ones that showed themselves alone.
  clock.AdvanceMs(600000);
  EXPECT_EQ(intake.CloseStalePartials(), 0);
}

// Keep-alives coming while half a request is kept do not make it young: the
// connection is closed once the half request is past the limit, while one
// that sends nothing but keep-alives stays.
TEST_F(IntakeSlots, KeepAlivesDoNotKeepAHalfRequestAlive) {
  test::ScopedClock clock;
  clock.Set(2024, 3, 5, 10, 0, 0);
  intake.Settings.PartialMessageMaxMs = 60000;
  ClosingSocket half, alive;
  ASSERT_GE(intake.ClientConnect(&half), 0);
  ASSERT_GE(intake.ClientConnect(&alive), 0);
  half.inbox = Request("5300", "0|1|A|").substr(0, 40);
  intake.ClientDataAvailable(&half, 0);
  for (int second = 20; second <= 120; second += 20) {
    clock.AdvanceMs(20000);
    for (ClosingSocket* s : {&half, &alive}) {
      s->inbox = "Test";
      intake.ClientDataAvailable(s, 0);
    }
    EXPECT_EQ(intake.CloseStalePartials(), second > 60 ? 1 : 0) << second;
    if (second > 60) break;
  }
  EXPECT_EQ(half.closes, 1);
  clock.AdvanceMs(600000);
  EXPECT_EQ(intake.CloseStalePartials(), 0);
  EXPECT_EQ(alive.closes, 0);
  EXPECT_GE(intake.FindSlot(&alive), 0);
}

// The share rule at its edges, with the table's own figures: an address
// holding less than its share (512) takes any free slot; one holding its
// share or more takes one only while more than the reserve (512) stand free;
// a full table takes none. An address at its share is told so even when
// the table is full too.
TEST(SlotShareRule, AnAddressPastItsShareLeavesTheReserveFree) {
  const struct Case {
    int32_t held, free;
    TSlotVerdict verdict;
  } cases[] = {
      {0, 4096, TSlotVerdict::Take},        {0, 1, TSlotVerdict::Take},
      {511, 1, TSlotVerdict::Take},         {511, 512, TSlotVerdict::Take},
      {512, 512, TSlotVerdict::ShareTaken}, {512, 513, TSlotVerdict::Take},
      {600, 513, TSlotVerdict::Take},       {3583, 513, TSlotVerdict::Take},
      {3584, 512, TSlotVerdict::ShareTaken}, {1000, 1, TSlotVerdict::ShareTaken},
      {0, 0, TSlotVerdict::TableFull},      {511, 0, TSlotVerdict::TableFull},
      {512, 0, TSlotVerdict::ShareTaken},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SlotVerdict(c.held, c.free), c.verdict) << "held " << c.held << ", free " << c.free;
}

// One address may go past its share, on all listeners together, while more
// than the reserve stands free; then it is refused and the reserve is left
// to other addresses, which take it up to their own shares. A full table is
// told apart from a share used up; the refusals are counted and logged at a
// bounded rate.
TEST_F(IntakeSlots, AnAddressPastItsShareLeavesTheReserveToOthers) {
  test::ScopedClock clock;
  clock.Set(2024, 3, 5, 10, 0, 0);
  auto second = std::make_unique<TListenerConfig>();
  std::memcpy(second->ListenPort, "7001", 4);
  state.Listeners.push_back(std::move(second));
  intake.MaxSlots = 7;
  intake.MaxSlotsPerAddress = 2;
  intake.SlotReserve = 2;
  ClosingSocket a[8], b[3], c[2];
  for (size_t i = 0; i < std::size(a); ++i) a[i].port = i % 2 ? "7001" : "7000";
  for (auto& s : b) s.peer = "10.0.0.2";
  for (auto& s : c) s.peer = "10.0.0.3";
  // Past its share while more than two slots stand free: five of seven.
  for (size_t i = 0; i < 5; ++i) ASSERT_GE(intake.ClientConnect(&a[i]), 0) << i;
  EXPECT_EQ(intake.ClientConnect(&a[5]), -1);
  EXPECT_EQ(intake.ClientConnect(&a[6]), -1);
  // The reserve goes to another address, up to its share.
  EXPECT_GE(intake.ClientConnect(&b[0]), 0);
  EXPECT_GE(intake.ClientConnect(&b[1]), 0);
  EXPECT_EQ(intake.ClientConnect(&c[0]), -1);  // the table is full
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(a[i].closes, 0) << i;
  for (auto* s : {&a[5], &a[6], &c[0]}) EXPECT_EQ(s->closes, 1);
  auto lines = LinesWith(view, "同一地址连接数已达上限2，拒绝客户端连接");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("7001]10.0.0.1"), std::string::npos) << lines[0];
  lines = LinesWith(view, "连接数已满，拒绝客户端连接");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("7000]10.0.0.3"), std::string::npos) << lines[0];

  // A slot given back is the reserve again: not for the address past its
  // share, nor for one at it, but for an address below it.
  intake.ClientDisconnect(&a[0]);
  EXPECT_EQ(intake.ClientConnect(&a[7]), -1);
  EXPECT_EQ(intake.ClientConnect(&b[2]), -1);
  EXPECT_GE(intake.ClientConnect(&c[1]), 0);
  clock.AdvanceMs(11000);
  intake.CloseStalePartials();
  lines = LinesWith(view, "同一地址连接数已达上限2，拒绝客户端连接");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(Gbk("本次累计：3，总计：4")), std::string::npos) << lines[1];
  EXPECT_EQ(LinesWith(view, "连接数已满，拒绝客户端连接").size(), 1u);
}

// On loopback: a client that sends 40 bytes of a header and nothing more
// loses its connection once the partial message is past its time, and its
// slot is free for the next client.
TEST_F(IntakeSlots, AClientHoldingAPartialHeaderIsDisconnectedAfterItsTime) {
  test::ScopedClock clock;
  clock.Set(2024, 3, 5, 10, 0, 0);
  TWSocketServer server{state.Loop.Context()};
  ASSERT_TRUE(server.Listen(0));
  const std::string port = server.ListenPortText();
  state.Listeners.clear();
  auto l = std::make_unique<TListenerConfig>();
  std::memcpy(l->ListenPort, port.data(), port.size());
  l->Server = &server;
  state.Listeners.push_back(std::move(l));
  AttachListener(server, intake);

  QTcpSocket peer;
  peer.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(std::stoi(port)));
  ASSERT_TRUE(WaitFor([&] { return state.ConnList[0].ClientSocket != nullptr; }));
  const std::string partial = Request("5300", "0|1|A|").substr(0, 40);
  peer.write(partial.data(), static_cast<qint64>(partial.size()));
  peer.flush();
  ASSERT_TRUE(WaitFor([&] { return state.ConnList[0].Fill == 40; }));

  clock.AdvanceMs(59000);
  EXPECT_EQ(intake.CloseStalePartials(), 0);
  test::PumpService(50);
  EXPECT_EQ(peer.state(), QAbstractSocket::ConnectedState);
  clock.AdvanceMs(2000);
  EXPECT_EQ(intake.CloseStalePartials(), 1);
  EXPECT_TRUE(WaitFor([&] {
    QCoreApplication::processEvents();
    return peer.state() == QAbstractSocket::UnconnectedState;
  }));
  EXPECT_TRUE(WaitFor([&] { return server.ClientCount() == 0; }));
  EXPECT_EQ(state.ConnList[0].ClientSocket, nullptr);
}

}  // namespace
}  // namespace kelv
