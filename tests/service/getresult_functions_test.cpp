// The worker's five login-type functions against a scripted upper system:
// request columns, answer texts and reply bytes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/TestSupport.h"
#include "getresult_fakes_test.h"
#include "messaging/Cl_crypt32.h"
#include "messaging/NewDesunit.h"
#include "messaging/NewFunction.h"
#include "messaging/Qdes.h"
#include "platform/Gbk.h"

namespace kelv {
namespace {

using test::AnswerPacket;
using test::FakeHost;
using test::FakeLink;
using test::MakeRequest;
using test::Ok;
using test::SentRequest;
using test::UpperError;
using test::UpperReply;

// These six columns open every column list the tests compare, in this order; Names puts a
// request's own columns behind them.
const std::vector<std::string> kCommonNames = {"version",   "identity_type", "op_entrust_way",
                                               "op_station", "branch_no",     "function_id"};

// Takes its argument by value and appends it to a copy of the common names. The tests compare the
// result as a vector, so a request column that changes place fails as surely as a missing one.
std::vector<std::string> Names(std::vector<std::string> own) {
  std::vector<std::string> all = kCommonNames;
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

// Reads a reply by fixed offsets: status at 25, length at 26 to 30, count or error code at 31 to
// 35, message from 36, body from 80. The message field ends with its NUL at 67 at the latest, and
// bytes from 68 come from the request head, so Message(n) should not ask for more than 32. An
// empty reply makes at and substr throw instead of returning a blank.
struct Reply {
  std::string bytes;
  char Status() const { return bytes.at(25); }
  std::string Length() const { return bytes.substr(26, 5); }
  std::string Count() const { return bytes.substr(31, 5); }
  std::string Message(size_t n) const { return bytes.substr(36, n); }
  std::string Body() const { return bytes.substr(80); }
};

// Runs a real worker between two fakes. A test scripts the upper system's replies by function
// number, Run passes one request through the worker, and the link calls back into Answer for each
// packet the worker sends. The test then checks the reply bytes in the host and the requests
// recorded by the link.
class WorkerFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDeployment(test::TestDeployment());
    // Many expected values hang on this fixed moment: the date serial 45366.4376765046 in the
    // login answer, the 20240315 in log file names, and the comparison with LowVersionDate.
    clock.Set(2024, 3, 15, 10, 30, 15, 250);
    // The login requests must carry this token unchanged in check_field.
    host.env.DateToken = "4312345678901234567890123456";
    // The limit is set so that client 3.0.7.1227 just meets it and 3.0.7.1226 falls one short. It
    // bites only from LowVersionDate on, which lies before the test clock here, so logins in these
    // tests have to name a new enough version.
    host.env.MinClientVersion = 71227;
    host.env.LowVersionDate = 20081030;
    host.env.ClientCount = 3;
    host.env.ClientExeVersion = "3.0.8.0101";
    host.env.AppDir = dir.str();
    // The callback holds this fixture's pointer, so the link must not outlive the fixture. Looking
    // the script up at call time lets a test change replies between runs.
    auto l = std::make_unique<FakeLink>([this](const SentRequest& r) { return Answer(r); });
    // The plain pointer has to be taken before the move; afterwards the worker owns the link and l
    // is empty.
    link = l.get();
    worker = std::make_unique<TServerGetResult>(host, std::move(l));
    TWorkerSettings s;
    // The single-digit settings mostly differ from one another so that a swapped field shows in
    // the login answer, where the settings fill fields 23 to 32, counted from 0. MonthBillMode and
    // MaxClientCount are not in that line; they steer the bill request and the client limit.
    s.ShowSpecialService = "1";
    s.ShowExchangeRisk = "2";
    s.LocalBillMode = "1";
    s.ShowFundFee = "3";
    s.BillLinkAddress = "https://bill.example/q";
    s.MaxClientCount = 500;
    s.ShowMarginRatio = "4";
    s.LoginNotice = Gbk("欢迎");
    s.MonthBillMode = "0";
    s.AutoConfirmBill = "5";
    s.ReqErrorLogOn = false;
    s.ShowPositionFee = "6";
    s.CheckFundPassword = "7";
    worker->SetSettings(s);
  }
  void TearDown() override {
    // Destroys the worker, and with it the link, while the deployment is still set. From here on
    // link points to nothing.
    worker.reset();
    SetDeployment(nullptr);
  }

  // A function without a script answers with error -2 rather than success, so an upper call the
  // test did not expect turns into a failed reply.
  UpperReply Answer(const SentRequest& r) {
    auto it = script.find(r.func);
    if (it == script.end()) return UpperError(-2, "unscripted");
    return it->second(r);
  }
  // A later call for the same function replaces the earlier script. This form sees the request and
  // can answer differently per account or per call; the other one repeats a fixed reply.
  void On(int16_t func, std::function<UpperReply(const SentRequest&)> f) { script[func] = std::move(f); }
  void On(int16_t func, UpperReply reply) {
    script[func] = [reply](const SentRequest&) { return reply; };
  }

  // Passes one request through the whole cycle: queue, take, dispatch, answer, clear. The order
  // matters, since SendAnswer needs what Dispatch left in the worker and ClearRequest wipes the
  // password and body. The reply is copied out before the wipe. The slot is 3 and the connection
  // id (3 << 20) | 17, that is 3145745; cipher '0' leaves the body plain.
  Reply Run(const std::string& funcId, const std::string& body, char cipher = '0') {
    host.Queue(MakeRequest(funcId, body, 3, (3u << 20) | 17u, cipher));
    EXPECT_TRUE(worker->TakeRequest());
    worker->Dispatch();
    worker->SendAnswer();
    EXPECT_FALSE(host.replies.empty());
    Reply r{host.replies.empty() ? std::string() : host.replies.back().bytes};
    worker->ClearRequest();
    return r;
  }
  // The record grows over all runs of a test and is not emptied by script.clear(). Tests with
  // several runs look at back() or compare with the size noted before.
  std::vector<SentRequest> Sent() { return link->Sent(); }
  // Gives the worker's live settings, so a change made here counts from the next request on
  // without another SetSettings.
  TWorkerSettings& Settings() { return worker->Settings; }
  std::vector<int16_t> Funcs() {
    std::vector<int16_t> f;
    for (const auto& r : Sent()) f.push_back(r.func);
    return f;
  }

