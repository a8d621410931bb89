// The simulated upper system, run as a program and spoken to over its
// asynchronous link: checks, faults and the account model.
#include "tests/tools/upper_sim_fixture_test.h"

namespace kelv {
namespace {

TEST_F(UpperSimTest, FundsQueryAnsweredUnderTheRequestsPacketIdAndLogged) {
  Start();
  int32_t h = LoggedIn();
  // This is 5 x 1048576 + 77 = 5242957, too large for 16 bits, so an id cut short on the way would
  // be noticed.
  const int32_t packetId = (5 << 20) | 77;
  Answer a = Ask(h, 1508, packetId, FundsRequest("880012", "123456"));
  EXPECT_EQ(a.head.PacketId, packetId);
  EXPECT_EQ(a.head.UpperFunc, 1508);
  EXPECT_EQ(a.head.IsAnswer, 1);
  EXPECT_EQ(a.head.RetCode, 0);
  // The length in the head must be that of the body actually received.
  EXPECT_EQ(a.head.BodyLen, static_cast<int32_t>(a.body.size()));
  // Amounts are text with two decimals. real_hold_balanceA is what the rights hold beyond the
  // usable funds: 512345.67 - 400000.00 = 112345.67.
  for (auto [column, value] : std::vector<std::pair<std::string, std::string>>{
           {"pre_rights_balance", "500000.00"}, {"rights_balance", "512345.67"}, {"enable_balance", "400000.00"},
           {"hold_profit_float", "-2345.00"}, {"futu_impawn_balance", "0.00"}, {"real_hold_balanceA", "112345.67"}})
    EXPECT_EQ(Value(a.body, column), value) << column;

  // One line with every column, the password masked.
  std::string line = sim_->WaitLine([](const std::string& l) { return l.find("func=1508") != std::string::npos; });
  EXPECT_NE(line.find("packet=" + std::to_string(packetId)), std::string::npos) << line;
  EXPECT_NE(line.find("result=ok"), std::string::npos) << line;
  EXPECT_NE(line.find("\tfund_account=880012\tpassword=***\tmoney_type=0\tcheck_field=" + kToken), std::string::npos)
      << line;
  // The password may not appear anywhere in the line, not just in its own column. This works
  // because no other value sent here contains 123456; the packet id is 5242957.
  EXPECT_EQ(line.find("123456"), std::string::npos) << line;
}

// The gateway ties an answer to its request by the SubId it gave it: every
// answer, a late one or an upper error too, carries the request's back.
TEST_F(UpperSimTest, AnswersEchoTheRequestsSubId) {
  Start();
  int32_t h = LoggedIn();
  // The head is built by hand because Ask has no argument for the SubId. BodyLen can be set only
  // once the body is packed, and a wrong length would be refused before the password is looked at.
  auto ask = [&](uint16_t subId, const std::string& password) {
    TUpperHead head;
    head.UpperFunc = 1508;
    head.PacketId = 88;
    head.SubId = subId;
    const std::string body = PackRow(FundsRequest("880012", password));
    head.BodyLen = static_cast<int32_t>(body.size());
    std::string m;
    AppendUpperHead(m, head);
    client_.SendPlain(h, m + body);
    return Split(client_.NextDecoded(h));
  };
  // The two bytes differ, so swapped bytes would come back as 0x3412 and fail.
  EXPECT_EQ(ask(0x1234, "123456").head.SubId, 0x1234);
  // 0xFFFF is the largest 16-bit value and would turn into -1 if it passed through a signed type.
  // It is tried on a refused request, so the error path is covered too.
  const Answer refused = ask(0xFFFF, "wrong");
  EXPECT_NE(refused.head.RetCode, 0);
  EXPECT_EQ(refused.head.SubId, 0xFFFF);
  // The delay is set before the fault is switched on, so the first late answer already uses it.
  sim_->Control("late-ms 100");
  sim_->Control("fault late on");
  EXPECT_EQ(ask(7, "123456").head.SubId, 7);
  sim_->Control("fault late off");
}

TEST_F(UpperSimTest, UnknownAccountsAndWrongPasswordsFail) {
  Start();
  int32_t h = LoggedIn();
  // The account is looked up before the password is compared: account 0 with an empty password
  // gives 200557, while 880012 with an empty one gives 112011.
  struct Case {
    const char* account;
    const char* password;
    int32_t code;
    std::string text;
  } cases[] = {
      {"880012", "654321", 112011, "[112011]" + Gbk("客户交易密码错误")},
      {"880012", "", 112011, "[112011]" + Gbk("客户交易密码错误")},
      {"999999", "123456", 200557, "[200557]" + Gbk("资金帐号不存在")},
      {"0", "", 200557, "[200557]" + Gbk("资金帐号不存在")},
  };
  // The ids run from 101 to 104, so an answer left over from an earlier case would not match.
  int32_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account + std::string("/") + c.password);
    Answer a = Ask(h, 1508, ++id, FundsRequest(c.account, c.password));
    EXPECT_EQ(a.head.PacketId, id);
    EXPECT_EQ(a.head.RetCode, c.code);
    EXPECT_EQ(Value(a.body, "error_info"), c.text);
  }
}

