// Slots and connection identities across serial wraps and listener closes.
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
#include "messaging/SysError.h"
#include "service/Intake/ClientListener.h"
#include "service/Intake/ClientSocket.h"
#include "service/Intake/Intake.h"
#include "service/Intake/IntakeWiring.h"
#include "service/State/ServiceState.h"
#include "tests/common/FakeSocket.h"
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
  WaitFor([] { return false; }, 200);        // let deleteLater run
  EXPECT_EQ(state.ConnList[0].ClientSocket, nullptr);
}

}  // namespace
}  // namespace kelv
