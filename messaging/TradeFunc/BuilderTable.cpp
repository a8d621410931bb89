#include "messaging/TradeFunc/BuilderTable.h"

#include <algorithm>
#include <set>
#include <utility>

namespace kelv {

std::vector<TColumn> MakeColumns(const TCommonForm& Form, std::initializer_list<TColumn> Own,
                                 bool CheckField) {
  std::vector<TColumn> cols;
  if (Form.Version) cols.push_back({"version", Lit("1")});
  cols.push_back({"identity_type", Form.IdentityType.value_or(Src(TSrc::Empty))});
  if (Form.OpBranchNoSecond) cols.push_back({"op_branch_no", Lit("0")});
  cols.push_back({"op_entrust_way", Src(TSrc::OpEntrustWay)});
  cols.push_back({"op_station", Src(TSrc::OpStation)});
  cols.push_back({"branch_no", Form.BranchNo.value_or(Lit("0"))});
  cols.push_back({"function_id", Src(TSrc::FunctionId)});
  if (Form.Account) {
    cols.push_back({"fund_account", Form.FundAccount.value_or(Src(TSrc::FundAccount))});
    cols.push_back({Form.PasswordName, Form.Password.value_or(Src(TSrc::Password))});
  }
  cols.insert(cols.end(), Own.begin(), Own.end());
  if (CheckField) cols.push_back({"check_field", Src(TSrc::CheckField)});
  return cols;
}

namespace {

constexpr bool kCheck = true;
constexpr bool kNoCheck = false;

// A builder whose columns are still to be written down: it is known by name,
// count and check_field, and the dispatch gives False for it until then.
TBuilderSpec Declared(int32_t upper, int32_t variant, std::string_view ids, int32_t count, bool check) {
  return TBuilderSpec{upper, variant, ids, count, check, {}};
}

TBuilderSpec Row(int32_t upper, int32_t variant, std::string_view ids, int32_t count, bool check,
                 const TCommonForm& form, std::initializer_list<TColumn> own) {
  return TBuilderSpec{upper, variant, ids, count, check, MakeColumns(form, own, check)};
}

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

      // Conditional orders, withdrawals, batch and combination orders.
      Declared(1029, 0, "5435", 20, kNoCheck),
      Declared(1030, 0, "5436", 10, kNoCheck),
      Declared(1050, 0, "5457", 17, kCheck),
      Declared(1522, 0, "5458", 13, kCheck),
      Declared(1051, 0, "5501", 16, kCheck),
      Declared(1525, 0, "5502", 17, kCheck),
      Declared(1052, 0, "5503", 20, kCheck),
      Declared(1527, 0, "5504", 9, kCheck),
      Declared(1053, 0, "5505", 11, kCheck),
      Declared(1532, 0, "5507", 9, kCheck),
      Declared(1054, 0, "5508", 16, kCheck),
      Declared(1055, 0, "5509", 25, kCheck),
      Declared(1533, 0, "5510", 11, kCheck),
      Declared(1000, 0, "5998", 7, kCheck),
      Declared(1056, 0, "5102", 9, kCheck),
      Declared(1534, 0, "5405", 10, kCheck),
      Declared(1019, 0, "5432", 12, kCheck),
      Declared(1032, 0, "5438", 24, kNoCheck),
      Declared(1513, 0, "5439", 12, kNoCheck),
      Declared(1514, 0, "5439", 14, kNoCheck),
      Declared(1033, 0, "5440", 19, kNoCheck),
      Declared(1034, 0, "5441", 11, kNoCheck),
      Declared(1037, 0, "5442", 21, kNoCheck),
      Declared(1038, 0, "5443", 18, kNoCheck),
      Declared(1039, 0, "5444", 11, kNoCheck),
      Declared(1515, 0, "5445", 12, kNoCheck),
      Declared(1516, 0, "5445", 14, kNoCheck),
      Declared(1041, 0, "5446", 24, kNoCheck),
      Declared(1042, 0, "5447", 14, kNoCheck),
      Declared(1043, 0, "5448", 11, kNoCheck),
      Declared(1517, 0, "5449", 12, kNoCheck),
      Declared(1518, 0, "5449", 14, kNoCheck),
      Declared(1046, 0, "5450", 28, kNoCheck),
      Declared(1047, 0, "5451", 19, kNoCheck),
      Declared(1048, 0, "5452", 11, kNoCheck),
      Declared(1519, 0, "5453", 12, kNoCheck),
      Declared(1520, 0, "5453", 14, kNoCheck),
  };
  std::sort(t.begin(), t.end(), [](const TBuilderSpec& a, const TBuilderSpec& b) {
    return std::pair(a.UpperFunc, a.Variant) < std::pair(b.UpperFunc, b.Variant);
  });
  return t;
}

}  // namespace

std::span<const TBuilderSpec> BuilderTable() {
  static const std::vector<TBuilderSpec> table = MakeTable();
  return table;
}

const TBuilderSpec* FindBuilder(TBuilderRef Ref) {
  const auto t = BuilderTable();
  const auto it = std::lower_bound(t.begin(), t.end(), Ref, [](const TBuilderSpec& s, TBuilderRef r) {
    return std::pair(s.UpperFunc, s.Variant) < std::pair(r.UpperFunc, r.Variant);
  });
  if (it == t.end() || it->Ref() != Ref) return nullptr;
  return &*it;
}

std::vector<std::string> CheckBuilder(const TBuilderSpec& Spec) {
  std::vector<std::string> problems;
  const std::string who = "builder " + std::to_string(Spec.UpperFunc) + "/" + std::to_string(Spec.Variant) +
                          " (" + std::string(Spec.ClientIds) + "): ";
  auto fail = [&](const std::string& what) { problems.push_back(who + what); };

  if (Spec.Count <= 0) fail("no column count");
  if (!Spec.Filled()) return problems;

  const auto& cols = Spec.Columns;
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
    if (!names.insert(c.Name).second) fail("column " + name + " twice");

    const bool isCheck = c.Name == "check_field";
    if (isCheck && !Spec.CheckField) fail("check_field where the request has none");
    if (isCheck && i + 1 != cols.size()) fail("check_field is not the last column");
    if (isCheck != (c.Value.Kind == TSrc::CheckField)) fail("column " + name + " and the date token disagree");
    if (c.Value.Kind == TSrc::CheckField && !c.Value.When.Always()) fail("check_field is conditional");

    if (c.Name == "function_id") {
      ++functionIds;
      const bool ok = c.Value.When.Always() &&
                      (c.Value.Kind == TSrc::FunctionId ||
                       (c.Value.Kind == TSrc::Literal && c.Value.Text == std::to_string(Spec.UpperFunc)));
      if (!ok) fail("function_id is not " + std::to_string(Spec.UpperFunc));
    } else if (c.Value.Kind == TSrc::FunctionId) {
      fail("upper function number in column " + name);
    }

    if (c.Value.Field < 0) fail("column " + name + " reads a negative field");
    if (!c.Value.When.Always()) {
      if (!IsFieldFree(c.Value.ElseKind)) fail("column " + name + " falls back to a request field");
      if (c.Value.When.Field < 0) fail("column " + name + " tests a negative field");
    }
  }
  if (Spec.CheckField && (cols.empty() || cols.back().Name != "check_field")) fail("check_field missing");
  if (functionIds != 1) fail("function_id " + std::to_string(functionIds) + " times");
  return problems;
}

}  // namespace kelv
