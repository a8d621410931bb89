// The asynchronous link over a test double of its libraries: the data
// routine's checks, purge and matching, the login answer, the send, the
// counters and the link's opening.
#include <gtest/gtest.h>

#include <climits>

#include "messaging/SysError.h"
#include "messaging/communication/SendPrepare.h"
#include "platform/Gbk.h"
#include "tests/service/answers_fakes_test.h"
#include "tests/service/asyncupper_fakes_test.h"

namespace kelv {
namespace {

using test::AnswerMessage;
using test::AnswerPacket;

struct Formatted {
  int32_t upperFunc;
  std::string account;
  std::string requestCopy;
};

class AsyncUpperTest : public test::ConnectedState {
 protected:
  void SetUp() override {
    ConnectedState::SetUp();
    upper.Format = [this](TSendPrepare& p, int32_t func) {
      if (throwInFormat) throw SysError(Gbk("找不到列 ") + "x");
      formatted.push_back({func, p.Account, std::string(p.RequestCopy.data(), static_cast<size_t>(p.RequestLen))});
      return "text" + std::to_string(func);
    };
    upper.UpperConnected = 1;
    upper.LoginPending = 0;
  }
  void Feed(const std::string& message) {
    upper.OnUpperData(0, 7, message.data(), static_cast<int32_t>(message.size()));
  }
  std::string Ok(int16_t func) { return AnswerMessage(func, Id(), AnswerPacket({"a"}, {{"1"}})); }

