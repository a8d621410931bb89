/*
 * Feeds "|"-separated text through TNetUnpack and checks the fields, the reported length and the
 * numeric and character conversions. Most bodies sit in a table that one parameterised test copies
 * into a buffer of chosen size, parses and compares with expected fields and length. Separate
 * tests cover inconsistent lengths, the array overload, index fallback, buffer reuse and field
 * conversion.
 */
#include "messaging/ServerDef.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kelv::ServerDef {
namespace {

std::vector<std::string> FieldTexts(const TNetUnpack& u) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < u.Count(); ++i) out.push_back(u.Field(i).AsString());
  return out;
}

struct ParseCase {
  const char* name;
  std::string text;
  int32_t textSize;  // bytes the caller owns; -1: just the text
  std::vector<std::string> fields;
  // Expected value of the in/out length after Parse: the text plus a closing "|" if the text lacks
  // one and the buffer has room. "5|abc|1234" is 10 bytes, so 11 comes back from a 16384-byte
  // buffer but 10 from a 10-byte one.
  int32_t lenAfter;
};

// gtest finds this overload by argument-dependent lookup and prints the case name instead of
// dumping the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, SplitsAndReportsLength) {
  const ParseCase& c = GetParam();
  // The caller's buffer holds the text and, where it owns more, NULs.
  const int32_t size = c.textSize < 0 ? static_cast<int32_t>(c.text.size()) : c.textSize;
  // The extra byte keeps the vector non-empty when size is 0, so data() still points at a real
  // NUL.
  std::vector<char> callerBuffer(static_cast<std::size_t>(size) + 1, '\0');
  std::copy(c.text.begin(), c.text.end(), callerBuffer.begin());
  const std::vector<char> before = callerBuffer;

  TNetUnpack u;
  int32_t len = static_cast<int32_t>(c.text.size());
  u.Parse(callerBuffer.data(), len, size);

  EXPECT_EQ(FieldTexts(u), c.fields);
  EXPECT_EQ(len, c.lenAfter);
  EXPECT_EQ(callerBuffer, before) << "the caller's bytes are never written";
}

const std::string kGbkPipeTrail = "\x83\x7C";  // a character whose second byte is "|"

INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseTest,
    ::testing::Values(
        ParseCase{"NoClosingSeparator", "5|abc|1234", 16384, {"5", "abc", "1234"}, 11},
        ParseCase{"ClosingSeparator", "5|abc|1234|", 16384, {"5", "abc", "1234"}, 11},
        ParseCase{"Empty", "", 16384, {""}, 1},
        ParseCase{"LoneSeparator", "|", 16384, {""}, 1},
        ParseCase{"EmptyMiddleField", "a||c", 16384, {"a", "", "c"}, 5},
        ParseCase{"NulEndsField", std::string("a\0b|", 4), 16384, {"a", "b"}, 4},
        ParseCase{"TrailingNulGivesEmptyField", std::string("a\0", 2), 16384, {"a", ""}, 3},
        ParseCase{"NulThenSeparator", std::string("a\0|b", 4), 16384, {"a", "", "b"}, 5},
        ParseCase{"GbkTrailByteSplits", "x|" + kGbkPipeTrail + "y|z", 16384,
                  {"x", "\x83", "y", "z"}, 8},
        // The caller's record is full: its length must not name a byte it
        // does not own, though the fields are read all the same.
        ParseCase{"FullCallerBufferKeepsLength", "5|abc|1234", 10, {"5", "abc", "1234"}, 10},
        ParseCase{"FullCallerBufferWithSeparator", "ab|", 3, {"ab"}, 3},
        ParseCase{"EmptyTextNoRoom", "", 0, {""}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TNetUnpack, LengthBeyondCallerBufferIsCut) {
  const char text[] = "ab|cd|ef";  // the caller claims more than it holds
  TNetUnpack u;
  // The smaller of the two sizes wins: five bytes, "ab|cd", are read, "ef" is dropped, and len
  // falls from 40 to 5 with no room for a closing separator.
  int32_t len = 40;
  u.Parse(text, len, 5);
  EXPECT_EQ(FieldTexts(u), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(len, 5);
}

TEST(TNetUnpack, NegativeLengthsAreRefused) {
  TNetUnpack u;
  int32_t len = -1;
  EXPECT_THROW(u.Parse("a", len, 1), std::invalid_argument);
  len = 1;
  EXPECT_THROW(u.Parse("a", len, -1), std::invalid_argument);
}

TEST(TNetUnpack, ArrayOverloadTakesTheArraySize) {
  // There is no terminating NUL, so the bound has to come from the array type; being full, the
  // array leaves len at 4.
  char body[4] = {'a', 'b', 'c', 'd'};
  TNetUnpack u;
  int32_t len = 4;
  u.Parse(body, len);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(u.Field(0).AsString(), "abcd");

  // Three bytes of text in eight leave room for the closing separator, so len goes from 3 to 4.
  char roomy[8] = {'a', '|', 'b'};
  len = 3;
  u.Parse(roomy, len);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(FieldTexts(u), (std::vector<std::string>{"a", "b"}));
}

TEST(TNetUnpack, IndexPastEndReadsFieldZeroAndBelowZeroFails) {
  TNetUnpack u;
  EXPECT_THROW(u.Field(0), std::out_of_range) << "nothing parsed yet";
  u.Parse("acct0|b|c|d|e");
  ASSERT_EQ(u.Count(), 5);
  EXPECT_EQ(u.Field(7).AsString(), "acct0");
  EXPECT_EQ(u.Field(5).AsString(), "acct0");
  EXPECT_EQ(u.Field(4).AsString(), "e");
  EXPECT_THROW(u.Field(-1), std::out_of_range);
}

TEST(TNetUnpack, ReparseReplacesFieldsAndBufferOnlyGrows) {
  TNetUnpack u;
  EXPECT_EQ(u.Capacity(), 512);
  u.Parse(std::string(511, 'x'));  // with the added "|" it just fits
  EXPECT_EQ(u.Capacity(), 512);

  // 600 + 2 bytes of text plus the closing "|" make 603, which is both the new capacity and the
  // returned length.
  const std::string longText = std::string(600, 'y') + "|z";
  int32_t len = static_cast<int32_t>(longText.size());
  u.Parse(longText.data(), len, len + 10);
  EXPECT_EQ(u.Capacity(), 603);
  EXPECT_EQ(len, 603);
  ASSERT_EQ(u.Count(), 2);
  EXPECT_EQ(u.Field(1).AsString(), "z");

  u.Parse("p|q");
  EXPECT_EQ(u.Capacity(), 603);
  EXPECT_EQ(FieldTexts(u), (std::vector<std::string>{"p", "q"}));
}

struct IntegerCase {
  std::string field;
  int32_t value;
};

TEST(TField, AsInteger) {
  // Surrounding blanks and control characters are ignored; any other non-decimal text, or a value
  // outside int32_t, gives 0. A caller therefore cannot tell "4a" from "0".
  const IntegerCase cases[] = {
      {" 42 ", 42},   {"4a", 0},         {"", 0},          {"   ", 0},
      {"\t7\r\n", 7}, {"+5", 5},         {"-17", -17},     {"-", 0},
      {"1 2", 0},     {"0x10", 0},       {"007", 7},       {"2147483647", 2147483647},
      {"2147483648", 0}, {"-2147483648", INT32_MIN}, {"-2147483649", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    TNetUnpack u;
    u.Parse(c.field);
    EXPECT_EQ(u.Field(0).AsInteger(), c.value) << "field [" << c.field << "]";
  }
}

TEST(TField, AsCharAndAsString) {
  TNetUnpack u;
  u.Parse("xy||" + kGbkPipeTrail);
  EXPECT_EQ(u.Field(0).AsChar(), 'x');
  EXPECT_EQ(u.Field(1).AsChar(), '\0');
  EXPECT_EQ(u.Field(1).AsString(), "");
  EXPECT_EQ(u.Field(2).AsString(), "\x83");
  EXPECT_EQ(u.Field(2).AsChar(), '\x83');
}

}  // namespace
}  // namespace kelv::ServerDef
