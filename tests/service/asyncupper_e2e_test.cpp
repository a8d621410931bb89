// The upper road end to end on loopback: a real listener of the gateway's
// window, the simulated upper system as a program on the asynchronous link,
// and a test client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

#include "messaging/NewDesunit.h"
#include "messaging/NewFunction.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "service/Intake/ClientListener.h"
#include "service/Main/MainWindow.h"
#include "tests/common/SimProcess.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/service/upper_road_e2e_test.h"

namespace kelv {
namespace {

class UpperRoadE2E : public UpperRoadTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(OpenRoad(true)); }
  void TearDown() override { CloseRoad(); }

  void Send(const std::string& funcId, const std::string& text, char cipher = '0') {
    std::string body = text;
    if (cipher == '1') DesCrypt(text, ClientCipherKey(), body, true);
    std::string h(80, ' ');
    h[0] = '\x01';
    h[5] = '0';
    h[19] = cipher;
    h.replace(21, 4, funcId);
    h.replace(26, 5, PadLeftWith(std::to_string(body.size()), " ", 5));
    h.replace(31, 5, "    3");
    h.replace(36, 32, std::string(32, 'm'));
    const std::string msg = h + body;
    client.write(msg.data(), static_cast<qint64>(msg.size()));
    client.flush();
  }
  int FirstAnswered() {
    TPendingList& list = *w.State.ConnList[0].Pending;
    std::lock_guard<std::mutex> guard(list.Lock);
    return list.Items.empty() ? -1 : list.Items.front()->Answered;
  }
  std::string DecipheredBody(const std::string& reply, char cipher) {
    std::string plain = reply.substr(80);
    if (cipher == '1' && !plain.empty()) DesCrypt(reply.substr(80), ClientCipherKey(), plain, false);
    return plain;
  }
  // The reply to a request that expired: no body, the unknown outcome with
  // its advice whole, though the request filled its message field.
  void ExpectUnknownOutcome(const std::string& reply) {
    ASSERT_EQ(reply.size(), 80u);
    EXPECT_EQ(reply[25], '1');
    EXPECT_EQ(MessageText(reply), Gbk("上级应答超时，结果未知请先查询"));
  }
  void ExpectFundsAnswer(const std::string& reply, char cipher) {
    ASSERT_GE(reply.size(), 80u);
    EXPECT_EQ(reply[25], '0');
    EXPECT_EQ(reply[6], '0');
    EXPECT_EQ(reply.substr(31, 5), "    3");
    const std::string& done = Gbk("处理成功");
    EXPECT_EQ(reply.substr(36, done.size() + 1), done + std::string(1, '\0'));
    // The funds of 880012 in the simulator's sample accounts, in the client's order.
    const std::string funds =
        "500000.00|512345.67|400000.00|380000.00|112345.67|12345.67|-2345.00|0.00|0.00|112345.67|12.34|56.78|"
        "21.93|0.00|\r\n";
    const std::string body = DecipheredBody(reply, cipher);
    // DES fills the last block with blanks.
    EXPECT_EQ(cipher == '1' ? body.substr(0, funds.size()) : body, funds);
    if (cipher == '1') {
      EXPECT_EQ(body.find_first_not_of(' ', funds.size()), std::string::npos);
    }
  }

};

TEST_F(UpperRoadE2E, FundsQueryPlainAndEnciphered) {
  for (char cipher : {'0', '1'}) {
    SCOPED_TRACE(cipher);
    Send("5300", "0|1|880012|123456||", cipher);
    ExpectFundsAnswer(Reply(), cipher);
  }
  EXPECT_TRUE(PendingCount() == 0);
  // A wrong password: the upper system's error reaches the client.
  Send("5300", "0|1|880012|wrong||");
  const std::string bad = Reply();
  ASSERT_EQ(bad.size(), 80u);
  EXPECT_EQ(bad[25], '1');
  EXPECT_EQ(bad.substr(26, 5), "    0");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(w.State.RequestErrorLinesLock);
    return w.State.RequestErrorLines.size() == 1;
  }));
  EXPECT_EQ(w.State.RequestErrorLines[0].find("wrong"), std::string::npos);
}

