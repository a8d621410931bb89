#include "messaging/communication/AnswerText.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "messaging/NewFunction.h"
#include "messaging/Packet.h"

namespace kelv {

void AddField(std::string& Text, std::string_view Value) {
  Text.append(Value);
  Text.append(kFieldEnd);
}

void EndLine(std::string& Text) { Text.append(kLineEnd); }

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number's sign, its significant digits and where the decimal point
// falls among them: value = 0.Digits x 10^Point.
struct TDecimal {
  bool Negative = false;
  std::string Digits;
  int64_t Point = 0;
};

// Follows the packet reader's float syntax; only called for text that rule
// read as a finite value other than 0, so the exponent is small.
TDecimal Split(std::string_view t) {
  TDecimal d;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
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
      // The value is finite and not 0, so a long exponent is all leading zeros
      // or balanced by the digits; the cap only keeps the sum in range.
      exponent = std::min<int64_t>(exponent * 10 + (t[i] - '0'), int64_t{1} << 40);
    }
    if (negExp) exponent = -exponent;
  }
  d.Point = intDigits + exponent;
  const std::size_t lead = std::min(d.Digits.find_first_not_of('0'), d.Digits.size());
  d.Digits.erase(0, lead);
  d.Point -= static_cast<int64_t>(lead);
  return d;
}

// Adds one unit in the last place of a string of decimal digits.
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

// The value of a text as the packet reader's float rule reads it: 0 (no
// digits) for a text that is not a finite number.
TDecimal Parsed(std::string_view Text) {
  return Packet::FloatText(Text) != 0 ? Split(Text) : TDecimal{};
}

// Writes d, rounded half away from zero to Decimals places, at least Width
// bytes wide.
std::string Render(const TDecimal& d, int Decimals, int Width) {
  Decimals = std::clamp(Decimals, 0, 30);
  const std::size_t dec = static_cast<std::size_t>(Decimals);
  // scaled = the value x 10^Decimals as a digit string, its first dropped
  // digit deciding the rounding.
  std::string scaled;
  char dropped = '0';
  const int64_t keep = d.Point + Decimals;  // digits of d.Digits that stay
  if (keep <= 0) {
    scaled.assign(1, '0');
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
  if (scaled.size() < dec + 1) scaled.insert(0, dec + 1 - scaled.size(), '0');
  if (dec > 0) scaled.insert(scaled.size() - dec, 1, '.');
  if (d.Negative && !zero) scaled.insert(0, 1, '-');
  if (Width > 0 && scaled.size() < static_cast<std::size_t>(Width)) {
    scaled.insert(0, static_cast<std::size_t>(Width) - scaled.size(), ' ');
  }
  return scaled;
}

// Magnitude of a digit string minus a smaller or equal one of the same length.
std::string SubtractDigits(const std::string& big, const std::string& small) {
  std::string out(big.size(), '0');
  int borrow = 0;
  for (std::size_t k = big.size(); k-- > 0;) {
    int v = (big[k] - '0') - (small[k] - '0') - borrow;
    borrow = v < 0 ? 1 : 0;
    out[k] = static_cast<char>('0' + v + 10 * borrow);
  }
  return out;
}

std::string AddDigits(const std::string& a, const std::string& b) {
  std::string out(a.size() + 1, '0');
  int carry = 0;
  for (std::size_t k = a.size(); k-- > 0;) {
    const int v = (a[k] - '0') + (b[k] - '0') + carry;
    carry = v / 10;
    out[k + 1] = static_cast<char>('0' + v % 10);
  }
  out[0] = static_cast<char>('0' + carry);
  return out;
}

// a - b, exactly: both written as whole numbers over the smaller of their
// last places, then subtracted digit by digit.
TDecimal Difference(const TDecimal& a, const TDecimal& b) {
  const int64_t lastA = a.Point - static_cast<int64_t>(a.Digits.size());
  const int64_t lastB = b.Point - static_cast<int64_t>(b.Digits.size());
  const int64_t last = std::min(a.Digits.empty() ? lastB : lastA, b.Digits.empty() ? lastA : lastB);
  auto whole = [last](const TDecimal& d, int64_t own) {
    return d.Digits.empty() ? std::string() : d.Digits + std::string(static_cast<std::size_t>(own - last), '0');
  };
  std::string x = whole(a, lastA), y = whole(b, lastB);
  const std::size_t n = std::max(x.size(), y.size());
  x.insert(0, n - x.size(), '0');
  y.insert(0, n - y.size(), '0');

  TDecimal r;
  if (a.Negative != b.Negative) {
    r.Digits = AddDigits(x, y);
    r.Negative = a.Negative;
  } else if (x >= y) {
    r.Digits = SubtractDigits(x, y);
    r.Negative = a.Negative;
  } else {
    r.Digits = SubtractDigits(y, x);
    r.Negative = !a.Negative;
  }
  const std::size_t lead = std::min(r.Digits.find_first_not_of('0'), r.Digits.size());
  r.Digits.erase(0, lead);
  r.Point = static_cast<int64_t>(r.Digits.size()) + last;
  return r;
}

}  // namespace

std::string FormatDecimal(std::string_view Text, int Decimals, int Width) {
  return Render(Parsed(Text), Decimals, Width);
}

std::string FormatDecimalDifference(std::string_view A, std::string_view B, int Decimals, int Width) {
  return Render(Difference(Parsed(A), Parsed(B)), Decimals, Width);
}

std::string FormatDecimalValue(double Value, int Decimals, int Width) {
  // The shortest digits that read back as Value: the decimal text the value
  // came from, for any value read from a text of up to 15 digits.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, Value);
  return FormatDecimal(r.ec == std::errc() ? std::string_view(buf, static_cast<std::size_t>(r.ptr - buf))
                                           : std::string_view(),
                       Decimals, Width);
}

std::string F0(std::string_view Text) { return FormatDecimal(Text, 0, 10); }
std::string F2(std::string_view Text) { return FormatDecimal(Text, 2, 10); }
std::string T0(std::string_view Text) { return FormatDecimal(Text, 0, 0); }
std::string T2(std::string_view Text) { return FormatDecimal(Text, 2, 0); }

std::string ExchangeLetter(std::string_view Code) {
  return Code.size() < 2 ? std::string() : std::string(1, Code[1]);
}

std::string OneLine(std::string_view Message) { return ReplaceAll(Message, "\r\n", ""); }

std::string Trimmed(std::string_view Text) {
  while (!Text.empty() && static_cast<unsigned char>(Text.front()) <= 0x20) Text.remove_prefix(1);
  while (!Text.empty() && static_cast<unsigned char>(Text.back()) <= 0x20) Text.remove_suffix(1);
  return std::string(Text);
}

std::string H1(std::string_view HedgeType) { return HedgeType == "1" ? "0" : "1"; }
std::string H0(std::string_view HedgeType) { return HedgeType == "0" ? "1" : "0"; }

}  // namespace kelv
