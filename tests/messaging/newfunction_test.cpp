/*
 * Checks the text helpers for separated fields, padding, replacing, cutting and number formatting,
 * mostly through tables of inputs and expected results. The rule behind many cases is that GBK
 * text is read by character: a byte from 0x81 to 0xFE takes the next byte with it, so a trail byte
 * that looks like a separator or a letter is not treated as one. For the field and cutting helpers
 * a NUL ends the text. GetField is also compared with a slow reference reader, first on chosen
 * texts and then on random ones.
 */
#include "messaging/NewFunction.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "messaging/ServerDef.h"
#include "platform/Gbk.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

using namespace std::string_literals;

const std::string kPipeTrail = "\x83\x7C";  // GBK character whose second byte is "|"

// Field n of s, counted from 0, when s is split at sep.
struct GetFieldCase {
  std::string s;
  int32_t n;
  char sep;
  std::string expected;
};

TEST(GetField, Cases) {
  // A missing field, a negative n and an empty field give the same empty text, so a caller cannot
  // tell them apart. The s suffix keeps the bytes behind a NUL in the input, which a plain literal
  // would drop.
  const GetFieldCase cases[] = {
      {"a|b|c", 2, '|', "c"},
      {"a|b|c|", 2, '|', "c"},
      {"a|b|c", 3, '|', ""},
      {"a|b|c|", 3, '|', ""},
      {"a||c", 1, '|', ""},
      {"a||c", 2, '|', "c"},
      {"a|b|c", 0, '|', "a"},
      {"abc", 0, '|', "abc"},
      {"", 0, '|', ""},
      {"|", 0, '|', ""},
      {"a|b", -1, '|', ""},
      {"a|b", 100000, '|', ""},
      {"3.0.7.1227", 3, '.', "1227"},
      // The second byte of a double-byte character is never a separator.
      {"x|" + kPipeTrail + "y|z", 1, '|', kPipeTrail + "y"},
      {"x|" + kPipeTrail + "y|z", 2, '|', "z"},
      {"\x83|b", 0, '|', "\x83|b"},
      // Nothing behind a NUL belongs to a field.
      {"a\0b|c"s, 0, '|', "a"},
      {"a\0b|c"s, 1, '|', ""},
      {"a|b\0|c"s, 1, '|', "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetField(c.s, c.n, c.sep), c.expected) << "[" << c.s << "] field " << c.n;
  }
}

// Field N found one character at a time, as a reader that never skips
// ahead would find it: the reference for the scan that passes plain bytes
// over eight at a time.
std::string FieldOneCharAtATime(const std::string& s, int32_t n, char sep) {
  // Cutting at the NUL first makes a lead byte right before it the last byte, with no partner.
  // Without a NUL, find gives npos and substr takes the whole text.
  const std::string t = s.substr(0, s.find('\0'));
  // Starting with one field gives the empty text an empty field 0.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < t.size();) {
    // Only 0x81 to 0xFE with a byte behind it begins a pair; 0x80, 0xFF and a lead byte at the
    // very end stand alone.
    const bool lead = static_cast<unsigned char>(t[i]) >= 0x81 && static_cast<unsigned char>(t[i]) <= 0xFE &&
                      i + 1 < t.size();
    if (!lead && t[i] == sep) {
      fields.emplace_back();
      ++i;
      continue;
    }
    // A pair is copied and stepped over as one, so its trail byte is never compared with sep.
    fields.back().append(t, i, lead ? 2 : 1);
    i += lead ? 2 : 1;
  }
  return n >= 0 && static_cast<std::size_t>(n) < fields.size() ? fields[static_cast<std::size_t>(n)] : "";
}