TEST_F(UpperRoadE2E, RequestWithoutBuilderIsAnsweredAtOnceAndHoldsNothingBack) {
  // A request whose builder is not written down yet (or that the upper
  // system answers) gets its reply first, and the funds query behind it
  // follows instead of waiting for it to expire.
  Send("5201", "0|1|880012|123456|");
  Send("5300", "0|1|880012|123456||");
  const std::string first = Reply();
  ASSERT_GE(first.size(), 80u);
  EXPECT_EQ(first.substr(21, 4), "5201");
  const std::string second = Reply();
  ASSERT_GE(second.size(), 80u);
  EXPECT_EQ(second.substr(21, 4), "5300");
  ExpectFundsAnswer(second, '0');
}

TEST_F(UpperRoadE2E, RefusedLoginThenReconnectAfterADrop) {
  EXPECT_FALSE(sim->Control("fault refuse-login on").empty());
  EXPECT_FALSE(sim->Control("drop").empty());
  ASSERT_TRUE(WaitFor([&] { return Count("连接中断，正在尝试重连") >= 2; }));
  EXPECT_EQ(w.UpperLink.Upper.LoginPending, 1);
  // Nothing is sent before a login: the request is told so at once.
  Send("5300", "0|1|880012|123456||");
  const std::string refused = Reply();
  ASSERT_EQ(refused.size(), 80u);
  EXPECT_EQ(refused[25], '1');
  const std::string& text = Gbk("上级连接未就绪，请稍候再试！");
  EXPECT_EQ(refused.substr(36, text.size()), text);

  EXPECT_FALSE(sim->Control("fault refuse-login off").empty());
  ASSERT_TRUE(WaitFor([&] { return !w.UpperLink.Reconnecting(); }));
  EXPECT_EQ(w.UpperLink.Upper.LoginPending, 0);
  EXPECT_EQ(Count("重新建立连接成功！"), 1);
  Send("5300", "0|1|880012|123456||");
  ExpectFundsAnswer(Reply(), '0');
}

TEST_F(UpperRoadE2E, LateAndForeignAnswersAreDropped) {
  test::ScopedClock clock;
  clock.Set(2024, 3, 13, 10, 0, 0);
  EXPECT_FALSE(sim->Control("late-ms 300").empty());
  EXPECT_FALSE(sim->Control("fault late on").empty());
  int32_t processed = w.State.ProcessedCount;
  Send("5300", "0|1|880012|123456||");
  ASSERT_TRUE(WaitFor([&] { return PendingCount() == 1; }));
  clock.SetTimeOfDay(10, 0, 9);
  ASSERT_TRUE(WaitFor([&] { return w.State.ProcessedCount == processed + 1; }));
  // The request expired: its client is told the outcome is unknown, once.
  ExpectUnknownOutcome(Reply());
  Spin(100);
  EXPECT_EQ(client.bytesAvailable(), 0);
  EXPECT_TRUE(PendingCount() == 0);
  EXPECT_FALSE(sim->Control("fault late off").empty());

  EXPECT_FALSE(sim->Control("fault foreign-id on").empty());
  processed = w.State.ProcessedCount;
  Send("5300", "0|1|880012|123456||");
  ASSERT_TRUE(WaitFor([&] { return w.State.ProcessedCount == processed + 1; }));
  Spin(100);
  EXPECT_EQ(client.bytesAvailable(), 0);
  ASSERT_EQ(PendingCount(), 1u);
  EXPECT_EQ(FirstAnswered(), 0);
  EXPECT_FALSE(sim->Control("fault foreign-id off").empty());

  // Once the unanswered one is old, the next answer is not held back by it.
  clock.SetTimeOfDay(10, 0, 19);
  Send("5300", "0|1|880012|123456||");
  ExpectUnknownOutcome(Reply());
  ExpectFundsAnswer(Reply(), '0');
  EXPECT_TRUE(PendingCount() == 0);
}