  test::TempDir dir;
  test::ScopedClock clock;
  FakeHost host;
  // Not owned: the worker holds the link. Whoever replaces the worker must set this pointer anew,
  // as the identity test does.
  FakeLink* link = nullptr;
  std::unique_ptr<TServerGetResult> worker;
  std::map<int16_t, std::function<UpperReply(const SentRequest&)>> script;
};

// ------------------------------------------------------------------ 5100 --

const std::vector<std::string> k200Names = {
    "fund_account", "client_name",     "client_rights",       "last_date",  "tabconfirm_flag",
    "message_flag", "init_date",       "last_op_ip",          "last_op_station",
    "last_op_entrust_way", "login_date", "login_time",        "branch_no"};

// One row in the column order of k200Names. The blanks around 20230101 are deliberate: the login
// answer repeats them, while the 1016 request must carry the date trimmed. The entrust way 7 comes
// out as 3 in the answer.
std::vector<std::string> Row200(const std::string& rights = "1a8M3", const std::string& confirm = "1") {
  return {"880123", "Zhang", rights, "20240314", confirm, "0", " 20230101 ", "10.1.1.1", "PC01", "7",
          "20240314", "093000", "12"};
}

// The answer of the last login step: its date becomes field 11 of the login answer and its remark
// field 21.
UpperReply Ok1016(const std::string& remark, const std::string& lastDate = "20240315") {
  return Ok({"last_date", "remark"}, {{lastDate, remark}});
}

// Follows a full login with identity kind 3, which asks 200 and then 1016, and compares the whole
// answer line, both column lists and the values taken from the request.
TEST_F(WorkerFunctions, CustomerLoginAnswersThe33FieldLine) {
  On(200, Ok(k200Names, {Row200()}));
  On(1016, Ok1016(""));
  std::filesystem::create_directories(dir / "Download");
  // The date in this file ends up as field 22 of the answer.
  test::WriteFile(dir / "Download/Brevandil.ini", "[INIVersion]\r\nLastDate=20240201\r\n");
  // Counted from 0, field 2 is the account, 5 the password, 6 the client version, 7 the identity
  // kind, 8 the check type and 9 the combine number.
  Reply r = Run("5100", "0|1|880123|x|4|secret|3.0.8.1227|3|ct|cn|");
  ASSERT_EQ(r.Status(), '0') << r.Message(31);
  EXPECT_EQ(r.Count(), "    1");
  // Fields count from 0. Field 6 is the last_date of 200 and field 11 that of 1016, which is why
  // the two rows carry different days. Field 9 is the clock as a day serial. The closing CR LF and
  // bar enclose the exchange list, which is empty here because 1500 was not asked.
  const std::string expected =
      "3.0.8.0101|880123|Zhang|1a8M3|1||20240314|1|1|45366.4376765046|0|20240315| 20230101 |"
      "10.1.1.1|PC01|3|20240314|093000|2006|12|1||20240201|1|2|1|3|https://bill.example/q|4|" +
      Gbk("欢迎") + "|5|6|7|\r\n|";
  EXPECT_EQ(r.Body(), expected);
  EXPECT_EQ(r.Length(), PadLeftTo(std::to_string(expected.size()), 5, ' '));
  // The text takes eight GBK bytes and the ninth must be the NUL that ends it.
  EXPECT_EQ(r.Message(9), Gbk("处理成功") + std::string(1, '\0'));

  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].names, Names({"input_content", "password", "content_type", "account_content",
                                  "check_field"}));
  EXPECT_EQ(sent[0].Get("version"), "1");
  EXPECT_EQ(sent[0].Get("identity_type"), "1");  // field 7 "3"
  EXPECT_EQ(sent[0].Get("op_entrust_way"), "4");
  EXPECT_EQ(sent[0].Get("op_station"), "192.168.1.20");
  EXPECT_EQ(sent[0].Get("branch_no"), "0");
  EXPECT_EQ(sent[0].Get("function_id"), "200");
  EXPECT_EQ(sent[0].Get("password"), "secret");
  EXPECT_EQ(sent[0].Get("account_content"), "880123");
  EXPECT_EQ(sent[0].Get("check_field"), host.env.DateToken);
  EXPECT_EQ(sent[0].packetId, 200);
  EXPECT_EQ(sent[1].names, Names({"fund_account", "combine_password", "combine_no", "check_type",
                                  "valid_date", "check_field"}));
  // 200 gets the password as typed, 1016 gets it scrambled, so it is unscrambled here before
  // comparing.
  EXPECT_EQ(UnscramblePassword(sent[1].Get("combine_password")), "secret");
  EXPECT_EQ(sent[1].Get("combine_no"), "cn");
  EXPECT_EQ(sent[1].Get("check_type"), "ct");
  // Taken from init_date of the 200 row, without its blanks.
  EXPECT_EQ(sent[1].Get("valid_date"), "20230101");
  EXPECT_FALSE(link->askOnTimeout);
  EXPECT_EQ(link->sendTimeout, 60);
  EXPECT_EQ(link->recvTimeout, 2);
}

// Field 7 decides the identity_type of every step: 1 and the unknown 9 give an empty one, 3 gives
// 1, an empty field gives one blank, and 2 gives 3 even with blanks around it. Just the kinds with
// an empty identity ask 1500 for the exchange list, between 200 and 1016.
TEST_F(WorkerFunctions, CustomerLoginIdentityKinds) {
  struct Case {
    std::string field7;
    std::string identity;  // sent in every step
    bool asks1500;
  } cases[] = {{"1", "", true}, {"3", "1", false}, {"", " ", false}, {" 2 ", "3", false}, {"9", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("field 7 '" + c.field7 + "'");
    // Each round gets a new link so that Sent() starts empty and can be indexed from 0. The old
    // link dies with the old worker when worker is assigned, hence the pointer is cleared first.
    // SetSettings is not repeated, so this test must not compare the settings fields.
    link = nullptr;
    auto l = std::make_unique<FakeLink>([this](const SentRequest& r) { return Answer(r); });
    link = l.get();
    worker = std::make_unique<TServerGetResult>(host, std::move(l));
    On(200, Ok(k200Names, {Row200()}));
    // The exchange codes lose their leading F in the answer: F1 becomes 1 and F3 becomes 3. Each
    // row turns into one line between the closing CR LF and the last bar.
    On(1500, Ok({"futu_exch_type", "exchange_name", "futures_account"},
                {{"F1", "SHFE", "0001"}, {"F3", "DCE", "0002"}}));
    On(1016, Ok1016(""));
    Reply r = Run("5100", "0|1|880123|x|4|pw|3.0.8.1227|" + c.field7 + "|");
    ASSERT_EQ(r.Status(), '0') << r.Message(31);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), c.asks1500 ? 3u : 2u);
    for (const auto& s : sent) EXPECT_EQ(s.Get("identity_type"), c.identity) << s.func;
    if (c.asks1500) {
      EXPECT_EQ(sent[1].func, 1500);
      EXPECT_EQ(sent[1].names, Names({"fund_account", "password", "request_num", "position_str",
                                      "check_field"}));
      EXPECT_EQ(sent[1].Get("request_num"), "0");
      const std::string body = r.Body();
      EXPECT_NE(body.find("\r\n1|SHFE|0001|\r\n3|DCE|0002|\r\n|"), std::string::npos) << body;
    }
  }
}

// Field 21 repeats the remark with its outer blanks, so " abc " stays as it is, but a remark of
// blanks alone becomes empty and gives 0 in field 10 like an empty one.
TEST_F(WorkerFunctions, CustomerLoginRemarkOf1016) {
  struct Case {
    std::string remark;
    std::string field10;
    std::string field21;
  } cases[] = {{Gbk("期货25"), "0", Gbk("期货25")}, {"abc", "1", "abc"}, {" abc ", "1", " abc "}, {"", "0", ""},
               {"   ", "0", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remark);
    script.clear();
    On(200, Ok(k200Names, {Row200()}));
    // The 99th is no calendar day on purpose: the date is passed on as text. It must reach field
    // 11 and leave field 6, the date from 200, alone.
    On(1016, Ok1016(c.remark, "20240399"));
    Reply r = Run("5100", "0|1|880123|x|4|pw|3.0.8.1227|3|");
    ASSERT_EQ(r.Status(), '0');
    EXPECT_EQ(GetField(r.Body(), 10, '|'), c.field10);
    EXPECT_EQ(GetField(r.Body(), 11, '|'), "20240399");
    EXPECT_EQ(GetField(r.Body(), 21, '|'), c.field21);
    EXPECT_EQ(GetField(r.Body(), 6, '|'), "20240314");
  }
}

