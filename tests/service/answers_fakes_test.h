#pragma once
// Helpers of the answer and upper-link tests: a client socket double, request
// headers, and a service state with one connected client.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "messaging/NewFunction.h"
#include "platform/Clock.h"
#include "platform/Deployment.h"
#include "service/Intake/ClientSocket.h"
#include "service/Intake/Intake.h"
#include "service/State/ServiceState.h"
#include "tests/common/FakeSocket.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv::test {


// A request header whose bytes the replies keep are visible.
inline TClientHead MakeHead(const std::string& funcId, char cipher = '0', const std::string& count = "    7") {
  std::string h(80, '?');
  h[0] = '\x01';
  h[5] = '0';
  h[6] = 'R';
  h[19] = cipher;
  h.replace(21, 4, (funcId + "    ").substr(0, 4));
  h[25] = 'S';
  h.replace(26, 5, "   12");
  h.replace(31, 5, count);
  h.replace(36, 32, std::string(32, 'm'));
  h.replace(68, 12, "TAILTAILTAIL");
  return TClientHead::From(h.data());
}

inline void InstallClientKey() {
  auto d = std::make_shared<DeploymentSettings>();
  d->clientCipherKey = "Tk8#q2Lz";
  for (int i = 0; i < 256; ++i) d->substitutionTable[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - i);
  SetDeployment(d);
}

// The service state with one client on slot 0 of a listener on port 7000.
class ConnectedState : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.Set(2024, 3, 13, 10, 0, 0);
    state.FormCreate();
    auto l = std::make_unique<TListenerConfig>();
    std::memcpy(l->ListenPort, "7000", 4);
    state.Listeners.push_back(std::move(l));
    ASSERT_EQ(intake.ClientConnect(&sock), 0);
  }

  TClientConn& Conn() { return state.ConnList[0]; }
  ConnId Id() { return Conn().ConnId; }
  std::deque<std::unique_ptr<TProcessData>>& Pending() { return Conn().Pending->Items; }

  // Queues a request on slot 0 now, as the intake does.
  TProcessData& Queue(const std::string& funcId, const std::string& body, int32_t upperFunc = 0,
                      const std::string& account = "") {
    auto r = std::make_unique<TProcessData>();
    r->Head = MakeHead(funcId, '0', "    7");
    r->Body = body;
    r->BodyLen = static_cast<int32_t>(body.size());
    r->RecvTime = Now().MsOfDay();
    r->ClientSocket = Conn().ClientSocket;
    r->UpperFunc = upperFunc;
    std::memcpy(r->Account, account.data(), std::min<size_t>(10, account.size()));
    TProcessData& ref = *r;
    Pending().push_back(std::move(r));
    return ref;
  }
  static void Answer(TProcessData& r, const std::string& text) {
    r.Answer = text;
    r.ErrorCode = 0;
    r.Answered = 1;
  }
  static void Fail(TProcessData& r, int32_t code, const std::string& text) {
    r.ErrorText = text;
    r.ErrorCode = code;
    r.Answered = 1;
  }

  InTempFolder folder;
  ScopedClock clock;
  RecordingView view;
  TServiceState state{view};
  PumpLoop pump{state.Loop};
  TIntake intake{state};
  FakeSocket sock;
};

}  // namespace kelv::test