TEST_F(UpperSimTest, RequestsFailingTheirChecksAreAnsweredWithAFailure) {
  Start();
  int32_t h = LoggedIn();
  Columns good = FundsRequest("880012", "123456");
  Columns otherFunction = good;
  // Index 5 is the place of function_id in the request. Moving the columns in FundsRequest would
  // change another one here, and the case would no longer test what its name says.
  otherFunction[5].second = "1504";
  // Dropping the last column removes check_field, which must therefore stay last in FundsRequest.
  Columns noToken(good.begin(), good.end() - 1);
  // Each message has one defect and its own packet id, 1 to 6. The BodyLen row passes 1 for the
  // flag just to reach the last argument, where -1 makes the length wrong. The last row replaces
  // the packed body with text that does not parse.
  struct Case {
    const char* name;
    std::string message;
    const char* reason;
  } cases[] = {
      {"check_field", Message(1508, 1, PackRow(FundsRequest("880012", "123456", "20250106B00"))),
       "check_field mismatch"},
      {"no check_field", Message(1508, 2, PackRow(noToken)), "no check_field"},
      {"function_id", Message(1508, 3, PackRow(otherFunction)), "function_id 1504 for function 1508"},
      {"Flag", Message(1508, 4, PackRow(good), 2), "Flag 2"},
      {"BodyLen", Message(1508, 5, PackRow(good), 1, -1), "BodyLen"},
      {"packet", Message(1508, 6, "    0\x01         1\x01"), "packet: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lines are counted before sending, so WaitLine below starts after them. Its condition
    // fits any REQUEST line, and without this start it would find that of an earlier case.
    size_t from = sim_->LineCount();
    client_.SendPlain(h, c.message);
    Answer a = Split(client_.NextDecoded(h));
    TUpperHead sent;
    // The expected id is read back out of the message that was sent, so the table does not have to
    // state it twice.
    DecodeUpperHead(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size(), &sent);
    EXPECT_EQ(a.head.PacketId, sent.PacketId);
    EXPECT_EQ(a.head.UpperFunc, 1508);
    // All the defects share one code; the reason in the text tells them apart. The link survives a
    // refusal, since all six messages go over the same h.
    EXPECT_EQ(a.head.RetCode, 990001);
    EXPECT_EQ(Value(a.body, "error_info").rfind("[990001]", 0), 0u);
    EXPECT_NE(Value(a.body, "error_info").find(c.reason), std::string::npos) << Value(a.body, "error_info");
    std::string line = sim_->WaitLine([](const std::string& l) { return l.rfind("REQUEST\t", 0) == 0; }, from);
    // The same reason must stand in the simulator's log, so a refused request can be explained
    // from either side.
    EXPECT_NE(line.find(std::string("result=refused:") + c.reason), std::string::npos) << line;
  }
}

TEST_F(UpperSimTest, OrderEntryRecordsTheOrderAndFreezesItsMargin) {
  Start();
  int32_t h = LoggedIn();
  // The arguments are the ones that vary: direction is 1 to open and 2 to close, bs is 1 to buy
  // and 2 to sell. The contract and the price of 3500 stay fixed, which the margin figures below
  // rely on.
  auto order = [](const std::string& direction, const std::string& bs, const std::string& amount) {
    return Columns{{"version", "1"},          {"identity_type", ""},       {"op_entrust_way", "7"},
                   {"op_station", "1.2.3.4"}, {"branch_no", "0"},          {"function_id", "1004"},
                   {"fund_account", "880012"}, {"password", "123456"},     {"futures_account", "SH00880012"},
                   {"futu_exch_type", "F1"},  {"contract_code", "rb2505"}, {"futures_direction", direction},
                   {"entrust_bs", bs},        {"futu_entrust_price", "3500"}, {"entrust_amount", amount},
                   {"hedge_type", "0"},       {"check_field", kToken}};
  };
  Answer first = Ask(h, 1004, 1, order("1", "1", "2"));
  ASSERT_EQ(first.head.RetCode, 0) << Value(first.body, "error_info");
  EXPECT_EQ(Value(first.body, "entrust_no"), "1");
  // 3500 x 2 lots x 10 per lot x 9 % margin.
  Answer funds = Ask(h, 1508, 2, FundsRequest("880012", "123456"));
  // The margin is 3500 x 2 x 10 x 0.09 = 6300, and 400000 - 6300 = 393700.
  EXPECT_EQ(Value(funds.body, "enable_balance"), "393700.00");
  // The same order again is a new order with the next number, not a repeat of the first. It takes
  // another 6300, leaving 387400.
  EXPECT_EQ(Value(Ask(h, 1004, 3, order("1", "1", "2")).body, "entrust_no"), "2");

  // Opening 100000 lots would need 3500 x 100000 x 10 x 0.09 = 315000000, far above what is left.
  Answer tooMuch = Ask(h, 1004, 4, order("1", "2", "100000"));
  EXPECT_EQ(tooMuch.head.RetCode, 300002);
  // Both orders filled at once (at the contract's price): a long position,
  // but no short one to close.
  Answer noPosition = Ask(h, 1004, 5, order("2", "1", "1"));
  // Too few lots to close gives the same 300002 as too little money.
  EXPECT_EQ(noPosition.head.RetCode, 300002);
  // Lots must be whole. A value that cannot be right gives 300001, distinct from the 300002 for a
  // lack of funds or position.
  Answer badAmount = Ask(h, 1004, 6, order("1", "1", "1.5"));
  EXPECT_EQ(badAmount.head.RetCode, 300001);
}

TEST_F(UpperSimTest, LoginWithAnotherSecretIsRefused) {
  Start();
  // The simulator is a process of its own and already runs with the old settings, so replacing
  // them here changes the secret on the client's side alone. The settings are copied first, so the
  // shared current object is not altered.
  auto other = std::make_shared<DeploymentSettings>(*CurrentDeployment());
  other->asyncLinkSecret = std::string(32, 'x');
  SetDeployment(other);
  int32_t h = 0;
  // The handle is filled in even though the login fails, and the wait below needs it to find the
  // connection's events.
  EXPECT_FALSE(client_.LogIn(asyncPort_, &h));
  EXPECT_TRUE(client_.WaitEvent(h, "disconnected"));
  EXPECT_FALSE(sim_->WaitLine([](const std::string& l) { return l.find("login-refused") != std::string::npos; })
                   .empty());
}

TEST_F(UpperSimTest, FaultSwitchesChangeTheAnswers) {
  // A fault can be on from the start, through the command line, or be switched later by Control;
  // the names are the same.
  Start({"--fault", "foreign-id"});
  int32_t h = LoggedIn();
  Answer foreign = Ask(h, 1508, 40, FundsRequest("880012", "123456"));
  EXPECT_NE(foreign.head.PacketId, 40);
  EXPECT_EQ(sim_->Control("fault foreign-id off"), "CONTROL ok fault foreign-id off");

  // A fault stays on until it is switched off, so each is cleared before the next when it would
  // affect the following answers.
  EXPECT_EQ(sim_->Control("fault zero-rows on"), "CONTROL ok fault zero-rows on");
  Answer empty = Ask(h, 1508, 41, FundsRequest("880012", "123456"));
  EXPECT_EQ(empty.head.PacketId, 41);
  EXPECT_EQ(empty.head.RetCode, 0);
  // Zero rows is still a success: the code is 0 and the packet id is right, and just the row count
  // shows it.
  EXPECT_EQ(Rows(empty.body), 0);
  sim_->Control("fault zero-rows off");

  sim_->Control("fault malformed on");
  Answer bad = Ask(h, 1508, 42, FundsRequest("880012", "123456"));
  // The head of a malformed answer can still be read; the failure comes when the body is parsed.
  EXPECT_THROW(Rows(bad.body), SysError);
  sim_->Control("fault malformed off");

  // A function the simulator does not know gives 990002. With unknown-empty the same request
  // succeeds with no rows. That fault stays on for the rest of the test, where the requests are
  // for the known function 1508.
  Answer unknown = Ask(h, 1599, 43, {{"function_id", "1599"}, {"check_field", kToken}});
  EXPECT_EQ(unknown.head.RetCode, 990002);
  sim_->Control("fault unknown-empty on");
  Answer unknownEmpty = Ask(h, 1599, 44, {{"function_id", "1599"}, {"check_field", kToken}});
  EXPECT_EQ(unknownEmpty.head.RetCode, 0);
  EXPECT_EQ(Rows(unknownEmpty.body), 0);

  sim_->Control("fault unknown-func on");
  // Here the answer's function number is changed, not the request's: the request sent is a normal
  // 1508.
  EXPECT_NE(Ask(h, 1508, 45, FundsRequest("880012", "123456")).head.UpperFunc, 1508);
  sim_->Control("fault unknown-func off");

  // A late answer still comes, under its own PacketId.
  sim_->Control("late-ms 200");
  sim_->Control("fault late on");
  EXPECT_EQ(Ask(h, 1508, 46, FundsRequest("880012", "123456")).head.PacketId, 46);
  sim_->Control("fault late off");

  // An unknown fault name is reported as an error, so a misspelt name in a test can be noticed.
  EXPECT_EQ(sim_->Control("fault nonsense on").rfind("CONTROL error", 0), 0u);

  // This comes last because it ends the connection. The request is sent without Ask, which would
  // look for an answer.
  sim_->Control("fault drop on");
  client_.SendPlain(h, Message(1508, 47, PackRow(FundsRequest("880012", "123456"))));
  EXPECT_TRUE(client_.WaitEvent(h, "disconnected"));
}

TEST_F(UpperSimTest, RefusedLoginsAndRefusedConnections) {
  Start();
  // The two faults act at different stages: refuse-login fails the login on a connection that was
  // made, refuse-connect ends the connection itself. After each is switched off a fresh login must
  // work, so neither leaves the simulator in a refusing state.
  sim_->Control("fault refuse-login on");
  int32_t h = 0;
  EXPECT_FALSE(client_.LogIn(asyncPort_, &h));
  sim_->Control("fault refuse-login off");
  EXPECT_NE(LoggedIn(), 0);

  EXPECT_EQ(sim_->Control("fault refuse-connect on"), "CONTROL ok fault refuse-connect on");
  int32_t refused = client_.Connect(asyncPort_);
  EXPECT_TRUE(client_.WaitEvent(refused, "status 18005"));
  EXPECT_EQ(sim_->Control("fault refuse-connect off"), "CONTROL ok fault refuse-connect off");
  EXPECT_NE(LoggedIn(), 0);
}

TEST_F(UpperSimTest, EndsCleanlyOnSigtermAndAfterItsRunTime) {
  Start();
  EXPECT_EQ(sim_->Terminate(), 0);
  EXPECT_FALSE(sim_->WaitPrefix("STOPPED").empty());

  // The process before has already ended through Terminate, so replacing the object is just a
  // fresh start. This one gets no signal and must end by itself with 0 once its second is over.
  sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--deploy", deploy_, "--run-seconds", "1"});
  EXPECT_EQ(sim_->Wait(), 0);
  // An unknown option must stop the program with an error, not be ignored.
  sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--deploy", deploy_, "--bogus", "1"});
  EXPECT_NE(sim_->Wait(), 0);
}

TEST_F(UpperSimTest, AccountFilesWithErrorsAreRefusedAtStart) {
  // Each text holds one error, mostly after a good first line: in the first, account 1 is fine but
  // the exchange line names account 2.
  const char* files[] = {
      "account 1 password=a\nexchange 2 type=F1 futures_account=X\n",      // names an account not listed
      "account 1 password=a\naccount 1 password=b\n",                      // listed twice
      "account 1 password=a colour=red\n",                                  // unknown name
      "account 1 password=a\nfunds 1 enable_balance=lots\n",               // not a number
      "contract c1 exchange=F1 price=1 hand=0 margin=0.1\n",                // no lots per hand
      "account 1 password=a\nposition 1 contract=zz bs=1 amount=1 average_price=1\n",  // unknown contract
      "stock 1 a=b\n",                                                      // unknown kind
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    std::string path = (dir_ / "accounts.txt").string();
    test::WriteFile(path, text);
    // No run time is given, so the program has to end because of the file. Code 2 tells this
    // refusal from a normal end with 0.
    SimProcess sim({"--deploy", deploy_, "--accounts", path});
    EXPECT_EQ(sim.Wait(), 2);
  }
  // Comments, blank lines and a name outside ASCII are accepted, and an account needs no funds
  // line.
  test::WriteFile(dir_ / "accounts.txt", "# only a comment\n\naccount 7 password=p name=王五\n");
  SimProcess sim({"--deploy", deploy_, "--accounts", (dir_ / "accounts.txt").string(), "--run-seconds", "1"});
  EXPECT_EQ(sim.Wait(), 0);
}

// The link-break soak writes one account and its funds per request, up to
// 200,000 requests: a file of about 30 MB that must load.
TEST_F(UpperSimTest, TheSoakRunsLargestAccountFileLoads) {
  std::string text;
  for (int i = 0; i < 200000; ++i) {
    // Starting at 7000000 keeps every number at seven digits, up to 7199999, so all the accounts
    // take the same number of bytes.
    const std::string a = std::to_string(7000000 + i);
    text += "account " + a + " password=111111 name=soak rights=1234 branch=0 tabconfirm=1 message=0\n";
    text += "funds " + a + " rights_balance=" + a + ".00 enable_balance=1000.00\n";
  }
  ASSERT_GT(text.size(), 28u << 20);
  test::WriteFile(dir_ / "accounts.txt", text);
  SimProcess sim({"--deploy", deploy_, "--accounts", (dir_ / "accounts.txt").string(), "--run-seconds", "1"});
  // A file that is refused ends the program with 2, so 0 means that it loaded and the run time
  // passed.
  EXPECT_EQ(sim.Wait(), 0);
}

TEST_F(UpperSimTest, OrdersFillOrWaitAndShowInTheQueries) {
  Start();
  int32_t h = LoggedIn();
  const std::string d = Today();
  // Fields: exchange letter, trading code, contract, open/close, buy/sell, price, lots, -, hedge.
  auto order = [&](const std::string& price, const std::string& oc, const std::string& bs, const std::string& lots) {
    // Client sends a request in the client's form and returns both sides of the result: upper and
    // body are the upper system's function and answer, text and error are what the client gets.
    return Client(h, "5202", {"0", "x", "880012", "123456", "1", "SH00880012", "rb2505", oc, bs, price, lots, "", "1"});
  };
  auto filled = order("3600", "1", "1", "2");  // above the contract's 3500: fills at 3500
  ASSERT_EQ(filled.head.RetCode, 0) << GbkToUtf8(filled.error);
  EXPECT_EQ(filled.text, "1|\r\n");
  auto waiting = order("3400", "1", "1", "1");
  ASSERT_EQ(waiting.head.RetCode, 0);
  EXPECT_EQ(waiting.text, "2|\r\n");
  EXPECT_EQ(order("4000", "1", "1", "1").head.RetCode, 300001);  // past the upper limit

  auto orders = Client(h, "5301", {"0", "x", "880012", "123456", "", d, d, "", "", "", "", "", ""});
  EXPECT_EQ(orders.upper, 1504);
  // Status 8 is filled and 2 is waiting, in order of entry. The order refused for its price is not
  // listed, so a refusal leaves no record.
  EXPECT_EQ(ColumnValues(orders.body, "entrust_status"), (std::vector<std::string>{"8", "2"}));
  EXPECT_EQ(ColumnValues(orders.body, "business_amount"), (std::vector<std::string>{"2", "0"}));
  EXPECT_EQ(std::count(orders.text.begin(), orders.text.end(), '\n'), 2);

  auto trades = Client(h, "5302", {"0", "x", "880012", "123456", "", d, d, "", "", "", "", ""});
  EXPECT_EQ(trades.upper, 1506);
  // The waiting order has no trade, and the fill is booked at 3500.00, not at the 3600 offered.
  EXPECT_EQ(ColumnValues(trades.body, "futu_business_price"), (std::vector<std::string>{"3500.00"}));
  EXPECT_NE(trades.text.find("|rb2505|1|1|3500.00|2|"), std::string::npos) << trades.text;

  auto positions = Client(h, "5303", {"0", "x", "880012", "123456", "", "", "", "", "rb2505", "", "", "", ""});
  EXPECT_EQ(ColumnValues(positions.body, "real_amount"), (std::vector<std::string>{"2"}));
  // The 6300.00 is the margin of the filled lots, 3500 x 2 x 10 x 0.09.
  EXPECT_EQ(positions.text, "1|SH00880012|rb2505|1|3500.00|2|0|2|6300.00|2|2|0.00|0.00|3|\r\n");

  // The waiting order holds 3400 x 1 x 10 x 9 %; cancelling gives it back.
  auto funds = Client(h, "5300", {"0", "x", "880012", "123456", ""});
  // 3400 x 1 x 10 x 0.09 is 3060. With the 6300 of the filled order, 400000 - 6300 - 3060 =
  // 390640.
  EXPECT_EQ(Value(funds.body, "enable_balance"), "390640.00");
  auto cancel = Client(h, "5203", {"0", "x", "880012", "123456", "2"});
  EXPECT_EQ(cancel.head.RetCode, 0) << GbkToUtf8(cancel.error);
  EXPECT_EQ(cancel.text, "");
  EXPECT_EQ(Client(h, "5203", {"0", "x", "880012", "123456", "1"}).head.RetCode, 300001);  // filled
  // An order number that does not exist gives the same code as one that is already filled.
  EXPECT_EQ(Client(h, "5203", {"0", "x", "880012", "123456", "99"}).head.RetCode, 300001);
  // Cancelling returned the 3060 of order 2; the 6300 of the filled order stays held. The two
  // failed cancels changed nothing.
  EXPECT_EQ(Value(Client(h, "5300", {"0", "x", "880012", "123456", ""}).body, "enable_balance"), "393700.00");

  // The client's filter "4" asks for cancelled orders only.
  auto cancelled = Client(h, "5301", {"0", "x", "880012", "123456", "", d, d, "", "", "4", "", "", ""});
  EXPECT_EQ(ColumnValues(cancelled.body, "entrust_no"), (std::vector<std::string>{"2"}));
  // Another customer sees none of them; a wrong password sees nothing at all.
  EXPECT_EQ(Client(h, "5301", {"0", "x", "880013", "abc888", "", d, d, "", "", "", "", "", ""}).RowCount(), 0);
  auto wrong = Client(h, "5301", {"0", "x", "880012", "bad", "", d, d, "", "", "", "", "", ""});
  EXPECT_EQ(wrong.head.RetCode, 112011);
  EXPECT_EQ(wrong.error, "[112011]" + Gbk("客户交易密码错误"));
}

TEST_F(UpperSimTest, ContractsPricesMarginsAndClocks) {
  Start();
  int32_t h = LoggedIn();
  auto contract = Client(h, "5200", {"0", "x", "880012", "123456", "cu2501"});
  ASSERT_EQ(contract.head.RetCode, 0);
  EXPECT_EQ(Value(contract.body, "futu_last_price"), "72000.00");
  // The last five characters are compared. The assert on the code above comes first because substr
  // would throw on a text shorter than that.
  EXPECT_EQ(contract.text.substr(contract.text.size() - 5), "|1|\r\n");
  EXPECT_EQ(Client(h, "5200", {"0", "x", "880012", "123456", "zz9999"}).head.RetCode, 300001);

  // 400000 usable / (72000 x 5 x 10 %) = 11 lots to open; 3 held long to close.
  auto open = Client(h, "5201", {"0", "x", "880012", "123456", "1", "cu2501", "1", "1", "72000", "1"});
  // One lot needs 36000, and 400000 / 36000 = 11.1 is rounded down. Both numbers are padded on the
  // left to ten characters.
  EXPECT_EQ(open.text, "        11|1|      1000|\r\n");
  auto close = Client(h, "5455", {"0", "x", "880012", "123456", "1", "cu2501", "2", "2", "72000", "1"});
  EXPECT_EQ(close.upper, 1003);
  // When closing, the limit is the position held and not the money: 3 lots, although funds for 11
  // are there.
  EXPECT_EQ(Value(close.body, "enable_amount"), "3");
  // The price is checked for this query as it is for an order: 90000 is refused with 300001.
  EXPECT_EQ(Client(h, "5201", {"0", "x", "880012", "123456", "1", "cu2501", "1", "1", "90000", "1"}).head.RetCode,
            300001);

  auto margins = Client(h, "5309", {"0", "x", "880012", "123456", "F2", "", "", ""});
  EXPECT_EQ(ColumnValues(margins.body, "contract_code"), (std::vector<std::string>{"m2505"}));
  // The code and its bar take six bytes and a Chinese character in GBK takes two, so eight bytes
  // end exactly after the first character of the name.
  EXPECT_EQ(margins.text.substr(0, 8), "m2505|" + Gbk("豆粕2505").substr(0, 2));
  auto clocks = Client(h, "5506", {"0", "x", "880012", "123456"});
  EXPECT_EQ(ColumnValues(clocks.body, "futu_exch_type"), (std::vector<std::string>{"F1", "F2", "F4"}));
  auto stops = Client(h, "5437", {"0", "x", "880012", "123456"});
  EXPECT_EQ(stops.head.RetCode, 0);
  // No stops is a success with an empty text, not an error.
  EXPECT_EQ(stops.text, "");
  auto bill = Client(h, "5307", {"0", "x", "880012", "123456", "20250131"});
  EXPECT_EQ(bill.head.RetCode, 0) << GbkToUtf8(bill.error);
}

TEST_F(UpperSimTest, BankTransfersMoveFundsAndLeaveTheirRecords) {
  Start();
  int32_t h = LoggedIn();
  const std::string d = Today();
  auto banks = Client(h, "5401", {"0", "x", "880012", "123456"});
  EXPECT_EQ(banks.text, "1|6222020200112233||" + Gbk("工商银行") + "|1||||||||0|\r\n3|6227001234567890||" +
                            Gbk("建设银行") + "|1||||||||0|\r\n");

  // Fields: transfer password, bank password, kind ("11" bank to futures,
  // "12" back, "14" balance), amount, bank.
  auto in = Client(h, "5402", {"0", "x", "880012", "123456", "112233", "8888", "11", "1000", "1"});
  ASSERT_EQ(in.head.RetCode, 0) << GbkToUtf8(in.error);
  EXPECT_EQ(in.upper, 1011);
  // The text is the bare number, without the bar and line end that an order's answer has.
  EXPECT_EQ(in.text, Value(in.body, "entrust_no"));
  // 400000 and the 1000 brought in. The refused transfers below must not change this amount.
  EXPECT_EQ(Value(Client(h, "5300", {"0", "x", "880012", "123456", ""}).body, "enable_balance"), "401000.00");
  auto out = Client(h, "5402", {"0", "x", "880012", "123456", "112233", "8888", "12", "500000", "1"});
  EXPECT_EQ(out.head.RetCode, 300002);  // more than may be fetched
  // First the transfer password is wrong, then the bank password, with the other one right each
  // time. Both give 112011, so the code does not tell which it was.
  EXPECT_EQ(Client(h, "5402", {"0", "x", "880012", "123456", "000000", "8888", "11", "1", "1"}).head.RetCode, 112011);
  EXPECT_EQ(Client(h, "5402", {"0", "x", "880012", "123456", "112233", "0000", "11", "1", "1"}).head.RetCode, 112011);
  // The kind arrives with a leading space and must still be read as 14. It goes to function 1013,
  // where a transfer goes to 1011.
  auto balance = Client(h, "5402", {"0", "x", "880012", "123456", "112233", "6666", " 14", "", "3"});
  EXPECT_EQ(balance.upper, 1013);
  ASSERT_EQ(balance.head.RetCode, 0) << GbkToUtf8(balance.error);

  auto requests = Client(h, "5403", {"0", "x", "880012", "123456", "", "", "", "", "999999999"});
  // The upper system lists the transfer first and then the balance query. The three refused
  // transfers left no record.
  EXPECT_EQ(ColumnValues(requests.body, "occur_balance"), (std::vector<std::string>{"1000.00", "50000.00"}));
  // Newest first for the client.
  EXPECT_EQ(requests.text.substr(0, 7 + balance.text.size()), "880012|" + balance.text);

  // One client function serves two upper ones, chosen by the dates: today goes to 404, a range in
  // the past to 417.
  auto today = Client(h, "5304", {"0", "x", "880012", "123456", d, d, ""});
  EXPECT_EQ(today.upper, 404);
  // The balance query moved no money, so its 50000.00 is not among the fund movements.
  EXPECT_EQ(ColumnValues(today.body, "occur_balance"), (std::vector<std::string>{"1000.00"}));
  auto history = Client(h, "5304", {"0", "x", "880012", "123456", "20241201", "20250131", ""});
  EXPECT_EQ(history.upper, 417);
  EXPECT_EQ(ColumnValues(history.body, "post_balance"), (std::vector<std::string>{"300000.00", "500000.00"}));
  EXPECT_NE(history.text.find("|880012| 300000.00|500000.00|"), std::string::npos) << history.text;

  // The transfer password changes; the old one no longer moves money.
  auto change = Client(h, "5103", {"0", "x", "880012", "123456", "112233", "445566", ""});
  EXPECT_EQ(change.head.RetCode, 0) << GbkToUtf8(change.error);
  // The old password is tried first and then the new one with the same transfer, so the password
  // is the one difference between failure and success.
  EXPECT_EQ(Client(h, "5402", {"0", "x", "880012", "123456", "112233", "8888", "11", "1", "1"}).head.RetCode, 112011);
  EXPECT_EQ(Client(h, "5402", {"0", "x", "880012", "123456", "445566", "8888", "11", "1", "1"}).head.RetCode, 0);
  EXPECT_EQ(Client(h, "5101", {"0", "x", "880012", "123456", "bad", "1", ""}).head.RetCode, 112011);
}

TEST_F(UpperSimTest, LinkedGroupsTradeForTheirMembers) {
  Start();
  int32_t h = LoggedIn();
  const std::string d = Today();
  auto info = Client(h, "5420", {"0", "x", "880012", "123456"});
  // Each line begins with its kind: 1 is a combination and 2 a member account; further down, 3 is
  // a group and 4 an account in a group. Passwords are shown as stars.
  EXPECT_EQ(info.text, "1|C01|" + Gbk("张三联合") + "|0|\r\n2|C01|880012|" + Gbk("张三") + "|******|\r\n2|C01|880014|" +
                           Gbk("王五") + "|******|\r\n");

  auto group = Client(h, "5421", {"0", "x", "880012", "123456", "C01", "G1", "g", "1"});
  ASSERT_EQ(group.head.RetCode, 0) << GbkToUtf8(group.error);
  EXPECT_EQ(group.text, "C01|G1|g|1|\r\n");
  // Making the same group again is refused, so a repeated request cannot reset a group that
  // already has members.
  EXPECT_NE(Client(h, "5421", {"0", "x", "880012", "123456", "C01", "G1", "g", "1"}).head.RetCode, 0);
  EXPECT_NE(Client(h, "5421", {"0", "x", "880014", "000111", "C01", "G2", "g", "1"}).head.RetCode, 0);  // not owner
  EXPECT_EQ(Client(h, "5423", {"0", "x", "880012", "123456", "C01", "G1", "880014", "2", "1"}).head.RetCode, 0);
  // 880013 is a known account but not one of the two in C01, so it cannot join a group there. The
  // code is the one for an unknown account.
  EXPECT_EQ(Client(h, "5423", {"0", "x", "880012", "123456", "C01", "G1", "880013", "2", "1"}).head.RetCode, 200557);
  EXPECT_NE(Client(h, "5420", {"0", "x", "880012", "123456"}).text.find("4|C01|G1|880014|2|1|\r\n"), std::string::npos);

  // The owner orders for the member with the member's password; 70000 is
  // below cu2501's 72000, so the buy waits.
  auto linked = Client(h, "5426", {"0", "x", "880012", "123456", "C01", "G1", "", "cu2501", "1", "1", "70000", "1",
                                   "0", "B", "880014=000111,880012=123456"});
  ASSERT_EQ(linked.head.RetCode, 0) << GbkToUtf8(linked.error);
  // One order was placed. The passwords name 880012 too, but just 880014 was put into G1, so
  // listing an account's password does not make it trade.
  EXPECT_EQ(linked.text, Value(linked.body, "serial_no") + "|1|" + Value(linked.body, "entrust_no") + "|\r\n");
  // A wrong password for the member fails the whole request, although the owner's own password is
  // right.
  EXPECT_EQ(Client(h, "5426", {"0", "x", "880012", "123456", "C01", "G1", "", "cu2501", "1", "1", "70000", "1", "0",
                               "B", "880014=bad"})
                .head.RetCode,
            112011);

  auto today = Client(h, "5428", {"0", "x", "880012", "123456", "C01", d, d, "", "", "0"});
  EXPECT_EQ(today.upper, 1511);
  // A single row shows that the refused request placed nothing and that the owner has no order of
  // its own.
  EXPECT_EQ(ColumnValues(today.body, "fund_account"), (std::vector<std::string>{"880014"}));
  // A range that starts before today goes to 1512 instead of 1511 and still includes today's
  // order.
  auto history = Client(h, "5428", {"0", "x", "880012", "123456", "C01", "20250101", d, "", "", "0"});
  EXPECT_EQ(history.upper, 1512);
  EXPECT_EQ(history.RowCount(), 1);

  auto cancel = Client(h, "5427", {"0", "x", "880012", "123456", "C01", "1"});
  EXPECT_EQ(cancel.text, "C01|1|\r\n");
  // The number in the text is how many orders were cancelled. With nothing left to cancel the
  // answer is 0, not an error.
  EXPECT_EQ(Client(h, "5427", {"0", "x", "880012", "123456", "C01", "1"}).text, "C01|0|\r\n");

  EXPECT_EQ(Client(h, "5425", {"0", "x", "880012", "123456", "C01", "G1", "880014"}).text, "C01|G1|880014|\r\n");
  // Unlike a second cancel, removing a member who is already gone is an error.
  EXPECT_EQ(Client(h, "5425", {"0", "x", "880012", "123456", "C01", "G1", "880014"}).head.RetCode, 200557);
  EXPECT_EQ(Client(h, "5422", {"0", "x", "880012", "123456", "C01", "G1"}).text, "C01|G1|\r\n");
  // The group's own line, kind 3, must be gone from the listing once the group is deleted.
  EXPECT_EQ(Client(h, "5420", {"0", "x", "880012", "123456"}).text.find("3|C01|G1"), std::string::npos);
}

}  // namespace
}  // namespace kelv
