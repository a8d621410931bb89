// Answers are never given to the wrong request, lost behind a slow one or
// held back for good.
#include <gtest/gtest.h>

#include "messaging/communication/SendPrepare.h"
#include "platform/Gbk.h"
#include "service/Answers/SendAnswers.h"
#include "tests/service/answers_fakes_test.h"
#include "tests/service/asyncupper_fakes_test.h"

namespace kelv {
namespace {

using test::AnswerMessage;
using test::AnswerPacket;

class AnswerOrder : public test::ConnectedState {
 protected:
  void SetUp() override {
    ConnectedState::SetUp();
    upper.Format = [](TSendPrepare&, int32_t func) { return "text" + std::to_string(func); };
    upper.UpperConnected = 1;
    upper.LoginPending = 0;
  }
  void Feed(int16_t func) {
    const std::string m = AnswerMessage(func, Id(), AnswerPacket({"a"}, {{"1"}}));
    upper.OnUpperData(0, 7, m.data(), static_cast<int32_t>(m.size()));
    answers.SendAnswersNow(Id());  // what the queued call does on the window thread
  }
  test::FakeLibraries libs;
  test::RecordingEvents events;
  TAsyncUpper upper{state, events, libs};
  TAnswerSender answers{state};
};

// A late answer of an expired 5202 (upper 1004) must not become the reply of
// the connection's next request, a 5301 (upper 1504).
TEST_F(AnswerOrder, LateAnswerOfExpiredRequestIsNotGivenToAnotherFunction) {
  Queue("5202", "order|", 1004);
  clock.AdvanceMs(9000);
  TProcessData& query = Queue("5301", "query|", 1504);
  Feed(1004);  // the order's answer, 9 s late
  EXPECT_EQ(query.Answered, 0);
  for (const std::string& s : sock.sent)
    EXPECT_NE(s.substr(80), "text1004") << "client got the order's answer under header " << s.substr(21, 4);
}

// B's answer arrived in time (1 s) but waited behind A; when A's answer comes
// at 8.15 s both are purged and the client never gets B's answer.
TEST_F(AnswerOrder, AnswerThatArrivedInTimeIsNotLostBehindASlowRequest) {
  Queue("5300", "A|", 1508);
  clock.AdvanceMs(100);
  Queue("5301", "B|", 1504);
  clock.AdvanceMs(900);
  Feed(1504);
  EXPECT_TRUE(sock.sent.empty());  // held behind A, as it must be
  clock.AdvanceMs(7150);           // A is 8.15 s old, B 8.05 s
  Feed(1508);
  bool gotB = false;
  for (const std::string& s : sock.sent) gotB |= s.substr(80) == "text1504";
  EXPECT_TRUE(gotB);
}

// The upper system never answers A (the link dropped after A went). B is
// answered; nothing more comes for this connection. B must still leave once A
// has expired, without waiting for another answer of the same connection.
TEST_F(AnswerOrder, AnswerHeldBehindAnUnansweredRequestLeavesOnceItExpires) {
  Queue("5300", "A|", 1508);
  Queue("5301", "B|", 1504);
  Feed(1504);
  EXPECT_TRUE(sock.sent.empty());
  clock.AdvanceMs(8500);
  answers.ExpireWaiting();  // the system timer's once-a-second call
  // A is told its outcome is unknown, and B follows.
  ASSERT_EQ(sock.sent.size(), 2u) << "B waits until some other answer of this connection arrives";
  EXPECT_EQ(sock.sent[0].substr(21, 4), "5300");
  EXPECT_EQ(sock.sent[0][25], '1');
  EXPECT_EQ(sock.sent[1].substr(80), "text1504");
}

}  // namespace
}  // namespace kelv