// An 8 in the rights sets field 4, a 7 sets field 5 and an M sets field 20. Fields 7 and 8 carry
// the same value: 1 if the confirm flag is exactly "1", otherwise 2, so both "11" and " 1" give 2.
TEST_F(WorkerFunctions, CustomerLoginAnswerFieldsFromRights) {
  struct Case {
    std::string rights, confirm, f4, f5, f7, f20;
  } cases[] = {{"78", "1", "1", "1", "1", "0"},
               {"9x0", "0", "", "", "2", "0"},
               {"M", "11", "", "", "2", "1"},
               {"8", " 1", "1", "", "2", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rights);
    On(200, Ok(k200Names, {Row200(c.rights, c.confirm)}));
    On(1016, Ok1016(""));
    Reply r = Run("5100", "0|1|880123|x|4|pw|3.0.8.1227|3|");
    ASSERT_EQ(r.Status(), '0');
    EXPECT_EQ(GetField(r.Body(), 4, '|'), c.f4);
    EXPECT_EQ(GetField(r.Body(), 5, '|'), c.f5);
    EXPECT_EQ(GetField(r.Body(), 7, '|'), c.f7);
    EXPECT_EQ(GetField(r.Body(), 8, '|'), c.f7);
    EXPECT_EQ(GetField(r.Body(), 20, '|'), c.f20);
  }
}

// The text decides about the replacement, not the code: "[112011" under code 7 is replaced, while
// [2005571] is not mistaken for [200557]. Failures with -1 keep their own text even if it starts
// with a known number. Codes longer than five characters are cut on the right, so 200557 shows as
// 20055. The explicit length 26 keeps the NUL inside the link text.
TEST_F(WorkerFunctions, CustomerLoginErrorsOf200) {
  struct Case {
    UpperReply reply;
    std::string count;
    std::string text;
  } cases[] = {
      {UpperError(200557, "[200557][no such account]"), "20055", Gbk("资金帐号不存在！")},
      {UpperError(112011, "[112011] wrong"), "11201", Gbk("客户交易密码错误！")},
      {UpperError(5, "  [2005571] other  "), "    5", "[2005571] other"},
      {UpperError(7, "[112011"), "    7", Gbk("客户交易密码错误！")},
      {{-1, std::string("  link says no \r\n\0trailing", 26)}, "   -1", "link says no"},
      {{-1, std::string("[200557]x")}, "   -1", "[200557]x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    script.clear();
    On(200, c.reply);
    Reply r = Run("5100", "0|1|880123|x|4|pw|3.0.8.1227|3|");
    EXPECT_EQ(r.Status(), '1');
    EXPECT_EQ(r.Length(), "    0");
    EXPECT_EQ(r.Count(), c.count);
    EXPECT_EQ(r.Body(), "");
    // The message field holds at most 31 bytes of text, so longer expectations are compared by
    // their beginning.
    const size_t n = std::min<size_t>(c.text.size(), 31);
    EXPECT_EQ(r.Message(n), c.text.substr(0, n));
  }
  // Six cases, six requests: a login refused by 200 goes no further.
  EXPECT_EQ(Funcs(), std::vector<int16_t>(6, 200));
}

TEST_F(WorkerFunctions, CustomerLoginRefusals) {
  // Too many clients.
  host.env.ClientCount = 501;
  Reply r = Run("5100", "0|1|880123|x|4|pw|3.0.8.1227|3|");
  EXPECT_EQ(r.Status(), '1');
  EXPECT_EQ(r.Count(), "   -1");
  EXPECT_EQ(r.Message(30), Gbk("该交易站点已达到最大客户连接数"));
  // Exactly the maximum of 500 is still accepted, as the successful logins below show.
  host.env.ClientCount = 500;

  // An old client from the low-version date on; the day before it passes.
  On(200, Ok(k200Names, {Row200()}));
  On(1016, Ok1016(""));
  // Equal to the clock's day, so the version limit already applies and the old client is turned
  // away before anything is sent.
  host.env.LowVersionDate = 20240315;
  r = Run("5100", "0|1|880123|x|4|pw|3.0.7.1226|3|");
  EXPECT_EQ(r.Status(), '1');
  EXPECT_EQ(r.Message(30), Gbk("请重新下载并安装最新客户端程序"));
  EXPECT_TRUE(Sent().empty());
  host.env.LowVersionDate = 20240316;
  r = Run("5100", "0|1|880123|x|4|pw|3.0.7.1226|3|");
  EXPECT_EQ(r.Status(), '0');
  host.env.LowVersionDate = 20240315;
  // The lowest version that meets the limit, on a day when the limit applies.
  r = Run("5100", "0|1|880123|x|4|pw|3.0.7.1227|3|");
  EXPECT_EQ(r.Status(), '0');
}

// An error in the second or third step must discard what the earlier steps collected: the reply
// has the failing step's text and an empty body.
TEST_F(WorkerFunctions, CustomerLoginLaterStepFailuresGiveAnErrorWithoutBody) {
  On(200, Ok(k200Names, {Row200()}));
  On(1500, UpperError(-1, "exchange list down"));
  // With -1 the reply's second member is the text itself; a positive code comes with a packet that
  // holds the text in a column.
  script[1500] = [](const SentRequest&) { return UpperReply{-1, "exchange list down"}; };
  On(1016, Ok1016(""));
  // Identity kind 1 is needed to reach 1500. The next run uses kind 3, which skips it and so gets
  // as far as the failing 1016.
  Reply r = Run("5100", "0|1|880123|x|4|pw|3.0.8.1227|1|");
  EXPECT_EQ(r.Status(), '1');
  EXPECT_EQ(r.Body(), "");
  EXPECT_EQ(r.Message(18), "exchange list down");
  EXPECT_EQ(Funcs(), (std::vector<int16_t>{200, 1500}));

  script[1016] = [](const SentRequest&) { return UpperError(31, "combine refused"); };
  r = Run("5100", "0|1|880123|x|4|pw|3.0.8.1227|3|");
  EXPECT_EQ(r.Status(), '1');
  EXPECT_EQ(r.Count(), "   31");
  EXPECT_EQ(r.Message(15), "combine refused");
}

// 200 takes the plain password, so a password of 256 bytes is refused only when it is scrambled
// for 1016. That is why exactly one request has gone out by then.
TEST_F(WorkerFunctions, CustomerLoginPasswordTooLongForTheScramblerIsRefused) {
  On(200, Ok(k200Names, {Row200()}));
  On(1016, Ok1016(""));
  Reply r = Run("5100", "0|1|880123|x|4|" + std::string(256, 'p') + "|3.0.8.1227|3|");
  EXPECT_EQ(r.Status(), '1');
  EXPECT_EQ(r.Count(), "   -1");
  EXPECT_EQ(r.Body(), "");
  EXPECT_EQ(Funcs(), (std::vector<int16_t>{200}));
  // 255 bytes still go through.
  r = Run("5100", "0|1|880123|x|4|" + std::string(255, 'p') + "|3.0.8.1227|3|");
  EXPECT_EQ(r.Status(), '0');
}

TEST_F(WorkerFunctions, MissingColumnOrRowGivesMinusOne) {
  // An answer that reports success but lacks the columns the login reads.
  On(200, Ok({"fund_account"}, {{"1"}}));
  Reply r = Run("5100", "0|1|880123|x|4|pw|3.0.8.1227|3|");
  EXPECT_EQ(r.Status(), '1');
  EXPECT_EQ(r.Count(), "   -1");
  // Four GBK characters and a blank make nine bytes; the name of the column follows them.
  EXPECT_EQ(r.Message(9), Gbk("找不到列 "));
  // The columns are all there but no row is, which is an error too, not an empty login.
  On(200, Ok(k200Names, {}));
  r = Run("5100", "0|1|880123|x|4|pw|3.0.8.1227|3|");
  EXPECT_EQ(r.Count(), "   -1");
  // An upper error answer without error_info.
  On(200, Ok({"x"}, {{"1"}}));
  // Code 17 announces an error, but the packet has no error_info to take the text from. The reply
  // then names the missing column and gives -1, so the 17 is lost.
  script[200] = [](const SentRequest&) { return UpperReply{17, AnswerPacket({"x"}, {{"1"}})}; };
  r = Run("5100", "0|1|880123|x|4|pw|3.0.8.1227|3|");
  EXPECT_EQ(r.Count(), "   -1");
  EXPECT_EQ(r.Message(19), Gbk("找不到列 error_info"));
  // A malformed answer.
  script[200] = [](const SentRequest&) { return UpperReply{0, "garbage"}; };
  r = Run("5100", "0|1|880123|x|4|pw|3.0.8.1227|3|");
  EXPECT_EQ(r.Count(), "   -1");
}

// The fake link delivers three frames of other requests ahead of the answer. The login succeeds
// only if the worker reads past them instead of taking the first frame for its own.
TEST_F(WorkerFunctions, LateFramesOfOtherRequestsAreDropped) {
  script[200] = [](const SentRequest&) {
    UpperReply r = Ok(k200Names, {Row200()});
    r.foreignFramesBefore = 3;
    return r;
  };
  On(1016, Ok1016(""));
  Reply r = Run("5100", "0|1|880123|x|4|pw|3.0.8.1227|3|");
  EXPECT_EQ(r.Status(), '0') << r.Message(31);
}

TEST_F(WorkerFunctions, LinkFailureGivesMinusOneWithItsText) {
  // Fails the send itself, before any script is consulted; the link's text goes to the client
  // under code -1.
  link->sendError = "link lost";
  Reply r = Run("5430", "0|1|880123|pw||b1|1|");
  EXPECT_EQ(r.Status(), '1');
  EXPECT_EQ(r.Count(), "   -1");
  EXPECT_EQ(r.Message(9), "link lost");
}

// ------------------------------------------------------------------ 5306 --

UpperReply TextBill(const std::vector<std::string>& rows) {
  // Wraps each text in a row of its own, since a row is a list of columns. Without texts the
  // packet still names its column and counts as a success with no rows.
  std::vector<std::vector<std::string>> r;
  for (const auto& s : rows) r.push_back({s});
  return Ok({"vc_frame"}, r);
}

// Field 6 chooses the period. With "0" the given day is both begin and end; otherwise 01 and the
// month's last day are appended, so 202402 gives 20240201 to 20240229. Text that is no date gets
// 01 and 31 unchecked, and an empty field 6 puts 18991231 in the place of the month. A blank
// before the month is removed from the begin date but stays in the end date. Fields 8 and 9, if
// filled, replace account and password.
TEST_F(WorkerFunctions, BillDatesAndAccounts) {
  struct Case {
    std::string body;
    std::string monthMode;
    std::string fund, password, begin, end, total, frame;
  } cases[] = {
      {"0|1|880123|pw||2|0|20240310||", "0", "880123", "pw", "20240310", "20240310", "0", "2"},
      {"0|1|880123|pw||x|1|202402||", "0", "880123", "pw", "20240201", "20240229", "0", "0"},
      {"0|1|880123|pw||0|1|202302||", "1", "880123", "pw", "20230201", "20230228", "2", "0"},
      {"0|1|880123|pw||0|1|202311||", "0", "880123", "pw", "20231101", "20231130", "0", "0"},
      {"0|1|880123|pw||0|2| 202401||", "0", "880123", "pw", "20240101", " 20240131", "0", "0"},
      {"0|1|880123|pw||0|1|abcdef||", "0", "880123", "pw", "abcdef01", "abcdef31", "0", "0"},
      {"0|1|880123|pw||0||202401||", "0", "880123", "pw", "1899123101", "1899123131", "0", "0"},
      {"0|1|880123|pw||0|0|20240310| 777 |other|", "0", "777", "other", "20240310", "20240310", "0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    script.clear();
    // Mode 1 turns total_type to 2 for a month bill; the other cases expect 0.
    Settings().MonthBillMode = c.monthMode;
    On(1521, TextBill({}));
    // Earlier rounds are still in the record, so exactly one more entry is expected.
    const size_t before = Sent().size();
    Reply r = Run("5306", c.body);
    EXPECT_EQ(r.Status(), '0') << r.Message(31);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), before + 1);
    const SentRequest& s = sent.back();
    EXPECT_EQ(s.names, Names({"fund_account", "password", "begin_date", "end_date", "money_type",
                              "total_type", "vc_frame", "check_field"}));
    EXPECT_EQ(s.Get("identity_type"), " ");
    EXPECT_EQ(s.Get("fund_account"), c.fund);
    EXPECT_EQ(s.Get("password"), c.password);
    EXPECT_EQ(s.Get("begin_date"), c.begin);
    EXPECT_EQ(s.Get("end_date"), c.end);
    EXPECT_EQ(s.Get("money_type"), "0");
    EXPECT_EQ(s.Get("total_type"), c.total);
    EXPECT_EQ(s.Get("vc_frame"), c.frame);
  }
}

