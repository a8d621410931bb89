// Answer texts of the stop-loss parameters, conditional orders, batch orders,
// withdrawal bookings, combination orders, linked-order queries and the
// single answers beside them, and the monitoring-centre token.

#include "tests/messaging/formatter_fixture_test.h"

#include <map>
#include <memory>
#include <set>

#include "messaging/Cl_crypt32.h"
#include "platform/Deployment.h"

namespace kelv {
namespace {

// Checks the texts that the formatters make for conditional orders and their neighbours, and the
// token of function 1532. Row constants at file scope hold one complete record per order kind; the
// tests change single columns with With, so two expected texts differ just where that column
// shows. Most tables go through CheckCases, which builds the answer, adds the request copy and
// compares the whole text. Dates of 20250201 and the account 880012 come from the shared fixture
// and Answer, not from the rows. The token tests need scrambler settings, which their own fixture
// installs before each test and removes after it.
struct Case {
  int32_t upper;
  Rows rows;
  std::string request;  // the request copy; empty: none kept
  std::string want;
};

// Runs every case even when one fails: a SysError becomes a non-fatal failure with its message,
// and the loop goes on to the next case. The function number alone labels a failure, so where a
// number occurs twice in a table, as 1513 does, the texts have to tell the cases apart.
void CheckCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // With rows, Answer takes the column names from the first row and drops this list.
    Answer a(c.rows, {"a"});  // a section needs a column even without rows
    // An empty string stands for no copy at all, so these tables cannot express a copy that is
    // kept but empty.
    if (!c.request.empty()) a.Request(c.request);
    std::string text;
    try {
      text = a.Run(c.upper);
    } catch (const SysError& e) {
      // The message is in GBK and is converted so that it reads properly in UTF-8 test output.
      ADD_FAILURE() << c.upper << ": " << GbkToUtf8(e.Message());
      continue;
    }
    EXPECT_EQ(text, c.want) << c.upper;
  }
}

// The empty business_amount is deliberate: it must come out as a bare 0, not as a blank or padded
// field. init_date lies a day before the fixture's clock, so a date taken from the row can be told
// from today's.
const Row kLinked = {{"serial_no", "S1"},      {"combine_no", "C1"},       {"group_no", "G1"},
                     {"fund_account", "880014"}, {"contract_code", "cu2501"}, {"futures_direction", "1"},
                     {"entrust_bs", "2"},        {"futu_entrust_price", "72000"}, {"entrust_amount", "3"},
                     {"hedge_type", "1"},        {"futu_base_type", "B"},    {"business_amount", ""},
                     {"cancel_amount", "12"},    {"curr_time", "93005"},     {"batch_no", "N1"},
                     {"position_str", "P1"},     {"init_date", "20250131"}};

// In both functions hedge_type "1" is written as 0, while "0" (1511) and "2" (1512) are written as
// 1. 1511 right-aligns its amounts in ten bytes, so 3 becomes nine blanks and a 3; 1512 writes
// them without padding and adds init_date. Two rows give two lines, each closed by CR LF.
TEST_F(Formatters, LinkedOrderQueries) {
  CheckCases({
      {1511, {kLinked}, "", "S1|C1|G1|880014|cu2501|1|2|72000|" + W("3") + "|0|B|0|" + W("12") + "|93005|N1|P1\r\n"},
      {1511, {With(With(kLinked, "hedge_type", "0"), "business_amount", "12")}, "",
       "S1|C1|G1|880014|cu2501|1|2|72000|" + W("3") + "|1|B|" + W("12") + "|" + W("12") + "|93005|N1|P1\r\n"},
      {1512, {kLinked, With(kLinked, "hedge_type", "2")}, "",
       "S1|C1|G1|880014|cu2501|1|2|72000|3|0|B|0|0|93005|20250131|\r\n"
       "S1|C1|G1|880014|cu2501|1|2|72000|3|1|B|0|0|93005|20250131|\r\n"},
  });
}

