// The busy rules refuse one whole request at a time: the framing is intact
// there, so what the client sent behind it in the same read is still served,
// each request with an answer of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/NewFunction.h"
#include "platform/Gbk.h"
#include "service/Intake/Intake.h"
#include "service/State/ServiceState.h"
#include "tests/common/FakeSocket.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

// Every request is built and goes up, and its answer never comes: the
// connection's list stays as the intake filled it.
class SilentUpper : public TIntakeSteps {
 public:
  bool PrepareRequest(TProcessData&, TPack&, int32_t& upperFunc, const std::string&) override {
    upperFunc = 330001;
    return true;
  }
  void SendToUpper(int32_t, int32_t, TPack&, ConnId) override {}
  void SendAnswers(ConnId) override {}
  void ResumeWorkers() override {}
};


class IntakeRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    state.FormCreate();
    auto l = std::make_unique<TListenerConfig>();
    std::memcpy(l->ListenPort, "7000", 4);
    state.Listeners.push_back(std::move(l));
    intake.SetSteps(&steps);
    clock.Set(2024, 3, 13, 10, 0, 0);
    slot = intake.ClientConnect(&sock);
    ASSERT_EQ(slot, 0);
  }
  void Feed(const std::string& bytes) { intake.HandleRead(slot, bytes.data(), static_cast<int64_t>(bytes.size())); }
  TClientConn& Conn() { return state.ConnList[static_cast<size_t>(slot)]; }

  test::InTempFolder folder;
  test::ScopedClock clock;
  test::RecordingView view;
  TServiceState state{view};
  test::PumpLoop pump{state.Loop};
  TIntake intake{state};
  SilentUpper steps;
  test::FakeSocket sock;
  int32_t slot = -1;
};

// Two refused requests, a local one and the start of the next request in one
// read: each refused one gets its own refusal, the local one its answer, and
// the partial one waits for the rest of its bytes.
TEST_F(IntakeRefusals, EachRequestOfAReadBehindABusyRefusalIsStillServed) {
  const struct Case {
    const char* funcId;
    const char* text;
  } cases[] = {
      {"5300", "服务器请求繁忙，请稍候再试！"},
      {"5100", "登录请求繁忙，请稍候再试！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.funcId);
    const bool upper = c.funcId == std::string("5300");
    if (upper) {
      for (size_t i = 0; i < kPendingLimit; ++i) Feed(test::TaggedRequest("5300", "0|1|F|", "fill"));
      ASSERT_EQ(Conn().Pending->Items.size(), kPendingLimit);
    } else {
      std::lock_guard<std::mutex> g(state.LoginQueue.Lock);
      for (size_t i = 0; i <= kLoginQueueLimit; ++i) state.LoginQueue.Items.push_back(std::make_unique<TLoginRequest>());
    }
    sock.sent.clear();
    const std::string next = test::TaggedRequest("5999", "n|", "r004");
    Feed(test::TaggedRequest(c.funcId, "0|1|A|", "r001") + test::TaggedRequest(c.funcId, "0|1|B|", "r002") +
         test::TaggedRequest("5999", "k|", "r003") + next.substr(0, 50));
    ASSERT_EQ(sock.sent.size(), 3u);
    for (int i : {0, 1}) {
      const std::string& r = sock.sent[static_cast<size_t>(i)];
      ASSERT_EQ(r.size(), 80u);
      EXPECT_EQ(r.substr(1, 4), "r00" + std::to_string(i + 1));
      EXPECT_EQ(r[25], '1');
      EXPECT_EQ(r.substr(36, Gbk(c.text).size()), Gbk(c.text));
    }
    EXPECT_EQ(sock.sent[2].substr(1, 4), "r003");
    EXPECT_EQ(sock.sent[2].substr(80, 2), "k|");
    EXPECT_EQ(Conn().Fill, 50);
    Feed(next.substr(50));
    ASSERT_EQ(sock.sent.size(), 4u);
    EXPECT_EQ(sock.sent[3].substr(1, 4), "r004");
    // The refused requests were not queued.
    EXPECT_EQ(Conn().Pending->Items.size(), upper ? kPendingLimit : 0u);
    Conn().Pending->Items.clear();
  }
}

}  // namespace
}  // namespace kelv
