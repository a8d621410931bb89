/*
 * Builds the table of upper-request builders once, finds rows in it and checks single rows for
 * mistakes. Each row is assembled from a shared opening, its own columns and an optional closing
 * check_field, and the rows written here are merged with those from ConditionalRows. The merged
 * table is sorted by upper function and variant, and the lookup depends on that order because it
 * searches by halving. CheckBuilder works on one row alone and reports its findings as text;
 * building the table does not call it, so a wrong column count does not stop a row from being
 * found.
 */
#include "messaging/TradeFunc/BuilderTable.h"

#include <algorithm>
#include <set>
#include <utility>

#include "messaging/TradeFunc/BuilderRows.h"

namespace kelv {

// Appends in the order the columns are to stand, so the sequence of statements is the layout of
// the request. With an unchanged form the opening has 8 columns, and check_field makes 9: a row
// without own columns, such as 1017, therefore declares 9. NoVersion takes one away (1528 declares
// 8), NoAccount takes two (1000 declares 7) and WithOpBranchNo adds one (1532 is back at 9).
std::vector<TColumn> MakeColumns(const TCommonForm& Form, std::initializer_list<TColumn> Own,
                                 bool CheckField) {
  std::vector<TColumn> cols;
  if (Form.Version) cols.push_back({"version", Lit("1")});
  // The column is written even when the form sets no source for it; only its value is then empty.
  // Leaving it out would shift the columns after it and break the count.
  cols.push_back({"identity_type", Form.IdentityType.value_or(Src(TSrc::Empty))});
  if (Form.OpBranchNoSecond) cols.push_back({"op_branch_no", Lit("0")});
  cols.push_back({"op_entrust_way", Src(TSrc::OpEntrustWay)});
  cols.push_back({"op_station", Src(TSrc::OpStation)});
  cols.push_back({"branch_no", Form.BranchNo.value_or(Lit("0"))});
  cols.push_back({"function_id", Src(TSrc::FunctionId)});
  // With Account off, the account and password sources and the password name of the form are
  // ignored, even if they were set.
  if (Form.Account) {
    cols.push_back({"fund_account", Form.FundAccount.value_or(Src(TSrc::FundAccount))});
    // Name and source can be changed independently: PasswordFrom keeps the usual name, PasswordAs
    // replaces both.
    cols.push_back({Form.PasswordName, Form.Password.value_or(Src(TSrc::Password))});
  }
  cols.insert(cols.end(), Own.begin(), Own.end());
  // Must stay the last append. RowOfRuns calls this with no own columns and then inserts its runs
  // one place before the end, counting on check_field being there.
  if (CheckField) cols.push_back({"check_field", Src(TSrc::CheckField)});
  return cols;
}

namespace {

using rows::kCheck;
using rows::Row;

// The rows are grouped by kind of request, not by key, so a new row may go anywhere in the list;
// the sort at the end puts it in place. The declared count is written by hand and includes the
// opening and check_field: 201/0 has 8 common columns, 2 of its own and check_field, which gives
// 11. A change to a row's columns needs the same change to its count.
std::vector<TBuilderSpec> MakeTable() {
  std::vector<TBuilderSpec> t = {
      // Orders, queries, transfers and linked groups.
      Row(201, 0, "5101", 11, kCheck, Common().Branch(Src(TSrc::Num, 6)).PasswordFrom(Fld(4)),
          {{"password_type", Lit("2")}, {"new_password", Fld(5)}}),
      Row(201, 1, "5103", 11, kCheck, Common().PasswordFrom(Fld(4)),
          {{"password_type", Lit("1")}, {"new_password", Fld(5)}}),
      Row(1002, 0, "5200", 12, kCheck, Common(),
          {{"futu_exch_type", Src(TSrc::Empty)}, {"contract_code", Fld(4)}, {"futures_account", Src(TSrc::Empty)}}),
      Row(1003, 0, "5201 5455", 15, kCheck, Common(),
          {{"futu_exch_type", Src(TSrc::Ft, 4)},
           {"contract_code", Fld(5)},
           {"futures_direction", Fld(6)},
           {"entrust_bs", Fld(7)},
           {"futu_entrust_price", Fld(8)},
           {"hedge_type", Src(TSrc::Is0, 9)}}),
      Row(1004, 0, "5202", 17, kCheck, Common(),
          {{"futures_account", Fld(5)},
           {"futu_exch_type", Src(TSrc::F, 4)},
           {"contract_code", Fld(6)},
           {"futures_direction", Fld(7)},
           {"entrust_bs", Fld(8)},
           {"futu_entrust_price", Fld(9)},
           {"entrust_amount", Fld(10)},
           {"hedge_type", When(Src(TSrc::Is0, 12), AtLeast(13), TSrc::Literal, "0")}}),
      Row(1005, 0, "5203", 10, kCheck,
          Common().AccountFrom(AltAccount(5, Exactly(7)), AltPassword(6, Exactly(7))),
          {{"entrust_no", Fld(4)}}),
      Row(1508, 0, "5300", 10, kCheck,
          Common().AccountFrom(AltAccount(4, NotEmpty(4)), AltPassword(5, NotEmpty(4))),
          {{"money_type", Lit("0")}}),
      Row(1504, 0, "5301", 16, kCheck,
          Common().AccountFrom(AltAccount(11, NotEmpty(12)), AltPassword(12, NotEmpty(12))),
          {{"futu_exch_type", Src(TSrc::Empty)},
           {"futures_account", Src(TSrc::Empty)},
           {"contract_code", Fld(4)},
           {"en_entrust_status", Src(TSrc::Status, 9)},
           {"query_direction", Lit("1")},
           {"request_num", Lit("50")},
           {"position_str", Fld(7)}}),
      Row(1505, 0, "5301", 18, kCheck,
          Common().AccountFrom(AltAccount(11, NotEmpty(12)), AltPassword(12, NotEmpty(12))),
          {{"futu_exch_type", Src(TSrc::Empty)},
           {"futures_account", Src(TSrc::Empty)},
           {"contract_code", Fld(4)},
           {"begin_date", Fld(5)},
           {"end_date", Fld(6)},
           {"en_entrust_status", Src(TSrc::Status, 9)},
           {"query_direction", Lit("1")},
           {"request_num", Src(TSrc::Empty)},
           {"position_str", Fld(7)}}),
      Row(1506, 0, "5302", 16, kCheck,
          Common().AccountFrom(AltAccount(9, NotEmpty(11)), AltPassword(11, NotEmpty(11))),
          {{"futu_exch_type", Src(TSrc::Empty)},
           {"futures_account", Src(TSrc::Empty)},
           {"contract_code", Fld(4)},
           {"query_mode", Fld(10)},
           {"query_direction", Lit("1")},
           {"request_num", Lit("0")},
           {"futu_position_str", Fld(7)}}),
      Row(1507, 0, "5302", 18, kCheck,
          Common().AccountFrom(AltAccount(9, NotEmpty(11)), AltPassword(11, NotEmpty(11))),
          {{"begin_date", Fld(5)},
           {"end_date", Fld(6)},
           {"futu_exch_type", Src(TSrc::Empty)},
           {"futures_account", Src(TSrc::Empty)},
           {"contract_code", Fld(4)},
           {"query_mode", Fld(10)},
           {"query_direction", Lit("1")},
           {"request_num", Lit("0")},
           {"position_str", Fld(7)}}),
      Row(1503, 0, "5303", 17, kCheck,
          Common().AccountFrom(AltAccount(10, NotEmpty(10)), AltPassword(11, NotEmpty(10))),
          {{"futu_exch_type", Src(TSrc::Fr, 6)},
           {"futures_account", Fld(7)},
           {"contract_code", Fld(8)},
           {"entrust_bs", Src(TSrc::Empty)},
           {"query_direction", Lit("0")},
           {"query_mode", Lit("0")},
           {"request_num", Lit("0")},
           {"futu_position_str", When(Fld(12), AtLeast(13), TSrc::Empty)}}),
      Row(404, 0, "5304", 13, kCheck, Common(),
          {{"money_type", Lit("0")},
           {"query_direction", Lit("0")},
           {"request_num", Lit("0")},
           {"position_str", Fld(6)}}),
      Row(417, 0, "5304", 16, kCheck, Common(),
          {{"money_type", Lit("0")},
           {"begin_date", Fld(4)},
           {"end_date", Fld(5)},
           {"query_direction", Lit("1")},
           {"request_num", Lit("0")},
           {"position_str", Fld(6)},
           {"query_mode", When(Fld(9), AtLeast(10), TSrc::Literal, "0")}}),
      Row(1008, 0, "5307", 11, kCheck,
          Common().AccountFrom(AltAccount(6, AtLeast(8).And(NotBlank(7))),
                               AltPassword(7, AtLeast(8).And(NotBlank(7)))),
          {{"check_date", Fld(4)}, {"check_time", Src(TSrc::Time)}}),
      Row(1510, 0, "5309", 14, kCheck, Common().Identity(Src(TSrc::Idt, 7)),
          {{"futu_exch_type", Fld(4)},
           {"contract_code", Fld(5)},
           {"hold_date", Fld(6)},
           {"request_num", Lit("100")},
           {"futu_position_str", Fld(7)}}),
      Row(452, 0, "5401", 9, kCheck, Common(), {}),
      // The direction is read from field 6 as the dispatch reads it to choose
      // between the transfer and the balance query: blanks around the field
      // must not send a transfer whose direction came from another byte.
      Row(1011, 0, "5402", 15, kCheck, Common().Branch(Lit("100")),
          {{"fund_password", Fld(4)},
           {"bank_password", Fld(5)},
           {"money_type", Lit("0")},
           {"bank_no", Fld(8)},
           {"transfer_direction", Src(TSrc::SecondTrimmed, 6)},
           {"occur_balance", Fld(7)}}),
      Row(1013, 0, "5402", 13, kCheck, Common().Branch(Lit("100")),
          {{"fund_password", Fld(4)}, {"bank_password", Fld(5)}, {"money_type", Lit("0")}, {"bank_no", Fld(8)}}),
      Row(1012, 0, "5403", 13, kCheck, Common(),
          {{"action_in", Lit("0")},
           {"request_num", Lit("0")},
           {"entrust_no", Src(TSrc::Empty)},
           {"position_str", TValueSource{TSrc::Subst, 8, "0", "999999999", {}, TSrc::Empty, {}}}}),
      Row(1017, 0, "5420", 9, kCheck, Common(), {}),
      Row(1018, 0, "5421", 13, kCheck, Common(),
          {{"combine_no", Fld(4)}, {"group_no", Fld(5)}, {"group_name", Fld(6)}, {"futu_base_type", Fld(7)}}),
      Row(1020, 0, "5422", 11, kCheck, Common(), {{"combine_no", Fld(4)}, {"group_no", Fld(5)}}),
      Row(1022, 0, "5423", 14, kCheck, Common(),
          {{"combine_no", Fld(4)},
           {"group_no", Fld(5)},
           {"fund_account_join", Fld(6)},
           {"futu_base_ratio", Fld(7)},
           {"order_no", Fld(8)}}),
      Row(1023, 0, "5424", 14, kCheck, Common(),
          {{"combine_no", Fld(4)},
           {"group_no", Fld(5)},
           {"fund_account_join", Fld(6)},
           {"futu_base_ratio", Fld(7)},
           {"order_no", Fld(8)}}),
      Row(1024, 0, "5425", 12, kCheck, Common(),
          {{"combine_no", Fld(4)}, {"group_no", Fld(5)}, {"fund_account_join", Fld(6)}}),
      Row(1026, 0, "5426", 19, kCheck, Common().AccountFrom(Src(TSrc::Acct, 14), Src(TSrc::Pwd, 14)),
          {{"combine_no", Fld(4)},
           {"group_no", Fld(5)},
           {"contract_code", Fld(7)},
           {"entrust_bs", Fld(9)},
           {"futures_direction", Fld(8)},
           {"hedge_type", Src(TSrc::Flip, 12)},
           {"futu_entrust_price", Fld(10)},
           {"entrust_amount", Fld(11)},
           {"futu_base_type", Fld(13)},
           {"fund_account_main", Fld(2)}}),
      Row(1027, 0, "5427", 11, kCheck, Common(),
          {{"combine_type", Src(TSrc::Combine, 5)}, {"combine_no", Fld(4)}}),
      Row(1511, 0, "5428", 14, kCheck, Common().Branch(Fld(9)),
          {{"futu_exch_type", Src(TSrc::Empty)},
           {"contract_code", Src(TSrc::Empty)},
           {"request_num", Lit("0")},
           {"position_str", Fld(7)},
           {"combine_no", Fld(4)}}),
      Row(1512, 0, "5428", 15, kCheck, Common(),
          {{"futu_exch_type", Src(TSrc::Empty)},
           {"contract_code", Src(TSrc::Empty)},
           {"begin_date", Fld(5)},
           {"end_date", Fld(6)},
           {"request_num", Lit("0")},
           {"position_str", Src(TSrc::Empty)}}),
      Row(1031, 0, "5437", 9, kCheck, Common(), {}),
      Row(1528, 0, "5506", 8, kCheck, Common().NoVersion(), {}),
  };
  // ConditionalRows returns a fresh vector by value, which lives until the loop ends, so its rows
  // can be moved out instead of copying their column lists.
  for (TBuilderSpec& b : rows::ConditionalRows()) t.push_back(std::move(b));
  // FindBuilder searches with the same pair order, so the two comparisons must change together.
  // The sort does not keep equal keys in their written order, and CheckBuilder sees one row at a
  // time, so two rows with the same function and variant would go unreported and either could be
  // the one found.
  std::sort(t.begin(), t.end(), [](const TBuilderSpec& a, const TBuilderSpec& b) {
    return std::pair(a.UpperFunc, a.Variant) < std::pair(b.UpperFunc, b.Variant);
  });
  return t;
}

}  // namespace

// The table is built on the first call, and the language makes that safe when several threads
// arrive together. It then stays unchanged until the program ends, so spans and row pointers taken
// from it remain valid and nobody has to free them.
std::span<const TBuilderSpec> BuilderTable() {
  static const std::vector<TBuilderSpec> table = MakeTable();
  return table;
}

// Finds the first row whose key is not below the wanted one. For 201/1 that is the row itself; for
// 201/2 it is 404/0, the next key in the table, which the comparison after the search rejects.
const TBuilderSpec* FindBuilder(TBuilderRef Ref) {
  const auto t = BuilderTable();
  const auto it = std::lower_bound(t.begin(), t.end(), Ref, [](const TBuilderSpec& s, TBuilderRef r) {
    return std::pair(s.UpperFunc, s.Variant) < std::pair(r.UpperFunc, r.Variant);
  });
  // The end test has to come first: a key above every row leaves the iterator at the end, where
  // there is no row to compare.
  if (it == t.end() || it->Ref() != Ref) return nullptr;
  return &*it;
}

// Goes on after a problem instead of stopping, so one call reports everything wrong with the row,
// and one mistake may show up in more than one message.
std::vector<std::string> CheckBuilder(const TBuilderSpec& Spec) {
  std::vector<std::string> problems;
  // Opens every message, for example "builder 201/0 (5101): ", so that messages from several rows
  // can be collected and still be told apart.
  const std::string who = "builder " + std::to_string(Spec.UpperFunc) + "/" + std::to_string(Spec.Variant) +
                          " (" + std::string(Spec.ClientIds) + "): ";
  auto fail = [&](const std::string& what) { problems.push_back(who + what); };

  if (Spec.Count <= 0) fail("no column count");
  if (Spec.Refused() && Spec.Filled()) fail("refused, yet it has columns");
  // A refused or not yet filled row rightly has no columns; without this return it would be
  // reported for its count, function_id and check_field. A refused row that does have columns is
  // checked like the others.
  if (!Spec.Filled()) return problems;

  const auto& cols = Spec.Columns;
  // Compares what was assembled with what was declared: 1003 has 8 common columns, 6 of its own
  // and check_field, which matches its 15.
  if (static_cast<int32_t>(cols.size()) != Spec.Count) {
    fail(std::to_string(cols.size()) + " columns, " + std::to_string(Spec.Count) + " expected");
  }
  std::set<std::string_view> names;
  int functionIds = 0;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const TColumn& c = cols[i];
    const std::string name(c.Name);
    if (c.Name.empty()) fail("column " + std::to_string(i) + " has no name");
    for (char ch : c.Name) {
      if (ch == '\0' || ch == '\x01') fail("column name " + name + " holds a terminator");
    }
    // Catches an own column that repeats one from the opening. 1052 lists op_branch_no itself, so
    // adding WithOpBranchNo to its form would be reported here.
    if (!names.insert(c.Name).second) fail("column " + name + " twice");

    const bool isCheck = c.Name == "check_field";
    if (isCheck && !Spec.CheckField) fail("check_field where the request has none");
    if (isCheck && i + 1 != cols.size()) fail("check_field is not the last column");
    // Works in both directions: a check_field fed from another source is reported, and so is the
    // check_field source under another name.
    if (isCheck != (c.Value.Kind == TSrc::CheckField)) fail("column " + name + " and the date token disagree");
    if (c.Value.Kind == TSrc::CheckField && !c.Value.When.Always()) fail("check_field is conditional");

    if (c.Name == "function_id") {
      ++functionIds;
      // Accepts the FunctionId source or a literal that spells the row's own number exactly,
      // "1003" for 1003. A condition is refused even then, since the fallback could put something
      // else in the column.
      const bool ok = c.Value.When.Always() &&
                      (c.Value.Kind == TSrc::FunctionId ||
                       (c.Value.Kind == TSrc::Literal && c.Value.Text == std::to_string(Spec.UpperFunc)));
      if (!ok) fail("function_id is not " + std::to_string(Spec.UpperFunc));
    } else if (c.Value.Kind == TSrc::FunctionId) {
      fail("upper function number in column " + name);
    }

    if (c.Value.Field < 0) fail("column " + name + " reads a negative field");
    // The fallback kind and the tested field matter only when there is a condition, so they are
    // not looked at for an unconditional source.
    if (!c.Value.When.Always()) {
      if (!IsFieldFree(c.Value.ElseKind)) fail("column " + name + " falls back to a request field");
      if (c.Value.When.Field < 0) fail("column " + name + " tests a negative field");
    }
  }
  // The loop can only judge columns that exist, so absence is tested here. A check_field standing
  // before the last place gets this message as well as the one about its position.
  if (Spec.CheckField && (cols.empty() || cols.back().Name != "check_field")) fail("check_field missing");
  // Counted over the whole row because a missing function_id triggers nothing inside the loop. Two
  // of them are reported here and also as a repeated name.
  if (functionIds != 1) fail("function_id " + std::to_string(functionIds) + " times");
  return problems;
}

}  // namespace kelv