  test::FakeLibraries libs;
  test::RecordingEvents events;
  TAsyncUpper upper{state, events, libs};
  std::vector<Formatted> formatted;
  bool throwInFormat = false;
};

TEST_F(AsyncUpperTest, MalformedLengthsAndFailedDecodingAreDropped) {
  TProcessData& r = Queue("5300", "0|1|A|pw|", 1508);
  const std::string good = Ok(1508);
  struct Case {
    const char* what;
    std::string message;
    int32_t decodedLength;
    bool decodeOk;
  } cases[] = {
      {"shorter than a header", good.substr(0, 18), -1, true},
      {"negative body length", AnswerMessage(1508, Id(), "", 0, -1), -1, true},
      {"body past the message", AnswerMessage(1508, Id(), "ab", 0, 1), -1, true},
      {"decoded length over the buffer", good, 32769, true},
      {"decoding fails", good, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    libs.decodedLength = c.decodedLength;
    libs.decodeOk = c.decodeOk;
    Feed(c.message);
    EXPECT_EQ(r.Answered, 0);
    EXPECT_TRUE(events.answered.empty());
  }
  // Every message counts as processed all the same.
  EXPECT_EQ(state.ProcessedCount, 5);
  libs.decodedLength = -1;
  libs.decodeOk = true;
  // A header alone is an empty answer.
  Feed(AnswerMessage(1508, Id(), ""));
  EXPECT_EQ(r.Answered, 1);
  EXPECT_EQ(r.Answer, "text1508");
  ASSERT_EQ(events.answered.size(), 1u);
  EXPECT_EQ(events.answered[0], Id());
}

TEST_F(AsyncUpperTest, AnswerForAnotherConnectionOfTheSlotIsDropped) {
  TProcessData& r = Queue("5300", "0|1|A|pw|", 1508);
  Feed(AnswerMessage(1508, MakeConnId(0, Conn().Serial + 1), AnswerPacket({"a"}, {{"1"}})));
  Feed(AnswerMessage(1508, MakeConnId(9, 1), AnswerPacket({"a"}, {{"1"}})));
  Feed(AnswerMessage(1508, MakeConnId(4095, 1), AnswerPacket({"a"}, {{"1"}})));
  EXPECT_EQ(r.Answered, 0);
  EXPECT_TRUE(events.answered.empty());
}

TEST_F(AsyncUpperTest, PurgeAtEightSecondsAndAcrossMidnight) {
  struct Case {
    int qh, qm, qs, nh, nm, ns;
    bool purged;
  } cases[] = {
      {23, 59, 55, 0, 0, 1, false},  // 6 s
      {23, 59, 55, 0, 0, 4, true},   // 9 s
      {10, 0, 0, 10, 0, 8, false},
      {10, 0, 0, 10, 0, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.qh << ":" << c.qm << ":" << c.qs << " -> " << c.nh << ":" << c.nm << ":" << c.ns);
    Pending().clear();
    events.answered.clear();
    clock.SetTimeOfDay(c.qh, c.qm, c.qs);
    Queue("5300", "0|1|A|pw|", 1508);
    clock.SetTimeOfDay(c.nh, c.nm, c.ns);
    Feed(Ok(1508));
    // Answered either way, for the sender to send: by the upper system in
    // time, else with the unknown outcome, never by a late answer.
    ASSERT_EQ(Pending().size(), 1u);
    EXPECT_EQ(Pending()[0]->Answered, 1);
    EXPECT_EQ(Pending()[0]->ErrorCode, c.purged ? -1 : 0);
    EXPECT_EQ(Pending()[0]->ErrorText,
              c.purged ? Gbk("上级应答超时，结果未知请先查询") : std::string());
    EXPECT_EQ(events.answered.size(), 1u);
  }
}

TEST_F(AsyncUpperTest, MatchingPrefersTheUpperFunctionThenTheClientIdThenTheOldest) {
  TProcessData& query = Queue("5301", "q|", 1504);
  TProcessData& orderA = Queue("5202", "a|", 1004);
  TProcessData& orderB = Queue("5202", "b|", 1004);
  // Two answers of one function behind an unanswered request: one each.
  Feed(Ok(1004));
  Feed(Ok(1004));
  EXPECT_EQ(orderA.Answered, 1);
  EXPECT_EQ(orderB.Answered, 1);
  EXPECT_EQ(query.Answered, 0);
  // A third finds no request of its own: it is dropped, never given to a
  // request that went up with another function.
  events.answered.clear();
  Feed(Ok(1004));
  EXPECT_EQ(query.Answered, 0);
  EXPECT_TRUE(events.answered.empty());

  // 5103 goes as 201 and comes back as 201 (client id 5101); 5455 as 1003
  // (client id 5201): each finds its own request past an older one.
  Pending().clear();
  TProcessData& funds = Queue("5300", "f|", 1508);
  TProcessData& pw = Queue("5103", "p|", 201);
  TProcessData& cond = Queue("5455", "c|", 1003);
  Feed(Ok(1003));
  Feed(Ok(201));
  EXPECT_EQ(cond.Answered, 1);
  EXPECT_EQ(pw.Answered, 1);
  EXPECT_EQ(funds.Answered, 0);
  // Without a sent function the client id decides (5301 then 5202, answer 1004).
  Pending().clear();
  TProcessData& q2 = Queue("5301", "q|");
  TProcessData& o2 = Queue("5202", "o|");
  Feed(Ok(1004));
  EXPECT_EQ(o2.Answered, 1);
  EXPECT_EQ(q2.Answered, 0);
}

TEST_F(AsyncUpperTest, EchoCopyAndTheRequestsOwnAccount) {
  Queue("5202", "0|1|ACC1|pw|order|", 1004, "ACC1");
  Queue("5300", "0|1|ACC2|pw|", 1508, "ACC2");
  Feed(Ok(1508));
  Feed(Ok(1004));
  ASSERT_EQ(formatted.size(), 2u);
  EXPECT_EQ(formatted[0].upperFunc, 1508);
  EXPECT_EQ(formatted[0].account, "ACC2");
  EXPECT_EQ(formatted[0].requestCopy, "");  // 5300 echoes nothing
  EXPECT_EQ(formatted[1].upperFunc, 1004);
  EXPECT_EQ(formatted[1].account, "ACC1");
  EXPECT_EQ(formatted[1].requestCopy, "0|1|ACC1|pw|order|");
}

// The real formatter of a signed bank transfer notes the signature in the
// day's CA.log of the working folder; an unsigned one writes nothing.
TEST_F(AsyncUpperTest, SignedTransferAnswerWritesTheDaysCaLog) {
  upper.Format = nullptr;
  const std::string ca = state.AppDir + "/Log/20240313CA.log";
  TProcessData& plain = Queue("5402", "0|x|880012|pw|112233|8888|11|1000|1|||False|", 1011, "880012");
  Feed(AnswerMessage(1011, Id(), AnswerPacket({"entrust_no"}, {{"76"}})));
  EXPECT_EQ(plain.Answer, "76");
  EXPECT_EQ(test::ReadFile(ca), "");
  TProcessData& signedOne = Queue("5402", "0|x|880012|pw|112233|8888|11|1000|1|||True|", 1011, "880012");
  Feed(AnswerMessage(1011, Id(), AnswerPacket({"entrust_no"}, {{"77"}})));
  EXPECT_EQ(signedOne.Answer, "77");
  EXPECT_NE(test::ReadFile(ca).find(Gbk(":客户880012进行了数字签名操作-[转账]")), std::string::npos) << test::ReadFile(ca);
}

TEST_F(AsyncUpperTest, UpperErrorsAndFormattingErrors) {
  TProcessData& withInfo = Queue("5300", "a|", 1508);
  Feed(AnswerMessage(1508, Id(), AnswerPacket({"error_info"}, {{"[11][bad]"}}), 11));
  EXPECT_EQ(withInfo.Answered, 1);
  EXPECT_EQ(withInfo.ErrorCode, 11);
  EXPECT_EQ(withInfo.ErrorText, "[11][bad]");
  EXPECT_TRUE(withInfo.Answer.empty());

  TProcessData& without = Queue("5300", "b|", 1508);
  Feed(AnswerMessage(1508, Id(), "garbage", -5));
  EXPECT_EQ(without.Answered, 1);
  EXPECT_EQ(without.ErrorCode, -5);
  EXPECT_EQ(without.ErrorText, Gbk("处理失败，错误号：") + "-5");

  throwInFormat = true;
  TProcessData& broken = Queue("5300", "c|", 1508);
  Feed(Ok(1508));
  EXPECT_EQ(broken.Answered, 1);
  EXPECT_EQ(broken.ErrorCode, -1);
  EXPECT_EQ(broken.ErrorText, Gbk("找不到列 ") + "x");
  EXPECT_EQ(events.answered.size(), 3u);
}

TEST_F(AsyncUpperTest, LoginAnswer) {
  upper.LoginPending = 1;
  upper.UpperHandle = 7;
  Feed("accepted");
  EXPECT_EQ(upper.LoginPending, 0);
  EXPECT_EQ(libs.loginHandle, 7);
  ASSERT_EQ(events.messages.size(), 1u);
  EXPECT_EQ(events.messages[0].first, TUpperMessage::LoginDone);
  EXPECT_EQ(events.messages[0].second, 7);
  EXPECT_TRUE(libs.deleted.empty());

  // Refused: the connection is closed, so the reconnect logs in anew.
  upper.LoginPending = 1;
  libs.loginAccepted = false;
  TProcessData& r = Queue("5300", "a|", 1508);
  Feed(Ok(1508));
  EXPECT_EQ(upper.LoginPending, 1);
  EXPECT_EQ(r.Answered, 0);
  ASSERT_EQ(libs.deleted.size(), 1u);
  EXPECT_EQ(libs.deleted[0], 7);
  EXPECT_EQ(events.messages.back().first, TUpperMessage::LoginDone);
}

TEST_F(AsyncUpperTest, SendToUpperOnlyWhenLoggedIn) {
  TPack pack;
  pack.Section(0).WriteHeader(1, 1);
  pack.Section(0).AddName("a");
  pack.Section(0).AddValue("1");
  state.PendingCount = 1;

  upper.UpperConnected = 0;
  EXPECT_EQ(upper.SendToUpper(0, 1508, pack, Id()), TUpperSendResult::NotReady);
  upper.UpperConnected = 1;
  upper.LoginPending = 1;
  EXPECT_EQ(upper.SendToUpper(0, 1508, pack, Id()), TUpperSendResult::NotReady);
  EXPECT_EQ(state.PendingCount, 1);
  EXPECT_TRUE(libs.sends.empty());

  // The codec refuses the request: it is told so, not that the link waits.
  upper.LoginPending = 0;
  libs.encodeOk = false;
  EXPECT_EQ(upper.SendToUpper(0, 1508, pack, Id()), TUpperSendResult::Invalid);
  EXPECT_EQ(state.PendingCount, 2);
  EXPECT_TRUE(libs.sends.empty());

  libs.encodeOk = true;
  state.PendingCount = INT32_MAX;
  upper.UpperHandle = 7;
  EXPECT_EQ(upper.SendToUpper(0, 1508, pack, Id()), TUpperSendResult::Sent);
  EXPECT_EQ(state.PendingCount, 1);
  ASSERT_EQ(libs.sends.size(), 1u);
  EXPECT_EQ(libs.sends[0].first, 7);
  TUpperHead h;
  const std::string& sent = libs.sends[0].second;
  ASSERT_TRUE(DecodeUpperHead(reinterpret_cast<const uint8_t*>(sent.data()), sent.size(), &h));
  EXPECT_EQ(h.Flag, 1);
  EXPECT_EQ(h.IsAnswer, 0);
  EXPECT_EQ(h.SubId, 0);
  EXPECT_EQ(h.UpperFunc, 1508);
  EXPECT_EQ(static_cast<ConnId>(h.PacketId), Id());
  EXPECT_EQ(h.BodyLen, pack.DataLen());
  EXPECT_EQ(h.RetCode, 0);
  EXPECT_EQ(sent.substr(kUpperHeadSize), std::string(pack.Data()));

  // An encoded request past 1024 bytes does not leave, and is too long
  // rather than waiting for a link that is up already.
  TPack big;
  big.Section(0).WriteHeader(1, 1);
  big.Section(0).AddName("a");
  big.Section(0).AddValue(std::string(1100, 'v'));
  EXPECT_EQ(upper.SendToUpper(0, 1508, big, Id()), TUpperSendResult::TooLong);
  EXPECT_EQ(libs.sends.size(), 1u);
  // At the limit it leaves; one byte more whose codec adds its tag does not.
  TPack edge;
  edge.Section(0).WriteHeader(1, 1);
  edge.Section(0).AddName("a");
  edge.Section(0).AddValue("");
  const int32_t room = 1024 - static_cast<int32_t>(kUpperHeadSize) - edge.DataLen();
  TPack full;
  full.Section(0).WriteHeader(1, 1);
  full.Section(0).AddName("a");
  full.Section(0).AddValue(std::string(static_cast<size_t>(room), 'v'));
  ASSERT_EQ(static_cast<int32_t>(kUpperHeadSize) + full.DataLen(), 1024);
  EXPECT_EQ(upper.SendToUpper(0, 1508, full, Id()), TUpperSendResult::Sent);
  libs.overhead = 16;
  EXPECT_EQ(upper.SendToUpper(0, 1508, full, Id()), TUpperSendResult::TooLong);
  EXPECT_EQ(libs.sends.size(), 2u);
}

TEST_F(AsyncUpperTest, AnEchoedSubIdFindsItsOwnRequestOrNone) {
  TProcessData& a = Queue("5300", "0|1|A|pw|", 1508, "A");
  TProcessData& b = Queue("5300", "0|1|B|pw|", 1508, "B");
  a.SubId = 1;
  b.SubId = 2;
  auto answer = [&](int16_t func, uint16_t subId) {
    return AnswerMessage(func, Id(), AnswerPacket({"a"}, {{"1"}}), 0, 0, subId);
  };
  // The second's answer first: it goes to the second, not to the first of
  // the function.
  Feed(answer(1508, 2));
  EXPECT_EQ(a.Answered, 0);
  EXPECT_EQ(b.Answered, 1);
  ASSERT_EQ(formatted.size(), 1u);
  EXPECT_EQ(formatted[0].account, "B");
  // Its echo again, a number nobody waits under, and the first's number with
  // another function: none of them touches the first.
  Feed(answer(1508, 2));
  Feed(answer(1508, 9));
  Feed(answer(1004, 1));
  EXPECT_EQ(a.Answered, 0);
  EXPECT_EQ(formatted.size(), 1u);
  Feed(answer(1508, 1));
  EXPECT_EQ(a.Answered, 1);
  EXPECT_EQ(formatted.back().account, "A");

  // The late answer of an expired request is dropped, and the next request
  // of the same function still gets its own.
  Pending().clear();
  formatted.clear();
  clock.SetTimeOfDay(10, 0, 0);
  Queue("5300", "0|1|880012|pw|", 1508, "880012").SubId = 3;
  clock.SetTimeOfDay(10, 0, 9);
  TProcessData& next = Queue("5300", "0|1|880013|pw|", 1508, "880013");
  next.SubId = 4;
  Feed(answer(1508, 3));
  EXPECT_EQ(next.Answered, 0);
  EXPECT_TRUE(formatted.empty());
  Feed(answer(1508, 4));
  EXPECT_EQ(next.Answered, 1);
  ASSERT_EQ(formatted.size(), 1u);
  EXPECT_EQ(formatted[0].account, "880013");

  // An upper system that echoes nothing (SubId 0) is matched as before.
  Pending().clear();
  TProcessData& plain = Queue("5300", "0|1|C|pw|", 1508, "C");
  plain.SubId = 5;
  Feed(answer(1508, 0));
  EXPECT_EQ(plain.Answered, 1);
}

TEST_F(AsyncUpperTest, LossOfTheConnectionAnswersWhatWentOutOnIt) {
  TPack pack;
  pack.Section(0).WriteHeader(1, 1);
  pack.Section(0).AddName("a");
  pack.Section(0).AddValue("1");
  upper.LinkGeneration = 1;
  TProcessData& first = Queue("5300", "0|1|A|pw|", 1508);
  TProcessData& second = Queue("5202", "0|1|A|pw|", 1004);
  TProcessData& unsent = Queue("5301", "0|1|A|pw|", 1504);
  first.SubId = 1;
  second.SubId = 2;
  unsent.SubId = 3;
  ASSERT_EQ(upper.SendToUpper(1, 1508, pack, Id()), TUpperSendResult::Sent);
  ASSERT_EQ(upper.SendToUpper(2, 1004, pack, Id()), TUpperSendResult::Sent);
  EXPECT_EQ(first.SentLink, 1u);
  EXPECT_EQ(second.SentLink, 1u);
  EXPECT_EQ(unsent.SentLink, 0u);
  ASSERT_EQ(libs.sends.size(), 2u);
  TUpperHead h;
  ASSERT_TRUE(DecodeUpperHead(reinterpret_cast<const uint8_t*>(libs.sends[1].second.data()),
                              libs.sends[1].second.size(), &h));
  EXPECT_EQ(h.SubId, 2);

  // The second is answered already; the first still waits when the link goes.
  Feed(AnswerMessage(1004, Id(), AnswerPacket({"a"}, {{"1"}}), 0, 0, 2));
  events.answered.clear();
  upper.OnUpperDisconnected(7, 0);
  EXPECT_EQ(first.Answered, 1);
  EXPECT_EQ(first.ErrorCode, -1);
  EXPECT_EQ(first.ErrorText, Gbk("上级连接中断，结果未知请先查询"));
  EXPECT_EQ(second.ErrorCode, 0);
  EXPECT_EQ(second.Answer, "text1004");
  EXPECT_EQ(unsent.Answered, 0);
  EXPECT_EQ(events.answered, std::vector<ConnId>{Id()});

  // A send that finds the connection closed after its check (here: the loss
  // came and nothing opened a new one) leaves nothing and says so.
  upper.UpperConnected = 1;
  upper.LoginPending = 0;
  EXPECT_EQ(upper.SendToUpper(3, 1504, pack, Id()), TUpperSendResult::NotReady);
  EXPECT_EQ(libs.sends.size(), 2u);
  // On the next connection it goes, and only that connection's loss answers it.
  upper.LinkGeneration = 2;
  EXPECT_EQ(upper.SendToUpper(3, 1504, pack, Id()), TUpperSendResult::Sent);
  EXPECT_EQ(unsent.SentLink, 2u);
  EXPECT_EQ(unsent.Answered, 0);
  upper.OnUpperDisconnected(7, 0);
  EXPECT_EQ(unsent.Answered, 1);
  EXPECT_EQ(unsent.ErrorCode, -1);
}

TEST_F(AsyncUpperTest, CountersOfAnswers) {
  state.PendingCount = 0;
  Feed(Ok(1508));
  EXPECT_EQ(state.PendingCount, 0);
  EXPECT_EQ(state.ProcessedCount, 1);
  state.PendingCount = 3;
  Feed(Ok(1508));
  EXPECT_EQ(state.PendingCount, 2);
}

TEST_F(AsyncUpperTest, ConnectionRoutinesAndOpening) {
  upper.UpperConnected = 0;
  upper.ConnectUpper();
  EXPECT_TRUE(libs.connects.empty());  // no live settings: stopped

  auto cfg = std::make_shared<TUpperConfig>();
  cfg->SetAddress("127.0.0.1");
  cfg->Port = 9100;
  upper.SetActiveUpper(cfg);
  libs.startupResult = -1;
  libs.connectResult = -3;
  upper.ConnectUpper();
  EXPECT_EQ(libs.registrations, 1);
  ASSERT_EQ(libs.connects.size(), 1u);
  EXPECT_EQ(libs.connects[0].first, 1);
  EXPECT_EQ(libs.connects[0].second, "127.0.0.1:9100");
  EXPECT_EQ(upper.LoginPending, 1);
  ASSERT_GE(view.lines.size(), 2u);
  EXPECT_NE(view.lines[view.lines.size() - 2].find(Gbk("启动通讯错误。")), std::string::npos);
  EXPECT_NE(view.lines.back().find(Gbk("连接错误,请检查配置")), std::string::npos);

  upper.OnUpperConnected(1, 0x10005, 0, 0);
  EXPECT_EQ(upper.UpperConnected, 1);
  EXPECT_EQ(events.messages.back(), std::make_pair(TUpperMessage::Connected, 5));
  upper.ConnectUpper();  // connected: nothing
  EXPECT_EQ(libs.connects.size(), 1u);

  upper.LoginPending = 0;
  upper.UpperHandle = 5;
  upper.OnUpperDisconnected(5, 0);
  EXPECT_EQ(upper.UpperConnected, 0);
  EXPECT_EQ(upper.LoginPending, 1);
  EXPECT_EQ(libs.ended, std::vector<int32_t>{5});
  EXPECT_EQ(events.messages.back(), std::make_pair(TUpperMessage::Disconnected, 5));

  upper.OnUpperStatus(0, 0, 0x20009, 10054, 0);
  EXPECT_EQ(events.messages.back().first, TUpperMessage::Disconnected);
  upper.OnUpperStatus(0, 0, 0x20009, 18005, 0);
  EXPECT_EQ(events.messages.back(), std::make_pair(TUpperMessage::Error, 9));

  // Stopped: a loss posts nothing.
  upper.SetActiveUpper(nullptr);
  const size_t before = events.messages.size();
  upper.OnUpperDisconnected(5, 0);
  EXPECT_EQ(events.messages.size(), before);
}

}  // namespace
}  // namespace kelv