TEST(GetField, LongFieldsAroundEightByteSteps) {
  // Separators, trail bytes that equal the separator and NULs at every
  // place around the eight-byte steps, and at the ends of the text.
  const std::string plain(20, 'p');
  struct Case {
    std::string s;
    int32_t n;
    std::string expected;
  } cases[] = {
      {plain.substr(0, 7) + "|" + plain, 1, plain},
      {plain.substr(0, 8) + "|" + plain, 1, plain},
      {plain.substr(0, 9) + "|" + plain, 0, plain.substr(0, 9)},
      {plain.substr(0, 15) + "|", 0, plain.substr(0, 15)},
      {plain.substr(0, 16) + "|", 1, ""},
      {plain.substr(0, 16) + "|x", 1, "x"},
      {plain + kPipeTrail + "|z", 0, plain + kPipeTrail},
      {plain + kPipeTrail + "|z", 1, "z"},
      {plain.substr(0, 7) + kPipeTrail + plain + "|q", 0, plain.substr(0, 7) + kPipeTrail + plain},
      {plain.substr(0, 6) + kPipeTrail + "|" + plain, 1, plain},
      {plain.substr(0, 15) + "\x83", 0, plain.substr(0, 15) + "\x83"},
      {plain.substr(0, 16) + "\x83|", 1, ""},
      {plain.substr(0, 16) + "\x83|", 0, plain.substr(0, 16) + "\x83|"},
      {plain.substr(0, 12) + "\0|x|y"s, 1, ""},
      {plain.substr(0, 3) + "|" + plain.substr(0, 9) + "\0|y"s, 1, plain.substr(0, 9)},
      {plain.substr(0, 7) + "\x83\0|b"s, 0, plain.substr(0, 7) + "\x83"},
      {"\x81\x7C\x81\x7C\x81\x7C\x81\x7C|\x81\x7C", 1, "\x81\x7C"},
      {"\x81\x7C\x81\x7C\x81\x7C\x81\x7C|\x81\x7C", 0, "\x81\x7C\x81\x7C\x81\x7C\x81\x7C"},
      {"\xFE|\xFE|\xFE|\xFE|\xFE||", 1, ""},
      {"\x80|\x80|\x80|\x80|\xFF|", 4, "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetField(c.s, c.n, '|'), c.expected) << "[" << c.s << "] field " << c.n;
    // The reference has to pass the same table, so that it can be relied on for the random texts
    // below.
    EXPECT_EQ(FieldOneCharAtATime(c.s, c.n, '|'), c.expected) << "[" << c.s << "] field " << c.n;
  }

  // Random texts of plain bytes, lead bytes, separators and NULs.
  std::srand(6);
  const char bytes[] = {'a', 'b', '|', '|', ',', '\x81', '\x83', '\xFE', '\x7C', '\0', '\x80', ' '};
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int len = std::rand() % 48;
    for (int k = 0; k < len; ++k) {
      // At least three bytes in four are 'a' on average, so plain runs long enough for the
      // eight-byte steps do occur between the special bytes.
      s.push_back(std::rand() % 4 != 0 ? 'a' : bytes[static_cast<std::size_t>(std::rand()) % sizeof bytes]);
    }
    const char sep = round % 5 == 0 ? ',' : '|';
    for (int32_t n = 0; n < 5; ++n) {
      ASSERT_EQ(GetField(s, n, sep), FieldOneCharAtATime(s, n, sep)) << "[" << s << "] field " << n;
    }
  }
}

TEST(GetField, ReadsGbkTextThatTheBodyParserSplits) {
  const std::string body = "acct|" + kPipeTrail + "pw|end";
  ServerDef::TNetUnpack u;
  u.Parse(body);
  // The parser splits at the trail byte too and finds acct, 0x83, pw and end. GetField keeps the
  // pair whole, so the same index names different fields in the two: "end" is field 3 there and
  // field 2 here.
  EXPECT_EQ(u.Count(), 4);
  EXPECT_EQ(u.Field(1).AsString(), "\x83");
  EXPECT_EQ(u.Field(2).AsString(), "pw");
  EXPECT_EQ(GetField(body, 1, '|'), kPipeTrail + "pw");
  EXPECT_EQ(GetField(body, 2, '|'), "end");
}

// The text expected after field n of s is set to value, with "|" as the separator.
struct SetFieldCase {
  std::string s;
  std::string value;
  int32_t n;
  std::string expected;
};