TEST_F(WorkerFunctions, FrameBill) {
  // Two rows come back, but only the first one's check_tab_data goes into the body, while Count
  // still reports 2.
  On(1521, Ok({"l_customer_id", "vc_frame", "check_tab_data"},
              {{"880123", "4", "TABDATA"}, {"880123", "5", "more"}}));
  Reply r = Run("5306", "0|1|880123|pw|x|4|0|20240310||");
  EXPECT_EQ(r.Status(), '0');
  EXPECT_EQ(r.Body(), "0|4|20240310|0|TABDATA");
  EXPECT_EQ(r.Count(), "    2");

  // Another account's frame bill is not shown.
  On(1521, Ok({"l_customer_id", "vc_frame", "check_tab_data"}, {{"880124", "4", "TABDATA"}}));
  r = Run("5306", "0|1|880123|pw|x|4|0|20240310||");
  EXPECT_EQ(r.Status(), '0');
  EXPECT_EQ(r.Body(), "");
  EXPECT_EQ(r.Count(), "    0");

  // With another account asked for, that account is the one compared.
  On(1521, Ok({"l_customer_id", "vc_frame", "check_tab_data"}, {{"777", "1", "T"}}));
  r = Run("5306", "0|1|880123|pw|x|1|0|20240310|777|opw|");
  EXPECT_EQ(r.Body(), "0|1|20240310|0|T");
}

