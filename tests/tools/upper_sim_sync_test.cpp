// The simulated upper system, run as a program and spoken to over its
// synchronous link: registration, the worker's logins, bills and details.
#include "tests/tools/upper_sim_fixture_test.h"

namespace kelv {
namespace {

TEST_F(UpperSimSyncTest, CustomerLoginWithRightAndWrongPasswords) {
  Start();
  Open();
  std::string ok = Exchange(200, Login("880012", "123456"));
  // ReturnCode belongs to the last exchange and the next one overwrites it, so it is read before
  // anything else is sent. The assert stops the test here, and the raw answer is printed to show
  // why.
  ASSERT_EQ(client_->ReturnCode, 0) << ok;
  EXPECT_EQ(Value(ok, "fund_account"), "880012");
  EXPECT_EQ(Value(ok, "client_name"), Gbk("张三"));
  EXPECT_EQ(Value(ok, "client_rights"), "12345678M");
  EXPECT_EQ(Value(ok, "last_date"), "20250102");
  EXPECT_EQ(Value(ok, "last_op_ip"), "10.0.0.8");
  EXPECT_EQ(Value(ok, "tabconfirm_flag"), "1");
  // Just the length is checked: eight characters, the same form as last_date above.
  EXPECT_EQ(Value(ok, "init_date").size(), 8u);
  // The next login is told about this one.
  std::string again = Exchange(200, Login("880012", "123456"));
  EXPECT_EQ(Value(again, "last_op_ip"), "10.1.2.3");

  struct Case {
    const char* account;
    const char* password;
    int32_t code;
    const char* prefix;
  } cases[] = {{"880012", "12345", 112011, "[112011]"}, {"880099", "123456", 200557, "[200557]"}};
  for (const auto& c : cases) {
    std::string fail = Exchange(200, Login(c.account, c.password));
    EXPECT_EQ(client_->ReturnCode, c.code);
    // rfind with start 0 can match at the very beginning and nowhere else, so 0 means the text
    // starts with the bracketed code. The failure is thus reported twice, as a number and in the
    // text.
    EXPECT_EQ(Value(fail, "error_info").rfind(c.prefix, 0), 0u) << Value(fail, "error_info");
  }
  // Four logins were sent, and the last was for 880099. The account check below therefore needs
  // the line of one of the first three.
  std::string line = sim_->WaitLine([](const std::string& l) { return l.find("\tsync\tfunc=200") != std::string::npos; });
  EXPECT_NE(line.find("\tpassword=***\t"), std::string::npos) << line;
  EXPECT_NE(line.find("\taccount_content=880012\t"), std::string::npos) << line;
}

// Both links on the one port the gateway knows, told apart by their first
// byte; a connection that says nothing is closed after a while.
TEST_F(UpperSimSyncTest, BothLinksOnOnePort) {
  // Port 0 lets the system choose a free port, so the real number has to be read back from the
  // simulator before anyone can connect.
  Start({"--port", "0"});
  const int port = sim_->Port("PORT");
  ASSERT_GT(port, 0);
  ASSERT_NE(port, asyncPort_);
  ASSERT_NE(port, syncPort_);

  // The synchronous fixture has a client_ of its own, which hides the asynchronous one. The
  // qualified name reaches the asynchronous client, and both are used in this test.
  int32_t h = 0;
  ASSERT_TRUE(UpperSimTest::client_.LogIn(port, &h));
  Answer funds = Ask(h, 1508, 4242, FundsRequest("880012", "123456"));
  EXPECT_EQ(funds.head.PacketId, 4242);
  EXPECT_EQ(funds.head.RetCode, 0);

  // Open() takes no port, so the member is pointed at the shared port first. In the other order
  // the synchronous client would connect to its own port and prove nothing about this one.
  syncPort_ = port;
  Open();
  std::string ok = Exchange(200, Login("880012", "123456"));
  ASSERT_EQ(client_->ReturnCode, 0) << ok;
  EXPECT_EQ(Value(ok, "client_name"), Gbk("张三"));
  // The synchronous connection stays usable through the port.
  Exchange(200, Login("880012", "12345"));
  EXPECT_EQ(client_->ReturnCode, 112011);
  EXPECT_FALSE(sim_->WaitLine([](const std::string& l) { return l == "EVENT\tport\tto async"; }).empty());
  EXPECT_FALSE(sim_->WaitLine([](const std::string& l) { return l == "EVENT\tport\tto sync"; }).empty());

  // A bare socket is used because a client class would speak first. With no byte sent, the
  // simulator cannot tell which link is meant.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  pollfd p{silent, POLLIN, 0};
  // The peer's close makes the socket readable, so poll returns 1 as soon as it happens; 60
  // seconds is the longest wait. The recv below then gives 0, an orderly end, where data would
  // give 1 and a reset -1.
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  char b;
  EXPECT_EQ(::recv(silent, &b, 1, 0), 0);
  ::close(silent);

  // Refused connections on the shared port: taken, then closed at once.
  EXPECT_EQ(sim_->Control("fault refuse-connect on"), "CONTROL ok fault refuse-connect on");
  int32_t refused = UpperSimTest::client_.Connect(port);
  // On the shared port the refusal shows as a plain disconnect. On the asynchronous link's own
  // port the same fault gives the event "status 18005", as RefusedLoginsAndRefusedConnections
  // expects.
  EXPECT_TRUE(UpperSimTest::client_.WaitEvent(refused, "disconnected"));
  EXPECT_EQ(sim_->Control("fault refuse-connect off"), "CONTROL ok fault refuse-connect off");
  int32_t again = 0;
  EXPECT_TRUE(UpperSimTest::client_.LogIn(port, &again));
  EXPECT_EQ(sim_->Terminate(), 0);
}

TEST_F(UpperSimSyncTest, TradingCodesAndCombinedPasswordCheck) {
  Start();
  Open();
  Columns codes = Common("1500");
  codes.insert(codes.end(), {{"fund_account", "880012"}, {"password", "123456"}, {"request_num", "0"},
                             {"position_str", ""}, {"check_field", kToken}});
  std::string seats = Exchange(1500, codes);
  ASSERT_EQ(client_->ReturnCode, 0);
  TUnpack u;
  u.ParseAnswer(seats);
  auto& s = u.Section(0);
  ASSERT_EQ(s.RowCount(), 2);
  EXPECT_EQ(s.FieldByName("futu_exch_type").AsString(), "F1");
  EXPECT_EQ(s.FieldByName("futures_account").AsString(), "SH00880012");
  // The cursor starts on the first row, the F1 trading code; Next moves it to the second. The
  // checks depend on this order of rows.
  s.Next();
  EXPECT_EQ(s.FieldByName("exchange_name").AsString(), Gbk("大连商品交易所"));

  // The two passwords differ in their last digit, and both are sent scrambled. The wrong one gives
  // the same 112011 as a failed login.
  for (auto [password, code] : std::vector<std::pair<std::string, int32_t>>{{"123456", 0}, {"123457", 112011}}) {
    Columns check = Common("1016");
    check.insert(check.end(), {{"fund_account", "880012"}, {"combine_password", ScramblePassword(password)},
                               {"combine_no", ""}, {"check_type", ""}, {"valid_date", "20250106"},
                               {"check_field", kToken}});
    std::string answer = Exchange(1016, check);
    EXPECT_EQ(client_->ReturnCode, code) << password;
    if (code == 0) {
      EXPECT_EQ(Value(answer, "remark"), Gbk("期货25"));
    }
  }
  // A sync fault of the link peer: the next answer carries another PacketId.
  EXPECT_EQ(sim_->Control("sync foreign 1"), "CONTROL ok sync foreign 1");
  // The frame is sent and received by hand, not through Exchange, so that the answer's PacketId
  // can be looked at directly. The request goes out with 1500, the id a normal answer would carry.
  std::string body = PackRow(codes);
  client_->SendFrame(0, 1500, 1500, reinterpret_cast<const uint8_t*>(body.data()), static_cast<int32_t>(body.size()), 20);
  client_->RecvFrame(20);
  EXPECT_NE(client_->AnsPacketId, 1500);
}

// ------------------------------------------- the worker's bill and details --

// The worker's bill request: a day when begin and end are the same date.
Columns BillRequest(const std::string& account, const std::string& password, const std::string& begin,
                    const std::string& end) {
  // function_id repeats the number that the callers pass to Exchange, so the two must be changed
  // together.
  return {{"version", "1"},          {"identity_type", " "},      {"op_entrust_way", "7"},
          {"op_station", "10.1.2.3"}, {"branch_no", "0"},         {"function_id", "1521"},
          {"fund_account", account},  {"password", password},     {"begin_date", begin},
          {"end_date", end},          {"money_type", "0"},        {"total_type", "0"},
          {"vc_frame", "0"},          {"check_field", kToken}};
}

// True when one of the lines holds every one of the parts.
bool AnyLineHas(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
  // The parts may stand in any order within a line, but one line must hold them all. No lines
  // gives false, so an expected false also passes on an empty bill; callers need another check
  // that lines arrived. An empty list of parts matches the first line.
  for (const auto& l : lines) {
    bool all = true;
    for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

TEST_F(UpperSimSyncTest, BillOfTheDayListsFundsTradesAndPositions) {
  Start();
  Open();
  // The date is taken once, so the bill's range and the expected trade line use the same day.
  const std::string d = Today();
  // rb2505 at 3600 is above its 3500: the buy fills today.
  Columns order = Common("1004");
  order.insert(order.end(), {{"fund_account", "880012"}, {"password", "123456"}, {"futures_account", "SH00880012"},
                             {"futu_exch_type", "F1"}, {"contract_code", "rb2505"}, {"futures_direction", "1"},
                             {"entrust_bs", "1"}, {"futu_entrust_price", "3600"}, {"entrust_amount", "2"},
                             {"hedge_type", "0"}, {"check_field", kToken}});
  Exchange(1004, order);
  ASSERT_EQ(client_->ReturnCode, 0);

  const std::string day = Exchange(1521, BillRequest("880012", "123456", d, d));
  ASSERT_EQ(client_->ReturnCode, 0) << day;
  {
    // A text bill: its one column is vc_frame, never the frame bill's l_customer_id.
    TUnpack u;
    u.ParseAnswer(day);
    ASSERT_EQ(u.Section(0).ColCount(), 1);
    EXPECT_EQ(u.Section(0).ColumnName(0), "vc_frame");
  }
  const auto lines = ColumnValues(day, "vc_frame");
  ASSERT_FALSE(lines.empty());
  // The title tells the two kinds of bill apart: this one ends in 日 for a day, the one for a month
  // below in 月.
  EXPECT_EQ(lines[0], Gbk("交易结算单(日)"));
  EXPECT_TRUE(AnyLineHas(lines, {Gbk("客户名称"), Gbk("张三")}));
  // These are the figures the funds query 1508 gives as rights_balance and pre_rights_balance
  // before any order. The buy above leaves both as they were.
  EXPECT_TRUE(AnyLineHas(lines, {Gbk("客户权益"), "512345.67"}));
  EXPECT_TRUE(AnyLineHas(lines, {Gbk("上日结存"), "500000.00"}));
  // A trade line begins with its date and shows the price of the fill, 3500.00, not the 3600 that
  // was ordered.
  EXPECT_TRUE(AnyLineHas(lines, {d + " rb2505 " + Gbk("买") + " 2 3500.00"}));
  // Neither cu2501 nor m2505 is traded in this test; both positions come with the simulator's own
  // account data.
  EXPECT_TRUE(AnyLineHas(lines, {"cu2501 " + Gbk("买") + " 3 71800.00"}));
  EXPECT_TRUE(AnyLineHas(lines, {"m2505 " + Gbk("卖") + " 5 2950.00"}));
  EXPECT_TRUE(AnyLineHas(lines, {"rb2505 " + Gbk("买") + " 2 3500.00"}));  // the new position

  // Another day holds none of today's trades; a month holds them.
  const auto before = ColumnValues(Exchange(1521, BillRequest("880012", "123456", "20250102", "20250102")), "vc_frame");
  // The leading space asks for something in front of rb2505, as the date is in a trade line.
  EXPECT_FALSE(AnyLineHas(before, {" rb2505 " + Gbk("买") + " 2 3500.00"}));
  // This also shows that the bill has lines at all, without which the check above would pass for
  // nothing.
  EXPECT_TRUE(AnyLineHas(before, {Gbk("无")}));
  // The range is built from the first six digits of today: 20250211 gives 20250201 to 20250231.
  // The end is always 31, even in shorter months, so the simulator has to accept it as a bound.
  const auto month = ColumnValues(
      Exchange(1521, BillRequest("880012", "123456", d.substr(0, 6) + "01", d.substr(0, 6) + "31")), "vc_frame");
  ASSERT_FALSE(month.empty());
  EXPECT_EQ(month[0], Gbk("交易结算单(月)"));
  EXPECT_TRUE(AnyLineHas(month, {d + " rb2505 "}));

  // The first two fail on the customer, with the same codes as a login. The third has a begin date
  // of six digits and fails as a bad request, 990001.
  struct Case {
    const char* account;
    const char* password;
    const char* begin;
    int32_t code;
  } cases[] = {{"880012", "12345", "20250102", 112011},
               {"880099", "123456", "20250102", 200557},
               {"880012", "123456", "202501", 990001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account + std::string(" ") + c.begin);
    std::string fail = Exchange(1521, BillRequest(c.account, c.password, c.begin, "20250102"));
    EXPECT_EQ(client_->ReturnCode, c.code);
    EXPECT_EQ(Value(fail, "error_info").rfind("[" + std::to_string(c.code) + "]", 0), 0u);
  }
}

TEST_F(UpperSimSyncTest, LinkedOrderDetailsOfACombination) {
  Start();
  Open();
  // The function number is given once, as text, and used both for the common columns and for the
  // exchange, so the two cannot differ. check_field is added last, after the caller's columns.
  auto ask = [&](const std::string& func, const Columns& more) {
    Columns c = Common(func);
    c.insert(c.end(), more.begin(), more.end());
    c.emplace_back("check_field", kToken);
    return Exchange(static_cast<int16_t>(std::stoi(func)), c);
  };
  auto details = [&](const std::string& batch, const std::string& password = "123456") {
    return ask("1524", {{"fund_account", "880012"}, {"password", password}, {"query_direction", "1"},
                        {"request_num", ""}, {"position_str", ""}, {"batch_no", batch},
                        {"futu_entrust_type", "5"}});
  };
  // Nothing has been ordered yet, and that is a success with zero rows, not an error.
  const std::string none = details("C01");
  ASSERT_EQ(client_->ReturnCode, 0) << none;
  EXPECT_EQ(Rows(none), 0);

  // The order of the steps matters: 1018 makes group G1, 1022 puts 880014 into it, and then 1026
  // can order for that member.
  ask("1018", {{"fund_account", "880012"}, {"password", "123456"}, {"combine_no", "C01"}, {"group_no", "G1"},
               {"group_name", "g"}, {"futu_base_type", "1"}});
  ASSERT_EQ(client_->ReturnCode, 0);
  // The ratio of 2 does not multiply the order: 1026 asks for 1 lot, and the details below show 1.
  ask("1022", {{"fund_account", "880012"}, {"password", "123456"}, {"combine_no", "C01"}, {"group_no", "G1"},
               {"fund_account_join", "880014"}, {"futu_base_ratio", "2"}, {"order_no", "1"}});
  ASSERT_EQ(client_->ReturnCode, 0);
  // 70000 is below cu2501's 72000: the member's buy waits.
  const std::string placed =
      ask("1026", {{"fund_account", "880014"}, {"password", "000111"}, {"fund_account_main", "880012"},
                   {"combine_no", "C01"}, {"group_no", "G1"}, {"contract_code", "cu2501"},
                   {"futures_direction", "1"}, {"entrust_bs", "1"}, {"futu_entrust_price", "70000"},
                   {"entrust_amount", "1"}, {"hedge_type", "0"}});
  ASSERT_EQ(client_->ReturnCode, 0) << placed;

  // An empty batch_no finds the same single row as C01, so leaving it out does not narrow the
  // query.
  for (const std::string batch : {"C01", ""}) {
    SCOPED_TRACE(batch);
    const std::string one = details(batch);
    ASSERT_EQ(client_->ReturnCode, 0) << one;
    TUnpack u;
    u.ParseAnswer(one);
    auto& s = u.Section(0);
    ASSERT_EQ(s.RowCount(), 1);
    // The owner 880012 asks, but the row names the member 880014 and its trading code. The price
    // sent as 70000 comes back with two decimals, and status 2 with 已报 is an order still waiting,
    // hence a business_amount of 0.
    const std::map<std::string, std::string> expected = {
        {"entrust_no", Value(placed, "entrust_no")}, {"fund_account", "880014"},
        {"contract_code", "cu2501"},                 {"futures_direction", "1"},
        {"entrust_bs", "1"},                         {"futu_entrust_price", "70000.00"},
        {"entrust_amount", "1"},                     {"hedge_type", "0"},
        {"entrust_status", "2"},                     {"status_name", Gbk("已报")},
        {"business_amount", "0"},                    {"cancel_amount", "0"},
        {"futu_exch_type", "F1"},                    {"futures_account", "SH00880014"}};
    for (const auto& [column, value] : expected) EXPECT_EQ(s.FieldByName(column).AsString(), value) << column;
  }

  // Another's combination and a wrong password fail.
  details("C99");
  // The answer itself is not needed here; the exchange leaves its code in client_. The password is
  // right in this case and the combination is right in the next, so each code has one cause.
  EXPECT_EQ(client_->ReturnCode, 300001);
  details("C01", "bad");
  EXPECT_EQ(client_->ReturnCode, 112011);
}

}  // namespace
}  // namespace kelv
