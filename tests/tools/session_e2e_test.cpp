// A trading client's session through the whole gateway: gwclient talks to the
// built kelvanor, which the watchdog program starts and which reaches the
// simulated upper system over both upper links. Answers are checked field by
// field against the account model of tools/upper-sim/sample-accounts.txt.
#include "tests/tools/session_fixture_test.h"

namespace kelv {
namespace {

const char* const kAccount = "880012";  // 张三 of the sample accounts
const char* const kPassword = "123456";

TEST_F(SessionE2E, TradingSessionThroughTheGateway) {
  ASSERT_NO_FATAL_FAILURE(StartUpperSim());
  ASSERT_NO_FATAL_FAILURE(WriteConfig(upperPort_));
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string d = Today();

  // Customer login (worker, synchronous link): field 5 the password, 6 the
  // client's version, 7 the identity kind ("1": the trading codes are asked too).
  {
    const Answer a = Ask("5100", {"0", "1", kAccount, "x", "4", kPassword, "3.0.8.1227", "1", "", ""});
    ASSERT_TRUE(a.ok) << a.raw;
    ASSERT_EQ(a.status, "0") << a.raw;
    EXPECT_EQ(a.func, "5100");
    const auto rows = Rows(a.body);
    const auto* login = RowWith(rows, 1, kAccount);
    ASSERT_NE(login, nullptr) << a.body;
    EXPECT_GE(login->size(), 33u) << a.body;
    EXPECT_EQ(Field(login, 2), "张三");
    EXPECT_EQ(Field(login, 3), "12345678M");
    EXPECT_EQ(Field(login, 4), "1");  // rights hold an 8
    EXPECT_EQ(Field(login, 5), "1");  // and a 7
    EXPECT_EQ(Field(login, 7), "1");  // tabconfirm 1
    EXPECT_EQ(Field(login, 8), "1");
    EXPECT_EQ(Field(login, 12), d);  // init_date
    EXPECT_EQ(Field(login, 18), "2006");
    EXPECT_EQ(Field(login, 19), "0");  // branch
    EXPECT_EQ(Field(login, 20), "1");  // rights hold an M
    EXPECT_EQ(Field(login, 21), "期货25");  // remark of the combined-password check
    const auto* shanghai = RowWith(rows, 2, "SH00880012");
    EXPECT_EQ(Field(shanghai, 0), "1");
    EXPECT_EQ(Field(shanghai, 1), "上海期货交易所");
    EXPECT_NE(RowWith(rows, 2, "DL00880012"), nullptr) << a.body;
  }
  {
    const Answer a = Ask("5100", {"0", "1", kAccount, "x", "4", "654321", "3.0.8.1227", "3", "", ""}, '1');
    ASSERT_TRUE(a.ok) << a.raw;
    EXPECT_EQ(a.status, "1");
    EXPECT_EQ(a.message, "客户交易密码错误！");
    EXPECT_EQ(a.body, "");
  }

  // Funds: one line, in the sample's order.
  {
    const Answer a = Ask("5300", {"0", "x", kAccount, kPassword, ""}, '2');
    ASSERT_TRUE(a.ok) << a.raw;
    ASSERT_EQ(a.status, "0") << a.raw;
    const auto rows = Rows(a.body);
    ASSERT_EQ(rows.size(), 1u) << a.body;
    EXPECT_EQ(Field(&rows[0], 0), "500000.00");
    EXPECT_EQ(Field(&rows[0], 1), "512345.67");
    EXPECT_EQ(Field(&rows[0], 2), "400000.00");
    EXPECT_EQ(Field(&rows[0], 3), "380000.00");
    EXPECT_EQ(Field(&rows[0], 9), "112345.67");
    EXPECT_EQ(Field(&rows[0], 12), "21.93");
  }

  // Orders: fields 4 exchange, 5 trading code, 6 contract, 7 open/close,
  // 8 buy/sell, 9 price, 10 lots, 12 hedge. A buy above the contract's 3500
  // fills at once; one below it waits.
  auto order = [&](const std::string& price, const std::string& lots, char cipher) {
    return Ask("5202", {"0", "x", kAccount, kPassword, "1", "SH00880012", "rb2505", "1", "1", price, lots, "", "1"},
               cipher);
  };
  const Answer filled = order("3600", "2", '1');
  ASSERT_TRUE(filled.ok) << filled.raw;
  ASSERT_EQ(filled.status, "0") << filled.raw;
  const auto filledRows = Rows(filled.body);
  ASSERT_EQ(filledRows.size(), 1u) << filled.body;
  const std::string filledNo = Field(&filledRows[0], 0);
  const Answer waiting = order("3400", "1", '0');
  ASSERT_TRUE(waiting.ok) << waiting.raw;
  ASSERT_EQ(waiting.status, "0") << waiting.raw;
  const auto waitingRows = Rows(waiting.body);
  ASSERT_EQ(waitingRows.size(), 1u) << waiting.body;
  const std::string waitingNo = Field(&waitingRows[0], 0);
  EXPECT_NE(filledNo, waitingNo);

  // Order query of the day, its body compressed.
  {
    const Answer a = Ask("5301", {"0", "x", kAccount, kPassword, "", d, d, "", "", "", "", "", ""}, '0', true);
    ASSERT_TRUE(a.ok) << a.raw;
    ASSERT_EQ(a.status, "0") << a.raw;
    const auto rows = Rows(a.body);
    EXPECT_EQ(rows.size(), 2u) << a.body;
    const auto* f = RowWith(rows, 1, filledNo);
    EXPECT_EQ(Field(f, 2), "1");  // exchange letter of F1
    EXPECT_EQ(Field(f, 3), "SH00880012");
    EXPECT_EQ(Field(f, 4), "rb2505");
    EXPECT_EQ(Trim(Field(f, 7)), "3600.00");
    EXPECT_EQ(Trim(Field(f, 8)), "2");
    EXPECT_EQ(Trim(Field(f, 10)), "2");  // traded
    const auto* w = RowWith(rows, 1, waitingNo);
    EXPECT_EQ(Trim(Field(w, 7)), "3400.00");
    EXPECT_EQ(Trim(Field(w, 10)), "0");
  }

  // Trades of the day: the filled order at the contract's price.
  {
    const Answer a = Ask("5302", {"0", "x", kAccount, kPassword, "", d, d, "", "", "", "", ""}, '2');
    ASSERT_TRUE(a.ok) << a.raw;
    ASSERT_EQ(a.status, "0") << a.raw;
    const auto rows = Rows(a.body);
    ASSERT_EQ(rows.size(), 1u) << a.body;
    EXPECT_EQ(Field(&rows[0], 1), "1");
    EXPECT_EQ(Field(&rows[0], 3), "rb2505");
    EXPECT_EQ(Field(&rows[0], 6), "3500.00");
    EXPECT_EQ(Field(&rows[0], 7), "2");
    EXPECT_EQ(Field(&rows[0], 12), filledNo);
    EXPECT_EQ(Field(&rows[0], 14), kAccount);
  }

  // Cancelling the waiting order: an answer without data; the order query
  // then shows its lot cancelled.
  {
    const Answer a = Ask("5203", {"0", "x", kAccount, kPassword, waitingNo}, '0');
    ASSERT_TRUE(a.ok) << a.raw;
    EXPECT_EQ(a.status, "0") << a.raw;
    EXPECT_EQ(a.body, "");
    const Answer q = Ask("5301", {"0", "x", kAccount, kPassword, "", d, d, "", "", "", "", "", ""}, '1');
    ASSERT_TRUE(q.ok) << q.raw;
    EXPECT_EQ(Trim(Field(RowWith(Rows(q.body), 1, waitingNo), 11)), "1") << q.body;
    const Answer again = Ask("5203", {"0", "x", kAccount, kPassword, filledNo}, '0');
    ASSERT_TRUE(again.ok) << again.raw;
    EXPECT_EQ(again.status, "1") << "a filled order cannot be cancelled: " << again.raw;
  }

  // Positions: the sample's two and the new long rb2505.
  {
    const Answer a = Ask("5303", {"0", "x", kAccount, kPassword, "", "", "", "", "", "", "", "", ""}, '1');
    ASSERT_TRUE(a.ok) << a.raw;
    ASSERT_EQ(a.status, "0") << a.raw;
    const auto rows = Rows(a.body);
    EXPECT_EQ(rows.size(), 3u) << a.body;
    const auto* rb = RowWith(rows, 2, "rb2505");
    EXPECT_EQ(Field(rb, 0), "1");
    EXPECT_EQ(Field(rb, 1), "SH00880012");
    EXPECT_EQ(Field(rb, 3), "1");
    EXPECT_EQ(Field(rb, 5), "2");
    const auto* cu = RowWith(rows, 2, "cu2501");
    EXPECT_EQ(Field(cu, 3), "1");
    EXPECT_EQ(Field(cu, 5), "3");
    const auto* m = RowWith(rows, 2, "m2505");
    EXPECT_EQ(Field(m, 0), "2");
    EXPECT_EQ(Field(m, 1), "DL00880012");
    EXPECT_EQ(Field(m, 3), "2");
    EXPECT_EQ(Field(m, 5), "5");
  }

  // The day's bill (worker, synchronous link): field 5 the frame, 6 "0" a
  // day bill, 7 its date. A text bill: "0|e|" and the date, then its lines.
  {
    const Answer a = Ask("5306", {"0", "x", kAccount, kPassword, "", "0", "0", d, "", ""}, '1');
    ASSERT_TRUE(a.ok) << a.raw;
    ASSERT_EQ(a.status, "0") << a.raw;
    EXPECT_EQ(a.func, "5306");
    EXPECT_EQ(a.body.rfind("0|e|" + d + "|0|", 0), 0u) << a.body;
    EXPECT_NE(a.body.find("张三"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(d + " rb2505 买 2 3500.00"), std::string::npos) << a.body;
  }

  // Bank to futures, signed (field 11 "True"): the transfer's number comes
  // back bare and the day's CA.log notes the signature.
  {
    const Answer a =
        Ask("5402", {"0", "x", kAccount, kPassword, "112233", "8888", "11", "1000", "1", "", "", "True"}, '2');
    ASSERT_TRUE(a.ok) << a.raw;
    ASSERT_EQ(a.status, "0") << a.raw;
    EXPECT_FALSE(a.body.empty());
    EXPECT_EQ(a.body.find_first_not_of("0123456789"), std::string::npos) << a.body;
    const auto ca = dir_ / "Log" / (d + "CA.log");
    const std::string line = Gbk(":客户880012进行了数字签名操作-[转账]");
    EXPECT_TRUE(PollUntil([&] { return test::ReadFile(ca).find(line) != std::string::npos; }, 100))
        << GbkToUtf8(test::ReadFile(ca));
    // 400000 usable, less the filled order's margin (3500 x 2 x 10 x 9 %), plus the transfer.
    const Answer funds = Ask("5300", {"0", "x", kAccount, kPassword, ""}, '0');
    ASSERT_TRUE(funds.ok) << funds.raw;
    const auto fundRows = Rows(funds.body);
    EXPECT_EQ(Field(fundRows.empty() ? nullptr : &fundRows[0], 2), "394700.00") << funds.body;
  }

  EXPECT_NE(SimLog().find("EVENT\tport\tto sync"), std::string::npos);
  EXPECT_NE(SimLog().find("EVENT\tport\tto async"), std::string::npos);
  EXPECT_EQ(Terminate(gateway_), 0) << gateway_.readAllStandardError().toStdString();
  EXPECT_TRUE(DayLogHas("程序退出"));
  EXPECT_EQ(Terminate(sim_), 0);
}

// With the asynchronous link down a request is answered with an error at
// once instead of waiting for an upper system that is not there; once the
// link is back the same request is served.
TEST_F(SessionE2E, RequestWhileTheUpperLinkIsDownIsRefusedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartUpperSim());
  ASSERT_NO_FATAL_FAILURE(WriteConfig(upperPort_));
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::vector<std::string> funds{"0", "x", kAccount, kPassword, ""};
  ASSERT_EQ(Ask("5300", funds).status, "0");

  // Closing the listener closes the link's connection, and the gateway's
  // attempts to connect again are taken and closed at once.
  ASSERT_TRUE(SimControl("fault refuse-connect on"));
  ASSERT_TRUE(PollUntil([&] { return DayLogHas("连接中断，正在尝试重连"); }))
      << GbkToUtf8(DayLog()) << "\n" << SimLog();
  const Answer down = Ask("5300", funds);
  ASSERT_TRUE(down.ok) << down.raw;
  EXPECT_NE(down.status, "0") << down.raw;
  EXPECT_EQ(down.message, "上级连接未就绪，请稍候再试！") << down.raw;
  EXPECT_EQ(down.body, "");

  ASSERT_TRUE(SimControl("fault refuse-connect off"));
  auto logins = [&] {
    const std::string log = SimLog();
    size_t n = 0;
    for (size_t at = log.find("\tlogged-in"); at != std::string::npos; at = log.find("\tlogged-in", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(PollUntil([&] { return logins() >= 2; }, 1200)) << SimLog();
  const Answer back = Ask("5300", funds);
  ASSERT_TRUE(back.ok) << back.raw;
  EXPECT_EQ(back.status, "0") << back.raw;
  EXPECT_EQ(Terminate(gateway_), 0) << gateway_.readAllStandardError().toStdString();
  EXPECT_EQ(Terminate(sim_), 0);
}

}  // namespace
}  // namespace kelv