// The body starts with a 15-byte head that has an e where a frame bill has its number, and each
// row adds its text and CR LF. Rows are added until one does not fit in 16384 bytes.
TEST_F(WorkerFunctions, TextBillStopsAtAWholeRow) {
  On(1521, TextBill({"line one", Gbk("第二行")}));
  Reply r = Run("5306", "0|1|880123|pw|x|0|0|20240310||");
  EXPECT_EQ(r.Body(), "0|e|20240310|0|line one\r\n" + Gbk("第二行") + "\r\n");
  EXPECT_EQ(r.Count(), "    2");

  // 16000 and 400 bytes: the second row does not fit the reply and is left
  // out whole; Count counts the rows sent.
  On(1521, TextBill({std::string(16000, 'a'), std::string(400, 'b'), "c"}));
  r = Run("5306", "0|1|880123|pw|x|0|0|20240310||");
  EXPECT_EQ(r.Body(), "0|e|20240310|0|" + std::string(16000, 'a') + "\r\n");
  EXPECT_EQ(r.Count(), "    1");

  // A row that ends exactly at 16384 bytes is sent.
  const std::string head = "0|e|20240310|0|";
  // 15 + 16367 + 2 is 16384 to the byte. Under cipher 1 this is also a whole number of 8-byte
  // blocks, so enciphering does not lengthen it.
  On(1521, TextBill({std::string(kMaxAnswerSize - head.size() - 2, 'z'), "y"}));
  r = Run("5306", "0|1|880123|pw|x|0|0|20240310||", '1');
  EXPECT_EQ(r.Length(), "16384");
  EXPECT_EQ(r.Count(), "    1");
  std::string plain;
  // The last argument false selects deciphering.
  DesCrypt(r.Body(), ClientCipherKey(), plain, false);
  EXPECT_EQ(plain, head + std::string(kMaxAnswerSize - head.size() - 2, 'z') + "\r\n");
}

TEST_F(WorkerFunctions, BillErrors) {
  // The blanks around the upper system's text are gone in the reply, and the code stands
  // right-aligned in the count field.
  On(1521, UpperError(3001, "  no bill  "));
  Reply r = Run("5306", "0|1|880123|pw|x|0|0|20240310||");
  EXPECT_EQ(r.Status(), '1');
  EXPECT_EQ(r.Count(), " 3001");
  EXPECT_EQ(r.Message(7), "no bill");
}

// ------------------------------------------------------------------ 5424 --

TEST_F(WorkerFunctions, GroupClientChangeReportsTheLastLine) {
  // Counts the 1023 requests so that just the second one fails. The script holds a reference, so
  // setting n back to 0 below starts the count again.
  int n = 0;
  script[1023] = [&n](const SentRequest&) {
    ++n;
    return n == 2 ? UpperError(44, "second failed") : Ok({"x"}, {{"1"}});
  };
  // Each line that ends in CR LF becomes one request; the unfinished text at the end is ignored.
  // The failure of the second line leaves no trace, because the reply is that of the third.
  Reply r = Run("5424", "0|1|880123|pw|c1|g1|a1|1|o1|\r\n"
                        "0|1|880123|pw|c2|g2|a2|2|o2|\r\n"
                        "0|1|880123|pw|c3|g3|a3|3|o3|\r\n"
                        "trailing text without end");
  EXPECT_EQ(r.Status(), '0');
  // Fields 4 to 8 of the last line, counted from 0.
  EXPECT_EQ(r.Body(), "c3|g3|a3|3|o3|\r\n");
  EXPECT_EQ(r.Count(), "    1");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].names, Names({"fund_account", "password", "combine_no", "group_no", "fund_account_join",
                                  "futu_base_ratio", "order_no", "check_field"}));
  EXPECT_EQ(sent[1].Get("fund_account"), "880123");
  EXPECT_EQ(sent[1].Get("password"), "pw");
  EXPECT_EQ(sent[1].Get("combine_no"), "c2");
  EXPECT_EQ(sent[1].Get("order_no"), "o2");

  // The last line failing gives its error.
  n = 0;
  r = Run("5424", "0|1|880123|pw|c1|g1|a1|1|o1|\r\n0|1|880123|pw|c2|g2|a2|2|o2|\r\n");
  EXPECT_EQ(r.Status(), '1');
  EXPECT_EQ(r.Count(), "   44");
}

// The text has all its fields but no CR LF, so it holds no line. Nothing is sent, and the result
// is an error rather than an empty success.
TEST_F(WorkerFunctions, GroupClientChangeWithoutALineIsAnError) {
  Reply r = Run("5424", "0|1|880123|pw|c1|g1|a1|1|o1|");
  EXPECT_EQ(r.Status(), '1');
  EXPECT_EQ(r.Count(), "   -1");
  EXPECT_EQ(r.Body(), "");
  EXPECT_TRUE(Sent().empty());
}

// ------------------------------------------------------------------ 5429 --

UpperReply Members() {
  // Of these five only m1 and m4 belong to the check for G7: m2 has the wrong credited_type, m3
  // another group, and the blank behind m5's group makes it a different one, since groups are
  // compared without trimming.
  return Ok({"fund_account", "credited_type", "group_no"}, {{"m1", "4", "G7"},
                                                            {"m2", "3", "G7"},
                                                            {"m3", "4", "G8"},
                                                            {"m4", "4", "G7"},
                                                            {"m5", "4", "G7 "}});
}

// One 1017 request fetches the members, then one 1003 request per matching member asks for the
// amount. The answer has a line for each, with the amount rounded and right-aligned in ten places.
// Count stays 0 although lines are sent.
TEST_F(WorkerFunctions, GroupPriceCheckPerMember) {
  On(1017, Members());
  script[1003] = [](const SentRequest& s) {
    return Ok({"enable_amount"}, {{s.Get("fund_account") == "m1" ? "12.4" : "1234567"}});
  };
  Reply r = Run("5429", "0|1|880123|pw|E4|G7|1|ag2406|1|0|5123.5|0|");
  EXPECT_EQ(r.Status(), '0');
  EXPECT_EQ(r.Body(), "E4|G7|m1|        12|\r\nE4|G7|m4|   1234567|\r\n");
  EXPECT_EQ(r.Count(), "    0");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].names, Names({"fund_account", "password", "check_field"}));
  // The member's request names the member's account with an empty password, not the caller's, and
  // has no check_field. The exchange 1 gets an F in front, and hedge flag 0 is sent as 1.
  const SentRequest& m = sent[1];
  EXPECT_EQ(m.names, Names({"fund_account", "password", "futu_exch_type", "contract_code",
                            "futures_direction", "entrust_bs", "futu_entrust_price", "hedge_type"}));
  EXPECT_EQ(m.Get("fund_account"), "m1");
  EXPECT_EQ(m.Get("password"), "");
  EXPECT_EQ(m.Get("futu_exch_type"), "F1");
  EXPECT_EQ(m.Get("contract_code"), "ag2406");
  EXPECT_EQ(m.Get("futures_direction"), "1");
  EXPECT_EQ(m.Get("entrust_bs"), "0");
  EXPECT_EQ(m.Get("futu_entrust_price"), "5123.5");
  EXPECT_EQ(m.Get("hedge_type"), "1");

  // The amounts as every answer rounds them.
  script[1003] = [](const SentRequest& s) {
    // 2.5 rounds away from zero to 3, and -0.4 becomes 0 without a minus sign.
    return Ok({"enable_amount"}, {{s.Get("fund_account") == "m1" ? "2.5" : "-0.4"}});
  };
  r = Run("5429", "0|1|880123|pw|E4|G7|1|ag2406|1|0|5123.5|0|");
  EXPECT_EQ(r.Body(), "E4|G7|m1|         3|\r\nE4|G7|m4|         0|\r\n");

  // Past 15 digits the decimal text decides, as the formatters' "%10.0f" has
  // it; through a double the last digits would change.
  script[1003] = [](const SentRequest& s) {
    // The first number is 2 to the power of 53 plus 1, which a double cannot hold. Both are wider
    // than the ten places and are printed in full, without padding.
    return Ok({"enable_amount"}, {{s.Get("fund_account") == "m1" ? "9007199254740993" : "12345678901234567890.5"}});
  };
  r = Run("5429", "0|1|880123|pw|E4|G7|1|ag2406|1|0|5123.5|0|");
  EXPECT_EQ(r.Body(), "E4|G7|m1|9007199254740993|\r\nE4|G7|m4|12345678901234567891|\r\n");

  // Hedge flag other than "0", no exchange type.
  r = Run("5429", "0|1|880123|pw|E4|G7||ag2406|1|0|5123.5|1|");
  sent = Sent();
  EXPECT_EQ(sent.back().Get("futu_exch_type"), "");
  EXPECT_EQ(sent.back().Get("hedge_type"), "0");
}