// The two price triggers carry different numbers, 1, 2, 3, 71000 for the loss and 1, 4, 5, 73000
// for the profit, so columns swapped between them change the text. init_date is older than the
// clock's day, which separates 1513 from 1514.
const Row kStopLoss = {{"serial_no", "7"},           {"sp_entrust_status", "0"},   {"spring_status", "1"},
                       {"contract_code", "cu2501"},  {"futures_direction", "1"},   {"entrust_bs", "2"},
                       {"futu_entrust_price", "72000"}, {"entrust_amount", "3"},   {"hedge_type", "0"},
                       {"open_amount", "3"},         {"drop_amount", "0"},         {"sp_stoploss", "1"},
                       {"sp_stoploss_count", "2"},   {"sp_lossprice_type", "3"},   {"sp_stoploss_price", "71000"},
                       {"sp_stopprofit", "1"},       {"sp_stopprofit_count", "4"}, {"sp_profitprice_type", "5"},
                       {"sp_stopprofited_price", "73000"}, {"valid_date", "20250210"}, {"init_date", "20250130"}};

// hedge_type "1" here becomes the 0 after the amount 2 in the expected text. The two prices
// differ, 3600 to compare and 3610 to spring, so each has to land in its own place.
const Row kPrice = {{"serial_no", "8"},         {"sp_entrust_status", "0"}, {"spring_status", "1"},
                    {"contract_code", "rb2505"}, {"futures_direction", "1"}, {"entrust_bs", "1"},
                    {"entrust_amount", "2"},     {"hedge_type", "1"},        {"price_type", "1"},
                    {"price_mode", "2"},         {"compare_price", "3600"},  {"springed_count", "0"},
                    {"spring_price_type", "1"},  {"spring_price", "3610"},   {"spring_price_diff", "5"},
                    {"valid_date", "20250210"},  {"init_date", "20250129"}};

// The two hedge columns hold opposite values, "1" and "0", and so appear as 0 and 1. A formatter
// that read one of them twice would fail. There is no valid_date in this row, and the expected
// text has no place for one.
const Row kTrade = {{"serial_no", "9"},          {"sp_entrust_status", "0"},   {"spring_status", "1"},
                    {"contract_code", "m2505"},   {"futures_direction", "1"},   {"entrust_bs", "1"},
                    {"entrust_amount", "2"},      {"futu_entrust_price", "2900"}, {"hedge_type", "1"},
                    {"spring_amount", "1"},       {"business_amount", "0"},     {"springed_amount", "0"},
                    {"spring_contract_code", "m2509"}, {"spring_futu_direction", "1"}, {"spring_entrust_bs", "2"},
                    {"spring_entrust_amount", "1"}, {"spring_hedge_type", "0"}, {"spring_price_type", "1"},
                    {"spring_price", "2950"},     {"spring_price_diff", "2"},   {"init_date", "20250128"}};

// Columns ending in _sec describe the second contract and follow the first contract's fields in
// the text. futures_direction is written near the end, after the valid date and an empty field,
// not beside the contract as in the other three order kinds.
const Row kArbitrage = {{"serial_no", "10"},        {"sp_entrust_status", "0"},  {"spring_status", "1"},
                        {"contract_code", "cu2501"}, {"entrust_bs", "1"},        {"entrust_amount", "1"},
                        {"hedge_type", "1"},        {"spring_price_type", "1"}, {"spring_price", "72000"},
                        {"spring_price_diff", "1"}, {"contract_code_sec", "cu2505"}, {"entrust_bs_sec", "2"},
                        {"entrust_amount_sec", "1"}, {"hedge_type_sec", "0"},   {"spring_price_type_sec", "2"},
                        {"spring_price_sec", "72100"}, {"spring_price_diff_sec", "3"}, {"arbitsp_price_diff", "100"},
                        {"updown_diff", "4"},       {"valid_date", "20250210"}, {"futures_direction", "1"},
                        {"init_date", "20250127"}};

