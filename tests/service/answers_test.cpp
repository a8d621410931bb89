// Sending upper answers in request order, the reply rules, and the
// request-error line with its file.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <thread>

#include "messaging/NewDesunit.h"
#include "messaging/Qdes.h"
#include "messaging/SysError.h"
#include "messaging/TradeFunc/BuilderTable.h"
#include "messaging/TradeFunc/Dispatch.h"
#include "platform/Gbk.h"
#include "service/Answers/ReplyRules.h"
#include "service/Answers/RequestErrorLine.h"
#include "service/Answers/SendAnswers.h"
#include "service/GetResult/WorkerAdapter.h"
#include "service/Loop/WMySockets.h"
#include "tests/service/answers_fakes_test.h"

namespace kelv {
namespace {

using test::ConnectedState;
using test::MakeHead;

class SendAnswersTest : public ConnectedState {
 protected:
  void TearDown() override { SetDeployment(nullptr); }
  std::string BodyOf(size_t i) const { return sock.sent.at(i).substr(80); }
  TAnswerSender answers{state};
};

TEST_F(SendAnswersTest, AnswersLeaveInRequestOrder) {
  TProcessData& a = Queue("5300", "A|");
  TProcessData& b = Queue("5301", "B|");
  Queue("5302", "C|");
  Answer(b, "b-text");
  answers.SendAnswersNow(Id());
  EXPECT_TRUE(sock.sent.empty());
  EXPECT_EQ(Pending().size(), 3u);

  Answer(a, "a-text");
  answers.SendAnswersNow(Id());
  ASSERT_EQ(sock.sent.size(), 2u);
  EXPECT_EQ(BodyOf(0), "a-text");
  EXPECT_EQ(BodyOf(1), "b-text");
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_EQ(Pending()[0]->Head.FuncId(), "5302");
}

// The reply of a request that expired: its header with the unknown outcome
// in the message field, and no body.
void ExpectUnknownOutcome(const std::string& reply, const std::string& funcId) {
  ASSERT_EQ(reply.size(), 80u);
  EXPECT_EQ(reply.substr(21, 4), funcId);
  EXPECT_EQ(reply[25], '1');
  // The whole text, ended, whatever the request had in the field.
  const std::string& text = Gbk("上级应答超时，结果未知请先查询");
  EXPECT_EQ(reply.substr(36, text.size() + 1), text + '\0');
}

TEST_F(SendAnswersTest, OldRequestsExpireAcrossMidnightToo) {
  struct Case {
    int qh, qm, qs, nh, nm, ns;
    bool dropped;
  } cases[] = {
      {10, 0, 0, 10, 0, 9, true},
      {10, 0, 0, 10, 0, 8, false},
      {23, 59, 58, 0, 0, 7, true},  // 9 s across midnight
      {23, 59, 58, 0, 0, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.qh << ":" << c.qm << ":" << c.qs << " -> " << c.nh << ":" << c.nm);
    Pending().clear();
    sock.sent.clear();
    clock.SetTimeOfDay(c.qh, c.qm, c.qs);
    Queue("5300", "A|");
    TProcessData& b = Queue("5301", "B|");
    Answer(b, "b");
    clock.SetTimeOfDay(c.nh, c.nm, c.ns);
    answers.SendAnswersNow(Id());
    if (c.dropped) {
      // A expired: its client is told the outcome is unknown; B's answer
      // came in time and leaves behind it.
      ASSERT_EQ(sock.sent.size(), 2u);
      ExpectUnknownOutcome(sock.sent[0], "5300");
      EXPECT_EQ(BodyOf(1), "b");
      EXPECT_TRUE(Pending().empty());
    } else {
      EXPECT_TRUE(sock.sent.empty());
      EXPECT_EQ(Pending().size(), 2u);
    }
  }
  // A stale unanswered request no longer holds back a fresh answer.
  Pending().clear();
  clock.SetTimeOfDay(23, 59, 58);
  Queue("5300", "A|");
  clock.SetTimeOfDay(0, 0, 7);
  Answer(Queue("5301", "B|"), "b");
  sock.sent.clear();
  answers.SendAnswersNow(Id());
  ASSERT_EQ(sock.sent.size(), 2u);
  ExpectUnknownOutcome(sock.sent[0], "5300");
  EXPECT_EQ(BodyOf(1), "b");
  EXPECT_TRUE(Pending().empty());
}

TEST_F(SendAnswersTest, ForeignConnIdAndAnotherSocketSendNothing) {
  Answer(Queue("5300", "A|"), "a");
  answers.SendAnswersNow(MakeConnId(0, Conn().Serial + 1));
  answers.SendAnswersNow(MakeConnId(7, 1));
  EXPECT_TRUE(sock.sent.empty());
  EXPECT_EQ(Pending().size(), 1u);
  // A request that came on another socket of the slot is dropped.
  test::FakeSocket other;
  Pending()[0]->ClientSocket = &other;
  answers.SendAnswersNow(Id());
  EXPECT_TRUE(sock.sent.empty());
  EXPECT_TRUE(Pending().empty());
}

TEST_F(SendAnswersTest, ReplyHeaderOfSuccess) {
  struct Case {
    std::string count, expected;
  } cases[] = {{"  150", "  100"}, {"abcde", "    0"}, {"   42", "   42"}, {"  -3 ", "    0"}, {std::string("12\0xx", 5), "   12"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const TClientHead req = MakeHead("5300", '0', c.count);
    const std::string reply = AnswerReply(req, 0, "", "row|");
    ASSERT_EQ(reply.size(), 84u);
    std::string want(req.data(), 80);
    want[6] = '0';
    want[25] = '0';
    want.replace(26, 5, "    4");
    want.replace(31, 5, c.expected);
    const std::string& done = Gbk("处理成功");
    want.replace(36, done.size(), done);
    want[36 + done.size()] = '\0';
    EXPECT_EQ(reply.substr(0, 80), want);
    EXPECT_EQ(reply.substr(80), "row|");
  }
  // An empty answer has no body.
  EXPECT_EQ(AnswerReply(MakeHead("5300"), 0, "", "").substr(26, 5), "    0");
}

TEST_F(SendAnswersTest, ReplyHeaderOfError) {
  const TClientHead req = MakeHead("5300", '0', "  150");
  const std::string text = "0123456789012345678901234567890123456789";  // 40 bytes
  const std::string reply = AnswerReply(req, 7, text, "");
  ASSERT_EQ(reply.size(), 80u);
  std::string want(req.data(), 80);
  want[6] = '0';
  want[25] = '1';
  want.replace(26, 5, "    0");
  // The first 31 bytes, and the NUL that ends them in the last byte.
  want.replace(36, 32, text.substr(0, 31) + '\0');
  EXPECT_EQ(reply, want);
  // A double-byte character straddling byte 31 is left out whole; the NUL
  // ends the text, and what the request had behind it stays.
  const std::string gbk = std::string(30, 'x') + Gbk("错");
  EXPECT_EQ(AnswerReply(req, 1, gbk, "").substr(36, 32), std::string(30, 'x') + '\0' + "m");
  // An empty text is an empty message: the request's bytes are no text of ours.
  EXPECT_EQ(AnswerReply(req, 1, "", "").substr(36, 32), '\0' + std::string(31, 'm'));
}

TEST_F(SendAnswersTest, AnswerIsCutThenEnciphered) {
  test::InstallClientKey();
  const std::string text(16390, 'q');
  for (char cipher : {'0', '1', '2'}) {
    SCOPED_TRACE(cipher);
    const std::string reply = AnswerReply(MakeHead("5300", cipher), 0, "", text);
    const std::string body = reply.substr(80);
    EXPECT_EQ(reply.substr(26, 5), PadLeftTo(std::to_string(body.size()), 5, ' '));
    std::string plain;
    if (cipher == '0') plain = body;
    if (cipher == '1') DesCrypt(body, ClientCipherKey(), plain, false);
    if (cipher == '2') plain = QdesCryptStr(body, 0);
    EXPECT_EQ(plain.substr(0, 16384), text.substr(0, 16384));
    EXPECT_EQ(body.size(), 16384u);
  }
}

TEST_F(SendAnswersTest, SendErrorIsLoggedAndTheNextAnswersStillGo) {
  Answer(Queue("5300", "A|"), "a");
  Answer(Queue("5301", "B|"), "b");
  sock.sendOk = false;
  answers.SendAnswersNow(Id());
  EXPECT_EQ(sock.sent.size(), 2u);
  EXPECT_TRUE(Pending().empty());
  // Each line carries the socket layer's own text for the failure, not words
  // of the sender's making.
  const std::string log = test::ReadFile(state.Log.DayLogFile());
  const std::string line = "10:00:00->Send error:" + SocketErrorTextOf(10057) + "\r\n";
  EXPECT_EQ(ClientSendErrorText(), SocketErrorTextOf(10057));
  EXPECT_EQ(log.substr(log.size() - 2 * line.size()), line + line) << log;
}

// The worker's reply takes the same road: a send that fails raises that text,
// which the worker writes behind "Send error:"; a slot that changed is not
// sent to and raises nothing.
TEST_F(SendAnswersTest, WorkerReplyThatCannotBeSentRaisesTheSocketsText) {
  TWorkerAdapter adapter(state);
  sock.sendOk = false;
  try {
    adapter.SendToClient(0, Id(), "reply");
    ADD_FAILURE() << "no error raised";
  } catch (const SysError& e) {
    EXPECT_EQ(e.Message(), SocketErrorTextOf(10057));
  }
  sock.sendOk = true;
  EXPECT_TRUE(adapter.SendToClient(0, Id(), "reply"));
  EXPECT_FALSE(adapter.SendToClient(0, Id() + 1, "reply"));
  EXPECT_EQ(sock.sent.size(), 2u);
}

TEST_F(SendAnswersTest, CallsFromAnotherThreadSendOnThatThread) {
  // The link's thread writes its answers itself: nothing waits for the
  // service loop (which nobody runs here).
  Answer(Queue("5300", "A|"), "a");
  const ConnId id = Id();
  std::thread t([&] { answers.SendAnswers(id); });
  t.join();
  ASSERT_EQ(sock.sent.size(), 1u);
  EXPECT_EQ(BodyOf(0), "a");
}

TEST_F(SendAnswersTest, FailedAnswersGiveRequestErrorLinesWhenEnabled) {
  Fail(Queue("5101", "0|1|880012|old|new1|new2|"), 12, Gbk("密码错误"));
  answers.SendAnswersNow(Id());
  EXPECT_TRUE(state.RequestErrorLines.empty());

  answers.ReqErrorLogOn = true;
  clock.Set(2024, 3, 13, 23, 59, 59, 500);
  Fail(Queue("5101", "0|1|880012|old|new1|new2|"), 12, Gbk("密码错误"));
  answers.SendAnswersNow(Id());
  ASSERT_EQ(state.RequestErrorLines.size(), 1u);
  const std::string line = "&5101&" + Gbk("密码错误") + Gbk(" 请求内容：") + "0|1|880012|*|*|*|";
  EXPECT_EQ(state.RequestErrorLines[0], line);

  // Written at the next tick after midnight: the new day's file.
  clock.Set(2024, 3, 14, 0, 0, 0, 400);
  WriteRequestErrorLines(state);
  EXPECT_TRUE(state.RequestErrorLines.empty());
  EXPECT_EQ(test::ReadFile(state.AppDir + "/Log/ReqError[20240314].log"), "00:00:00->" + line + "\r\n");
  EXPECT_FALSE(std::filesystem::exists(state.AppDir + "/Log/ReqError[20240313].log"));
}

TEST(RequestErrorLine, ErrorTextAndBody) {
  struct Case {
    std::string error, body;
    std::vector<TMaskField> masks;
    std::string expected;
  } cases[] = {
      {"ab\r\ncd", "0|1|2|pw|", {}, "&5200&ab" + Gbk(" 请求内容：") + "0|1|2|*|"},
      {std::string(40, 'e'), "0|1|2|pw", {}, "&5200&" + std::string(31, 'e') + Gbk(" 请求内容：") + "0|1|2|*|"},
      // A character that would straddle byte 31 is left out whole.
      {std::string(30, 'e') + Gbk("错误"), "0|1|2|pw", {}, "&5200&" + std::string(30, 'e') + Gbk(" 请求内容：") + "0|1|2|*|"},
      {"  x  ", "  0|1|2|pw|  ", {}, "&5200&x" + Gbk(" 请求内容：") + "0|1|2|*|"},
      {"e", std::string("0|1|2|pw|\0hidden|", 17), {}, "&5200&e" + Gbk(" 请求内容：") + "0|1|2|*|"},
      {"e", "0|1", {}, "&5200&e" + Gbk(" 请求内容：") + "0|1||*|"},
      {"e", "0|1|2|pw|x|11=p1,22=p2,33|", {{5, true}}, "&5200&e" + Gbk(" 请求内容：") + "0|1|2|*|x|11=*,22=*,33|"},
      // A "|" that is the second byte of a GBK character ends a field, as the
      // builders read it: field 5 is the password.
      {"e", "0|1|A\x81|pw|secret|", {{4, false}}, "&5200&e" + Gbk(" 请求内容：") + "0|1|A\x81|*|*|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(RequestErrorLine(" 5200", c.error, c.body, c.masks), c.expected);
  }
}

TEST(RequestErrorLine, MasksFollowThePasswordColumnsOfTheBuilders) {
  // Every field a filled builder sends under a password name is masked for
  // the client functions that use that builder.
  int checked = 0;
  for (const TDispatchRow& row : DispatchTable()) {
    for (const TBuilderRef& ref : {row.First, row.Second}) {
      const TBuilderSpec* spec = ref.UpperFunc != 0 ? FindBuilder(ref) : nullptr;
      if (spec == nullptr) continue;
      for (const TColumn& c : spec->Columns) {
        if (c.Name.find("password") == std::string_view::npos || IsFieldFree(c.Value.Kind)) continue;
        const auto& masks = AsyncMaskFields(row.FuncId);
        const TMaskField want{c.Value.Field, c.Value.Kind == TSrc::Pwd};
        EXPECT_NE(std::find(masks.begin(), masks.end(), want), masks.end())
            << row.FuncId << " " << c.Name << " field " << c.Value.Field;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0);
  // The fields the gateway always masked stay masked.
  const auto& m5101 = AsyncMaskFields(5101);
  EXPECT_NE(std::find(m5101.begin(), m5101.end(), TMaskField{4, false}), m5101.end());
  EXPECT_NE(std::find(m5101.begin(), m5101.end(), TMaskField{5, false}), m5101.end());
  // A function with no password of its own masks field 3 only.
  EXPECT_EQ(RequestErrorLine("5200", "e", "0|1|2|pw|4|5|", AsyncMaskFields(5200)),
            "&5200&e" + Gbk(" 请求内容：") + "0|1|2|*|4|5|");
  // 5300 sends field 5 as the other account's password.
  EXPECT_EQ(RequestErrorLine("5300", "e", "0|1|2|pw|acct|secret|", AsyncMaskFields(5300)),
            "&5300&e" + Gbk(" 请求内容：") + "0|1|2|*|acct|*|");
}

}  // namespace
}  // namespace kelv
