// The answers' number texts are written without a heap string per number.
// The writer this replaced is kept here, as it was, as the reference: on
// random number texts both must give the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "messaging/Packet.h"
#include "messaging/communication/AnswerText.h"

namespace kelv {
namespace {

namespace reference {

// Compares FormatDecimal and AppendDecimal with a reference that works on decimal digits held in
// strings. In the reference, Parsed decides whether a text counts as a number other than 0, Split
// breaks it into sign, digits and point, and Render rounds, places the point and pads. Rounding
// looks at the written digits and not at a double, so a 5 in the text is exactly a half. One test
// feeds both sides random texts from a fixed seed, the other a table of edge cases.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Stands for 0.Digits times ten to the power Point. "123.45" is Digits "12345" with Point 3, and
// "0.005" is "5" with Point -2. Empty Digits mean zero.
struct TDecimal {
  bool Negative = false;
  std::string Digits;
  int64_t Point = 0;
};

// Never rejects a text: it takes what fits from the front and ignores the rest, so "1e" is read as
// 1.
TDecimal Split(std::string_view t) {
  TDecimal d;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  // The plus goes before the minus is looked for, so "+-5" is negative. In "-+5" the plus is left
  // standing and no digits are found.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') {
    d.Negative = true;
    ++i;
  }
  int64_t intDigits = 0;
  for (; i < t.size() && IsDigit(t[i]); ++i, ++intDigits) d.Digits.push_back(t[i]);
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && IsDigit(t[i]); ++i) d.Digits.push_back(t[i]);
  }
  int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negExp = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negExp = t[i++] == '-';
    for (; i < t.size() && IsDigit(t[i]); ++i) {
      // The cap is applied at every digit, so an exponent of any length stays within int64_t.
      exponent = std::min<int64_t>(exponent * 10 + (t[i] - '0'), int64_t{1} << 40);
    }
    if (negExp) exponent = -exponent;
  }
  d.Point = intDigits + exponent;
  // With nothing but zeros the search gives npos; min() turns that into the full length, and
  // Digits ends up empty.
  const std::size_t lead = std::min(d.Digits.find_first_not_of('0'), d.Digits.size());
  d.Digits.erase(0, lead);
  d.Point -= static_cast<int64_t>(lead);
  return d;
}

// Adds one in the last place and carries through nines: "199" becomes "200". If all digits are
// nines the text grows by one, "999" to "1000".
void Increment(std::string& digits) {
  for (std::size_t k = digits.size(); k-- > 0;) {
    if (digits[k] != '9') {
      ++digits[k];
      return;
    }
    digits[k] = '0';
  }
  digits.insert(digits.begin(), '1');
}

// Where FloatText gives 0, the result has neither digits nor a sign, whatever Split would have
// made of the text.
TDecimal Parsed(std::string_view Text) { return Packet::FloatText(Text) != 0 ? Split(Text) : TDecimal{}; }

// Cuts after the wanted decimals and rounds halves away from zero by the first dropped digit.
// "9.995" with 2 decimals has Point 1, so keep is 3: "999" is kept, the dropped 5 makes it "1000",
// and the point gives "10.00".
std::string Render(const TDecimal& d, int Decimals, int Width) {
  Decimals = std::clamp(Decimals, 0, 30);
  const std::size_t dec = static_cast<std::size_t>(Decimals);
  std::string scaled;
  char dropped = '0';
  const int64_t keep = d.Point + Decimals;
  if (keep <= 0) {
    scaled.assign(1, '0');
    // At keep 0 the first digit is the first one dropped: "0.005" with 2 decimals rounds up to
    // "0.01". Below 0 a zero stands in between, so nothing rounds up.
    if (keep == 0 && !d.Digits.empty()) dropped = d.Digits[0];
  } else if (static_cast<uint64_t>(keep) >= d.Digits.size()) {
    scaled = d.Digits;
    scaled.append(static_cast<std::size_t>(keep) - d.Digits.size(), '0');
  } else {
    scaled = d.Digits.substr(0, static_cast<std::size_t>(keep));
    dropped = d.Digits[static_cast<std::size_t>(keep)];
  }
  if (dropped >= '5') Increment(scaled);

  const std::size_t lead = std::min(scaled.find_first_not_of('0'), scaled.size());
  scaled.erase(0, lead);
  const bool zero = scaled.empty();
  // Pads to at least one digit before the point, so that a rounded "1" with 2 decimals becomes
  // "001" and then "0.01".
  if (scaled.size() < dec + 1) scaled.insert(0, dec + 1 - scaled.size(), '0');
  if (dec > 0) scaled.insert(scaled.size() - dec, 1, '.');
  // A value that rounds to zero loses its sign: "-0.004" with 2 decimals is "0.00".
  if (d.Negative && !zero) scaled.insert(0, 1, '-');
  // Pads on the left and never cuts; a width of 0 or less means no padding.
  if (Width > 0 && scaled.size() < static_cast<std::size_t>(Width)) {
    scaled.insert(0, static_cast<std::size_t>(Width) - scaled.size(), ' ');
  }
  return scaled;
}

