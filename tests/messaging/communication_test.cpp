// The answer formatter frame: number rules, text conventions, the dispatch
// table and the row scopes.

#include <gtest/gtest.h>
#include <cstdio>
#include <limits>

#include <clocale>
#include <set>
#include <string>
#include <vector>

#include "messaging/FuncTables.h"
#include "messaging/Packet.h"
#include "messaging/SysError.h"
#include "messaging/TradeFunc/BuilderTable.h"
#include "messaging/communication/communication.h"

namespace kelv {
namespace {

// Each text runs through the padded forms F0 and F2 and the bare forms T0 and T2. Rounding works
// on the decimal digits, so "2.675" gives 2.68. The sign is settled after rounding: "-0.5" becomes
// -1 without decimals, while "-0.004" becomes a plain 0.00. Text that is not a number as a whole
// counts as zero, so "12.5.1" does not yield 12.5.
TEST(AnswerNumbers, RoundHalfAwayFromZeroOnTheDecimalText) {
  struct Case {
    const char* text;
    const char* f0;
    const char* f2;
  } cases[] = {
      {"1234.567", "      1235", "   1234.57"},
      {"2.675", "         3", "      2.68"},  // binary 2.675 lies below: printf gives 2.67
      {"-0.5", "        -1", "     -0.50"},
      {"0.5", "         1", "      0.50"},
      {"2.5", "         3", "      2.50"},
      {"-1.5", "        -2", "     -1.50"},
      {"1.005", "         1", "      1.01"},
      {"0.0049999999999999999", "         0", "      0.00"},  // binary reads it as 0.005
      {"-0.004", "         0", "      0.00"},
      {"9.995", "        10", "     10.00"},
      {"99999999.995", " 100000000", "100000000.00"},
      {"0", "         0", "      0.00"},
      {"-0", "         0", "      0.00"},
      {"", "         0", "      0.00"},
      {"abc", "         0", "      0.00"},
      {"1,5", "         0", "      0.00"},
      {"12.5.1", "         0", "      0.00"},
      {" 12.5 ", "        13", "     12.50"},
      {"+7", "         7", "      7.00"},
      {".5", "         1", "      0.50"},
      {"5.", "         5", "      5.00"},
      {"1.2345e3", "      1235", "   1234.50"},
      {"125e-2", "         1", "      1.25"},
      {"0.00000125E+6", "         1", "      1.25"},
      {"007.10", "         7", "      7.10"},
      {"inf", "         0", "      0.00"},
      {"nan", "         0", "      0.00"},
      {"1e400", "         0", "      0.00"},  // not a number for the packet reader either
      {"123456789012345678901234567890.125", "123456789012345678901234567890",
       "123456789012345678901234567890.13"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(F0(c.text), c.f0) << c.text;
    EXPECT_EQ(F2(c.text), c.f2) << c.text;
    // The unpadded forms have no column of their own: they must equal the padded result with its
    // blanks trimmed.
    EXPECT_EQ(T0(c.text), Trimmed(c.f0)) << c.text;
    EXPECT_EQ(T2(c.text), Trimmed(c.f2)) << c.text;
  }
}

// Values computed here take the same rounding and sign rule as the texts:
// through the shortest decimal text that reads back as the value.
TEST(AnswerNumbers, ComputedValuesFollowTheSameRule) {
  struct Case {
    double value;
    const char *f0, *f2;
  } cases[] = {
      {2.5, "         3", "      2.50"},   {-2.5, "        -3", "     -2.50"},
      {1.005, "         1", "      1.01"}, {1.015, "         1", "      1.02"},
      {-0.004, "         0", "      0.00"}, {-0.0, "         0", "      0.00"},
      {-0.4, "         0", "     -0.40"},  {1234567.0, "   1234567", "1234567.00"},
      {0.1 + 0.2, "         0", "      0.30"},
  };
  for (const auto& c : cases) {
    // The last two arguments are the number of decimals and the least width. The sign depends on
    // the decimals kept: -0.4 gives 0 with none and -0.40 with two.
    EXPECT_EQ(FormatDecimalValue(c.value, 0, 10), c.f0) << c.value;
    EXPECT_EQ(FormatDecimalValue(c.value, 2, 10), c.f2) << c.value;
    // The value read from its own text formats as that text does.
    char text[64];
    // Fifteen significant digits survive a trip through a double, so 1.005 prints as "1.005"
    // again. The sum 0.1 + 0.2 prints as "0.3", which is a neighbouring double, so here the text
    // is read back instead of reusing c.value.
    std::snprintf(text, sizeof text, "%.15g", c.value);
    EXPECT_EQ(FormatDecimalValue(Packet::FloatText(text), 2, 10), F2(text)) << text;
  }
  EXPECT_EQ(FormatDecimalValue(std::numeric_limits<double>::infinity(), 2, 10), "      0.00");
  EXPECT_EQ(FormatDecimalValue(std::numeric_limits<double>::quiet_NaN(), 0, 10), "         0");
  // The double nearest to 1e300 is not exactly that power of ten. Going through its shortest text
  // gives a 1 and 300 zeros, where expanding the binary value would give other digits.
  EXPECT_EQ(FormatDecimalValue(1e300, 0, 0), "1" + std::string(300, '0'));
}

// The subtraction is done on the decimal texts and rounded once at the end. 1.004 - 1.008 is
// -0.004 and shows as 0.00; rounding the operands first would give 1.00 - 1.01 = -0.01. An
// unreadable operand counts as zero, so "x" minus 2.675 is -2.68.
TEST(AnswerNumbers, DifferencesAreExact) {
  struct Case {
    const char *a, *b, *f2;
  } cases[] = {
      {"250.5", "100", "    150.50"}, {"0.3", "0.1", "      0.20"},  {"1.004", "1.008", "      0.00"},
      {"1", "1", "      0.00"},       {"-1", "-1.005", "      0.01"}, {"-1.005", "0", "     -1.01"},
      {"", "", "      0.00"},         {"x", "2.675", "     -2.68"},   {"2.675", "nan", "      2.68"},
      {"1e-300", "1e-300", "      0.00"}, {"12e1", "0.5e-1", "    119.95"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDecimalDifference(c.a, c.b, 2, 10), c.f2) << c.a << " - " << c.b;
  EXPECT_EQ(FormatDecimalDifference("0.5", "1", 0, 0), "-1");
  // The exact result has forty significant digits, far more than a double holds. The ten zeros at
  // the end only fill up the thirty decimals asked for.
  EXPECT_EQ(FormatDecimalDifference("1e20", "1e-20", 30, 0), "99999999999999999999.999999999999999999990000000000");
}

// The width of ten is a minimum: longer results come out whole, never cut. Long runs of zeros
// before the first significant digit must not disturb the value either.
TEST(AnswerNumbers, HugeValuesKeepEveryDigit) {
  EXPECT_EQ(F0("1e300"), "1" + std::string(300, '0'));
  EXPECT_EQ(F2("-1.5e20"), "-150000000000000000000.00");
  EXPECT_EQ(T2("1e-300"), "0.00");
  EXPECT_EQ(T0(std::string(5000, '0') + "42"), "42");
  EXPECT_EQ(T2("0." + std::string(5000, '0') + "9"), "0.00");
}

TEST(AnswerNumbers, NoLocaleChangesTheDecimalPoint) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  // A later setlocale call may overwrite the string behind the returned pointer, so the name is
  // copied before the loop switches locales.
  const std::string saved = old ? old : "C";
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      switched = true;
      break;
    }
  }
  EXPECT_EQ(F2("1234.567"), "   1234.57");
  // Even under a locale with a decimal comma, the comma makes the text unreadable, so it gives
  // zero and not 1234.57.
  EXPECT_EQ(F2("1234,567"), "      0.00");
  // The locale belongs to the whole process, so it is put back before the skip below, which
  // returns from the test at once.
  std::setlocale(LC_ALL, saved.c_str());
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma installed";
}

TEST(AnswerText, Conventions) {
  std::string t;
  // The separator follows every field, the empty and the last one included, so two fields always
  // give two bars.
  AddField(t, "a");
  AddField(t, "");
  EndLine(t);
  EXPECT_EQ(t, "a||\r\n");

  const std::pair<const char*, const char*> letters[] = {{"F2", "2"}, {"FAB", "A"}, {"F", ""}, {"", ""}};
  for (const auto& [in, out] : letters) EXPECT_EQ(ExchangeLetter(in), out) << in;

  EXPECT_EQ(OneLine("bad\r\nrequest\r\n"), "badrequest");
  EXPECT_EQ(OneLine("a\rb\nc"), "a\rb\nc");
  // Taking out the inner CR LF brings the outer CR and LF together, and that new pair has to go as
  // well. A single pass over the text would leave it in.
  EXPECT_EQ(OneLine("a\r\r\n\nb"), "ab");
  EXPECT_EQ(Trimmed("\t x y \r\n"), "x y");
  EXPECT_EQ(H1("1"), "0");
  EXPECT_EQ(H1("0"), "1");
  EXPECT_EQ(H1(""), "1");
  // The flag is compared untrimmed: " 1" is not "1" and so gives "1". H1 and H0 both swap 0 and 1
  // but differ on empty text, where H1 gives "1" and H0 gives "0".
  EXPECT_EQ(H1(" 1"), "1");
  EXPECT_EQ(H0("0"), "1");
  EXPECT_EQ(H0("1"), "0");
  EXPECT_EQ(H0(""), "0");
}

TEST(FormatterTable, SixtyFourUpperFunctionsOfTheBuilders) {
  const auto table = FormatterTable();
  EXPECT_EQ(table.size(), 64u);
  std::set<int32_t> formatted;
  for (const auto& row : table) {
    EXPECT_TRUE(formatted.insert(row.UpperFunc).second) << row.UpperFunc;
    // Addresses are compared, so the loop must take rows by reference, and the table must be a
    // view of the very rows that FindFormatter searches.
    EXPECT_EQ(FindFormatter(row.UpperFunc), &row);
    EXPECT_EQ(std::to_string(row.ClientId), UpperToClientFunc(row.UpperFunc)) << row.UpperFunc;
    if (row.Scope == TScope::Nothing) {
      EXPECT_EQ(row.Formatter, nullptr) << row.UpperFunc;
    }
  }
  // Every upper function a builder sends is answered by a formatter, but for
  // these four, whose answers carry nothing for the client.
  std::set<int32_t> built;
  for (const auto& b : BuilderTable()) built.insert(b.UpperFunc);
  for (int32_t f : {201, 1005, 1008, 1053}) {
    // An erase count of 1 proves that a builder really sends this function; a stale number in the
    // list would give 0.
    EXPECT_EQ(built.erase(f), 1u) << f;
    EXPECT_EQ(FindFormatter(f), nullptr) << f;
  }
  // Equality checks both directions: a built function without a formatter fails, and so does a
  // formatter whose function no builder sends.
  EXPECT_EQ(built, formatted);
}

// An answer section of columns "a" and "b" and the given rows.
struct Answer {
  // The rows are packed to text and parsed back, so formatters read a section as a real answer
  // would produce it. Values go in row by row, in the order of the names. prepare keeps a pointer
  // into unpack, so a copied Answer would still point at the original's section.
  explicit Answer(const std::vector<std::pair<std::string, std::string>>& rows) {
    TPack pack;
    auto& s = pack.Section(0);
    s.WriteHeader(2, static_cast<int32_t>(rows.size()));
    s.AddName("a");
    s.AddName("b");
    for (const auto& [a, b] : rows) {
      s.AddValue(a);
      s.AddValue(b);
    }
    unpack.ParseAnswer(pack.Data());
    prepare.SetSection(&unpack.Section(0));
  }
  // The text is new for each run, but prepare and the section's row position carry over from one
  // run to the next.
  std::string Run(TScope scope, TFormatter f) {
    std::string text;
    RunScope(scope, f, prepare, text);
    return text;
  }
  TUnpack unpack;
  TSendPrepare prepare;
};

void LineOfAB(TSendPrepare& p, std::string& text) {
  AddField(text, p.Section->FieldByName("a").Text());
  AddField(text, p.Section->FieldByName("b").Text());
  EndLine(text);
}

TEST(FormatterScopes, RowsWalkedAsTheScopeSays) {
  const std::vector<std::pair<std::string, std::string>> three = {{"1", "x"}, {"2", "y"}, {"3", "z"}};
  struct Case {
    TScope scope;
    std::string none, three;
  } cases[] = {
      {TScope::EachRow, "", "1|x|\r\n2|y|\r\n3|z|\r\n"},
      {TScope::LastToFirst, "", "3|z|\r\n2|y|\r\n1|x|\r\n"},
      {TScope::CurrentRowIfAny, "", "1|x|\r\n"},
      {TScope::CurrentRow, "(raises)", "1|x|\r\n"},
      {TScope::Nothing, "", ""},
  };
  for (const auto& c : cases) {
    // Each scope gets fresh answers, because a walk moves the section's current row.
    Answer none({});
    // Without rows, CurrentRow raises while CurrentRowIfAny gives empty text. The "(raises)" entry
    // only marks the case and is never compared.
    if (c.scope == TScope::CurrentRow) {
      EXPECT_THROW(none.Run(c.scope, LineOfAB), SysError);
    } else {
      EXPECT_EQ(none.Run(c.scope, LineOfAB), c.none) << static_cast<int>(c.scope);
    }
    Answer rows(three);
    EXPECT_EQ(rows.Run(c.scope, LineOfAB), c.three) << static_cast<int>(c.scope);
  }
}

void RequestLine(TSendPrepare& p, std::string& text) {
  const TRequestFields req(p);
  AddField(text, req[2]);
  AddField(text, req[4]);
  // The sample request has no field 9, so this reads field 0 instead, the "h" that ends the
  // expected line.
  AddField(text, req[9]);
  EndLine(text);
}

TEST(FormatterScopes, RequestOnlyReadsTheRequestCopy) {
  Answer a({});
  a.prepare.SetSection(nullptr);  // the section is never touched
  a.prepare.SetRequestCopy("h|1|8001|pw|IF0812|");
  EXPECT_EQ(a.Run(TScope::RequestOnly, RequestLine), "8001|IF0812|h|\r\n");
  EXPECT_EQ(a.prepare.Request, nullptr);  // freed behind the formatter

  TSendPrepare empty;
  std::string text;
  RunScope(TScope::RequestOnly, RequestLine, empty, text);
  // With no request copy set, every field reads as empty, yet the line keeps its three separators.
  EXPECT_EQ(text, "|||\r\n");
}

// A row's value beside request field 2, read through a nested reader too.
void RowWithRequestField(TSendPrepare& p, std::string& text) {
  const TRequestFields req(p);
  AddField(text, p.Section->FieldByName("a").Text());
  AddField(text, req[2]);
  {
    const TRequestFields inner(p);
    AddField(text, inner[4]);
  }
  // The outer reader must still work after the nested one has gone out of scope.
  AddField(text, req[4]);
  EndLine(text);
}

TEST(FormatterScopes, EveryRowReadsTheRequestOfItsOwnAnswer) {
  // The request is parsed once per answer and kept between rows; a new copy
  // is read anew, also when it has the old one's length.
  Answer a({{"1", "x"}, {"2", "y"}});
  a.prepare.SetRequestCopy("h|1|8001|pw|IF0812|");
  EXPECT_EQ(a.Run(TScope::EachRow, RowWithRequestField), "1|8001|IF0812|IF0812|\r\n2|8001|IF0812|IF0812|\r\n");
  EXPECT_EQ(a.prepare.Request, nullptr);
  // This request is as long as the first, so a parse kept on the strength of its length alone
  // would still show 8001.
  a.prepare.SetRequestCopy("h|1|8002|pw|IF0901|");
  // The run before moved the section through its rows, so it is set back to the first one.
  a.unpack.Section(0).First();
  EXPECT_EQ(a.Run(TScope::EachRow, RowWithRequestField), "1|8002|IF0901|IF0901|\r\n2|8002|IF0901|IF0901|\r\n");
  a.prepare.SetRequestCopy("h|1|7|");
  a.unpack.Section(0).First();
  // The short request has no field 4, so both reads of it fall back to field 0, "h".
  EXPECT_EQ(a.Run(TScope::CurrentRow, RowWithRequestField), "1|7|h|h|\r\n");
}

TEST(SendPrepare, AnswersWithoutFormatterAreEmpty) {
  Answer a(std::vector<std::pair<std::string, std::string>>{{"1", "x"}});
  // The answer does hold a row, so the empty result comes from the missing formatter and not from
  // missing data.
  for (int32_t f : {201, 1005, 1008, 1053, 0, -1, 99999}) EXPECT_EQ(a.prepare.PrepareAnswer(f), "") << f;
}

TEST(SendPrepare, RequestCopyIsBounded) {
  TSendPrepare p;
  EXPECT_EQ(p.RequestLen, 0);
  p.SetRequestCopy(std::string(20000, 'a'));
  EXPECT_EQ(p.RequestLen, TSendPrepare::kRequestCopySize);
  const TRequestFields req(p);
  // The text has no separator, so the cut copy is one single field that fills the whole buffer.
  EXPECT_EQ(req.Count(), 1);
  EXPECT_EQ(req[0].size(), static_cast<std::size_t>(TSendPrepare::kRequestCopySize));
}

TEST(SendPrepare, AShorterCopyShowsNothingOfTheOneBefore) {
  // The copy is not cleared between requests: only its own bytes may be read.
  TSendPrepare p;
  // The long copy leaves its letters behind the three bytes of "x|y". A reader that ran past
  // RequestLen would see field 1 as "y" followed by old letters, and would count more than two
  // fields.
  p.SetRequestCopy(std::string(3000, 'a') + "|b|c|d|");
  p.SetRequestCopy("x|y");
  ASSERT_EQ(p.RequestLen, 3);
  const TRequestFields req(p);
  EXPECT_EQ(req.Count(), 2);
  EXPECT_EQ(req[0], "x");
  EXPECT_EQ(req[1], "y");
  EXPECT_EQ(req[2], "x");  // past the last field: field 0
}

}  // namespace
}  // namespace kelv