TEST_F(WorkerFunctions, GroupPriceCheckWithoutMembers) {
  On(1017, Members());
  // No member belongs to G9, so 1003 is never asked and needs no script. The reply is a success
  // with Count 1 and no body, the reverse of the 0 given when there are lines.
  Reply r = Run("5429", "0|1|880123|pw|E4|G9|1|ag2406|1|0|5123.5|0|");
  EXPECT_EQ(r.Status(), '0');
  EXPECT_EQ(r.Body(), "");
  EXPECT_EQ(r.Count(), "    1");
}

// Code and text may come from different members: the code 77 is that of the last failing member,
// m4, while the text is from m1, whose -1 carried its own. The text that comes with an upper code
// is not passed on.
TEST_F(WorkerFunctions, GroupPriceCheckOfAFailingMember) {
  On(1017, Members());
  script[1003] = [](const SentRequest& s) {
    if (s.Get("fund_account") == "m1") return UpperReply{-1, "first down"};
    return UpperError(77, "never shown");
  };
  Reply r = Run("5429", "0|1|880123|pw|E4|G7|1|ag2406|1|0|5123.5|0|");
  EXPECT_EQ(r.Status(), '1');
  EXPECT_EQ(r.Count(), "   77");
  EXPECT_EQ(r.Message(10), "first down");

  // Only members failing with their own code: no text at all, an empty
  // message rather than the request's own bytes.
  script[1003] = [](const SentRequest&) { return UpperError(78, "never shown"); };
  r = Run("5429", "0|1|880123|pw|E4|G7|1|ag2406|1|0|5123.5|0|");
  EXPECT_EQ(r.Count(), "   78");
  // Only the NUL is written to the message field. The bytes behind it still are those of the
  // request head, from which the reply was built.
  EXPECT_EQ(r.bytes[36], '\0');
  EXPECT_EQ(r.bytes.substr(37, 10), std::string(MakeRequest("5429", "").Head.data() + 37, 10));
}

// ------------------------------------------------------------------ 5430 --

TEST_F(WorkerFunctions, GroupOrderQueryChoosesTheFunction) {
  // Just the exact text "1" leads to 1524 with type 5. Everything else, including an empty field
  // and " 1" with its blank, goes to 1504 with type A.
  struct Case {
    std::string field6;
    int16_t func;
    std::string type;
  } cases[] = {{"1", 1524, "5"}, {"2", 1504, "A"}, {"", 1504, "A"}, {" 1", 1504, "A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field6);
    script.clear();
    // Only the expected function is scripted; the other one would come back as an error and fail
    // the status check.
    On(c.func, Ok({"entrust_no"}, {}));
    Reply r = Run("5430", "0|1|880123|pw||B9|" + c.field6 + "|");
    EXPECT_EQ(r.Status(), '0');
    EXPECT_EQ(r.Body(), "");
    EXPECT_EQ(r.Count(), "    0");
    const SentRequest s = Sent().back();
    EXPECT_EQ(s.func, c.func);
    EXPECT_EQ(s.names, Names({"fund_account", "password", "query_direction", "request_num", "position_str",
                              "batch_no", "futu_entrust_type", "check_field"}));
    EXPECT_EQ(s.Get("futu_entrust_type"), c.type);
    EXPECT_EQ(s.Get("batch_no"), "B9");
    EXPECT_EQ(s.Get("query_direction"), "1");
  }
}

TEST_F(WorkerFunctions, GroupOrderQueryRows) {
  const std::vector<std::string> names = {
      "entrust_no",  "fund_account", "contract_code",  "futures_direction", "entrust_bs",
      "futu_entrust_price", "entrust_amount", "hedge_type", "entrust_status", "status_name",
      "business_amount", "cancel_amount", "futu_exch_type", "futures_account"};
  // The second row tests the edges of the formatting: 10.0 is shown as 10, and the exchange code
  // F, which has nothing behind its letter, leaves an empty field. Prices are copied as text, so
  // 5123.5 keeps its decimals.
  On(1524, Ok(names, {{"11", "m1", "ag2406", "1", "0", "5123.5", "3", "0", "8", "done", "2", "1", "F2", "FA1"},
                      {"12", "m2", "cu2407", "2", "1", "70000", "10.0", "1", "9", "part", "4", "0", "F", "FA2"}}));
  Reply r = Run("5430", "0|1|880123|pw||B9|1|");
  EXPECT_EQ(r.Count(), "    2");
  EXPECT_EQ(r.Body(),
            "B9|11|m1|ag2406|1|0|5123.5|         3|0|8|done|         2|         1|2|FA1|\r\n"
            "B9|12|m2|cu2407|2|1|70000|        10|1|9|part|         4|         0||FA2|\r\n");
  // Amounts are rounded as every answer rounds them: half away from zero on
  // the decimal text, and a value that rounds to zero has no sign.
  On(1524, Ok(names, {{"13", "m3", "ag2406", "1", "0", "1", "2.5", "0", "8", "x", "-0.4", "-2.5", "F2", "FA3"}}));
  r = Run("5430", "0|1|880123|pw||B9|1|");
  EXPECT_EQ(r.Body(), "B9|13|m3|ag2406|1|0|1|         3|0|8|x|         0|        -3|2|FA3|\r\n");
  On(1524, UpperError(9, "bad batch"));
  r = Run("5430", "0|1|880123|pw||B9|1|");
  EXPECT_EQ(r.Count(), "    9");
  EXPECT_EQ(r.Message(9), "bad batch");
}

// --------------------------------------------------------------- dispatch --

TEST_F(WorkerFunctions, OpStationEntryWayAndAccount) {
  On(1521, TextBill({}));
  struct Case {
    char entry;
    std::string way;
  } cases[] = {{'1', "4"}, {'2', "0"}, {'3', "7"}, {'4', "7"}, {'5', "1"}, {'6', "7"}, {'7', " "}, {'0', " "}};
  // Run cannot set the entry or the station, so the request is built by hand. Nothing is answered
  // or cleared between rounds; the next TakeRequest replaces the old request.
  for (const auto& c : cases) {
    TWorkerRequest req = MakeRequest("5306", "0|1|880123|pw|x|0|0|20240310||", 3, 99, '0', c.entry);
    // With an empty station the worker must fall back to another value for op_station, which the
    // loop checks as well.
    req.Station = "";
    host.Queue(req);
    ASSERT_TRUE(worker->TakeRequest());
    worker->Dispatch();
    EXPECT_EQ(Sent().back().Get("op_entrust_way"), c.way) << c.entry;
    EXPECT_EQ(Sent().back().Get("op_station"), "10.9.8.7");
  }
  // An account that is not a number is sent as 0.
  Run("5306", "0|1| 88x0123|pw|x|0|0|20240310||");
  EXPECT_EQ(Sent().back().Get("fund_account"), "0");
  Run("5306", "0|1| 880123 |pw|x|0|0|20240310||");
  EXPECT_EQ(Sent().back().Get("fund_account"), "880123");
}

TEST_F(WorkerFunctions, UnknownIdGets99996) {
  TWorkerRequest req = MakeRequest("5100", "x");
  req.Head[24] = '1';  // 5101 is no worker function
  // The request does not pass through the queue, so its connection has to be entered as alive by
  // hand; otherwise SendAnswer would drop the reply. The four assignments below do TakeRequest's
  // part.
  host.alive.insert({req.Slot, req.ConnId});
  worker->Head = req.Head;
  worker->Body = req.Body;
  worker->Slot = req.Slot;
  worker->ClientConn = req.ConnId;
  worker->Dispatch();
  EXPECT_EQ(worker->ResultCode, 99996);
  worker->SendAnswer();
  ASSERT_EQ(host.replies.size(), 1u);
  Reply r{host.replies[0].bytes};
  EXPECT_EQ(r.Count(), "99996");
  EXPECT_TRUE(Sent().empty());
}

// -------------------------------------------------------------- the reply --

TEST_F(WorkerFunctions, ReplyBytes) {
  // On success the count field shows the count, otherwise the result code, right-aligned and cut
  // to its first five characters: 123456 gives 12345. The account is left-aligned and cut to
  // eight, so 1234567890 gives 12345678.
  struct Case {
    int32_t result;
    int32_t count;
    int32_t account;
    std::string accountField, countField;
  } cases[] = {{0, 3, 123, "123     ", "    3"},
               {0, 100, 1234567890, "12345678", "  100"},
               {99999, 0, 5, "5       ", "99999"},
               {-1, 0, 0, "0       ", "   -1"},
               {123456, 0, -7, "-7      ", "12345"}};
  const auto head = test::MakeHead("5100", '0');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    const std::string error(40, 'E');
    const std::string reply = BuildWorkerReply(head, c.result, c.count, c.account, error, "abc");
    Reply r{reply};
    EXPECT_EQ(reply.substr(0, 5), std::string(head.data(), 5));
    EXPECT_EQ(reply[5], '0');
    EXPECT_EQ(reply[6], '0');
    EXPECT_EQ(reply.substr(7, 8), c.accountField);
    EXPECT_EQ(reply.substr(15, 1), std::string(1, head[15]));
    EXPECT_EQ(reply[16], ' ');
    EXPECT_EQ(reply.substr(17, 8), std::string(head.data() + 17, 8));
    EXPECT_EQ(r.Count(), c.countField);
    EXPECT_EQ(reply.substr(68, 12), std::string(head.data() + 68, 12));
    if (c.result == 0) {
      EXPECT_EQ(r.Status(), '0');
      EXPECT_EQ(r.Length(), "    3");
      EXPECT_EQ(r.Body(), "abc");
      // The success text and its NUL fill bytes 36 to 44; the remaining 23 bytes of the field keep
      // what the request head had there.
      EXPECT_EQ(reply.substr(45, 23), std::string(head.data() + 45, 23));
    } else {
      EXPECT_EQ(r.Status(), '1');
      EXPECT_EQ(r.Length(), "    0");
      EXPECT_EQ(r.Body(), "");
      // Of the 40 bytes of error text 31 are kept. With the NUL they end at byte 67, just before
      // the part taken over from the head.
      EXPECT_EQ(r.Message(32), std::string(31, 'E') + '\0');
    }
  }
}

