// The intake end to end on loopback: a real listener of the gateway and a
// test client as its peer.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "messaging/FuncTables.h"
#include "messaging/NewFunction.h"
#include "platform/Gbk.h"
#include "service/Intake/ClientListener.h"
#include "service/Intake/Intake.h"
#include "service/Intake/IntakeWiring.h"
#include "service/State/ServiceState.h"
#include "tests/common/TestLoop.h"
#include "tests/common/TcpInfo.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

using test::InTempFolder;
using test::RecordingView;

// Runs the event loop until Done holds; false when it never did (a generous
// bound only against a hang, not a speed check).
bool WaitFor(const std::function<bool()>& done) {
  return test::WaitFor(done, 20000, [] {
    test::PumpService(20);
    // Yields the processor between rounds, so a long wait does not spin.
    QThread::msleep(1);
  });
}

// Builds an 80-byte header of spaces with the fields laid over it, then the body. Each replacement
// must be exactly as long as the range it covers, or the later fields shift: funcId has to be 4
// characters and a given lengthField 5. A body of "again|" gets the length "    6"; passing
// lengthField lets a test send a length that does not match.
std::string Request(const std::string& funcId, const std::string& body, const std::string& lengthField = "") {
  std::string h(80, ' ');
  h[0] = '\x01';
  h[5] = '0';
  h[19] = '0';
  h.replace(21, 4, funcId);
  h.replace(26, 5, lengthField.empty() ? PadLeftWith(std::to_string(body.size()), " ", 5) : lengthField);
  h.replace(36, 32, std::string(32, 'm'));
  return h + body;
}

class IntakeLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    state.FormCreate();
    // Port 0 lets the system pick a free port, so the number can only be read back after this
    // call.
    ASSERT_TRUE(server.Listen(0));
    auto l = std::make_unique<TListenerConfig>();
    const std::string port = server.ListenPortText();
    std::memcpy(l->ListenPort, port.data(), std::min(port.size(), sizeof l->ListenPort));
    l->Server = &server;
    state.Listeners.push_back(std::move(l));
    AttachListener(server, intake);
  }

  // Waits for both ends: the system can complete the handshake before the gateway has accepted,
  // and tests look at ConnList right after this returns.
  std::unique_ptr<QTcpSocket> Connect() {
    auto s = std::make_unique<QTcpSocket>();
    const int before = server.ClientCount();
    s->connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(std::stoi(server.ListenPortText())));
    EXPECT_TRUE(WaitFor(
        [&] { return s->state() == QAbstractSocket::ConnectedState && server.ClientCount() > before; }));
    return s;
  }

  void Write(QTcpSocket& s, const std::string& bytes) {
    s.write(bytes.data(), static_cast<qint64>(bytes.size()));
    s.flush();
  }

  // Returns whatever came, which is short after a timeout and may be more than n, so callers check
  // the size or compare the content.
  std::string ReadAtLeast(QTcpSocket& s, size_t n) {
    std::string got;
    WaitFor([&] {
      const QByteArray b = s.readAll();
      got.append(b.constData(), static_cast<size_t>(b.size()));
      return got.size() >= n;
    });
    return got;
  }

  int32_t UsedSlots() const {
    int32_t n = 0;
    for (const auto& c : state.ConnList) n += c.ClientSocket != nullptr;
    return n;
  }

  InTempFolder folder;
  RecordingView view;
  // Members are built in this order and destroyed in reverse, so the state outlives the pump, the
  // intake and the server, which are all constructed from it.
  TServiceState state{view};
  test::PumpLoop pump{state.Loop};
  TIntake intake{state};
  TWSocketServer server{state.Loop.Context()};
};

TEST_F(IntakeLoopback, SplitReadsAreAnsweredOnceAndTheClientCountShows) {
  auto c = Connect();
  // The body is 12 + 100 + 1 = 113 bytes and the request 193, so the cuts at 40 and 100 fall
  // inside the header and 20 bytes into the body.
  const std::string req = Request("5999", "field0|more|" + std::string(100, 'z') + "|");
  Write(*c, req.substr(0, 40));
  // Without waiting for Fill, TCP could merge the pieces and the gateway would see a single read.
  ASSERT_TRUE(WaitFor([&] { return state.ConnList[0].Fill == 40; }));
  Write(*c, req.substr(40, 60));
  ASSERT_TRUE(WaitFor([&] { return state.ConnList[0].Fill == 100; }));
  EXPECT_EQ(c->bytesAvailable(), 0);
  Write(*c, req.substr(100));
  const std::string body = "field0|1|500|";
  const std::string got = ReadAtLeast(*c, 80 + body.size());
  ASSERT_EQ(got.size(), 80 + body.size());
  EXPECT_EQ(got[25], '0');
  EXPECT_EQ(got.substr(26, 5), PadLeftWith(std::to_string(body.size()), " ", 5));
  EXPECT_EQ(got.substr(31, 5), "    1");
  EXPECT_EQ(got.substr(80), body);
}