// The functions come in pairs over the same row. The odd number puts the clock's day, 20250201,
// after the account; the even one puts the row's init_date there. The rest of the line is the same
// for both.
TEST_F(Formatters, ConditionalOrderQueries) {
  // The part after account and day, shared by 1513 and 1514. The 1 after the amount 3 is
  // hedge_type "0" turned round; the empty field before the line end has no column in the row.
  const std::string stop =
      "7|0|1|cu2501|1|2|72000|3|1|3|0|1|2|3|71000|1|4|5|73000|20250210||\r\n";
  const std::string price = "8|0|1|rb2505|1|1|2|0|1|2|3600|0|1|3610|5|20250210||\r\n";
  const std::string trade = "9|0|1|m2505|1|1|2|2900|0|1|0|0|m2509|1|2|1|1|1|2950|2||\r\n";
  // Reading from the end: 20250210 is valid_date, then an empty field, then futures_direction 1,
  // then another empty field.
  const std::string arbitrage = "10|0|1|cu2501|1|1|0|1|72000|1|cu2505|2|1|1|2|72100|3|100|4|20250210||1||\r\n";
  // With two rows, as for 1518, the account and day are repeated at the start of each line.
  CheckCases({
      // H0 on the stop-loss orders: "0" gives "1", anything else "0".
      {1513, {kStopLoss}, "", "880012|20250201|" + stop},
      {1513, {With(kStopLoss, "hedge_type", "1")}, "",
       "880012|20250201|7|0|1|cu2501|1|2|72000|3|0|3|0|1|2|3|71000|1|4|5|73000|20250210||\r\n"},
      // A past day's order shows its own day.
      {1514, {kStopLoss}, "", "880012|20250130|" + stop},
      {1515, {kPrice}, "", "880012|20250201|" + price},
      {1516, {kPrice}, "", "880012|20250129|" + price},
      {1517, {kTrade}, "", "880012|20250201|" + trade},
      {1518, {kTrade, kTrade}, "", "880012|20250128|" + trade + "880012|20250128|" + trade},
      {1519, {kArbitrage}, "", "880012|20250201|" + arbitrage},
      {1520, {kArbitrage}, "", "880012|20250127|" + arbitrage},
  });
}

// Three sources are told apart here. Some functions write request fields and work without rows,
// some write the answer's row, and 1037 and 1039 mix both. The request names account 8001 while
// the session has 880012, so the expected text shows which one was used.
TEST_F(Formatters, ConditionalOrderChanges) {
  const Rows counts = {{{"total_count", "3"}, {"withdrw_count", "1"}}};
  // Fields count from 0: 8001 is field 2, 12 is field 4 and 3 is field 5. 1038 writes just these
  // three, hence "8001|12|3|"; the password in field 3 must not appear.
  const std::string req = "h|x|8001|pw|12|3|";
  // 1029 and 1030 end with a 0 that has no bar after it, unlike the lines below them. In the 1041
  // case the count " 1\t" must lose its blank and tab, giving 1.
  CheckCases({
      {1029, {}, "h|x|8001|pw|IF0812|", "8001|IF0812|0\r\n"},
      {1030, {}, "h|x|8001|pw|IF0812|", "8001|IF0812|0\r\n"},
      {1032, {{{"serial_no", "7"}, {"entrust_no", "12"}}}, "", "880012|7|12|\r\n"},
      {1033, counts, "", "880012|3|1|\r\n"},
      {1034, counts, "", "880012|3|1|\r\n"},
      {1043, counts, "", "880012|3|1|\r\n"},
      {1048, counts, "", "880012|3|1|\r\n"},
      {1038, {}, req, "8001|12|3|\r\n"},
      {1042, {}, req, "8001|12|3|\r\n"},
      {1047, {}, req, "8001|12|3|\r\n"},
      // Without a request copy field 2 reads empty.
      {1039, counts, "", "880012||3|1|\r\n"},
      {1039, counts, req, "880012|8001|3|1|\r\n"},
      {1037, {{{"serial_no", "5"}}}, "", "880012||5|\r\n"},
      {1037, {{{"serial_no", "5"}}}, req, "880012|8001|5|\r\n"},
      {1041, {{{"total_count", "2"}, {"withdrw_count", " 1\t"}, {"entrust_no", "12"}}}, "", "880012|2|1|12|\r\n"},
      {1046, {{{"serial_no", "5"}}}, "", "880012|5|\r\n"},
  });
}