// The cut to 16384 bytes comes before enciphering, so the client gets back exactly the first 16384
// bytes of the answer under each cipher.
TEST_F(WorkerFunctions, ReplyBodyIsCutAndEnciphered) {
  const std::string answer(20000, 'q');
  for (char cipher : {'0', '1', '2'}) {
    SCOPED_TRACE(cipher);
    const std::string reply = BuildWorkerReply(test::MakeHead("5306", cipher), 0, 1, 1, "", answer);
    Reply r{reply};
    EXPECT_EQ(r.Length(), "16384");
    ASSERT_EQ(r.Body().size(), 16384u);
    std::string plain = r.Body();
    if (cipher == '1') DesCrypt(r.Body(), ClientCipherKey(), plain, false);
    if (cipher == '2') plain = QdesCryptStr(r.Body(), 0);
    EXPECT_EQ(plain, answer.substr(0, 16384));
  }
  // A short answer under cipher 1 is filled to whole blocks.
  Reply r{BuildWorkerReply(test::MakeHead("5306", '1'), 0, 1, 1, "", "abc")};
  // Length counts the enciphered bytes: three bytes of text are sent as one block of eight.
  EXPECT_EQ(r.Length(), "    8");
}

TEST_F(WorkerFunctions, RequestErrorLog) {
  Settings().ReqErrorLogOn = true;
  // The body's field 6 is "g", which is no version; without a minimum the login gets as far as
  // 200, whose failure is to be logged.
  host.env.MinClientVersion = 0;
  script[200] = [](const SentRequest&) { return UpperReply{-1, "no\r\nmore"}; };
  Reply r = Run("5100", "a|b|c|d|e|f|g|");
  EXPECT_EQ(r.Status(), '1');
  ASSERT_EQ(host.appended.size(), 1u);
  EXPECT_EQ(host.appended[0].first, dir.str() + "/Log/ReqError2[20240315].log");
  // The error text stops at its CR LF, and fields 3 and 5 of a login, counted from 0, are replaced
  // by stars.
  EXPECT_EQ(host.appended[0].second, "&5100&no" + Gbk(" 请求内容：") + "a|b|c|*|e|*|g|");
  EXPECT_EQ(host.processed, 1);

  // 5306 masks field 9, the other account's password.
  On(1521, UpperError(5, std::string(40, 'x')));
  // The 40-byte error text must appear in the log cut to 31, like in the reply.
  Run("5306", "0|1|880123|pw|x|0|0|20240310|777|other|");
  ASSERT_EQ(host.appended.size(), 2u);
  EXPECT_EQ(host.appended[1].second,
            "&5306&" + std::string(31, 'x') + Gbk(" 请求内容：") + "0|1|880123|*|x|0|0|20240310|777|*|");

  // 5424 logs the last line handled.
  script[1023] = [](const SentRequest&) { return UpperError(6, "no"); };
  Run("5424", "0|1|880123|pw|c1|g1|a1|1|o1|\r\n0|1|880123|pw|c2|g2|a2|2|o2|\r\n");
  ASSERT_EQ(host.appended.size(), 3u);
  EXPECT_EQ(host.appended[2].second, "&5424&no" + Gbk(" 请求内容：") + "0|1|880123|*|c2|g2|a2|2|o2|");

  // Successes make no line; with the log off failures make none either.
  On(1521, TextBill({}));
  Run("5306", "0|1|880123|pw|x|0|0|20240310||");
  Settings().ReqErrorLogOn = false;
  On(1521, UpperError(5, "x"));
  Run("5306", "0|1|880123|pw|x|0|0|20240310||");
  EXPECT_EQ(host.appended.size(), 3u);
  // Each of the five runs counts as processed, whether it succeeded, failed or was logged.
  EXPECT_EQ(host.processed, 5);
}

