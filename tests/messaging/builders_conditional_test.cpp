// Requests of the stop-loss parameters, conditional orders, batch orders,
// withdrawal bookings, the monitoring-centre query password, combination
// orders and the single requests beside them, built from client bodies and
// read back column by column from the packet.

#include "tests/messaging/builder_fixture_test.h"

#include <set>

#include "messaging/SysError.h"
#include "platform/Gbk.h"

namespace kelv {
namespace {

// h|x|880012|pw|f4|f5|...|fN|: every field from 4 on names itself, so a
// value read from the wrong field shows at once.
std::string Body(int32_t last) {
  // Fields 0 to 3 are fixed, so Body(4) has five fields and ends in f4. The closing bar ends the
  // last field and does not open an empty one.
  std::string b = "h|x|880012|pw|";
  for (int32_t i = 4; i <= last; ++i) b += "f" + std::to_string(i) + "|";
  return b;
}

std::string F(int32_t n) { return "f" + std::to_string(n); }

// The common columns without version: identity_type first, branch_no fourth.
Cols Seven(const std::string& func, const std::string& branch) {
  Cols c = Common(func, "880012", "pw", branch);
  c.erase(c.begin());
  return c;
}

// The order of the list is the column order in the packet, while the number picks the client
// field. The two often differ: the batch order sends entrust_bs from field 8 ahead of
// futures_direction from field 7.
Cols Own(std::initializer_list<std::pair<const char*, int32_t>> fields) {
  Cols c;
  for (const auto& [name, field] : fields) c.emplace_back(name, F(field));
  return c;
}

// Unlike Join this adds no check_field, so pieces can be nested freely before Join closes the
// list.
Cols Plus(Cols a, const Cols& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Builders, StopLossParameters) {
  // futu_exch_type is expected empty because none of the client's fields feeds it; the other
  // eleven columns take fields 4 to 14 in order.
  const Cols maintain = Plus({{"futu_exch_type", ""}},
                             Own({{"contract_code", 4}, {"active_flag", 5}, {"entrust_amount", 6}, {"sp_stoploss", 7},
                                  {"sp_stoploss_count", 8}, {"sp_lossprice_type", 9}, {"sp_lossprice_diff", 10},
                                  {"sp_stopprofit", 11}, {"sp_stopprofit_count", 12}, {"sp_profitprice_type", 13},
                                  {"sp_profitprice_diff", 14}}));
  Check({
      // Twenty columns and no check_field.
      {"maintain", "5435", Body(14), 1029, Join(Common("1029", "880012", "pw"), maintain, false)},
      {"delete", "5436", Body(14), 1030,
       Join(Common("1030", "880012", "pw"), {{"futu_exch_type", ""}, {"contract_code", "f4"}}, false)},
  });
  const Built b = Build("5435", Body(14));
  EXPECT_EQ(b.colCount, 20);
  EXPECT_EQ(b.cols.back().first, "sp_profitprice_diff");
  // Deletion reads one field of its own, so a body ending at field 4 gives the same ten columns,
  // eight common and two own, as the longer body above.
  EXPECT_EQ(Build("5436", Body(4)).colCount, 10);
}

TEST_F(Builders, BatchOrders) {
  // Field 12 holds "f12" here, so the "1" in hedge_type is already the result for any other text.
  // Fields 4, 5, 11 and 13 do not go up at all, and a column showing one of those names would
  // point at a wrong field number in the builder.
  Check({
      {"batch order", "5457", Body(14), 1050,
       Join(Common("1050", "880012", "pw"),
            Plus({{"futu_exch_type", ""}},
                 Plus(Own({{"contract_code", 6}, {"entrust_bs", 8}, {"futures_direction", 7}}),
                      Plus({{"hedge_type", "1"}},
                           Own({{"futu_entrust_price", 9}, {"entrust_amount", 10}, {"serial_no", 14}})))))},
      {"batch query", "5458", Body(10), 1522,
       Join(Common("1522", "880012", "pw"),
            {{"batch_no", "f4"}, {"query_direction", "1"}, {"request_num", "0"}, {"position_str", ""}})},
  });
  // The hedge flag is turned over: "1" from the client is "0" upward, any
  // other text "1".
  struct Case {
    std::string field12, hedge;
  } cases[] = {{"1", "0"}, {"0", "1"}, {"", "1"}, {" 1", "1"}, {"2", "1"}};
  for (const auto& c : cases) {
    // Only field 12 varies. The comparison is with the exact text: " 1" keeps its blank, is not
    // equal to "1", and so gives "1" like an empty field does.
    const Built b = Build("5457", "h|x|880012|pw|4|5|cu2501|1|1|72000|2|11|" + c.field12 + "|13|S9|");
    ASSERT_TRUE(b.ok) << c.field12;
    // Eight common columns, then futu_exch_type, contract_code, entrust_bs and futures_direction
    // at 8 to 11, put hedge_type at index 12.
    EXPECT_EQ(b.cols[12].first, "hedge_type");
    EXPECT_EQ(b.cols[12].second, c.hedge) << "[" << c.field12 << "]";
  }
}

TEST_F(Builders, WithdrawalBookings) {
  // The field that feeds branch_no differs from request to request: 12 for the booking, 15 for the
  // booked withdrawal, 5 for the bank numbers and 4 for the cancellation, while the bookings query
  // keeps the fixed "0". The bank numbers send money_type empty although field 4 is filled. The
  // booking sends valid_date from field 10 before max_balance from field 9, so the columns cannot
  // be filled by counting fields upward.
  Check({
      {"booking", "5501", Body(12), 1051,
       Join(Seven("1051", "f12"), Own({{"fund_password", 4}, {"money_type", 5}, {"bank_no", 6}, {"draw_type", 7},
                                       {"precont_date", 8}, {"valid_date", 10}, {"max_balance", 9}, {"remark", 11}}))},
      {"bookings query", "5502", Body(10), 1525,
       Join(Common("1525", "880012", "pw"),
            Plus(Own({{"begin_date", 6}, {"end_date", 7}, {"draw_type", 8}, {"treat_status", 9}, {"en_bank_no", 5},
                      {"en_money_type", 4}}),
                 {{"request_num", "0"}, {"position_str", "f10"}}))},
      // Field 15 goes up twice, as branch_no and as op_branch_no.
      {"booked withdrawal", "5503", Body(15), 1052,
       Join(Seven("1052", "f15"),
            Own({{"fund_password", 4}, {"money_type", 5}, {"bank_no", 6}, {"occur_balance", 7}, {"remark", 8},
                 {"occur_date", 9}, {"serial_no", 10}, {"draw_type", 11}, {"audit_action", 12}, {"action_in", 13},
                 {"check_type", 14}, {"op_branch_no", 15}}))},
      {"bank numbers", "5504", Body(5), 1527, Join(Seven("1527", "f5"), {{"money_type", ""}})},
      {"booking cancellation", "5505", Body(7), 1053,
       Join(Seven("1053", "f4"), Own({{"occur_date", 5}, {"serial_no", 6}, {"max_balance", 7}}))},
  });
  const Built b = Build("5503", Body(15));
  // Seven opening columns, twelve own ones and check_field make twenty. The last own column is
  // therefore at 7 + 11 = 18, and check_field follows at 19. ASSERT stops here on a shorter list,
  // before the indexing below.
  ASSERT_EQ(b.cols.size(), 20u);
  EXPECT_EQ(b.cols[3], (std::pair<std::string, std::string>("branch_no", "f15")));
  EXPECT_EQ(b.cols[18], (std::pair<std::string, std::string>("op_branch_no", "f15")));
}

// A field number past the end of the body is not an error. The booking asks for field 12, the body
// stops at field 3, and the text of field 0 goes up instead while the build still succeeds.
// Account and password are unaffected, since fields 2 and 3 are present.
TEST_F(Builders, ShortBookingReadsFieldZeroEverywhere) {
  // Only fields 0 to 3: every column from fund_password on, and branch_no,
  // carry field 0's text.
  Check({
      {"four fields", "5501", "Z|x|880012|pw", 1051,
       Join(Seven("1051", "Z"), {{"fund_password", "Z"}, {"money_type", "Z"}, {"bank_no", "Z"}, {"draw_type", "Z"},
                                 {"precont_date", "Z"}, {"valid_date", "Z"}, {"max_balance", "Z"}, {"remark", "Z"}})},
  });
}

TEST_F(Builders, MonitoringCentreAndSingleRequests) {
  // Written out in full because the order differs from Common: there is no version, and
  // op_branch_no stands between identity_type and op_entrust_way.
  Cols token = {{"identity_type", ""}, {"op_branch_no", "0"}, {"op_entrust_way", "7"}, {"op_station", kStation},
                {"branch_no", "0"},    {"function_id", "1532"}, {"fund_account", "880012"}, {"password", "pw"}};
  Cols system = Common("1000", "880012", "pw");
  system.resize(6);  // no account and no password
  Cols fundPassword = Common("1056", "880012", "pw");
  // Overwrites the last common column, password, in place. The request keeps eight columns ahead
  // of check_field, and field 3 of the body is not sent.
  fundPassword.back() = {"fund_password", "f4"};
  Check({
      {"query password", "5507", Body(6), 1532, Join(token, {})},
      {"system information", "5998", Body(6), 1000, Join(system, {})},
      {"fund password check", "5102", Body(6), 1056, Join(fundPassword, {})},
      {"transfer floor funds", "5405", Body(6), 1534,
       Join(Seven("1534", "f4"), Own({{"bank_no", 5}, {"money_type", 6}}))},
      // Field 4 goes up twice, as branch_no and as combine_no.
      {"5432", "5432", Body(7), 1019,
       Join(Seven("1019", "f4"), Own({{"combine_no", 4}, {"group_no", 5}, {"group_name", 6}, {"futu_base_type", 7}}))},
  });
  // Six opening columns and check_field.
  EXPECT_EQ(Build("5998", Body(6)).colCount, 7);
  // The fund password check sends no password column at all.
  for (const auto& [name, value] : Build("5102", Body(6)).cols) EXPECT_NE(name, "password");
}

TEST_F(Builders, SystemInformationIsByteExact) {
  TPack pack;
  int32_t upper = 0;
  // Station and token are given here as literals because the whole packet is compared. The account
  // and password in the body must leave no trace in the bytes.
  ASSERT_TRUE(PrepareRequest("5998", "0|x|880012|pw|", "192.168.1.7", pack, upper, "20250201123456"));
  EXPECT_EQ(upper, 1000);
  // The packet opens with the column count right-aligned in five characters and the row count
  // right-aligned in ten. Seven names and then seven values follow, sixteen items in all.
  const std::vector<std::string> items = {
      "    7", "         1", "version", "identity_type", "op_entrust_way", "op_station", "branch_no", "function_id",
      "check_field", "1", "", "7", "192.168.1.7", "0", "1000", "20250201123456"};
  std::string want;
  // Each item ends in the terminator, the last one included. The empty identity_type therefore
  // shows as two terminators in a row after the "1" of version.
  for (const auto& item : items) want += item + '\x01';
  EXPECT_EQ(pack.Data(), want);
}

TEST_F(Builders, CombinationOrders) {
  // The contract check and the order share these six columns; the order continues with nine more
  // from fields 11 to 19. Its hedge_type is field 13 as it came, not turned over as in the batch
  // order.
  const Cols check = Own({{"futures_account", 5}, {"contract_code", 6}, {"second_code", 7}, {"arbitrage_code", 8},
                          {"futures_direction", 9}, {"entrust_bs", 10}});
  const Cols order = Plus(check, Own({{"futu_entrust_price", 11}, {"entrust_amount", 12}, {"hedge_type", 13},
                                      {"spring_price", 14}, {"time_condition", 15}, {"valid_date", 16},
                                      {"volume_condition", 17}, {"weave_type", 18}, {"futu_entrust_prop", 19}}));
  Check({
      {"contract check", "5508", Body(10), 1054,
       Join(Common("1054", "880012", "pw"), Plus({{"futu_exch_type", "Ff4"}}, check))},
      {"order", "5509", Body(19), 1055, Join(Common("1055", "880012", "pw"), Plus({{"futu_exch_type", "Ff4"}}, order))},
      {"contract codes", "5510", Body(4), 1533,
       Join(Common("1533", "880012", "pw"), {{"request_num", "500"}, {"futu_exch_type", "f4"}})},
  });
  // The exchange: empty for an empty field or blanks only, else "F" and the
  // field as it came, blanks included; 5510 sends the field without "F".
  struct Case {
    std::string field4, exchange;
  } cases[] = {{"", ""}, {"   ", ""}, {"\t", ""}, {"1", "F1"}, {" 1 ", "F 1 "}};
  for (const auto& c : cases) {
    // One body serves all three requests: it runs to field 19 for the order, and the contract
    // check and the contract codes ignore what lies beyond the fields they read.
    const std::string body = "h|x|880012|pw|" + c.field4 + "|SH01|cu2501|cu2505|SP|1|1|100|1|0|0|0|0|0|0|0|";
    for (const char* id : {"5508", "5509"}) {
      const Built b = Build(id, body);
      ASSERT_TRUE(b.ok);
      // The exchange is the first own column of both requests, so it follows the eight common ones
      // at index 8.
      EXPECT_EQ(b.cols[8], (std::pair<std::string, std::string>("futu_exch_type", c.exchange)))
          << id << " [" << c.field4 << "]";
    }
    const Built codes = Build("5510", body);
    // request_num takes index 8 in this request and moves the exchange to 9. Blanks alone go up
    // unchanged here, whereas 5508 and 5509 turn them into an empty value.
    EXPECT_EQ(codes.cols[9], (std::pair<std::string, std::string>("futu_exch_type", c.field4)));
  }
}

TEST_F(Builders, ConditionalOrders) {
  // Field 9 is not expected under its own name, and hedge_type is "1" for the text "f9". The
  // direction goes up before entrust_bs, the reverse of the two triggered orders below.
  const Cols stopLoss =
      Plus(Plus({{"futu_exch_type", ""}}, Own({{"contract_code", 4}, {"futures_direction", 5}, {"entrust_bs", 6},
                                              {"futu_entrust_price", 7}, {"entrust_amount", 8}})),
           Plus({{"hedge_type", "1"}},
                Own({{"sp_stoploss", 10}, {"sp_stoploss_count", 11}, {"sp_lossprice_type", 12},
                     {"sp_stoploss_prcie", 13}, {"sp_stopprofit", 14}, {"sp_stopprofit_count", 15},
                     {"sp_profitprice_type", 16}, {"sp_stopprofit_prcie", 17}, {"valid_date", 18}})));
  // The four state changes 5441, 5444, 5448 and 5452 send the same three columns and differ only
  // in the function number.
  const Cols status = Own({{"occur_date", 4}, {"serial_no", 5}, {"sp_entrust_status", 6}});
  // hedge_type is field 8 unchanged and price_type is "1". Several neighbours are swapped against
  // the client's order: entrust_bs from 6 before futures_direction from 5, and spring_price from
  // 15 before spring_price_diff from 14.
  const Cols priceOrder =
      Plus(Plus({{"futu_exch_type", ""}}, Own({{"contract_code", 4}, {"entrust_bs", 6}, {"futures_direction", 5},
                                              {"hedge_type", 8}, {"entrust_amount", 7}})),
           Plus({{"price_type", "1"}}, Own({{"price_mode", 10}, {"compare_price", 11}, {"spring_count", 12},
                                           {"spring_price_type", 13}, {"spring_price", 15},
                                           {"spring_price_diff", 14}})));
  // More pairs are swapped here: price 8 before amount 7, c_bs2 from 13 before c_direction2 from
  // 12, and c_hedge2 from 15 before l_amount2 from 14. Since each field names itself, a pair put
  // back in client order fails on both columns.
  const Cols tradeOrder =
      Plus(Plus({{"futu_exch_type", ""}}, Own({{"contract_code", 4}, {"entrust_bs", 6}, {"futures_direction", 5}})),
           Plus({{"hedge_type", "1"}},
                Own({{"futu_entrust_price", 8}, {"entrust_amount", 7}, {"spring_amount", 10}, {"vc_report_code2", 11},
                     {"c_bs2", 13}, {"c_direction2", 12}, {"c_hedge2", 15}, {"l_amount2", 14},
                     {"spring_price_type", 16}, {"spring_price", 17}, {"spring_price_diff", 18}})));
  // Body cannot serve for this request: field 13 must read as a whole number, and a text such as
  // "f13" would fail the build.
  const std::string intBody = "h|x|880012|pw|f4|f5|f6|f7|f8|f9|f10|f11|f12| 20250301|";
  // Every list here is joined with false, since none of these requests carries check_field. Adding
  // one would change the column count and fail the case at once.
  Check({
      {"stop-loss order", "5438", Body(18), 1032, Join(Common("1032", "880012", "pw"), stopLoss, false)},
      {"stop-loss change", "5440", Body(14), 1033,
       Join(Common("1033", "880012", "pw"),
            Own({{"occur_date", 4}, {"serial_no", 5}, {"sp_stoploss", 6}, {"sp_stoploss_count", 7},
                 {"sp_lossprice_type", 8}, {"sp_stoploss_prcie", 9}, {"sp_stopprofit", 10},
                 {"sp_stopprofit_count", 11}, {"sp_profitprice_type", 12}, {"sp_stopprofit_prcie", 13},
                 {"valid_date", 14}}),
            false)},
      {"stop-loss state", "5441", Body(6), 1034, Join(Common("1034", "880012", "pw"), status, false)},
      {"price-triggered order", "5442", Body(15), 1037, Join(Common("1037", "880012", "pw"), priceOrder, false)},
      // Blanks in front of the valid date are dropped by the integer rule.
      {"price-triggered change", "5443", intBody, 1038,
       Join(Common("1038", "880012", "pw"),
            Plus(Own({{"occur_date", 4}, {"serial_no", 5}, {"price_type", 6}, {"price_mode", 7},
                      {"compare_price", 8}, {"spring_count", 9}, {"spring_price_type", 10}, {"spring_price", 11},
                      {"spring_price_diff", 12}}),
                 {{"valid_date", "20250301"}}),
            false)},
      {"price-triggered state", "5444", Body(6), 1039, Join(Common("1039", "880012", "pw"), status, false)},
      {"trade-triggered order", "5446", Body(18), 1041, Join(Common("1041", "880012", "pw"), tradeOrder, false)},
      {"trade-triggered change", "5447", Body(9), 1042,
       Join(Common("1042", "880012", "pw"),
            Own({{"occur_date", 4}, {"serial_no", 5}, {"spring_price_type", 6}, {"spring_price", 7},
                 {"spring_price_diff", 8}, {"entrust_amount", 9}}),
            false)},
      {"trade-triggered state", "5448", Body(6), 1043, Join(Common("1043", "880012", "pw"), status, false)},
      {"arbitrage change", "5451", Body(14), 1047,
       Join(Common("1047", "880012", "pw"),
            Own({{"occur_date", 4}, {"serial_no", 5}, {"valid_date", 14}, {"spring_price_type", 6},
                 {"spring_price", 7}, {"spring_price_diff", 8}, {"spring_price_type_sec", 9}, {"spring_price_sec", 10},
                 {"spring_price_diff_sec", 11}, {"arbitsp_price_diff", 12}, {"updown_diff", 13}}),
            false)},
      {"arbitrage state", "5452", Body(6), 1048, Join(Common("1048", "880012", "pw"), status, false)},
  });
}

// The integer rule is one-sided: " 20250301" passes in the test above, while a blank behind the
// number is refused, as are an empty field, dashes and letters. The request fails as a whole; no
// default date goes up.
TEST_F(Builders, PriceTriggeredChangeNeedsAWholeNumberValidDate) {
  for (const char* bad : {"20250301 ", "", "2025-03-01", "x"}) {
    TPack pack;
    int32_t upper = 0;
    TPrepareError err;
    const std::string body = std::string("h|x|880012|pw|4|5|6|7|8|9|10|11|12|") + bad + "|";
    EXPECT_FALSE(PrepareRequest("5443", body, kStation, pack, upper, kToken, &err)) << bad;
    EXPECT_EQ(err.Kind, TPrepareFailure::BuilderFailed) << bad;
    // The function number is known before the columns are built, so it is set even on failure. The
    // packet must stay empty, so that a half-written request cannot be taken for a finished one.
    EXPECT_EQ(upper, 1038);
    EXPECT_EQ(pack.DataLen(), 0) << bad;
  }
}

// Fields 4 and 5 are the first and last day asked for. With both on the clock's day, 5439 becomes
// 1513; with a start of 20250101 it becomes 1514 and also sends the two dates. The fixed clock
// keeps the today cases from depending on the day the test runs.
TEST_F(Builders, ConditionalOrderQueriesByDay) {
  // 2025-02-01 is the day of the fixture's clock.
  const std::string today = "h|x|880012|pw|20250201|20250201|f6|f7|f8|";
  const std::string history = "h|x|880012|pw|20250101|20250201|f6|f7|f8|";
  const Cols todayCols = {{"futu_exch_type", ""}, {"contract_code", ""}, {"request_num", "0"}, {"position_str", ""}};
  // Only the price-triggered history expects "0" as its position; the other three histories expect
  // it empty.
  auto historyCols = [](const std::string& position) {
    return Cols{{"futu_exch_type", ""}, {"contract_code", ""},  {"begin_date", "20250101"},
                {"end_date", "20250201"}, {"request_num", "0"}, {"position_str", position}};
  };
  // Two of the histories, stop-loss and price-triggered, take branch_no from field 8; the other
  // two and all today requests keep "0". Fields 6 and 7 are expected in none of them.
  Check({
      {"stop-loss today", "5439", today, 1513, Join(Common("1513", "880012", "pw"), todayCols, false)},
      {"stop-loss history", "5439", history, 1514,
       Join(Common("1514", "880012", "pw", "f8"), historyCols(""), false)},
      {"price-triggered today", "5445", today, 1515, Join(Common("1515", "880012", "pw"), todayCols, false)},
      {"price-triggered history", "5445", history, 1516,
       Join(Common("1516", "880012", "pw", "f8"), historyCols("0"), false)},
      {"trade-triggered today", "5449", today, 1517, Join(Common("1517", "880012", "pw"), todayCols, false)},
      {"trade-triggered history", "5449", history, 1518, Join(Common("1518", "880012", "pw"), historyCols(""), false)},
      {"arbitrage today", "5453", today, 1519, Join(Common("1519", "880012", "pw"), todayCols, false)},
      {"arbitrage history", "5453", history, 1520, Join(Common("1520", "880012", "pw"), historyCols(""), false)},
  });
}

TEST_F(Builders, ThisFamilysRowsKeepTheTableInvariants) {
  // Every builder here is written, save the arbitrage order, which refuses.
  const std::set<int32_t> family = {1029, 1030, 1050, 1522, 1051, 1525, 1052, 1527, 1053, 1532, 1054, 1055, 1533,
                                    1000, 1056, 1534, 1019, 1032, 1513, 1514, 1033, 1034, 1037, 1038, 1039, 1515,
                                    1516, 1041, 1042, 1043, 1517, 1518, 1046, 1047, 1048, 1519, 1520};
  // A set swallows duplicates, so the size shows a number listed twice as well as one left out.
  EXPECT_EQ(family.size(), 37u);
  for (const int32_t f : family) {
    const TBuilderSpec* b = FindBuilder({f, 0});
    // ASSERT ends the test on a missing row, because the lines below dereference the pointer.
    ASSERT_NE(b, nullptr) << f;
    // Each number in this family has a single builder, at variant 0. A second row under the same
    // number would have to be added to the expectations here.
    EXPECT_EQ(FindBuilder({f, 1}), nullptr) << f;
    // 1046 has a row in the table but no columns to build from, so it must be found and still
    // report itself as not filled.
    EXPECT_EQ(b->Filled(), f != 1046) << f;
    // CheckBuilder returns one text per broken rule, and each becomes a failure of its own without
    // ending the loop.
    for (const auto& problem : CheckBuilder(*b)) ADD_FAILURE() << problem;
  }
}

TEST_F(Builders, PasswordsTheseRequestsCarry) {
  // Each column named like a password reads field 4 or the request's own
  // password, so the request-error lines know which fields to mask.
  for (const int32_t f : {1051, 1052, 1056}) {
    int passwords = 0;
    for (const TColumn& c : FindBuilder({f, 0})->Columns) {
      if (c.Name.find("password") == std::string_view::npos) continue;
      ++passwords;
      if (c.Name == "fund_password") {
        EXPECT_EQ(c.Value.Kind, TSrc::Field) << f;
        EXPECT_EQ(c.Value.Field, 4) << f;
      } else {
        EXPECT_EQ(c.Value.Kind, TSrc::Password) << f;
      }
    }
    // The count proves that the loop met the columns at all. 1051 and 1052 carry password and
    // fund_password, which makes two; 1056 has fund_password in the place of password, which makes
    // one.
    EXPECT_EQ(passwords, f == 1056 ? 1 : 2) << f;
  }
}

}  // namespace
}  // namespace kelv
