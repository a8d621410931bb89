// Through the whole gateway: the stop-loss parameters, batch orders,
// withdrawal bookings, the monitoring-centre token, combination orders,
// linked-order queries, the system information and the fund password check,
// each answered by the simulated upper system from its account model
// (tools/upper-sim/sample-accounts.txt) and checked field by field.
#include "tests/tools/session_fixture_test.h"

namespace kelv {
namespace {

const char* const kAcct = "880012";  // 张三 of the sample accounts
const char* const kPw = "123456";

std::vector<std::string> Fields(std::initializer_list<std::string> rest) {
  std::vector<std::string> f{"0", "x", kAcct, kPw};
  f.insert(f.end(), rest.begin(), rest.end());
  return f;
}

TEST_F(SessionE2E, SecondFamilyThroughTheGateway) {
  ASSERT_NO_FATAL_FAILURE(StartUpperSim());
  ASSERT_NO_FATAL_FAILURE(WriteConfig(upperPort_, true));
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string d = Today();
  // Every answer of this family arrives as a success unless the upper system
  // refused; none is "not supported". A body enciphered with cipher '1' ends
  // in the blanks of its last block, so exact texts go plain or with '2'.
  auto ok = [&](const std::string& func, const std::vector<std::string>& fields, char cipher = '0') {
    const Answer a = Ask(func, fields, cipher);
    EXPECT_TRUE(a.ok) << func << ": " << a.raw;
    EXPECT_EQ(a.status, "0") << func << ": " << a.raw;
    EXPECT_EQ(a.func, func) << a.raw;
    return a;
  };

  // System information: the upper system's date and time, three "|", no line end.
  {
    const Answer a = ok("5998", {"0", "x"}, '2');
    EXPECT_EQ(a.body.substr(0, 8), d) << a.body;
    EXPECT_EQ(a.body.size(), 17u) << a.body;
    EXPECT_EQ(a.body.substr(14), "|||") << a.body;
  }

  // The fund password check says nothing when right and refuses when wrong.
  EXPECT_EQ(ok("5102", Fields({"112233"})).body, "");
  {
    const Answer a = Ask("5102", Fields({"000000"}));
    ASSERT_TRUE(a.ok) << a.raw;
    EXPECT_EQ(a.status, "1") << a.raw;
    EXPECT_NE(a.message.find("资金密码错误"), std::string::npos) << a.raw;
  }

  // Bank side: the floor of transfers out and the bank numbers.
  EXPECT_EQ(ok("5405", Fields({"0", "1", "0"})).body, "10000.00|");
  EXPECT_EQ(ok("5504", Fields({"", "0"}), '2').body,
            "1|工商银行|6222020200112233|\r\n3|建设银行|6227001234567890|\r\n");

  // A withdrawal booked for today, then paid out in part.
  std::string booking;
  {
    const Answer a = ok("5501", Fields({"112233", "0", "1", "0", d, "5000", d, "备用金", "0"}));
    const auto rows = Rows(a.body);
    ASSERT_EQ(rows.size(), 1u) << a.body;
    EXPECT_EQ(Field(&rows[0], 0), kAcct);
    booking = Field(&rows[0], 1);
    EXPECT_FALSE(booking.empty());
  }
  auto bookings = [&](const std::string& status) {
    return Rows(ok("5502", Fields({"", "", "", "", "", status, ""}), '1').body);
  };
  {
    const auto rows = bookings("");
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(Field(&r, 0), booking);
    EXPECT_EQ(Field(&r, 1), kAcct);
    EXPECT_EQ(Field(&r, 3), d);
    EXPECT_EQ(Field(&r, 6), "普通取款");
    EXPECT_EQ(Field(&r, 7), "1");
    EXPECT_EQ(Field(&r, 11), "5000.00");
    EXPECT_EQ(Field(&r, 13), "待处理");
    EXPECT_EQ(Field(&r, 14), "备用金");
  }
  {
    const Answer a =
        ok("5503", Fields({"112233", "0", "1", "2000", "取款", d, booking, "0", "1", "1", "0", "0"}), '2');
    const auto rows = Rows(a.body);
    ASSERT_EQ(rows.size(), 1u) << a.body;
    EXPECT_EQ(Field(&rows[0], 0), kAcct);
    const auto funds = Rows(ok("5300", Fields({""})).body);
    EXPECT_EQ(Field(funds.empty() ? nullptr : &funds[0], 2), "398000.00");
    const auto paid = bookings("1");
    ASSERT_EQ(paid.size(), 1u);
    EXPECT_EQ(Field(&paid[0], 9), d);
    EXPECT_EQ(Field(&paid[0], 13), "已取款");
    // Paid once, the booking pays no more.
    const Answer again = Ask("5503", Fields({"112233", "0", "1", "100", "", d, booking, "0", "1", "1", "0", "0"}));
    EXPECT_EQ(again.status, "1") << again.raw;
  }
  {
    const auto second = Rows(ok("5501", Fields({"112233", "0", "3", "0", d, "100", d, "", "0"})).body);
    const std::string serial = Field(second.empty() ? nullptr : &second[0], 1);
    EXPECT_EQ(ok("5505", Fields({"0", d, serial, "100"})).body, "");
    const auto cancelled = bookings("2");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(Field(&cancelled[0], 0), serial);
    EXPECT_EQ(Field(&cancelled[0], 13), "已废除");
  }

  // A booking with a wrong fund password is refused, and its request-error
  // line shows neither password.
  {
    const Answer a = Ask("5501", Fields({"999999", "0", "1", "0", d, "5000", d, "", "0"}));
    ASSERT_TRUE(a.ok) << a.raw;
    EXPECT_EQ(a.status, "1") << a.raw;
    const auto file = dir_ / "Log" / ("ReqError[" + d + "].log");
    ASSERT_TRUE(PollUntil([&] { return test::ReadFile(file).find("&5501&") != std::string::npos; }))
        << GbkToUtf8(test::ReadFile(file));
    const std::string log = GbkToUtf8(test::ReadFile(file));
    EXPECT_NE(log.find("请求内容：0|x|880012|*|*|0|1|0|"), std::string::npos) << log;
    EXPECT_EQ(log.find("999999"), std::string::npos) << log;
    EXPECT_EQ(log.find(kPw), std::string::npos) << log;
    // Nor does the upper system's own log.
    EXPECT_EQ(SimLog().find("999999"), std::string::npos);
    EXPECT_NE(SimLog().find("fund_password=***"), std::string::npos);
  }

  // The monitoring-centre token of the customer's company: key_id 17 is key
  // number 4; the token was worked out apart with openssl (HMAC-SHA-256 of
  // "4", NUL, "880012", NUL, "0025" under the company's key, 15 bytes in
  // Base64). A customer whose company is not registered gets nothing.
  EXPECT_EQ(ok("5507", Fields({}), '2').body, "0025|4|0JFXfdmZV/W4xeyleQ8P|");
  EXPECT_EQ(ok("5507", {"0", "x", "880013", "abc888"}).body, "");

  // Combination orders on SP cu2501&cu2505, priced 72000 - 71800 = 200.
  EXPECT_EQ(ok("5508", Fields({"1", "SH00880012", "cu2501", "cu2505", "SP", "1", "1"})).body,
            "SP|1|0|SP cu2501&cu2505|2|     10.00|   7400.00|  -7000.00|       500|         1|   7400.00|  -7000.00|");
  {
    const Answer a = ok("5509", Fields({"1", "SH00880012", "cu2501", "cu2505", "SP", "1", "1", "200", "1", "0", "0",
                                        "0", "", "0", "0", "0"}),
                        '2');
    const auto parts = Split(a.body, "|");
    ASSERT_EQ(parts.size(), 4u) << a.body;
    EXPECT_EQ(parts[2], "8");  // filled
    EXPECT_EQ(parts[3], "");   // no line end
  }
  EXPECT_EQ(ok("5510", Fields({"1"})).body, "F1|SP cu2501&cu2505|\r\n");

  // A batch order below rb2505's price waits; the batch query finds it.
  std::string entrust;
  {
    const Answer a = ok("5457", Fields({"", "", "rb2505", "1", "1", "3400", "1", "", "1", "", "B1"}));
    const auto rows = Rows(a.body);
    ASSERT_EQ(rows.size(), 1u) << a.body;
    EXPECT_EQ(Field(&rows[0], 0), kAcct);
    EXPECT_EQ(Field(&rows[0], 1), "B1");
    entrust = Field(&rows[0], 2);
  }
  EXPECT_EQ(ok("5458", Fields({"B1"}), '2').body, "880012|B1|1|rb2505|1|1|1|3400.00|1|0|0|C" + entrust + "|\r\n");

  // Stop-loss parameters kept, read and dropped.
  EXPECT_EQ(ok("5435", Fields({"cu2501", "1", "2", "1", "3", "1", "5", "1", "2", "1", "6"})).body,
            "880012|cu2501|0\r\n");
  EXPECT_EQ(ok("5437", Fields({})).body, "0|cu2501|1|2|1|3|1|5|1|2|1|6|\r\n");
  EXPECT_EQ(ok("5436", Fields({"cu2501"}), '2').body, "880012|cu2501|0\r\n");
  EXPECT_EQ(ok("5437", Fields({})).body, "");

  // A linked group renamed, a member ordered for, and the day's linked orders.
  ASSERT_EQ(ok("5421", Fields({"C01", "G9", "旧组", "1"})).body, "C01|G9|旧组|1|\r\n");
  EXPECT_EQ(ok("5432", Fields({"C01", "G9", "新组", "2"})).body, "C01|G9|新组|2|\r\n");
  {
    const auto rows = Rows(ok("5420", Fields({}), '1').body);
    const auto* group = RowWith(rows, 2, "G9");
    EXPECT_EQ(Field(group, 0), "3");
    EXPECT_EQ(Field(group, 3), "新组");
    EXPECT_EQ(Field(group, 4), "2");
  }
  ok("5423", Fields({"C01", "G9", "880014", "2", "1"}));
  ok("5426", Fields({"C01", "G9", "", "cu2501", "1", "1", "70000", "1", "0", "B", "880014=000111"}));
  {
    const auto rows = Rows(ok("5428", Fields({"C01", d, d, "", "", "0"})).body);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Field(&rows[0], 1), "C01");
    EXPECT_EQ(Field(&rows[0], 3), "880014");
    EXPECT_EQ(Field(&rows[0], 7), "70000.00");
    EXPECT_EQ(Trim(Field(&rows[0], 8)), "1");
    EXPECT_EQ(Field(&rows[0], 10), "2");  // the group's base type
  }

  // The conditional orders are the gateway's own to answer, at once and empty.
  EXPECT_EQ(ok("5438", Fields({"cu2501"})).body, "");
  EXPECT_EQ(ok("5450", Fields({"cu2501"})).body, "");

  EXPECT_EQ(Terminate(gateway_), 0) << gateway_.readAllStandardError().toStdString();
  EXPECT_EQ(Terminate(sim_), 0);
}

}  // namespace
}  // namespace kelv