// Line ends differ and are part of the format: 1000, 1054, 1055 and 1534 close with a bar and no
// CR LF, the other non-empty answers here with both. 1019 writes request fields 4 to 7 but still
// needs a row, which is why its case carries a dummy one.
TEST_F(Formatters, BatchBookingAndCombinationAnswers) {
  // Values in need of tidying: F2 is written as 2, "3.0" as 3, the empty business_amount as 0, the
  // price 2900 as 2900.00, and " C9 " loses its blanks.
  const Row batch = {{"batch_no", "N1"},       {"futu_exch_type", "F2"},   {"contract_code", "m2505"},
                     {"futures_direction", "1"}, {"entrust_bs", "1"},      {"hedge_type", "1"},
                     {"futu_entrust_price", "2900"}, {"entrust_amount", "3.0"}, {"business_amount", ""},
                     {"cancel_amount", "1"},    {"confirm_no", " C9 "}};
  // The empty execute_date must keep its place between the bars, or all later fields would move up
  // by one. max_balance 1000.5 is written with two decimals but without padding.
  const Row booking = {{"serial_no", "31"},     {"money_type", "0"},       {"curr_date", "20250201"},
                       {"curr_time", "93000"},  {"draw_type", "1"},        {"draw_type_name", "T"},
                       {"bank_no", "1"},        {"precont_date", "20250203"}, {"execute_date", ""},
                       {"valid_date", "20250210"}, {"max_balance", "1000.5"}, {"treat_status", "0"},
                       {"treat_status_name", "N"}, {"remark", "r"},        {"position_str", "31"}};
  // 900.125 is exactly representable in binary, so it is a true tie: rounding half to even would
  // give 900.12, while the expected text is 900.13, half away from zero. The negative limits show
  // that the sign counts towards the ten bytes.
  const Row check = {{"arbitrage_code", "SP"},   {"futu_exch_type", "F1"},  {"arbi_status", "0"},
                     {"arbicode", "SPcu"},       {"leg_num", "2"},          {"futu_price_step", "10"},
                     {"high_limit_price", "1000"}, {"low_limit_price", "-1000"}, {"max_limit_amount", "500"},
                     {"min_limit_amount", "1"},  {"uplimited_price", "900.125"}, {"downlimited_price", "-900"}};
  CheckCases({
      {1000, {{{"curr_datetime", "20250201093000"}}}, "", "20250201093000|||"},
      {1019, {{{"a", "b"}}}, "h|x|880012|pw|C1|G1|g|1|", "C1|G1|g|1|\r\n"},
      {1050, {{{"serial_no", "S"}, {"entrust_no", "12"}}}, "", "880012|S|12|\r\n"},
      {1051, {{{"serial_no", "31"}}}, "", "880012|31|\r\n"},
      {1052, {{{"serial_no", "32"}}}, "", "880012|32|\r\n"},
      {1054, {check}, "",
       "SP|1|0|SPcu|2|" + W("10.00") + "|" + W("1000.00") + "|" + W("-1000.00") + "|" + W("500") + "|" + W("1") +
           "|" + W("900.13") + "|" + W("-900.00") + "|"},
      {1055, {{{"batch_no", "B"}, {"entrust_no", "12"}, {"entrust_status", "2"}}}, "", "B|12|2|"},
      {1522, {batch, With(batch, "hedge_type", "0")}, "",
       "880012|N1|2|m2505|1|1|0|2900.00|3|0|1|C9|\r\n880012|N1|2|m2505|1|1|1|2900.00|3|0|1|C9|\r\n"},
      {1525, {booking}, "", "31|880012|0|20250201|93000|1|T|1|20250203||20250210|1000.50|0|N|r|31|\r\n"},
      {1527,
       {{{"bank_no", "1"}, {"bank_name", "A"}, {"bank_account", "62"}},
        {{"bank_no", "3"}, {"bank_name", "B"}, {"bank_account", "63"}},
        {{"bank_no", "4"}, {"bank_name", "C"}, {"bank_account", "64"}}},
       "", "1|A|62|\r\n3|B|63|\r\n4|C|64|\r\n"},
      // The exchange code whole, where 1522 writes its letter.
      {1533, {{{"futu_exch_type", "F2"}, {"arbicontract_id", "SP m2505&m2509"}}}, "", "F2|SP m2505&m2509|\r\n"},
      {1534, {{{"bk_lower_limit_out", "10000.00"}}}, "", "10000.00|"},
      // The fund password check says nothing whatever the answer holds.
      {1056, {{{"error_info", "x"}, {"serial_no", "1"}}}, "", ""},
  });
}