// Answers delayed past the age: the late answer of an expired funds query
// must not be given to the next funds query of the connection, which gets
// its own answer (its account's funds) when that comes.
TEST_F(UpperRoadE2E, LateAnswerOfAnExpiredRequestReachesNoOtherRequest) {
  test::ScopedClock clock;
  clock.Set(2024, 3, 13, 10, 0, 0);
  // The simulator has the request (and has set the time of its answer).
  auto received = [&](const std::string& account) {
    return WaitFor([&] {
      return sim->Seen([&](const std::string& l) {
        return l.rfind("REQUEST", 0) == 0 && l.find("func=1508") != std::string::npos &&
               l.find(account) != std::string::npos;
      });
    });
  };
  // The first answer comes while the second request waits, the second's
  // well after it, far enough apart for a loaded machine.
  EXPECT_FALSE(sim->Control("late-ms 1500").empty());
  EXPECT_FALSE(sim->Control("fault late on").empty());
  const int32_t processed = w.State.ProcessedCount;
  Send("5300", "0|1|880012|123456||");
  ASSERT_TRUE(received("880012"));
  EXPECT_FALSE(sim->Control("late-ms 8000").empty());
  // The first has waited past the age when the second is sent.
  clock.SetTimeOfDay(10, 0, 9);
  Send("5300", "0|1|880013|abc888||");
  ASSERT_TRUE(received("880013"));
  ASSERT_TRUE(WaitFor([&] { return w.State.ProcessedCount == processed + 1; }));
  // The first is told its outcome is unknown; its late answer goes to nobody.
  ExpectUnknownOutcome(Reply());
  Spin(100);
  EXPECT_EQ(client.bytesAvailable(), 0) << client.peek(200).toStdString();
  const std::string reply = Reply();
  ASSERT_GE(reply.size(), 80u);
  EXPECT_EQ(reply[25], '0');
  const std::string body = DecipheredBody(reply, '0');
  EXPECT_EQ(body.find("512345.67"), std::string::npos) << body;
  EXPECT_NE(body.find("1000.00"), std::string::npos) << body;
  EXPECT_EQ(w.State.ProcessedCount, processed + 2);
  EXPECT_TRUE(PendingCount() == 0);
  EXPECT_FALSE(sim->Control("fault late off").empty());
}

// Requests on their way when the link drops are answered at once with the
// loss, in request order; the reconnected link serves the next ones.
TEST_F(UpperRoadE2E, RequestsInFlightWhenTheLinkDropsAreToldAtOnce) {
  EXPECT_FALSE(sim->Control("late-ms 60000").empty());
  EXPECT_FALSE(sim->Control("fault late on").empty());
  Send("5300", "0|1|880012|123456||");
  Send("5303", "0|x|880012|123456|||||||||");
  ASSERT_TRUE(WaitFor([&] { return PendingCount() == 2; }));
  ASSERT_TRUE(WaitFor([&] {
    return sim->Seen([](const std::string& l) { return l.find("func=1503") != std::string::npos; });
  }));
  EXPECT_FALSE(sim->Control("drop").empty());
  const std::string& lost = Gbk("上级连接中断，结果未知请先查询");
  for (const char* funcId : {"5300", "5303"}) {
    SCOPED_TRACE(funcId);
    const std::string reply = Reply();
    ASSERT_EQ(reply.size(), 80u);
    EXPECT_EQ(reply.substr(21, 4), funcId);
    EXPECT_EQ(reply[25], '1');
    EXPECT_EQ(MessageText(reply), lost);
  }
  EXPECT_TRUE(PendingCount() == 0);

  EXPECT_FALSE(sim->Control("fault late off").empty());
  ASSERT_TRUE(WaitFor([&] { return w.UpperLink.Upper.LoginPending == 0 && !w.UpperLink.Reconnecting(); }));
  Send("5300", "0|1|880012|123456||");
  ExpectFundsAnswer(Reply(), '0');
}

// A request whose packet the link cannot carry is told so while the link is
// up, instead of being told to wait for it.
TEST_F(UpperRoadE2E, RequestTooLongForTheLinkIsToldSo) {
  Send("5300", "0|1|880012|123456|" + std::string(1100, '9') + "|");
  const std::string reply = Reply();
  ASSERT_EQ(reply.size(), 80u);
  EXPECT_EQ(reply[25], '1');
  const std::string& text = Gbk("请求数据过长");
  EXPECT_EQ(reply.substr(36, text.size()), text);
  EXPECT_EQ(w.UpperLink.Upper.LoginPending, 0);
  Send("5300", "0|1|880012|123456||");
  ExpectFundsAnswer(Reply(), '0');
}

}  // namespace
}  // namespace kelv
