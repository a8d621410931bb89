// Requests of the order, query, transfer and linked-group functions, built
// from client bodies and read back column by column from the packet.

#include "tests/messaging/builder_fixture_test.h"

namespace kelv {
namespace {

// The password column carries field 4, "o2", and new_password field 5; field 3, "old", does not go
// up. Both client functions end in 201 and are told apart by password_type, "2" for 5101 and "1"
// for 5103.
TEST_F(Builders, PasswordChanges) {
  // The branch in field 6 follows the integer rule, but falls back to "0" where the rule fails: "
  // 12" gives "12", while "12 " and "ab" give "0" and the build still succeeds. 5103 keeps "0"
  // even with a good "12" in field 6. Its account is expected without the blanks that surround it
  // in the body.
  Check({
      {"login password", "5101", "h|x|880012|old|o2|new|12|", 201,
       Join(Common("201", "880012", "o2", "12"), {{"password_type", "2"}, {"new_password", "new"}})},
      {"branch with a blank in front", "5101", "h|x|880012|old|o2|new| 12|", 201,
       Join(Common("201", "880012", "o2", "12"), {{"password_type", "2"}, {"new_password", "new"}})},
      {"branch with a blank behind", "5101", "h|x|880012|old|o2|new|12 |", 201,
       Join(Common("201", "880012", "o2", "0"), {{"password_type", "2"}, {"new_password", "new"}})},
      {"branch of letters", "5101", "h|x|880012|old|o2|new|ab|", 201,
       Join(Common("201", "880012", "o2", "0"), {{"password_type", "2"}, {"new_password", "new"}})},
      {"transfer password", "5103", "h|x| 880012 |old|o2|new|12|", 201,
       Join(Common("201", "880012", "o2"), {{"password_type", "1"}, {"new_password", "new"}})},
  });
}

TEST_F(Builders, ContractAndPriceChecks) {
  // Shared by 5201 and 5455, which must yield the same packet for the same body. The hedge flag
  // "0" in field 9 goes up as "1".
  const Cols price = {{"futu_exch_type", "FA"},    {"contract_code", "cu2501"}, {"futures_direction", "1"},
                      {"entrust_bs", "2"},         {"futu_entrust_price", "72000"}, {"hedge_type", "1"}};
  // The price check drops the blank before the exchange, so " A" becomes "FA"; order entry keeps
  // it and sends "F A". A field of blanks gives an empty exchange without the "F". The last case
  // also turns the hedge flag the other way, from "1" to "0".
  Check({
      {"contract code", "5200", "h|x|880012|pw|cu2501|", 1002,
       Join(Common("1002", "880012", "pw"),
            {{"futu_exch_type", ""}, {"contract_code", "cu2501"}, {"futures_account", ""}})},
      {"price check", "5201", "h|x|880012|pw| A|cu2501|1|2|72000|0|", 1003,
       Join(Common("1003", "880012", "pw"), price)},
      {"price check 2, same packet", "5455", "h|x|880012|pw| A|cu2501|1|2|72000|0|", 1003,
       Join(Common("1003", "880012", "pw"), price)},
      {"price check, blank exchange", "5201", "h|x|880012|pw|  |cu2501|1|2|72000|1|", 1003,
       Join(Common("1003", "880012", "pw"),
            {{"futu_exch_type", ""}, {"contract_code", "cu2501"}, {"futures_direction", "1"},
             {"entrust_bs", "2"}, {"futu_entrust_price", "72000"}, {"hedge_type", "0"}})},
  });
}

// The eight own columns of an order whose body has the values of front below. Only the exchange
// and the hedge flag are parameters, because the cases vary nothing else.
Cols OrderOwn(const std::string& exch, const std::string& hedge) {
  return {{"futures_account", "SH01"}, {"futu_exch_type", exch},        {"contract_code", "cu2501"},
          {"futures_direction", "1"},  {"entrust_bs", "1"},            {"futu_entrust_price", "72000"},
          {"entrust_amount", "3"},     {"hedge_type", hedge}};
}

TEST_F(Builders, OrderEntryAndCancellation) {
  // Ends with field 11 closed, so whatever a case appends is field 12, the hedge flag. Appending a
  // single bar makes that field present but empty.
  const std::string front = "h|x|880012|pw|1|SH01|cu2501|1|1|72000|3|f11|";
  // Only the exact text "0" in field 12 gives hedge_type "1"; "1", an empty field and " 0" all
  // give "0". The batch order 5457 decides the other way round, so there an empty flag gives "1",
  // and the two rules cannot be merged. A cancellation uses the account and password in fields 5
  // and 6 only when the body has exactly seven fields: with six or eight, the request's own pair
  // goes up.
  Check({
      {"hedge asked", "5202", front + "0|", 1004, Join(Common("1004", "880012", "pw"), OrderOwn("F1", "1"))},
      {"speculation", "5202", front + "1|", 1004, Join(Common("1004", "880012", "pw"), OrderOwn("F1", "0"))},
      {"empty hedge flag", "5202", front + "|", 1004, Join(Common("1004", "880012", "pw"), OrderOwn("F1", "0"))},
      {"blank before 0", "5202", front + " 0|", 1004, Join(Common("1004", "880012", "pw"), OrderOwn("F1", "0"))},
      // Field 0 is "0", but field 12 is missing: the flag is not read.
      {"only twelve fields", "5202", "0|x|880012|pw|1|SH01|cu2501|1|1|72000|3|f11|", 1004,
       Join(Common("1004", "880012", "pw"), OrderOwn("F1", "0"))},
      {"exchange behind a blank", "5202", "h|x|880012|pw| A|SH01|cu2501|1|1|72000|3|f11|1|", 1004,
       Join(Common("1004", "880012", "pw"), OrderOwn("F A", "0"))},
      {"exchange of blanks", "5202", "h|x|880012|pw|  |SH01|cu2501|1|1|72000|3|f11|1|", 1004,
       Join(Common("1004", "880012", "pw"), OrderOwn("", "0"))},
      {"cancel, own account", "5203", "h|x|880012|pw|77|8002|qq|", 1005,
       Join(Common("1005", "8002", "qq"), {{"entrust_no", "77"}})},
      {"cancel, six fields", "5203", "h|x|880012|pw|77|8002|", 1005,
       Join(Common("1005", "880012", "pw"), {{"entrust_no", "77"}})},
      {"cancel, eight fields", "5203", "h|x|880012|pw|77|8002|qq|z|", 1005,
       Join(Common("1005", "880012", "pw"), {{"entrust_no", "77"}})},
  });
}

TEST_F(Builders, OrderAndTradeQueries) {
  // The same day as the fixture's clock, so that a range from today to today selects the today
  // function.
  const std::string today = "20250201";
  // The status in field 9 is not passed on as it came: "13" is expected as "345", and in the
  // history case below "E1" is expected as "D3".
  const Cols ordersToday = {{"futu_exch_type", ""},     {"futures_account", ""}, {"contract_code", "cu2501"},
                            {"en_entrust_status", "345"}, {"query_direction", "1"}, {"request_num", "50"},
                            {"position_str", "P7"}};
  // For 5301 the other account and its password are fields 11 and 12, for 5302 fields 9 and 11.
  // The first trades case has account 8002 but an empty password, and so the request's own account
  // and password go up together. Today and history differ in more than the dates: request_num is
  // "50" against empty for orders, and the position column of trades is futu_position_str today
  // and position_str in the history. The trades history also puts its dates ahead of the exchange,
  // the orders history behind the contract code.
  Check({
      {"orders today", "5301", "h|x|880012|pw|cu2501|" + today + "|" + today + "|P7|f8|13|f10|||", 1504,
       Join(Common("1504", "880012", "pw"), ordersToday)},
      {"orders today, other account", "5301",
       "h|x|880012|pw|cu2501|" + today + "|" + today + "|P7|f8|13|f10|8002|qq|", 1504,
       Join(Common("1504", "8002", "qq"), ordersToday)},
      {"orders history", "5301", "h|x|880012|pw|cu2501|20250101|" + today + "|P7|f8|E1|f10|||", 1505,
       Join(Common("1505", "880012", "pw"),
            {{"futu_exch_type", ""}, {"futures_account", ""}, {"contract_code", "cu2501"},
             {"begin_date", "20250101"}, {"end_date", today}, {"en_entrust_status", "D3"},
             {"query_direction", "1"}, {"request_num", ""}, {"position_str", "P7"}})},
      {"trades today", "5302", "h|x|880012|pw|cu2501|" + today + "|" + today + "|P7|f8|8002|Q||", 1506,
       Join(Common("1506", "880012", "pw"),
            {{"futu_exch_type", ""}, {"futures_account", ""}, {"contract_code", "cu2501"}, {"query_mode", "Q"},
             {"query_direction", "1"}, {"request_num", "0"}, {"futu_position_str", "P7"}})},
      {"trades history, other account", "5302", "h|x|880012|pw|cu2501|20250101|20250102|P7|f8|8002|Q|qq|", 1507,
       Join(Common("1507", "8002", "qq"),
            {{"begin_date", "20250101"}, {"end_date", "20250102"}, {"futu_exch_type", ""},
             {"futures_account", ""}, {"contract_code", "cu2501"}, {"query_mode", "Q"},
             {"query_direction", "1"}, {"request_num", "0"}, {"position_str", "P7"}})},
  });
}

// In the positions query an empty account in field 10 keeps the request's own account and
// password, even with "f11" in field 11. With twelve fields, field 12 is missing and the position
// is expected empty; the text of field 0, "h", must not go up in its place.
TEST_F(Builders, PositionsFundsAndMovements) {
  // The exchange gets its "F" without any look at the content here: a single blank gives "F " and
  // "F1x" gives "FF1x". For movements, the dates in fields 4 and 5 select 404 or 417, and
  // query_direction changes with them from "0" to "1". Only 417 sends query_mode, from field 9:
  // ten fields give "M", and nine give "0".
  Check({
      {"positions, own account", "5303", "h|x|880012|pw|f4|f5| |SH01|cu2501|f9||f11|P12|", 1503,
       Join(Common("1503", "880012", "pw"),
            {{"futu_exch_type", "F "}, {"futures_account", "SH01"}, {"contract_code", "cu2501"},
             {"entrust_bs", ""}, {"query_direction", "0"}, {"query_mode", "0"}, {"request_num", "0"},
             {"futu_position_str", "P12"}})},
      {"positions, other account, twelve fields", "5303", "h|x|880012|pw|f4|f5|F1x|SH01|cu2501|f9|8002|qq|", 1503,
       Join(Common("1503", "8002", "qq"),
            {{"futu_exch_type", "FF1x"}, {"futures_account", "SH01"}, {"contract_code", "cu2501"},
             {"entrust_bs", ""}, {"query_direction", "0"}, {"query_mode", "0"}, {"request_num", "0"},
             {"futu_position_str", ""}})},
      {"funds", "5300", "h|x|880012|pw||", 1508, Join(Common("1508", "880012", "pw"), {{"money_type", "0"}})},
      {"movements today", "5304", "h|x|880012|pw|20250201|20250201|P6|", 404,
       Join(Common("404", "880012", "pw"),
            {{"money_type", "0"}, {"query_direction", "0"}, {"request_num", "0"}, {"position_str", "P6"}})},
      {"movements history, query mode", "5304", "h|x|880012|pw|20250101|20250201|P6|f7|f8|M|", 417,
       Join(Common("417", "880012", "pw"),
            {{"money_type", "0"}, {"begin_date", "20250101"}, {"end_date", "20250201"}, {"query_direction", "1"},
             {"request_num", "0"}, {"position_str", "P6"}, {"query_mode", "M"}})},
      {"movements history, nine fields", "5304", "h|x|880012|pw|20250101|20250201|P6|f7|f8|", 417,
       Join(Common("417", "880012", "pw"),
            {{"money_type", "0"}, {"begin_date", "20250101"}, {"end_date", "20250201"}, {"query_direction", "1"},
             {"request_num", "0"}, {"position_str", "P6"}, {"query_mode", "0"}})},
  });
}

// The clock stands at 09:05:07 and check_time is expected as "90507": the hour loses its leading
// zero, while minutes and seconds keep theirs.
TEST_F(Builders, BillConfirmationMarginsAndSmallQueries) {
  // A bill is confirmed for the other account in field 6 only when field 7 holds a password that
  // is more than blanks; a missing field or " \t" leaves the request's own pair. For margins,
  // field 7 is used twice. It goes up whole as futu_position_str, and it also sets identity_type:
  // "3P" gives "1", "2" gives "3", and an empty field leaves the identity empty.
  Check({
      {"bill, seven fields", "5307", "h|x|880012|pw|20250131|f5|8002|", 1008,
       Join(Common("1008", "880012", "pw"), {{"check_date", "20250131"}, {"check_time", "90507"}})},
      {"bill, blank password", "5307", "h|x|880012|pw|20250131|f5|8002| \t|", 1008,
       Join(Common("1008", "880012", "pw"), {{"check_date", "20250131"}, {"check_time", "90507"}})},
      {"bill, other account", "5307", "h|x|880012|pw|20250131|f5|8002|qq|", 1008,
       Join(Common("1008", "8002", "qq"), {{"check_date", "20250131"}, {"check_time", "90507"}})},
      {"margins, identity 3", "5309", "h|x|880012|pw|F1|cu2501|20250131|3P|", 1510,
       Join(Common("1510", "880012", "pw", "0", "1"),
            {{"futu_exch_type", "F1"}, {"contract_code", "cu2501"}, {"hold_date", "20250131"},
             {"request_num", "100"}, {"futu_position_str", "3P"}})},
      {"margins, identity 2", "5309", "h|x|880012|pw|F1|cu2501|20250131|2|", 1510,
       Join(Common("1510", "880012", "pw", "0", "3"),
            {{"futu_exch_type", "F1"}, {"contract_code", "cu2501"}, {"hold_date", "20250131"},
             {"request_num", "100"}, {"futu_position_str", "2"}})},
      {"margins, no identity", "5309", "h|x|880012|pw|F1|cu2501|20250131||", 1510,
       Join(Common("1510", "880012", "pw", "0", ""),
            {{"futu_exch_type", "F1"}, {"contract_code", "cu2501"}, {"hold_date", "20250131"},
             {"request_num", "100"}, {"futu_position_str", ""}})},
      {"stop-loss parameters", "5437", "h|x|880012|pw|", 1031, Join(Common("1031", "880012", "pw"), {})},
      {"transfer accounts", "5401", "h|x|880012|pw|", 452, Join(Common("452", "880012", "pw"), {})},
      {"exchange time", "5506", "h|x|880012|pw|", 1528,
       Join([] {
              // Called on the spot, so that the shortened list can stand inside the table as an
              // expression.
              Cols c = Common("1528", "880012", "pw");
              c.erase(c.begin());  // no version: the request opens with identity_type
              return c;
            }(),
            {})},
  });
}

TEST_F(Builders, BankTransfers) {
  // Expected columns of 1011, where only the direction varies. The branch is "100" for transfers
  // and for the balance query, not the "0" that Common assumes.
  auto transfer = [](const std::string& direction) {
    return Join(Common("1011", "880012", "pw", "100"),
                {{"fund_password", "fp"}, {"bank_password", "bp"}, {"money_type", "0"}, {"bank_no", "B8"},
                 {"transfer_direction", direction}, {"occur_balance", "500"}});
  };
  // The first four own columns of a transfer, without direction and amount: the "500" in field 7
  // of the balance bodies does not go up.
  const Cols balance = Join(Common("1013", "880012", "pw", "100"),
                            {{"fund_password", "fp"}, {"bank_password", "bp"}, {"money_type", "0"}, {"bank_no", "B8"}});
  // Field 6 picks the function: "14", with or without blanks around it, asks for the balance
  // through 1013, and the other codes tried here go to 1011. In a transfer the second character of
  // the code becomes the direction, "12" giving "2" and "11" giving "1". A code of one character
  // has no second one, so "4" leaves the direction empty and the transfer is still built. For 5403
  // the position in field 8 goes up as it is, empty included, except that "999999999" is expected
  // as "0".
  Check({
      {"bank to futures", "5402", "h|x|880012|pw|fp|bp|12|500|B8|", 1011, transfer("2")},
      {"futures to bank", "5402", "h|x|880012|pw|fp|bp|11|500|B8|", 1011, transfer("1")},
      // The direction comes from the same byte that chose the transfer.
      {"blank before the code", "5402", "h|x|880012|pw|fp|bp| 12|500|B8|", 1011, transfer("2")},
      {"single character", "5402", "h|x|880012|pw|fp|bp|4|500|B8|", 1011, transfer("")},
      {"balance query", "5402", "h|x|880012|pw|fp|bp|14|500|B8|", 1013, balance},
      {"balance query with blanks", "5402", "h|x|880012|pw|fp|bp| 14 |500|B8|", 1013, balance},
      {"transfer requests", "5403", "h|x|880012|pw|f4|f5|f6|f7|999999999|", 1012,
       Join(Common("1012", "880012", "pw"),
            {{"action_in", "0"}, {"request_num", "0"}, {"entrust_no", ""}, {"position_str", "0"}})},
      {"transfer requests, position", "5403", "h|x|880012|pw|f4|f5|f6|f7|12|", 1012,
       Join(Common("1012", "880012", "pw"),
            {{"action_in", "0"}, {"request_num", "0"}, {"entrust_no", ""}, {"position_str", "12"}})},
      {"transfer requests, empty position", "5403", "h|x|880012|pw|f4|f5|f6|f7||", 1012,
       Join(Common("1012", "880012", "pw"),
            {{"action_in", "0"}, {"request_num", "0"}, {"entrust_no", ""}, {"position_str", ""}})},
  });
}

// The linked order takes account and password from the first entry of the list in field 14. From
// "8003=p3=z,8004=p4" the part before the comma is used and split at "=": 8003 is the account, p3
// the password, and the rest of the entry is dropped. "8003" without "=" gives an empty password,
// not the request's own. The account in field 2 goes up as fund_account_main with its leading
// blank kept, although 5103 trims the same field.
TEST_F(Builders, LinkedGroups) {
  // Adding a group with four fields sends "h", the text of field 0, in all four own columns. The
  // hedge flag of the linked order follows the batch rule: "1" gives "0" and an empty field gives
  // "1". In a linked cancellation the type is translated, "3" to "7" and an empty one to "0". For
  // linked orders, the today request takes its branch from field 9 and sends position and
  // combine_no; the history keeps branch "0", leaves the position empty and has no combine_no.
  Check({
      {"information, four fields", "5420", "h|x|880012|pw", 1017, Join(Common("1017", "880012", "pw"), {})},
      {"add group", "5421", "h|x|880012|pw|C1|G1|name|1|", 1018,
       Join(Common("1018", "880012", "pw"),
            {{"combine_no", "C1"}, {"group_no", "G1"}, {"group_name", "name"}, {"futu_base_type", "1"}})},
      {"add group, four fields", "5421", "h|x|880012|pw", 1018,
       Join(Common("1018", "880012", "pw"),
            {{"combine_no", "h"}, {"group_no", "h"}, {"group_name", "h"}, {"futu_base_type", "h"}})},
      {"delete group", "5422", "h|x|880012|pw|C1|G1|", 1020,
       Join(Common("1020", "880012", "pw"), {{"combine_no", "C1"}, {"group_no", "G1"}})},
      {"add member", "5423", "h|x|880012|pw|C1|G1|8002|2|3|", 1022,
       Join(Common("1022", "880012", "pw"), {{"combine_no", "C1"}, {"group_no", "G1"}, {"fund_account_join", "8002"},
                                              {"futu_base_ratio", "2"}, {"order_no", "3"}})},
      {"change member", "5424", "h|x|880012|pw|C1|G1|8002|2|3|", 1023,
       Join(Common("1023", "880012", "pw"), {{"combine_no", "C1"}, {"group_no", "G1"}, {"fund_account_join", "8002"},
                                              {"futu_base_ratio", "2"}, {"order_no", "3"}})},
      {"delete member", "5425", "h|x|880012|pw|C1|G1|8002|", 1024,
       Join(Common("1024", "880012", "pw"), {{"combine_no", "C1"}, {"group_no", "G1"}, {"fund_account_join", "8002"}})},
      {"linked order", "5426", "h|x| 880012|pw|C1|G1|f6|cu2501|1|2|72000|3|1|B|8003=p3=z,8004=p4|", 1026,
       Join(Common("1026", "8003", "p3"),
            {{"combine_no", "C1"}, {"group_no", "G1"}, {"contract_code", "cu2501"}, {"entrust_bs", "2"},
             {"futures_direction", "1"}, {"hedge_type", "0"}, {"futu_entrust_price", "72000"},
             {"entrust_amount", "3"}, {"futu_base_type", "B"}, {"fund_account_main", " 880012"}})},
      {"linked order, no password", "5426", "h|x|880012|pw|C1|G1|f6|cu2501|1|2|72000|3||B|8003,8004=p4|", 1026,
       Join(Common("1026", "8003", ""),
            {{"combine_no", "C1"}, {"group_no", "G1"}, {"contract_code", "cu2501"}, {"entrust_bs", "2"},
             {"futures_direction", "1"}, {"hedge_type", "1"}, {"futu_entrust_price", "72000"},
             {"entrust_amount", "3"}, {"futu_base_type", "B"}, {"fund_account_main", "880012"}})},
      {"linked cancellation", "5427", "h|x|880012|pw|C1|3|", 1027,
       Join(Common("1027", "880012", "pw"), {{"combine_type", "7"}, {"combine_no", "C1"}})},
      {"linked cancellation, empty type", "5427", "h|x|880012|pw|C1||", 1027,
       Join(Common("1027", "880012", "pw"), {{"combine_type", "0"}, {"combine_no", "C1"}})},
      {"linked orders today", "5428", "h|x|880012|pw|C1|20250201|20250201|P7|f8|9|", 1511,
       Join(Common("1511", "880012", "pw", "9"),
            {{"futu_exch_type", ""}, {"contract_code", ""}, {"request_num", "0"}, {"position_str", "P7"},
             {"combine_no", "C1"}})},
      {"linked orders history", "5428", "h|x|880012|pw|C1|20250101|20250201|P7|f8|9|", 1512,
       Join(Common("1512", "880012", "pw"),
            {{"futu_exch_type", ""}, {"contract_code", ""}, {"begin_date", "20250101"}, {"end_date", "20250201"},
             {"request_num", "0"}, {"position_str", ""}})},
  });
}

TEST_F(Builders, MissingFieldsReadAsFieldZero) {
  // The exchange adds its "F" to the borrowed text and becomes "FZ". hedge_type stays "0", because
  // the flag is read only when field 12 exists.
  Check({
      {"order with four fields", "5202", "Z|x|880012|pw", 1004,
       Join(Common("1004", "880012", "pw"),
            {{"futures_account", "Z"}, {"futu_exch_type", "FZ"}, {"contract_code", "Z"},
             {"futures_direction", "Z"}, {"entrust_bs", "Z"}, {"futu_entrust_price", "Z"},
             {"entrust_amount", "Z"}, {"hedge_type", "0"}})},
  });
}

TEST_F(Builders, ThisFamilysRowsKeepTheTableInvariants) {
  int filled = 0;
  for (const int32_t f : {201, 1002, 1003, 1004, 1005, 1508, 1504, 1505, 1506, 1507, 1503, 404, 417, 1008, 1510,
                          452, 1011, 1013, 1012, 1017, 1018, 1020, 1022, 1023, 1024, 1026, 1027, 1511, 1512, 1031,
                          1528}) {
    // A function number can have two rows, told apart by the variant, so both are tried.
    for (int32_t variant = 0; variant < 2; ++variant) {
      const TBuilderSpec* b = FindBuilder({f, variant});
      // A missing row is passed over without a failure, since most numbers have no variant 1. The
      // total after the loop is what catches a row that has gone missing.
      if (b == nullptr) continue;
      EXPECT_TRUE(b->Filled()) << f;
      ++filled;
      for (const auto& problem : CheckBuilder(*b)) ADD_FAILURE() << problem;
    }
  }
  // The list has 31 numbers, so 32 rows mean that a number occurs in both variants; 201, for
  // instance, is built with two password types. Adding a number or a variant to this family means
  // raising the total.
  EXPECT_EQ(filled, 32);
}

// The character \x01 ends every item in the packet, so a value containing it would shift all
// values behind it by one. The build has to refuse such a field and not send it shortened or
// split.
TEST_F(Builders, ValueWithTerminatorFailsTheBuild) {
  TPack pack;
  int32_t upper = 0;
  EXPECT_FALSE(PrepareRequest("5202", std::string("h|x|880012|pw|1|SH\x01|cu|1|1|1|1|"), kStation, pack, upper, kToken));
  // The function was chosen before the columns were built, so its number is reported although the
  // request failed.
  EXPECT_EQ(upper, 1004);
}

}  // namespace
}  // namespace kelv