TEST_F(Formatters, ThisFamilyWithoutRows) {
  // What each scope makes of an answer without rows (its columns are there):
  // the empty text, an error for the current-row formatters, the request's
  // fields for those that never read the section.
  const std::string req = "h|x|8001|pw|A|B|C|D|";
  // The expected values come from fields 2, 4 and 5 of the request above: 8001, A and B.
  const std::map<int32_t, std::string> requestOnly = {
      {1029, "8001|A|0\r\n"}, {1030, "8001|A|0\r\n"}, {1038, "8001|A|B|\r\n"},
      {1042, "8001|A|B|\r\n"}, {1047, "8001|A|B|\r\n"}};
  const std::set<int32_t> currentRow = {1000, 1033, 1034, 1037, 1039, 1041, 1043, 1046, 1048, 1050, 1051, 1052,
                                        1054, 1055};
  const std::set<int32_t> empty = {1019, 1032, 1056, 1511, 1512, 1513, 1514, 1515, 1516, 1517, 1518,
                                   1519, 1520, 1522, 1525, 1527, 1532, 1533, 1534};
  // 5 + 14 + 19 = 38, the 37 numbers of the filled-formatter test plus 1056. A number repeated
  // inside one set is stored once, so the sum would fall short and fail here.
  EXPECT_EQ(requestOnly.size() + currentRow.size() + empty.size(), 38u);
  const std::vector<std::string> names = {"serial_no", "total_count", "withdrw_count", "curr_datetime",
                                          "company_id", "cfmmc_key", "key_id", "bk_lower_limit_out"};
  for (const auto& [f, want] : requestOnly) {
    EXPECT_EQ(Answer({}, names).Request(req).Run(f), want) << f;
  }
  for (const int32_t f : currentRow) EXPECT_THROW(Answer({}, names).Request(req).Run(f), SysError) << f;
  for (const int32_t f : empty) EXPECT_EQ(Answer({}, names).Request(req).Run(f), "") << f;
  // The scope of every formatter of this family is the one tested here.
  for (const int32_t f : currentRow) EXPECT_EQ(FindFormatter(f)->Scope, TScope::CurrentRow) << f;
  for (const auto& [f, want] : requestOnly) EXPECT_EQ(FindFormatter(f)->Scope, TScope::RequestOnly) << f;
}

// 1050 writes serial_no and then entrust_no. The row has just the first, so the error has to name
// the second.
TEST_F(Formatters, MissingColumnNamesItself) {
  try {
    Answer(Rows{{{"serial_no", "1"}}}).Run(1050);
    // Reached when Run returns normally; without it a missing exception would let the test pass.
    ADD_FAILURE() << "no error";
  } catch (const SysError& e) {
    // This source is UTF-8 and the message GBK, so the fixed part goes through Gbk before the
    // bytes are compared.
    EXPECT_EQ(e.Message(), Gbk("找不到列 ") + "entrust_no");
  }
}

TEST_F(Formatters, EveryFormatterOfTheSecondFamilyIsFilled) {
  for (int32_t f : {1000, 1019, 1029, 1030, 1032, 1033, 1034, 1037, 1038, 1039, 1041, 1042, 1043, 1046, 1047,
                    1048, 1050, 1051, 1052, 1054, 1055, 1511, 1512, 1513, 1514, 1515, 1516, 1517, 1518, 1519,
                    1520, 1522, 1525, 1527, 1532, 1533, 1534}) {
    const TFormatterRow* row = FindFormatter(f);
    // A fatal check, because the next one dereferences the pointer.
    ASSERT_NE(row, nullptr) << f;
    EXPECT_NE(row->Formatter, nullptr) << f;
  }
  // Only the fund password check answers nothing, by its scope.
  for (const TFormatterRow& row : FormatterTable()) {
    // Compares two truth values, so it fails both for an unfilled formatter elsewhere in the table
    // and for 1056 gaining one.
    EXPECT_EQ(row.Formatter == nullptr, row.UpperFunc == 1056) << row.UpperFunc;
  }
  EXPECT_EQ(FindFormatter(1056)->Scope, TScope::Nothing);
}

// The monitoring-centre token. The expected tokens were worked out with
// openssl on the command line (see the token library's tests), not by the
// code under test.
class CfmmcTokens : public Formatters {
 protected:
  // The base SetUp comes first, as it sets the clock. The settings must be in place before a test
  // body calls ScramblePassword.
  void SetUp() override {
    Formatters::SetUp();
    auto d = std::make_shared<DeploymentSettings>();
    d->scramblerC1 = 0x1234;
    d->scramblerC2 = 0x5678;
    // At 27 characters the text is longer than the 20 bytes a key is cut to.
    d->scramblerFallback = "FALLBACK-TEXT-OF-27-CHARS-X";
    SetDeployment(d);
  }
  // The settings are shared by the whole process; dropping them keeps these values out of tests
  // that run later.
  void TearDown() override { SetDeployment(nullptr); }

