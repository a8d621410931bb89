// Answer texts of orders, queries, bank transfers and linked groups, made from
// answer sections written with the packet writer and read back by the reader.

#include "tests/messaging/formatter_fixture_test.h"
#include "messaging/NewFunction.h"

namespace kelv {
namespace {

// Compares the texts for orders, trades, positions, funds, bank transfers and linked groups with
// complete expected strings, so padding, rounding, fixed fields and line ends are all pinned down.
// Rows are built per record kind and varied one column at a time. Where a formatter also draws on
// the client's request, the test supplies a bar-separated body whose fields count from 0. Today's
// date and the account 880012 come from the shared fixture and Answer. The closing tests cover
// answers without rows, missing columns and the formatter table itself.
const Row kOrder = {{"init_date", "20250201"},
                    {"entrust_no", "12"},
                    {"futu_exch_type", "F1"},
                    {"futures_account", "SH01"},
                    {"contract_code", "cu2501"},
                    {"futures_direction", "1"},
                    {"entrust_bs", "2"},
                    {"futu_entrust_price", "72000.5"},
                    {"entrust_amount", "3"},
                    {"entrust_time", "93005"},
                    {"business_amount", "1"},
                    {"cancel_amount", "0"},
                    {"hold_balance", "1234.567"},
                    {"entrust_status", "8"},
                    {"status_name", "X"},
                    {"confirm_no", "C9"},
                    {"fund_account", "880012"},
                    {"frozen_fare", "2.5"},
                    {"business_balance", "72000.5"},
                    {"amount_per_hand", "5"},
                    {"hedge_type", "1"},
                    {"futu_entrust_type", "7"},
                    {"error_message", "bad\r\nthing\r\n"},
                    {"position_str", "P1"},
                    {"forceclose_reason_name", "N"},
                    {"futu_entrust_prop", "0"},
                    {"arbitrage_code", "A1"},
                    {"weave_type", "W"}};

// 1504 formats its numbers and 1505 passes them on as they stand: 72000.5 is "  72000.50" in the
// first and "72000.5" in the second. The codes for hedge_type differ too: 1504 writes "1" as 2 and
// both "0" and the empty value as 1, while 1505 writes "1" as 0 and "0" as 1. CR and LF are taken
// out of error_message, since they would split the line.
TEST_F(Formatters, OrdersTodayAndHistory) {
  // The part of the line before the hedge code, the same for each row used here. Numbers take ten
  // bytes with blanks on the left: 1234.567 is rounded to 1234.57 and gets three blanks.
  const std::string today = "20250201|12|1|SH01|cu2501|1|2|  72000.50|         3|93005|         1|         0|"
                            "   1234.57|8|X|C9|880012|      2.50|  72000.50|5|";
  // The 3 after the hedge code stands where 1505 writes futu_entrust_type, which is 7 in this row.
  EXPECT_EQ(Answer({kOrder}).Run(1504), today + "2|3|badthing|P1|N|0|A1|W|\r\n");
  EXPECT_EQ(Answer({With(kOrder, "hedge_type", "0"), With(kOrder, "hedge_type", "")}).Run(1504),
            today + "1|3|badthing|P1|N|0|A1|W|\r\n" + today + "1|3|badthing|P1|N|0|A1|W|\r\n");

  const std::string history =
      "20250201|12|1|SH01|cu2501|1|2|72000.5|3|93005|1|0|1234.567|8|X|C9|880012|2.5|72000.5|5|";
  EXPECT_EQ(Answer({kOrder}).Run(1505), history + "0|7|badthing|P1|N|0|A1|W|\r\n");
  EXPECT_EQ(Answer({With(kOrder, "hedge_type", "0")}).Run(1505), history + "1|7|badthing|P1|N|0|A1|W|\r\n");
}

// business_time is brought to six digits: "5" becomes 000005, the empty text 000000, and "1234567"
// keeps its last six, 234567. The owner depends on request field 11: if the part before its first
// comma is blank, the client's own account is written, otherwise the account in field 9.
TEST_F(Formatters, TradesTodayAndHistory) {
  const Row today = {{"init_date", "20250201"}, {"futu_exch_type", "F2"},     {"futures_account", "DL01"},
                     {"contract_code", "m2505"}, {"futures_direction", "1"}, {"entrust_bs", "1"},
                     {"futu_business_price", "2900"}, {"business_amount", "2.0"}, {"frozen_fare", "1.234"},
                     {"business_time", "93005"}, {"entrust_no", "12"},       {"futu_business_no", "B7"},
                     {"serial_no", "S1"},       {"futu_position_str", "PP"}};
  // field11 ",x" has nothing before the comma and " \t" only blanks, so both give 880012. "A,B"
  // has a name there and gives 8002.
  struct Case {
    std::string time, field11, timeText, owner;
  } cases[] = {
      {"93005", "", "093005", "880012"},
      {"1234567", ",x", "234567", "880012"},
      {"", "A,B", "000000", "8002"},
      {"5", " \t", "000005", "880012"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time + "/" + c.field11);
    // Field 2 holds the client's account, 880012, field 9 the other account, 8002, and the varied
    // text is field 11.
    const std::string body = "h|x|880012|pw|f4|f5|f6|f7|f8|8002|f10|" + c.field11 + "|";
    EXPECT_EQ(Answer({With(today, "business_time", c.time)}).Request(body).Run(1506),
              "20250201|2|DL01|m2505|1|1|2900|2|1.23|||" + c.timeText + "|12|B7|" + c.owner + "|S1|PP|\r\n");
  }

  // The history row has no entrust_no, and the expected line carries a fixed 0 in that place. The
  // price comes from open_drop_price, and the fare 1.234 stays unrounded, where 1506 writes 1.23.
  const Row history = {{"init_date", "20250131"}, {"futu_exch_type", "F2"}, {"futures_account", "DL01"},
                       {"contract_code", "m2505"}, {"futures_direction", "2"}, {"entrust_bs", "1"},
                       {"open_drop_price", "2890"}, {"business_amount", "2"}, {"frozen_fare", "1.234"},
                       {"drop_profit", "10"},      {"drop_profit_float", "-5"}, {"business_time", "1234567"},
                       {"futu_business_no", "B7"}, {"serial_no", "S1"},        {"position_str", "PS"}};
  EXPECT_EQ(Answer({history}).Request("h|x|880012|pw|f4|f5|f6|f7|f8|8002|f10||").Run(1507),
            "20250131|2|DL01|m2505|2|1|2890|2|1.234|10|-5|234567|0|B7|880012|S1|PS|\r\n");
  // Without a copy of the request every field reads empty: the owner too.
  EXPECT_EQ(Answer({history}).Run(1507), "20250131|2|DL01|m2505|2|1|2890|2|1.234|10|-5|234567|0|B7||S1|PS|\r\n");
}

// Each row gives distinct values to most columns, so that a wrong column shows up in the text.
// Several lines also hold fixed fields with no column behind them, which clients find by position.
TEST_F(Formatters, PositionsFundsMarginsAndChecks) {
  const Row position = {{"futu_exch_type", "F1"},      {"futures_account", "SH01"}, {"contract_code", "cu2501"},
                        {"entrust_bs", "1"},           {"futu_average_price", "71800"}, {"real_amount", "3"},
                        {"enable_amount", "2"},        {"hold_balance", "21540"},  {"today_open_amount", "1"},
                        {"hold_profit", "600.005"},    {"hold_profit_float", "-12.345"}, {"futu_position_str", "Q"}};
  // Ties go away from zero on both sides: 600.005 becomes 600.01 and -12.345 becomes -12.35. The 0
  // after the amount 3 has no column in the row.
  EXPECT_EQ(Answer({position}).Run(1503), "1|SH01|cu2501|1|71800|3|0|2|21540|1|1|600.01|-12.35|Q|\r\n");

  const Row funds = {{"pre_rights_balance", "500000.00"}, {"rights_balance", "512345.67"},
                     {"enable_balance", "400000.00"},     {"fetch_balance", "380000.00"},
                     {"bail_balance", "112345.67"},       {"hold_profit", "12345.67"},
                     {"hold_profit_float", "-2345.00"},   {"real_drop", "0.00"},
                     {"real_drop_float", "0.00"},         {"real_hold_balanceA", "112345.678"},
                     {"interest_balance", "12.34"},       {"frozen_fare", "56.78"},
                     {"exch_risk", "21.93"},              {"futu_impawn_balance", "0"}};
  // real_hold_balanceA is the one value given with three decimals; 112345.678 must be written as
  // 112345.68, without padding.
  EXPECT_EQ(Answer({funds}).Run(1508),
            "500000.00|512345.67|400000.00|380000.00|112345.67|12345.67|-2345.00|0.00|0.00|112345.68|12.34|56.78|"
            "21.93|0|\r\n");

  const Row margin = {{"contract_code", "cu2501"},      {"contract_name", "CN"},        {"futu_exch_type", "F1"},
                      {"contract_type", "T"},           {"stop_flag", "0"},             {"amount_per_hand", "5"},
                      {"futu_report_unit", "R"},        {"price_unit", "PU"},           {"futu_price_step", "10"},
                      {"hold_unit", "HU"},              {"drop_unit", "DU"},            {"market_amount", "MA"},
                      {"limited_amount", "LA"},         {"open_bail_ratio", "0.1"},     {"open_bail_balance", "OB"},
                      {"drop_bail_ratio", "0.2"},       {"drop_bail_balance", "DB"},    {"deliver_bail_ratio", "0.3"},
                      {"deliver_bail_balance", "VB"},   {"dropcu_bail_ratio", "0.4"},   {"dropcu_bail_balance", "CB"},
                      {"futu_position_str", "PS"}};
  // After the price step 10 come two fixed 1s, and after LA an empty field. None of the three has
  // a column in the row.
  EXPECT_EQ(Answer({margin}).Run(1510), "cu2501|CN|1|T|0|5|R|PU|10|1|1|HU|DU|MA|LA||0.1|OB|0.2|DB|0.3|VB|0.4|CB|PS|\r\n");

  const Row contract = {{"enable_balance", "EB"},       {"buy_amount", "1"},           {"sale_amount", "2"},
                        {"real_buy_amount", "3"},       {"real_sale_amount", "4"},     {"futu_price_step", "5"},
                        {"futu_last_price", "72000"},   {"buy_high_price", "72010"},   {"buy_high_amount", "6"},
                        {"buy_total_amount", "7"},      {"sale_low_price", "71990"},   {"sale_low_amount", "8"},
                        {"sale_total_amount", "9"},     {"pre_square_price", "71500"}, {"futu_open_price", "71600"},
                        {"futu_high_price", "72100"},   {"futu_low_price", "71400"},   {"change_direction", "U"},
                        {"business_amount", "10"},      {"bear_amount", "11"},         {"business_balance", "12.5"},
                        {"uplimited_price", "75000"},   {"downlimited_price", "68000"}, {"futu_exch_type", "F1"}};
  // pre_square_price appears twice, once after the sale total 9 and again after the low price
  // 71400. The price step 5 is written as it stands and followed by two fixed 1s, while the
  // amounts and prices around it fill ten bytes.
  const std::string want = "EB|" + W("1") + "|" + W("2") + "|" + W("3") + "|" + W("4") + "|5|1|1|" + W("72000.00") +
                           "|" + W("72010.00") + "|" + W("6") + "|" + W("7") + "|" + W("71990.00") + "|" + W("8") +
                           "|" + W("9") + "|" + W("71500.00") + "|" + W("71600.00") + "|" + W("72100.00") + "|" +
                           W("71400.00") + "|" + W("71500.00") + "|U|" + W("10") + "|" + W("11") + "|" +
                           W("12.50") + "|" + W("75000.00") + "|" + W("68000.00") + "|1|\r\n";
  const std::string got = Answer({contract}).Run(1002);
  EXPECT_EQ(got, want);
  // 27 fields, each closed by its own bar. The count gives a quick hint when a field is lost or
  // added, which is hard to see in the long text.
  EXPECT_EQ(std::count(got.begin(), got.end(), '|'), 27);

  // enable_amount is rounded to a whole number, 12.6 to 13, and then right-aligned in ten bytes.
  EXPECT_EQ(Answer(Rows{{{"enable_amount", "12.6"}, {"hold_drop_unit", "HD"}, {"max_entrust_amount", "100"}}}).Run(1003),
            W("13") + "|HD|" + W("100") + "|\r\n");
}

// 1528 writes the exchange code whole, F1, unlike the order and trade lines, which write just its
// digit.
TEST_F(Formatters, SmallQueries) {
  const Row f1 = {{"futu_exch_type", "F1"}, {"futu_diff_time", "3"}, {"curr_time", "093000"}};
  const Row f4 = {{"futu_exch_type", "F4"}, {"futu_diff_time", "-2"}, {"curr_time", "092958"}};
  EXPECT_EQ(Answer({f1, f4}).Run(1528), "F1|3|093000|\r\nF4|-2|092958|\r\n");

  // The letters a to h stand in for values so that the order of the eight stop columns can be read
  // straight from the expected text.
  const Row stop = {{"contract_code", "cu2501"}, {"active_flag", "1"},       {"entrust_amount", "5"},
                    {"sp_stoploss", "a"},        {"sp_stoploss_count", "b"}, {"sp_lossprice_type", "c"},
                    {"sp_lossprice_diff", "d"},  {"sp_stopprofit", "e"},     {"sp_stopprofit_count", "f"},
                    {"sp_profitprice_type", "g"}, {"sp_profitprice_diff", "h"}};
  // The leading 0 is fixed; no column of the row supplies it.
  EXPECT_EQ(Answer({stop}).Run(1031), "0|cu2501|1|5|a|b|c|d|e|f|g|h|\r\n");
}

// The note is request field 15. It follows the CR LF of the answer line and has no bar or line end
// of its own. With no copy, too few fields or an empty note, the answer is the order number's line
// alone.
TEST_F(Formatters, OrderEntryEchoesTheClientsNote) {
  const Row row = {{"entrust_no", "77"}};
  // Exactly fifteen fields, 0 to 14, so whatever is appended becomes field 15.
  const std::string fifteen = "h|x|880012|pw|1|SH01|cu2501|1|1|72000|3|f11|0|f13|f14|";
  EXPECT_EQ(Answer({row}).Run(1004), "77|\r\n");
  EXPECT_EQ(Answer({row}).Request(fifteen).Run(1004), "77|\r\n");
  EXPECT_EQ(Answer({row}).Request(fifteen + "note 1|").Run(1004), "77|\r\nnote 1");
  EXPECT_EQ(Answer({row}).Request(fifteen + "|").Run(1004), "77|\r\n");
  // Without a row the text is empty, even though the request holds a note.
  EXPECT_EQ(Answer({}, {"entrust_no"}).Request(fifteen + "note|").Run(1004), "");
}

// The balance before a movement is post_balance minus occur_balance: 250.5 - 100 = 150.50,
// right-aligned in ten bytes. Bars inside the remark become colons, because a bar would be read as
// the end of a field.
TEST_F(Formatters, FundMovements) {
  const Row today = {{"business_date", "20250201"}, {"business_flag", "2041"}, {"business_name", "BN"},
                     {"occur_balance", "100"},      {"remark", "a|b|"},       {"serial_no", "S9"},
                     {"post_balance", "250.5"},     {"position_str", "P"}};
  EXPECT_EQ(Answer({today}).Run(404), "20250201|2041|BN|100|a:b:|S9|880012|    150.50|250.5|P|\r\n");
  const Row history = {{"init_date", "20250105"}, {"business_flag", "2042"}, {"business_name", "BN"},
                       {"occur_balance", "-20.25"}, {"remark", ""},         {"serial_no", "S8"},
                       {"post_balance", "x"},      {"position_str", "Q"}};
  // A post_balance of "x" counts as 0 in the sum, so 0 - (-20.25) gives 20.25, yet the column
  // itself is still written as x.
  EXPECT_EQ(Answer({history}).Run(417), "20250105|2042|BN|-20.25||S8|880012|     20.25|x|Q|\r\n");
  // The history answer has no business_date; the current-day one needs it.
  EXPECT_THROW(Answer({history}).Run(404), SysError);

  // The balance before is the exact difference of the two decimal texts,
  // rounded as every other "%10.2f" field: half away from zero, and no sign
  // on a value that rounds to zero.
  struct Case {
    const char *post, *occur;
    std::string before;
  } cases[] = {
      {"1.015", "0", "      1.02"},        // binary 1.01499999... would give 1.01
      {"1.004", "1.008", "      0.00"},    // binary would give -0.00
      {"0.3", "0.1", "      0.20"},        // binary 0.19999999999999998
      {"100", "100.005", "     -0.01"},
      {"-2.5e2", "1e-2", "   -250.01"},
      {"123456789012345678901234567890.125", "0.135", "123456789012345678901234567889.99"},
      {"1e300", "-1e300", "2" + std::string(300, '0') + ".00"},  // past a double's range, still exact
      {"abc", "1.005", "     -1.01"},     // a text that is no number counts as 0
      {"0", "+-1", "      0.00"},        // two signs: no number either
  };
  // Each pair replaces the two balances in an otherwise unchanged row. Results longer than ten
  // bytes are expected in full, as in the 1e300 case: the width is a minimum.
  for (const auto& c : cases) {
    Row r = today;
    for (auto& [name, value] : r) {
      if (name == "post_balance") value = c.post;
      if (name == "occur_balance") value = c.occur;
    }
    const std::string text = Answer({r}).Run(404);
    // Field 7 counting from 0, after date, flag, name, amount, remark, serial number and account.
    EXPECT_EQ(GetField(text, 7, '|'), c.before) << c.post << " - " << c.occur;
  }
}

// 1011 and 1013 answer with a bare number, without a bar or line end, while 452 and 1012 write
// complete lines.
TEST_F(Formatters, BankTransfers) {
  const Row bank = {{"bank_no", "1"}, {"bank_account", "6222"}, {"bank_name", "BK"}};
  // Between the name and the closing 0 the line has a fixed 1 and a run of empty fields; the row
  // holds just three columns.
  EXPECT_EQ(Answer({bank, With(bank, "bank_no", "2")}).Run(452),
            "1|6222||BK|1||||||||0|\r\n2|6222||BK|1||||||||0|\r\n");

  EXPECT_EQ(Answer(Rows{{{"entrust_no", "88"}}}).Run(1011), "88");
  // The row carries both numbers, and 1013 must pick serial_no.
  EXPECT_EQ(Answer(Rows{{{"serial_no", "S5"}, {"entrust_no", "9"}}}).Run(1013), "S5");
  EXPECT_EQ(Answer({}, {"serial_no"}).Run(1013), "");

  // Makes rows that differ in entrust_no alone, so the order of the output lines is visible.
  auto request = [](const std::string& no) {
    return Row{{"fund_account", "880012"}, {"entrust_no", no},     {"trans_name", "T"},
               {"occur_balance", "100"},   {"bank_name", "BK"},    {"entrust_time", "93000"},
               {"entrust_name", "E"},      {"cancel_info", "C"},   {"entrust_status", "2"}};
  };
  // Rows are written from last to first, N3 before N1. entrust_no fills two fields, and the day is
  // the clock's, as the row has no date column.
  EXPECT_EQ(Answer({request("N1"), request("N2"), request("N3")}).Run(1012),
            "880012|N3|N3|T|100|BK|93000|20250201|E|C|2|\r\n"
            "880012|N2|N2|T|100|BK|93000|20250201|E|C|2|\r\n"
            "880012|N1|N1|T|100|BK|93000|20250201|E|C|2|\r\n");
  EXPECT_EQ(Answer({}, {"entrust_no"}).Run(1012), "");
}

// A transfer whose request field 11 is exactly "True" leaves one line in the log sink. The answer
// to the client is the same with or without it.
TEST_F(Formatters, SignedTransfersAreNotedInTheDaysFile) {
  std::vector<std::pair<std::string, std::string>> lines;
  // The sink stores its calls in the outer vector, so they outlive the Answer made here. The sink,
  // the folder and the request are all set before Run, which reads them.
  auto run = [&](const std::string& body, const std::string& appDir = "/srv/gw") {
    Answer a(Rows{{{"entrust_no", "88"}}});
    a.prepare.LogSink = [&](const std::string& file, const std::string& line) { lines.emplace_back(file, line); };
    a.prepare.AppDir = appDir;
    a.Request(body);
    return a.Run(1011);
  };
  // The log line is GBK, so the expected text is converted before comparing.
  const std::string tail = Gbk("进行了数字签名操作-[转账]");
  EXPECT_EQ(run("h|x|880012|pw|fp|bp|12|500|B8|f9|f10|True|"), "88");
  // Fatal on failure, since the checks below index the first element.
  ASSERT_EQ(lines.size(), 1u);
  // The file name is the folder, then Log/, the clock's day and CA.log.
  EXPECT_EQ(lines[0].first, "/srv/gw/Log/20250201CA.log");
  EXPECT_EQ(lines[0].second, Gbk(":客户") + "880012" + tail);

  // Cleared so that the check after the loop sees just the calls made inside it.
  lines.clear();
  // The comparison is exact: other capitals, a trailing blank, an empty flag and "1" leave no
  // line, but the transfer is still answered.
  for (const char* flag : {"true", "TRUE", "True ", "", "1"}) {
    EXPECT_EQ(run(std::string("h|x|880012|pw|fp|bp|12|500|B8|f9|f10|") + flag + "|"), "88") << flag;
  }
  EXPECT_TRUE(lines.empty());

  // A CR LF in the client's account text must not start a forged line.
  EXPECT_EQ(run("h|x|8800\r\n09:00:00->x\x7f|pw|fp|bp|12|500|B8|f9|f10|True|", "/srv/gw/"), "88");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "/srv/gw/Log/20250201CA.log");
  EXPECT_EQ(lines[0].second, Gbk(":客户") + "880009:00:00->x" + tail);
  EXPECT_EQ(lines[0].second.find('\n'), std::string::npos);

