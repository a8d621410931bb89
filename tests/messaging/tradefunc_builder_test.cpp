// The builder frame: value sources, the builder table's invariants and the
// one request written byte for byte.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "messaging/Packet.h"
#include "messaging/SysError.h"
#include "messaging/TradeFunc/TradeFunc.h"
#include "platform/Gbk.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

// A parsed request together with the data the value sources read. Account and password come from
// fields 2 and 3, as in the client requests below.
struct Req {
  explicit Req(std::string_view body) {
    parser.Parse(body);
    // data points at this object's own parser, so a copied Req would still read the parser of the
    // object it was copied from.
    data.Request = &parser;
    data.OpStation = "10.0.0.9";
    data.OpEntrustWay = "7";
    data.FundAccount = parser.Field(2).AsInteger();
    data.Password = parser.Field(3).AsString();
    data.CheckField = "DT";
  }
  // 1508 stands for the row's upper function, which is what TSrc::FunctionId returns.
  std::string Eval(const TValueSource& s) const { return Evaluate(s, data, 1508); }
  ServerDef::TNetUnpack parser;
  TDataPrepare data;
};

TEST(ValueSource, KindsOverRequestFields) {
  // Fields:           0  1  2       3      4    5     6  7      8    9   10
  const Req r("h|x|880012|pa ss| A| 12|12 |E1|999999999|ab|a=p=q,b=r|");
  // Field 4 is " A": F keeps the blank ("F A"), Ft trims it ("FA"), Second takes the second
  // character ("A"), and SecondTrimmed finds nothing after trimming to one character. Field 5 is "
  // 12", so Second gives "1" and SecondTrimmed "2". Num accepts the leading blank of " 12" but not
  // the trailing one of "12 ", which gives "0".
  struct Case {
    // The two TSrc::Subst rows replace one exact value: field 8 is "999999999" and becomes "0",
    // while field 9 differs and passes through as "ab".
    TValueSource src;
    std::string want;
  } cases[] = {
      {Src(TSrc::Empty), ""},
      {Lit("50"), "50"},
      {Src(TSrc::OpEntrustWay), "7"},
      {Src(TSrc::OpStation), "10.0.0.9"},
      {Src(TSrc::FundAccount), "880012"},
      {Src(TSrc::Password), "pa ss"},
      {Src(TSrc::CheckField), "DT"},
      {Src(TSrc::FunctionId), "1508"},
      {Fld(4), " A"},
      {Src(TSrc::F, 4), "F A"},
      {Src(TSrc::Ft, 4), "FA"},
      {Src(TSrc::Fr, 4), "F A"},
      {Src(TSrc::Num, 5), "12"},
      {Src(TSrc::Num, 6), "0"},
      {Src(TSrc::Num, 9), "0"},
      {Src(TSrc::Int, 5), "12"},
      {Src(TSrc::Second, 4), "A"},
      {Src(TSrc::Second, 1), ""},
      {Src(TSrc::SecondTrimmed, 5), "2"},
      {Src(TSrc::SecondTrimmed, 4), ""},
      {Src(TSrc::Second, 5), "1"},
      {Src(TSrc::Status, 7), "D3"},
      {Src(TSrc::Combine, 9), "0"},
      {Src(TSrc::Acct, 10), "a"},
      {Src(TSrc::Pwd, 10), "p"},
      {TValueSource{TSrc::Subst, 8, "0", "999999999", {}, TSrc::Empty, {}}, "0"},
      {TValueSource{TSrc::Subst, 9, "0", "999999999", {}, TSrc::Empty, {}}, "ab"},
      // A field the request does not have reads as field 0.
      {Fld(40), "h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.Eval(c.src), c.want) << "kind " << static_cast<int>(c.src.Kind) << " field " << c.src.Field;
  }
}

TEST(ValueSource, FlagsAndExchangeForms) {
  // Flip gives "0" for "1" and "1" for all the other inputs here, even an empty one. Is0 compares
  // without trimming, so " 0" does not count as "0". The three F forms differ on blanks: for two
  // blanks F and Ft give an empty text, while Fr still writes "F" and the blanks.
  struct Case {
    std::string field;
    std::string flip, is0, F, Ft, Fr, idt;
  } cases[] = {
      {"1", "0", "0", "F1", "F1", "F1", ""},
      {"0", "1", "1", "F0", "F0", "F0", ""},
      {"", "1", "0", "", "", "", ""},
      {" 0", "1", "0", "F 0", "F0", "F 0", ""},
      {"  ", "1", "0", "", "", "F  ", ""},
      {"3x", "1", "0", "F3x", "F3x", "F3x", "1"},
      {"2", "1", "0", "F2", "F2", "F2", "3"},
  };
  for (const auto& c : cases) {
    const Req r("a|b|c|d|" + c.field + "|");
    EXPECT_EQ(r.Eval(Src(TSrc::Flip, 4)), c.flip) << "[" << c.field << "]";
    EXPECT_EQ(r.Eval(Src(TSrc::Is0, 4)), c.is0) << "[" << c.field << "]";
    EXPECT_EQ(r.Eval(Src(TSrc::F, 4)), c.F) << "[" << c.field << "]";
    EXPECT_EQ(r.Eval(Src(TSrc::Ft, 4)), c.Ft) << "[" << c.field << "]";
    EXPECT_EQ(r.Eval(Src(TSrc::Fr, 4)), c.Fr) << "[" << c.field << "]";
    EXPECT_EQ(r.Eval(Src(TSrc::Idt, 4)), c.idt) << "[" << c.field << "]";
  }
}

TEST(ValueSource, AccountPairs) {
  // The pair before the first comma is the one used. It is cut at "=", and a second "=" ends the
  // password, so "8001=pw=extra" gives "pw"; a missing "=" gives an empty password.
  struct Case {
    std::string field, acct, pwd;
  } cases[] = {
      {"8001=pw,8002=qq", "8001", "pw"},
      {"8001=pw=extra", "8001", "pw"},
      {"8001", "8001", ""},
      {"", "", ""},
      {"=pw", "", "pw"},
  };
  for (const auto& c : cases) {
    const Req r("a|b|c|d|" + c.field + "|");
    EXPECT_EQ(r.Eval(Src(TSrc::Acct, 4)), c.acct) << c.field;
    EXPECT_EQ(r.Eval(Src(TSrc::Pwd, 4)), c.pwd) << c.field;
  }
}

TEST(ValueSource, IntRaisesWhereNumGivesZero) {
  // The same bad text goes to both sources: Num hides it as "0", Int stops the request with a
  // SysError. The last value is a valid number but overflows int32_t.
  for (const char* bad : {"12 ", "ab", "", "1.5", "99999999999"}) {
    const Req r(std::string("a|b|c|d|") + bad + "|");
    EXPECT_EQ(r.Eval(Src(TSrc::Num, 4)), "0") << bad;
    EXPECT_THROW(r.Eval(Src(TSrc::Int, 4)), SysError) << bad;
  }
  // Int writes the number anew rather than copying the text, so " 0020" loses its blank and its
  // zeros.
  const Req r("a|b|c|d| 0020|-7|");
  EXPECT_EQ(r.Eval(Src(TSrc::Int, 4)), "20");
  EXPECT_EQ(r.Eval(Src(TSrc::Int, 5)), "-7");
}

TEST(ValueSource, ConditionsChooseTheFallback) {
  // 13 fields: 0..12.
  const Req thirteen("0|1|2|3|4|5|6|7|8|9|10|11|0|");
  const Req twelve("0|1|2|3|4|5|6|7|8|9|10|11|");
  // The field count has to be tested first. In the twelve-field request field 12 reads as field 0,
  // which is "0", so Is0 alone would wrongly give "1"; the condition fails and the literal "0" is
  // used. A closing "|" does not add a field.
  const TValueSource hedge = When(Src(TSrc::Is0, 12), AtLeast(13), TSrc::Literal, "0");
  EXPECT_EQ(thirteen.Eval(hedge), "1");
  EXPECT_EQ(twelve.Eval(hedge), "0");

  // Field 5 is used if the request has exactly seven fields; with six or eight the account from
  // field 2 is used.
  const TValueSource exact = AltAccount(5, Exactly(7));
  EXPECT_EQ(Req("a|b|880012|p|4|alt|6|").Eval(exact), "alt");
  EXPECT_EQ(Req("a|b|880012|p|4|alt|").Eval(exact), "880012");
  EXPECT_EQ(Req("a|b|880012|p|4|alt|6|7|").Eval(exact), "880012");

  // Both conditions matter. With seven fields, field 7 reads as field 0, "a", which is not blank,
  // so NotBlank alone would pick it as the password instead of "pw".
  const TValueSource blank = AltPassword(7, AtLeast(8).And(NotBlank(7)));
  EXPECT_EQ(Req("a|b|c|pw|4|5|6| \t|").Eval(blank), "pw");
  EXPECT_EQ(Req("a|b|c|pw|4|5|6|x|").Eval(blank), "x");
  EXPECT_EQ(Req("a|b|c|pw|4|5|6|").Eval(blank), "pw");
}

TEST(BuilderTable, EveryRowIsSound) {
  const auto table = BuilderTable();
  // A row added to or removed from the table needs this number changed, and the 47 in the next
  // test where the row has a check field.
  EXPECT_EQ(table.size(), 69u);
  std::set<std::pair<int32_t, int32_t>> refs;
  for (const auto& b : table) {
    EXPECT_TRUE(refs.insert({b.UpperFunc, b.Variant}).second) << b.UpperFunc;
    // Compares addresses, so a lookup that returned another row or a copy would fail.
    EXPECT_EQ(FindBuilder(b.Ref()), &b);
    for (const auto& problem : CheckBuilder(b)) ADD_FAILURE() << problem;
  }
  EXPECT_EQ(FindBuilder({201, 2}), nullptr);
  EXPECT_EQ(FindBuilder({1053, 1}), nullptr);
}

TEST(BuilderTable, CheckFieldWhereTheUpperSystemExpectsIt) {
  // Upper functions whose request carries no check field. These 22 and the 47 counted below make
  // up the 69 rows.
  const std::set<int32_t> without = {1029, 1030, 1032, 1033, 1034, 1037, 1038, 1039, 1041, 1042, 1043,
                                     1046, 1047, 1048, 1513, 1514, 1515, 1516, 1517, 1518, 1519, 1520};
  int with = 0;
  for (const auto& b : BuilderTable()) {
    EXPECT_EQ(b.CheckField, without.count(b.UpperFunc) == 0) << b.UpperFunc;
    with += b.CheckField ? 1 : 0;
  }
  EXPECT_EQ(with, 47);
}

TEST(BuilderTable, FilledRowsWriteWhatTheyDeclare) {
  test::ScopedClock clock;
  clock.Set(2025, 2, 1, 9, 5, 7);
  // 23 fields, so the columns under test read real fields and rarely need the fallback to field 0.
  const Req r("a|b|880012|pw|4|5|6|7|8|9|10|11|12|13|14|15|16|17|18|19|20|21|22|");
  int filled = 0;
  for (const auto& b : BuilderTable()) {
    if (!b.Filled()) continue;
    ++filled;
    TPack pack;
    r.data.Build(b, pack);
    // Names and values are counted apart from the declared columns, so a builder that writes a
    // name without its value is caught.
    const TPackSection& s = pack.Section(0);
    EXPECT_EQ(s.ColCount(), b.Count) << b.UpperFunc;
    EXPECT_EQ(s.RowCount(), 1) << b.UpperFunc;
    EXPECT_EQ(s.NameCount(), b.Count) << b.UpperFunc;
    EXPECT_EQ(s.ValueCount(), b.Count) << b.UpperFunc;

    TUnpack u;
    u.ParseAnswer(pack.Data());
    EXPECT_EQ(u.Section(0).FieldByName("function_id").AsString(), std::to_string(b.UpperFunc));
    if (b.CheckField) {
      // The check field has to be the last column, hence Count - 1.
      EXPECT_EQ(u.Section(0).ColumnName(b.Count - 1), "check_field") << b.UpperFunc;
      EXPECT_EQ(u.Section(0).FieldByName("check_field").AsString(), "DT") << b.UpperFunc;
    }
  }
  EXPECT_GE(filled, 1);
}

TEST(BuilderTable, CheckerFindsBrokenRows) {
  // Ten columns: eight common ones, money_type at index 8 and check_field at index 9. The broken
  // copies below use these indexes, with function_id at 5 and password at 7.
  auto base = [] {
    return TBuilderSpec{1508, 0, "5300", 10, true,
                        MakeColumns(Common(), {{"money_type", Lit("0")}}, true)};
  }();
  // The base has to be clean, or the copies below could be reported for a reason they share with
  // it.
  ASSERT_TRUE(CheckBuilder(base).empty());

  auto wrongCount = base;
  wrongCount.Count = 11;
  auto duplicate = base;
  duplicate.Columns[8].Name = "password";
  auto noCheck = base;
  noCheck.Columns.pop_back();
  // Count is lowered as well, so the missing check field is the one thing left to report.
  noCheck.Count = 9;
  auto checkNotLast = base;
  std::swap(checkNotLast.Columns[8], checkNotLast.Columns[9]);
  auto checkUnwanted = base;
  checkUnwanted.CheckField = false;
  auto wrongFunction = base;
  wrongFunction.Columns[5].Value = Lit("1509");
  auto literalFunction = base;
  // A literal is accepted if it equals the row's own upper function; 1509 in a row for 1508 is
  // not.
  literalFunction.Columns[5].Value = Lit("1508");
  auto fallbackToField = base;
  fallbackToField.Columns[8].Value = When(Fld(4), NotEmpty(4), TSrc::Field);
  auto tokenElsewhere = base;
  tokenElsewhere.Columns[8].Value = Src(TSrc::CheckField);

  for (const auto* bad : {&wrongCount, &duplicate, &noCheck, &checkNotLast, &checkUnwanted, &wrongFunction,
                          &fallbackToField, &tokenElsewhere}) {
    EXPECT_FALSE(CheckBuilder(*bad).empty());
  }
  EXPECT_TRUE(CheckBuilder(literalFunction).empty());
}

TEST(BuilderTable, CommonFormDepartures) {
  // Eight common columns without version, plus check_field, make eight again. Dropping the first
  // column moves the others down by one, so branch_no is at index 3.
  const auto seven = MakeColumns(Common().NoVersion().Branch(Fld(4)), {}, true);
  ASSERT_EQ(seven.size(), 8u);
  EXPECT_EQ(seven[0].Name, "identity_type");
  EXPECT_EQ(seven[3].Name, "branch_no");
  EXPECT_EQ(seven[3].Value.Kind, TSrc::Field);

  const auto opBranch = MakeColumns(Common().NoVersion().WithOpBranchNo(), {}, true);
  EXPECT_EQ(opBranch[0].Name, "identity_type");
  EXPECT_EQ(opBranch[1].Name, "op_branch_no");
  EXPECT_EQ(opBranch[2].Name, "op_entrust_way");
  EXPECT_EQ(opBranch.size(), 9u);

  const auto noAccount = MakeColumns(Common().NoAccount(), {}, true);
  EXPECT_EQ(noAccount.size(), 7u);
  const auto fundPassword = MakeColumns(Common().PasswordAs("fund_password", Fld(4)), {}, true);
  // PasswordAs renames the column and leaves it in its place at index 7.
  EXPECT_EQ(fundPassword[7].Name, "fund_password");
}

// The funds query with an empty field 4, item by item.
TEST(PrepareRequest, FundsQueryIsByteExact) {
  TPack pack;
  int32_t upper = -1;
  TPrepareError err;
  // Field 4 is empty, so the account comes from field 2 and the password from field 3. The account
  // is converted to a number, which removes the blanks around 880012, while the blank inside "p w"
  // stays.
  ASSERT_TRUE(PrepareRequest("5300", "0|x| 880012 |p w||", "192.168.1.7", pack, upper, "20250201123456", &err));
  EXPECT_EQ(upper, 1508);
  EXPECT_EQ(err.Kind, TPrepareFailure::None);
  // Written out item by item: a "\x01" in a literal would swallow the hex
  // digits behind it.
  const std::vector<std::string> items = {
      "   10", "         1",
      "version", "identity_type", "op_entrust_way", "op_station", "branch_no",
      "function_id", "fund_account", "password", "money_type", "check_field",
      "1", "", "7", "192.168.1.7", "0", "1508", "880012", "p w", "0", "20250201123456"};
  std::string want;
  // The last item is followed by the separator too; it ends items rather than standing between
  // them.
  for (const auto& item : items) want += item + '\x01';
  EXPECT_EQ(pack.Data(), want);
}

TEST(PrepareRequest, FundsQueryOtherAccount) {
  // A non-empty field 4 takes the place of the account and field 5 that of the password. One blank
  // already counts as non-empty and is sent as it is, whereas field 2 goes through AsInteger, so
  // "abc" becomes "0".
  struct Case {
    std::string body, account, password;
  } cases[] = {
      {"0|x|880012|pw||", "880012", "pw"},
      {"0|x|880012|pw| 8002|q q|", " 8002", "q q"},
      {"0|x|880012|pw| |q|", " ", "q"},
      {"0|x|abc|pw||", "0", "pw"},
      // Only four fields: field 4 reads as field 0, which is not empty.
      {"zz|x|880012|pw", "zz", "zz"},
  };
  for (const auto& c : cases) {
    TPack pack;
    int32_t upper = 0;
    ASSERT_TRUE(PrepareRequest("5300", c.body, "st", pack, upper, "T")) << c.body;
    TUnpack u;
    u.ParseAnswer(pack.Data());
    EXPECT_EQ(u.Section(0).FieldByName("fund_account").AsString(), c.account) << c.body;
    EXPECT_EQ(u.Section(0).FieldByName("password").AsString(), c.password) << c.body;
  }
}

}  // namespace
}  // namespace kelv
