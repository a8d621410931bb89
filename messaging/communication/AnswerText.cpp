#include "messaging/communication/AnswerText.h"

#include <algorithm>
#include <charconv>
#include <cstring>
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
// falls among them: value = 0.Digits x 10^Point. Used for the exact
// difference of two numbers, whose digits are worked out as a whole.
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
  // One sign at most: "+-5" is not a number.
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) d.Negative = t[i++] == '-';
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

// The value of a text as the packet reader's float rule reads it: 0 (no
// digits) for a text that is not a finite number.
TDecimal Parsed(std::string_view Text) {
  return Packet::FloatText(Text) != 0 ? Split(Text) : TDecimal{};
}

// Appends the number -0.Digits x 10^Point (Negative) or 0.Digits x 10^Point,
// rounded half away from zero to Decimals places, at least Width bytes wide.
// Digits has no leading zero; only the digits up to the first dropped one are
// read, so a number of any length costs what its rounded text costs. The
// work is done on the stack: a finite double has at most 309 digits before
// its point, so only an extreme width reaches the heap.
void Render(bool Negative, const char* Digits, std::size_t Count, int64_t Point, int Decimals, int Width,
            std::string& Out) {
  Decimals = std::clamp(Decimals, 0, 30);
  const std::size_t dec = static_cast<std::size_t>(Decimals);
  // The value x 10^Decimals as whole digits behind one spare digit for the
  // carry of the rounding; the first dropped digit decides the rounding.
  const int64_t keep = Point + Decimals;
  const std::size_t whole = keep <= 0 ? 1 : static_cast<std::size_t>(keep);
  char stackBuffer[512];
  std::string heapBuffer;
  char* scaled = stackBuffer;
  if (whole + 1 > sizeof stackBuffer) {
    heapBuffer.resize(whole + 1);
    scaled = heapBuffer.data();
  }
  scaled[0] = '0';
  char dropped = '0';
  if (keep <= 0) {
    scaled[1] = '0';
    if (keep == 0 && Count > 0) dropped = Digits[0];
  } else {
    const std::size_t taken = std::min(whole, Count);
    if (taken > 0) std::memcpy(scaled + 1, Digits, taken);
    std::memset(scaled + 1 + taken, '0', whole - taken);
    if (whole < Count) dropped = Digits[whole];
  }
  if (dropped >= '5') {
    std::size_t k = whole + 1;
    while (k-- > 0) {
      if (scaled[k] != '9') {
        ++scaled[k];
        break;
      }
      scaled[k] = '0';
    }
  }

  std::size_t first = 0;
  while (first <= whole && scaled[first] == '0') ++first;
  const std::size_t n = whole + 1 - first;  // significant digits, 0 for zero
  const bool zero = n == 0;
  const std::size_t digits = std::max(n, dec + 1);
  const bool minus = Negative && !zero;
  const std::size_t body = digits + (dec > 0 ? 1 : 0) + (minus ? 1 : 0);
  const std::size_t width = Width > 0 ? static_cast<std::size_t>(Width) : 0;

  const std::size_t at = Out.size();
  Out.resize(at + std::max(body, width));
  char* p = Out.data() + at;
  if (width > body) p = std::fill_n(p, width - body, ' ');
  if (minus) *p++ = '-';
  const std::size_t pad = digits - n;       // zeros in front of the digits
  const std::size_t before = digits - dec;  // digits in front of the point
  const char* src = scaled + first;
  for (std::size_t idx = 0; idx < digits; ++idx) {
    if (idx == before) *p++ = '.';
    *p++ = idx < pad ? '0' : src[idx - pad];
  }
}

// A number text written as FormatDecimal writes it. The text follows the
// packet reader's float syntax or reads as 0; so does a value that is 0 or
// not finite as a double. Within ten to the +-300 no double is 0 or
// infinite, so only texts beyond that range are read as a double at all.
// The significant digits are copied onto the stack as far as rounding to
// Decimals places can reach them: Render reads no more.
void RenderText(std::string_view t, int Decimals, int Width, std::string& Out) {
  const std::string_view text = t;
  auto zero = [&] { Render(false, nullptr, 0, 0, Decimals, Width, Out); };
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  // One sign at most: "+-5" reads as 0.
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  const std::size_t intStart = i;
  while (i < t.size() && IsDigit(t[i])) ++i;
  const std::size_t intEnd = i;
  std::size_t fracStart = i, fracEnd = i;
  if (i < t.size() && t[i] == '.') {
    fracStart = ++i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    fracEnd = i;
  }
  if (intEnd == intStart && fracEnd == fracStart) return zero();
  int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negExp = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negExp = t[i++] == '-';
    const std::size_t expStart = i;
    for (; i < t.size() && IsDigit(t[i]); ++i) {
      // As in Split: the cap only keeps the sum in range.
      exponent = std::min<int64_t>(exponent * 10 + (t[i] - '0'), int64_t{1} << 40);
    }
    if (i == expStart) return zero();
    if (negExp) exponent = -exponent;
  }
  if (i != t.size()) return zero();

  // Leading zeros, across the point, are not significant.
  std::size_t lead = 0;
  std::size_t k = intStart;
  while (k < intEnd && t[k] == '0') ++k, ++lead;
  if (k == intEnd) {
    k = fracStart;
    while (k < fracEnd && t[k] == '0') ++k, ++lead;
  }
  const std::size_t count = (intEnd - intStart) + (fracEnd - fracStart) - lead;
  if (count == 0) return zero();
  const int64_t point = static_cast<int64_t>(intEnd - intStart) + exponent - static_cast<int64_t>(lead);
  if ((point < -300 || point > 300) && Packet::FloatText(text) == 0) return zero();

  // Render reads the digits up to the first dropped one.
  const int64_t keep = point + std::clamp(Decimals, 0, 30);
  const std::size_t needed = keep < 0 ? 0 : std::min(count, static_cast<std::size_t>(keep) + 1);
  char stackDigits[512];
  std::string heapDigits;
  char* digits = stackDigits;
  if (needed > sizeof stackDigits) {
    heapDigits.resize(needed);
    digits = heapDigits.data();
  }
  std::size_t taken = 0;
  for (std::size_t j = k; j < intEnd && taken < needed; ++j) digits[taken++] = t[j];
  for (std::size_t j = k < intEnd ? fracStart : k; j < fracEnd && taken < needed; ++j) digits[taken++] = t[j];
  Render(negative, digits, count, point, Decimals, Width, Out);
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

void AppendDecimal(std::string& Text, std::string_view Value, int Decimals, int Width) {
  RenderText(Value, Decimals, Width, Text);
}

std::string FormatDecimal(std::string_view Text, int Decimals, int Width) {
  std::string out;
  RenderText(Text, Decimals, Width, out);
  return out;
}

std::string FormatDecimalDifference(std::string_view A, std::string_view B, int Decimals, int Width) {
  const TDecimal d = Difference(Parsed(A), Parsed(B));
  std::string out;
  Render(d.Negative, d.Digits.data(), d.Digits.size(), d.Point, Decimals, Width, out);
  return out;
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