  // Without a sink the answer is the same and nothing is written.
  Answer quiet(Rows{{{"entrust_no", "88"}}});
  // LogSink is left unset here, so the formatter has to check for one before writing.
  quiet.Request("h|x|880012|pw|fp|bp|12|500|B8|f9|f10|True|");
  EXPECT_EQ(quiet.Run(1011), "88");
}

// 1017 sorts rows into blocks by credited_type, 1 to 4, whatever order they arrive in, and keeps
// the arrival order inside a block: 8001 stays before 8002. Types 9 and 11 are left out, and 11
// must not pass as a 1 by its first digit.
TEST_F(Formatters, LinkedTradingInformationInBlocks) {
  // This row comes first and therefore sets the columns of the whole answer. It lists every column
  // the later rows use, empty where a member has no value; Answer would drop a value whose column
  // is missing here.
  const Row member1 = {{"credited_type", "2"}, {"combine_no", "C1"}, {"combine_name", ""}, {"fund_account", "8001"},
                       {"client_name", "N1"}, {"combine_password", "P1"}, {"group_no", ""}, {"group_name", ""},
                       {"futu_base_type", ""}, {"futu_base_ratio", ""}, {"order_no", ""}};
  const std::vector<Row> rows = {
      member1,
      {{"credited_type", "1"}, {"combine_no", "C1"}, {"combine_name", "CN"}},
      {{"credited_type", "4"}, {"combine_no", "C1"}, {"group_no", "G1"}, {"fund_account", "8002"},
       {"futu_base_ratio", "2"}, {"order_no", "1"}},
      {{"credited_type", "2"}, {"combine_no", "C1"}, {"fund_account", "8002"}, {"client_name", "N2"},
       {"combine_password", "P2"}},
      {{"credited_type", "9"}, {"combine_no", "C9"}},
      {{"credited_type", "11"}, {"combine_no", "C9"}},
  };
  EXPECT_EQ(Answer(rows).Run(1017),
            "1|C1|CN|0|\r\n"
            "2|C1|8001|N1|P1|\r\n2|C1|8002|N2|P2|\r\n"
            "4|C1|G1|8002|2|1|\r\n");
  EXPECT_EQ(Answer({}, {"credited_type"}).Run(1017), "");
  // Type 3 does not occur in the rows above, so it is tested by itself. The empty futu_base_type
  // still keeps its field.
  const Row group = With(With(With(member1, "credited_type", "3"), "group_no", "G2"), "group_name", "GN");
  EXPECT_EQ(Answer({group}).Run(1017), "3|C1|G2|GN||\r\n");
}

// These answers repeat the request from field 4 on and differ in how far they go: 1020 stops after
// field 5, 1024 after 6, 1018 and 1022 after 7, and 1023 after 8.
TEST_F(Formatters, LinkedGroupAnswersEchoTheRequest) {
  const std::string body = "h|x|880012|pw|C1|G1|8002|2|3|";
  struct Case {
    int32_t upper;
    std::string want;
  } cases[] = {
      {1018, "C1|G1|8002|2|\r\n"}, {1020, "C1|G1|\r\n"},          {1022, "C1|G1|8002|2|\r\n"},
      {1023, "C1|G1|8002|2|3|\r\n"}, {1024, "C1|G1|8002|\r\n"},
  };
  for (const auto& c : cases) {
    // The section is never read: an answer without rows will do.
    EXPECT_EQ(Answer({}, {"a"}).Request(body).Run(c.upper), c.want) << c.upper;
  }
  // Without a request copy the four fields read empty, but their bars and the line end remain.
  EXPECT_EQ(Answer({}, {"a"}).Run(1018), "||||\r\n");

  // 1026 takes its line from the answer's row and needs no request, so without rows it is empty.
  EXPECT_EQ(Answer(Rows{{{"serial_no", "12"}, {"entrust_amount", "5"}, {"entrust_no", "77"}}}).Run(1026), "12|5|77|\r\n");
  EXPECT_EQ(Answer({}, {"serial_no"}).Run(1026), "");
  // Unlike the five functions above, 1027 needs a current row even though C1 comes from request
  // field 4.
  EXPECT_EQ(Answer(Rows{{{"rowcount", "3"}}}).Request("h|x|880012|pw|C1|3|").Run(1027), "C1|3|\r\n");
}

TEST_F(Formatters, AnswersWithoutRowsOrColumns) {
  // Each-row and last-to-first formatters give the empty text; current-row
  // ones fail, so that the client hears of it.
  for (int32_t f : {404, 417, 452, 1012, 1031, 1503, 1504, 1505, 1506, 1507, 1510, 1528, 1004, 1011, 1013, 1026}) {
    // The column "a" is none that these formatters read, so they must notice the lack of rows
    // before they look up a column.
    EXPECT_EQ(Answer({}, {"a"}).Run(f), "") << f;
  }
  for (int32_t f : {1002, 1003, 1027, 1508}) {
    EXPECT_THROW(Answer({}, {"a"}).Run(f), SysError) << f;
  }
  // A missing column names itself.
  try {
    // pre_rights_balance is present and rights_balance is the next one read, so the error has to
    // name that one.
    Answer(Rows{{{"pre_rights_balance", "1"}}}).Run(1508);
    ADD_FAILURE() << "no error";
  } catch (const SysError& e) {
    EXPECT_EQ(e.Message(), Gbk("找不到列 ") + "rights_balance");
  }
}

// Guards against a table entry that exists but has no formatter behind it. The pointer to the
// entry is checked fatally first, because the following check dereferences it.
TEST_F(Formatters, EveryFormatterOfThisFamilyIsFilled) {
  for (int32_t f : {1002, 1003, 1528, 1508, 1510, 1506, 1507, 1504, 1505, 1503, 1031, 404, 417, 1004, 452, 1011,
                    1013, 1012, 1017, 1018, 1020, 1022, 1023, 1024, 1026, 1027}) {
    const TFormatterRow* row = FindFormatter(f);
    ASSERT_NE(row, nullptr) << f;
    EXPECT_NE(row->Formatter, nullptr) << f;
  }
}

}  // namespace
}  // namespace kelv