// The accepted socket sends without delay, and the replies to what one read
// brought leave in one write: three requests in one segment are answered in
// one segment.
TEST_F(IntakeLoopback, PipelinedRequestsAreAnsweredInOneSegmentWithoutDelay) {
  auto c = Connect();
  const int accepted = test::AcceptedEndOf(static_cast<int>(c->socketDescriptor()));
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(test::NoDelayOn(accepted));
  uint32_t before = 0, after = 0;
  // Taken after connecting and before the write, so the difference counts only what the replies
  // add.
  ASSERT_TRUE(test::DataSegmentsOut(accepted, before));
  std::string three, expected;
  for (int i = 0; i < 3; ++i) {
    three += Request("5999", "f" + std::to_string(i) + "|");
    expected += "f" + std::to_string(i) + "|1|500|";
  }
  Write(*c, three);
  const std::string got = ReadAtLeast(*c, 3 * 80 + expected.size());
  ASSERT_EQ(got.size(), 3 * 80 + expected.size());
  std::string bodies;
  // Each reply is 80 bytes of header and 9 of body, such as "f0|1|500|", so replies start at 0, 89
  // and 178.
  for (size_t at = 0; at < got.size(); at += 80 + 9) bodies += got.substr(at + 80, 9);
  EXPECT_EQ(bodies, expected);
  ASSERT_TRUE(test::DataSegmentsOut(accepted, after));
  EXPECT_EQ(after - before, 1u);
}

TEST_F(IntakeLoopback, BadLengthFieldGetsTheErrorReply) {
  auto c = Connect();
  // The bad length is still five characters wide, so the header stays 80 bytes and only the space
  // between the digits is wrong.
  Write(*c, Request("5999", "abc|", "1 0  "));
  const std::string got = ReadAtLeast(*c, 80);
  ASSERT_EQ(got.size(), 80u);
  EXPECT_EQ(got[25], '1');
  EXPECT_EQ(got.substr(26, 10), "    0    0");
  const std::string& text = Gbk("数据长度字段非法");
  EXPECT_EQ(got.substr(36, text.size()), text);
  // The message takes 16 bytes in GBK, two for each of its eight characters; the other 16 of the
  // 32-byte field are zero bytes.
  EXPECT_EQ(got.substr(36 + text.size(), 32 - text.size()), std::string(32 - text.size(), '\0'));
  // The connection still serves.
  Write(*c, Request("5999", "again|"));
  EXPECT_EQ(ReadAtLeast(*c, 80 + 12).substr(80), "again|1|500|");
}

TEST_F(IntakeLoopback, SlotIsReusedUnderANewConnId) {
  auto first = Connect();
  ASSERT_EQ(state.ConnList[0].ClientSocket != nullptr, true);
  // Copied now, because the slot's entry is overwritten when the next client takes it.
  const ConnId firstId = state.ConnList[0].ConnId;
  first->disconnectFromHost();
  ASSERT_TRUE(WaitFor([&] { return state.ConnList[0].ClientSocket == nullptr; }));
  EXPECT_TRUE(state.ConnList[0].Pending->Items.empty());

  auto second = Connect();
  ASSERT_NE(state.ConnList[0].ClientSocket, nullptr);
  // The slot index is 0 again but the id differs, so an id kept from the first connection no
  // longer matches this slot.
  EXPECT_NE(state.ConnList[0].ConnId, firstId);
  EXPECT_EQ(ConnIdToSlot(state.ConnList[0].ConnId), 0);
  EXPECT_EQ(UsedSlots(), 1);
  Write(*second, Request("5999", "two|"));
  EXPECT_EQ(ReadAtLeast(*second, 80 + 10).substr(80), "two|1|500|");
}

TEST_F(IntakeLoopback, AcceptPastTheSlotCapIsClosedAtOnce) {
  intake.MaxSlots = 1;
  auto kept = Connect();
  auto refused = std::make_unique<QTcpSocket>();
  bool gone = false;
  // Connect() cannot be used here, as it waits for the client count to grow. The handshake may
  // succeed before the gateway closes the socket, so the end is caught by the signal or by the
  // state.
  QObject::connect(refused.get(), &QTcpSocket::disconnected, [&] { gone = true; });
  refused->connectToHost(QStringLiteral("127.0.0.1"),
                         static_cast<quint16>(std::stoi(server.ListenPortText())));
  ASSERT_TRUE(WaitFor([&] { return gone || refused->state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_EQ(UsedSlots(), 1);
  Write(*kept, Request("5999", "kept|"));
  EXPECT_EQ(ReadAtLeast(*kept, 80 + 11).substr(80), "kept|1|500|");
}

}  // namespace
}  // namespace kelv