  // Builds a one-row answer and replaces Answer's account before the run, so that each case can
  // choose its own.
  std::string Run(const std::string& companyId, const std::string& keyId, const std::string& cfmmcKey,
                  const std::string& account = "880012") {
    Answer a(Rows{{{"company_id", companyId}, {"key_id", keyId}, {"cfmmc_key", cfmmcKey}}});
    a.prepare.Account = account;
    return a.Run(1532);
  }
};

// The key number is key_id without its two lowest bits: 16, 17 and 19 all give 4. Taken as an
// unsigned 32-bit value, -4 is 4294967292, and a quarter of that is 1073741823. A key_id that is
// no number, "x", gives 0. The text is the company, the key number and the token, each closed by a
// bar.
TEST_F(CfmmcTokens, TokenOfTheAnswersKey) {
  // The column carries the key in scrambled form, so the tests scramble a plain key first.
  const std::string k = ScramblePassword("k");
  struct Case {
    const char* what;
    std::string companyId, keyId, cfmmcKey, account, want;
  } cases[] = {
      // key_id 17 is key number 4.
      {"key number 4", "0001", "17", k, "8001", "0001|4|5XD3SS40bOCXsipB5SLr|"},
      {"blanks around the key", "0001", "17", "  " + k + " ", "8001", "0001|4|5XD3SS40bOCXsipB5SLr|"},
      {"own account", "0001", "16", k, "880012", "0001|4|7kXseXrfStkiDiRgU8vN|"},
      // -4 shifted as the unsigned value it is; the company cut to 9 bytes.
      {"negative key_id", "CCCCCCCCCABC", "-4", k, "880012", "CCCCCCCCC|1073741823|9Z5gCfKD3pqbrQSyYZjN|"},
      {"account cut to 15 bytes", "0001", "19", k, "1234567890123456789", "0001|4|Q3GVnSvc813M/AerMzar|"},
      {"key cut to 20 bytes", "0001", "x", ScramblePassword("ABCDEFGHIJKLMNOPQRSTUVWXY"), "880012",
       "0001|0|y+zEshIFAjMUdqE5I1zX|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.companyId, c.keyId, c.cfmmcKey, c.account), c.want);
  }
}

// A key that cannot be used gives the empty text, not an error. The NUL case passes an explicit
// length of 2, since a plain literal would end at the NUL and repeat the empty-key case.
TEST_F(CfmmcTokens, NoTokenWithoutAUsableKey) {
  const std::string k = ScramblePassword("k");
  struct Case {
    const char* what;
    std::string companyId, cfmmcKey;
  } cases[] = {
      {"no company", "", k},
      {"key of blanks", "0001", "   "},
      {"empty key", "0001", ""},
      // The scrambler's fallback text is no one's key.
      {"key that does not unscramble", "0001", "12345"},
      {"key with a bad group", "0001", "123456abc"},
      {"key that unscrambles to nothing", "0001", ScramblePassword("")},
      {"key that starts with a NUL", "0001", ScramblePassword(std::string("\0k", 2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The key_id 17 is one that yields a token in the test above, so the empty text must come from
    // the company or the key.
    EXPECT_EQ(Run(c.companyId, "17", c.cfmmcKey), "");
  }
  EXPECT_EQ(Answer({}, {"company_id", "key_id", "cfmmc_key"}).Run(1532), "");
  // Without the deployment's scrambler settings no key unscrambles.
  SetDeployment(nullptr);
  // k was scrambled while the settings were still present, so it is the unscrambling that has
  // nothing to work with.
  EXPECT_EQ(Run("0001", "17", k), "");
}

// Columns are looked up as they are needed. An empty company ends the work before cfmmc_key is
// read, so its absence goes unnoticed; with a company, either missing column is an error.
TEST_F(CfmmcTokens, MissingColumnsFail) {
  // Without a company the key is not looked for.
  EXPECT_EQ(Answer(Rows{{{"company_id", ""}, {"key_id", "17"}}}).Run(1532), "");
  EXPECT_THROW(Answer(Rows{{{"company_id", "0001"}, {"key_id", "17"}}}).Run(1532), SysError);
  // The key itself is usable, which leaves the missing key_id as the sole cause of the error.
  EXPECT_THROW(Answer(Rows{{{"company_id", "0001"}, {"cfmmc_key", ScramblePassword("k")}}}).Run(1532), SysError);
}

}  // namespace
}  // namespace kelv