std::string FormatDecimal(std::string_view Text, int Decimals, int Width) {
  return Render(Parsed(Text), Decimals, Width);
}

}  // namespace reference

// A number text as the upper system might send it, or something near one:
// blanks, signs, leading zeros, long runs of digits, exponents, nines that
// carry, and now and then a text that is not a number.
std::string RandomNumberText(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto digits = [&](int n, bool nines) {
    std::string d;
    // With nines set, at least about three digits in four are 9, which makes long carries common.
    for (int k = 0; k < n; ++k) d.push_back(nines && pick(4) != 0 ? '9' : static_cast<char>('0' + pick(10)));
    return d;
  };
  const bool nines = pick(4) == 0;
  std::string t;
  if (pick(6) == 0) t.append(static_cast<std::size_t>(pick(3)), ' ');
  switch (pick(8)) {
    case 0: t += '-'; break;
    case 1: t += '+'; break;
    case 2: t += "+-"; break;
    default: break;
  }
  if (pick(5) == 0) t.append(static_cast<std::size_t>(pick(4)), '0');
  const int intLen = pick(6) == 0 ? pick(40) : pick(8);
  t += digits(intLen, nines);
  if (pick(3) != 0) {
    t += '.';
    if (pick(6) == 0) t.append(static_cast<std::size_t>(pick(6)), '0');
    t += digits(pick(6) == 0 ? pick(40) : pick(6), nines);
    if (pick(8) == 0) t += '5';
  }
  if (pick(8) == 0) {
    t += pick(2) ? 'e' : 'E';
    if (pick(2)) t += pick(2) ? '-' : '+';
    // One exponent in four may reach 329, past the range of a double; the others stay below 25.
    t += std::to_string(pick(4) == 0 ? pick(330) : pick(25));
  }
  if (pick(6) == 0) t.append(static_cast<std::size_t>(pick(3)), ' ');
  // The + 1 allows a place behind the last character and keeps pick's argument above 0 when t is
  // empty.
  if (pick(40) == 0) t.insert(static_cast<std::size_t>(pick(static_cast<int>(t.size()) + 1)), 1, "x.e-"[pick(4)]);
  return t;
}

TEST(AnswerDecimal, AgreesWithTheReferenceOnRandomTexts) {
  std::mt19937 rng(20261217);
  const int widths[] = {0, 1, 10, 24, 40};
  for (int round = 0; round < 200000; ++round) {
    const std::string text = RandomNumberText(rng);
    // Every seventh round takes -5..34, past both ends of the 0..30 that Render clamps to; the
    // others take 0..4.
    const int decimals = round % 7 == 0 ? static_cast<int>(rng() % 40) - 5 : static_cast<int>(rng() % 5);
    const int width = widths[rng() % 5];
    const std::string expected = reference::FormatDecimal(text, decimals, width);
    ASSERT_EQ(FormatDecimal(text, decimals, width), expected)
        << "text \"" << text << "\" decimals " << decimals << " width " << width;
    // The text already there must survive, and the width must count the number alone without the
    // "a|".
    std::string appended = "a|";
    AppendDecimal(appended, text, decimals, width);
    ASSERT_EQ(appended, "a|" + expected) << "text \"" << text << "\"";
  }
}

TEST(AnswerDecimal, AgreesWithTheReferenceAtTheEdges) {
  const char* texts[] = {"0.005",   "0.0049999", "0.5",      "-0.5",      "9.995",   "-9.995",  "99999.999",
                         "1e308",   "-1.7976931348623157e308", "4.9e-324", "1e-400", "1e400",   "0e5",
                         "00000",   "000.000",   ".5",       "5.",        "-.5e1",   "+.05e+1", "",
                         " ",       "-",         "e5",       "1e",        "nan",     "inf",     "0x10",
                         "123456789012345678901234567890.123456789012345678901234567890",
                         // Where a double stops being finite or other than 0.
                         "1e300", "-1e-300", "9.99e299", "1e-301", "1e301", "100e299", "0.0001e-297",
                         "2.4e-324", "2.5e-324", "5e-324", "1.8e308", "17976931348623157e292", "1e-320",
                         // One sign at most.
                         "+-5", "-+5", "--1", "++1", "+-1.5e3", " +-0.5"};
  for (const char* text : texts) {
    // -1 and 31 lie just outside the clamped range and must act like 0 and 30.
    for (int decimals : {-1, 0, 1, 2, 4, 30, 31}) {
      // 400 is wider than even 1e308 with 30 decimals, which takes 309 + 1 + 30 = 340 characters.
      for (int width : {-3, 0, 10, 400}) {
        EXPECT_EQ(FormatDecimal(text, decimals, width), reference::FormatDecimal(text, decimals, width))
            << "text \"" << text << "\" decimals " << decimals << " width " << width;
      }
    }
  }
}

}  // namespace
}  // namespace kelv