// Id, error text and request are trimmed. Field 3 is masked even if the list is empty, and the
// listed fields come on top. The line runs up to the highest masked field: an empty list gives
// four fields, {5} gives six, and fields the request does not have are written empty, as in
// a|||*||*|.
TEST(RequestErrorLineText, CutsAndMasks) {
  EXPECT_EQ(RequestErrorLine(" 5101 ", "ab\r\ncd", " 0|1|2|3|4|5 ", {4, 5}),
            "&5101&ab" + Gbk(" 请求内容：") + "0|1|2|*|*|*|");
  EXPECT_EQ(RequestErrorLine("5200", "  e  ", std::string("0|1|2|3\0hidden", 14), {}),
            "&5200&e" + Gbk(" 请求内容：") + "0|1|2|*|");
  EXPECT_EQ(RequestErrorLine("5100", "x", "a", {5}), "&5100&x" + Gbk(" 请求内容：") + "a|||*||*|");
  // CR LF that starts past byte 31 does not cut.
  const std::string longText = std::string(30, 'y') + "\r\nz";
  EXPECT_EQ(RequestErrorLine("5100", longText, "", {}), "&5100&" + std::string(30, 'y') + Gbk(" 请求内容：") + "|||*|");
}

TEST_F(WorkerFunctions, SendAnswerGoesOnlyToTheSameConnection) {
  On(1521, TextBill({"r"}));
  host.Queue(MakeRequest("5306", "0|1|880123|pw|x|0|0|20240310||", 3, 1234));
  ASSERT_TRUE(worker->TakeRequest());
  worker->Dispatch();
  // The slot was reused by another connection meanwhile.
  host.alive.clear();
  // The same slot 3 under a new connection id. The answer to 1234 must not reach this client, so
  // slot and id have to match together; the request still counts as processed.
  host.alive.insert({3, 5678});
  worker->SendAnswer();
  EXPECT_TRUE(host.replies.empty());
  EXPECT_EQ(host.processed, 1);

  // A send that fails is written to the day's log.
  host.alive.insert({3, 1234});
  host.sendError = "broken pipe";
  worker->SendAnswer();
  ASSERT_EQ(host.appended.size(), 1u);
  EXPECT_EQ(host.appended[0].first, dir.str() + "/Log/20240315.log");
  EXPECT_EQ(host.appended[0].second, "Send error:broken pipe");
}

// The count from the head is limited to the range 0 to 100: 150 gives 100, -5 gives 0, and text
// that is no number or is blank gives 0 as well.
TEST_F(WorkerFunctions, TakeRequest) {
  struct Case {
    std::string count;
    int32_t expected;
  } cases[] = {{"    3", 3}, {"  150", 100}, {"  abc", 0}, {"   -5", 0}, {" 42  ", 42}, {"     ", 0}};
  for (const auto& c : cases) {
    host.Queue(MakeRequest("5430", "b", 1, 2, '0', '1', c.count));
    ASSERT_TRUE(worker->TakeRequest());
    EXPECT_EQ(worker->Count, c.expected) << c.count;
  }
  // A request of a gone client is removed unanswered. (Which entries are the
  // worker's is the host's choice: worker_adapter_test has it on the service's.)
  host.Queue(MakeRequest("5100", "gone", 4, 44), false);
  host.Queue(MakeRequest("5306", "next", 5, 55));
  EXPECT_FALSE(worker->TakeRequest());
  EXPECT_TRUE(host.queue.size() == 1u && host.queue[0].Body == "next");
  ASSERT_TRUE(worker->TakeRequest());
  EXPECT_EQ(worker->Body, "next");
  EXPECT_FALSE(worker->TakeRequest());
  EXPECT_TRUE(host.queue.empty());
}

TEST_F(WorkerFunctions, PasswordIsClearedAfterTheRequest) {
  On(1521, TextBill({}));
  Run("5306", "0|1|880123|s3cr3t|x|0|0|20240310||");
  EXPECT_EQ(worker->Password, "");
  EXPECT_EQ(worker->Body, "");
}

// ---------------------------------------------------------------- helpers --

TEST(WorkerHelpers, EntrustWays) {
  // Each position of the two results belongs to the character at the same position here, and a
  // blank means there is no counterpart. The tables are not exact inverses: 3, 4 and 6 all go to
  // 7, which comes back as 3.
  const std::string in = "0123456789a";
  std::string to, from;
  for (char c : in) {
    to.push_back(EntrustWayToUpper(c));
    from.push_back(EntrustWayFromUpper(c));
  }
  EXPECT_EQ(to, " 407717    ");
  EXPECT_EQ(from, "25  1  3   ");
}

TEST(WorkerHelpers, RightsDigitsAndMonthEnd) {
  // The order is kept; letters and blanks drop out, and so do the digits 0 and 9.
  EXPECT_EQ(RightsDigits("0a19M82 7"), "1827");
  struct Case {
    std::string d, end;
  } cases[] = {{"202402", "20240229"}, {"202302", "20230228"}, {"190002", "19000228"},
               {"200002", "20000229"}, {"202311", "20231130"}, {"202412", "20241231"},
               {"202413", "20241331"}, {"2024", "202431"},     {"abcdef", "abcdef31"},
               {"20240415", "2024041530"}};
  // The month is read from characters 5 and 6 and the day is appended to the whole text, so
  // 20240415 gives 2024041530. 1900 is no leap year but 2000 is. A month that does not exist or is
  // missing gets 31.
  for (const auto& c : cases) EXPECT_EQ(MonthEnd(c.d), c.end) << c.d;
}

// Days since 30 December 1899 with the time of day as fraction, written without trailing zeros.
// 10:30:15.250 is 37815.25 of 86400 seconds, or 0.4376765046.
TEST(WorkerHelpers, DateSerial) {
  test::ScopedClock clock;
  clock.Set(2024, 1, 1, 12, 0, 0, 0);
  EXPECT_EQ(DateSerialText(), "45292.5");
  clock.Set(1899, 12, 30);
  EXPECT_EQ(DateSerialText(), "0");
  clock.Set(2024, 3, 15, 10, 30, 15, 250);
  EXPECT_EQ(DateSerialText(), "45366.4376765046");
}

TEST(WorkerHelpers, ClientIniVersion) {
  test::TempDir dir;
  // A missing file gives 0, which differs from the fixed date 20070516 returned when the file
  // exists but has no usable number in it.
  EXPECT_EQ(ClientIniVersion(dir.str()), "0");
  std::filesystem::create_directories(dir / "Download");
  // Section and key are found regardless of case, and blanks around the equals sign do not matter.
  test::WriteFile(dir / "Download/Brevandil.ini", "[iniversion]\nlastdate = 20240102\n");
  EXPECT_EQ(ClientIniVersion(dir.str()), "20240102");
  test::WriteFile(dir / "Download/Brevandil.ini", "[INIVersion]\nLastDate=2024x\n");
  EXPECT_EQ(ClientIniVersion(dir.str()), "20070516");
  test::WriteFile(dir / "Download/Brevandil.ini", "[Other]\nLastDate=1\n");
  EXPECT_EQ(ClientIniVersion(dir.str()), "20070516");
}

}  // namespace
}  // namespace kelv