TEST(SetField, Cases) {
  // The result ends with a separator whether or not the text had one. Fields missing before n are
  // added empty, so setting field 3 of "a|b" gives "a|b||x|". A negative n changes no field but
  // still adds the closing separator.
  const SetFieldCase cases[] = {
      {"a|b|c|", "x", 1, "a|x|c|"},
      {"a|b|c", "x", 1, "a|x|c|"},
      {"", "x", 0, "x|"},
      {"a|b", "x", 3, "a|b||x|"},
      {"a|b|c", "x", 0, "x|b|c|"},
      {"a|b|c", "x", 2, "a|b|x|"},
      {"a||c", "", 0, "||c|"},
      {"a|b", "x", -1, "a|b|"},
      {kPipeTrail + "|b", "x", 1, kPipeTrail + "|x|"},
      // The lead byte takes the "|" behind it into its character.
      {"a\x83|b", "x", 1, "a\x83|b|x|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetField(c.s, c.value, c.n, '|'), c.expected) << "[" << c.s << "] field " << c.n;
  }
}

TEST(IndexOfField, Cases) {
  // Surrounding blanks and ASCII letter case are ignored in both the field and the text sought,
  // and the first match wins: "abc" fits rows 1 and 2 and gives 1.
  const std::vector<std::string> list = {"1|xyz|p", "2| ABC |q", "3|abc|r", "4|\x81\x41|s"};
  EXPECT_EQ(IndexOfField(list, 1, '|', "abc"), 1);
  EXPECT_EQ(IndexOfField(list, 1, '|', "\tAbC \r\n"), 1);
  EXPECT_EQ(IndexOfField(list, 2, '|', "R"), 2);
  EXPECT_EQ(IndexOfField(list, 0, '|', "5"), -1);
  EXPECT_EQ(IndexOfField(list, 5, '|', ""), 0) << "a missing field reads as the empty text";
  EXPECT_EQ(IndexOfField({}, 0, '|', "1"), -1);
  EXPECT_EQ(IndexOfField(list, 1, '|', "\x81\x41"), 3);
  // Two characters that differ only in a trail byte in the a..z range are
  // different characters.
  EXPECT_EQ(IndexOfField(list, 1, '|', "\x81\x61"), -1);
}

// Shared by both padding tests; PadLeftTo is given only the first character of pad.
struct PadCase {
  std::string s;
  std::string pad;
  int32_t n;
  std::string expected;
};

TEST(PadLeftTo, Cases) {
  // The width is exact: a longer text loses its end, so "123456" to 5 gives "12345", and a width
  // of 0 or less gives nothing.
  const PadCase cases[] = {
      {"12", " ", 5, "   12"}, {"123456", " ", 5, "12345"}, {"12345", " ", 5, "12345"},
      {"", "0", 3, "000"},      {"ab", " ", 0, ""},           {"ab", " ", -1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PadLeftTo(c.s, c.n, c.pad[0]), c.expected) << "[" << c.s << "] to " << c.n;
  }
}

TEST(PadLeftWith, Cases) {
  // The pad text goes in whole until the width is reached, so the result can be longer than n: "7"
  // with "ab" to 4 goes through "ab7" to "abab7", five characters. An empty pad means spaces.
  const PadCase cases[] = {
      {"1234567", "", 5, "12345"}, {"7", "ab", 4, "abab7"}, {"7", "", 5, "    7"},
      {"12345", " ", 5, "12345"},  {"", "0", 2, "00"},      {"abc", " ", 0, ""},
      {"abc", "x", -3, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PadLeftWith(c.s, c.pad, c.n), c.expected) << "[" << c.s << "] with [" << c.pad << "]";
  }
}

// The label in what identifies a failing case, since the texts hold line breaks, NULs and GBK
// bytes that are hard to read in a message.
struct ReplaceCase {
  const char* what;
  std::string s;
  std::string oldText;
  std::string newText;
  std::string expected;
};

TEST(ReplaceAll, Cases) {
  // Text that a shorter New brings together is searched again: in "abcbc" the first "abc" becomes
  // "a", which forms "abc" with the rest and ends as "a". Where New is longer than Old the new
  // text is left alone; otherwise replacing "|" by "||" would never end. Bytes from a NUL on are
  // kept but not searched.
  const ReplaceCase cases[] = {
      {"line breaks out", "a\r\nb\r\n", "\r\n", "", "ab"},
      {"deletion forms a new pair", "\r\r\n\n", "\r\n", "", ""},
      {"deletion forms a pair twice", "\r\r\r\n\n\n", "\r\n", "", ""},
      {"remark separators", "a|b|c", "|", ":", "a:b:c"},
      {"empty Old", "abc", "", "x", "abc"},
      {"no occurrence", "abc", "d", "x", "abc"},
      {"Old longer than text", "ab", "abc", "", "ab"},
      {"shorter New forming Old again", "abcbc", "abc", "a", "a"},
      {"New contains Old", "a|b|", "|", "||", "a||b||"},
      {"New contains Old at its end", "xx", "x", "yx", "yxyx"},
      {"New forms Old with the bytes behind", "aab", "ab", "bbaa", "abbaa"},
      {"GBK trail byte is not Old", "a|" + kPipeTrail + "|", "|", ":", "a:" + kPipeTrail + ":"},
      {"GBK pair not matched across characters", "\x81\x41\x42", "\x41\x42", "z", "\x81\x41\x42"},
      {"NUL ends the search", "a|\0|b"s, "|", ":", "a:\0|b"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceAll(c.s, c.oldText, c.newText), c.expected) << c.what;
  }
}

// The limit max counts bytes, not characters.
struct CutCase {
  const char* what;
  std::string s;
  std::size_t max;
  std::string expected;
};

TEST(CutAtWholeChar, Cases) {
  const std::string zhong = Utf8ToGbk("中");  // two bytes
  auto times = [](const std::string& t, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += t;
    return out;
  };
  const std::string fifteen = times(zhong, 15);  // 30 bytes
  // A pair that would pass max is dropped whole, so the result may fall a byte short: "ab" and 15
  // pairs make 32 bytes, and with max 31 only 14 pairs stay, 30 bytes in all. A lead byte without
  // a partner goes even when it would fit.
  const CutCase cases[] = {
      {"empty", "", 31, ""},
      {"short ASCII", "abc", 31, "abc"},
      {"ASCII exact fit", std::string(31, 'a'), 31, std::string(31, 'a')},
      {"ASCII one over", std::string(32, 'a'), 31, std::string(31, 'a')},
      {"GBK exact fit", fifteen, 30, fifteen},
      {"lead byte at byte 31", fifteen + zhong, 31, fifteen},
      {"GBK then ASCII, exact fit", fifteen + "a", 31, fifteen + "a"},
      {"ASCII then GBK, exact fit", "a" + fifteen, 31, "a" + fifteen},
      {"ASCII then GBK, lead byte at byte 31", "a" + fifteen + zhong, 31, "a" + fifteen},
      {"two ASCII then GBK straddling", "ab" + fifteen, 31, "ab" + times(zhong, 14)},
      {"mixed, cut inside a run", "1" + zhong + "23" + zhong + zhong, 6, "1" + zhong + "23"},
      {"lone lead byte at the end", "ab\xB2", 31, "ab"},
      {"lone lead byte at the end, exact fit", std::string(30, 'a') + "\xB2", 31, std::string(30, 'a')},
      {"lead byte before a NUL", "ab\xB2\0cd"s, 31, "ab"},
      {"NUL ends the text", "ab\0cd"s, 31, "ab"},
      {"trail byte in the ASCII range", "\x81\x41", 2, "\x81\x41"},
      {"pair not split for one byte", "\x81\x41", 1, ""},
      {"trail byte that is a separator", "a" + kPipeTrail, 2, "a"},
      {"0x80 and 0xFF are single bytes", "\x80\xFF\x81\x40", 3, "\x80\xFF"},
      {"nothing fits", zhong, 0, ""},
      {"what the timeout text lost",
       Utf8ToGbk("上级应答超时，请求结果未知，请查询后再试！"), 31,
       Utf8ToGbk("上级应答超时，请求结果未知，请")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutAtWholeChar(c.s, c.max), c.expected) << c.what;
  }
}

TEST(InsertThousands, Cases) {
  // Groups of three are counted from the right, and a length that divides by three gets no comma
  // in front: "123456" gives "123,456".
  const std::pair<std::string, std::string> cases[] = {
      {"1234", "1,234"}, {"123", "123"},       {"1234567", "1,234,567"},
      {"", ""},          {"123456", "123,456"}, {"12", "12"},
      {"1", "1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(InsertThousands(in), out) << in;
}

TEST(FormatThousands, Cases) {
  // The fraction is cut off, not rounded. The sign is that of the value before the cut, so -0.5
  // gives "-0", while -0.0 is not below zero and gives "0". Values beyond 64-bit integers keep
  // their digits; NaN and the infinities give an empty text.
  const std::pair<long double, std::string> cases[] = {
      {-1234567.9L, "-1,234,567"},
      {0.0L, "0"},
      {-0.0L, "0"},
      {-0.5L, "-0"},
      {999.99L, "999"},
      {1000.0L, "1,000"},
      {9223372036854775807.0L, "9,223,372,036,854,775,807"},
      {18446744073709551616.0L, "18,446,744,073,709,551,616"},
      {-1e20L, "-100,000,000,000,000,000,000"},
      {std::numeric_limits<long double>::quiet_NaN(), ""},
      {std::numeric_limits<long double>::infinity(), ""},
      {-std::numeric_limits<long double>::infinity(), ""},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(FormatThousands(x), text) << static_cast<double>(x);
}

TEST(FormatThousands, LargestValueKeepsAllDigits) {
  // Expects a long double with a 15-bit exponent, as on x86 Linux, where LDBL_MAX is about 1.1897
  // * 10^4932 and so has 4933 digits. 4933 = 3 * 1644 + 1 leaves a single digit before the first
  // comma.
  const std::string text = FormatThousands(LDBL_MAX);
  EXPECT_EQ(text.rfind("1,189,731,495", 0), 0u) << text.substr(0, 20);
  std::size_t digitCount = 0;
  for (char c : text) digitCount += c >= '0' && c <= '9';
  EXPECT_EQ(digitCount, 4933u);
}

struct VersionCase {
  std::string version;
  int32_t value;
};

TEST(VersionToInt, Cases) {
  // The value is the third part times 10000 plus the fourth: 7 * 10000 + 1227 = 71227. The first
  // two parts and a fifth do not count. A missing or malformed part gives 0, and so does a result
  // outside int32: 214748 * 10000 + 3647 is exactly INT32_MAX, and one more gives 0.
  const VersionCase cases[] = {
      {"3.0.7.1227", 71227},
      {"9.9.7.1227", 71227},
      {"3.0.7", 0},
      {"", 0},
      {"3.0.x.1", 0},
      {"3.0.7.", 0},
      {"3.0.7.1227.5", 71227},
      {"1.2.0.0", 0},
      {"1.2. 7.1", 0},
      {"1.2.214748.3647", INT32_MAX},
      {"1.2.214748.3648", 0},
      {"1.2.-214748.-3648", INT32_MIN},
      {"1.2.-214748.-3649", 0},
      {"1.2.2147483647.2147483647", 0},
      {"1.2.99999999999.1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionToInt(c.version), c.value) << c.version;
}

TEST(TodayAsInt, ComesFromTheProgramClock) {
  test::ScopedClock clock;
  // The date is packed as year * 10000 + month * 100 + day. This is the last millisecond of a leap
  // day, so the next one must give 1 March.
  clock.Set(2024, 2, 29, 23, 59, 59, 999);
  EXPECT_EQ(TodayAsInt(), 20240229);
  clock.AdvanceMs(1);
  EXPECT_EQ(TodayAsInt(), 20240301);
}

}  // namespace
}  // namespace kelv
