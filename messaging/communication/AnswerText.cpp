#include "messaging/communication/AnswerText.h"

#include <algorithm>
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

}  // namespace

std::string FormatDecimal(std::string_view Text, int Decimals, int Width) {
  Decimals = std::clamp(Decimals, 0, 30);
  const std::size_t dec = static_cast<std::size_t>(Decimals);
  TDecimal d;
  if (Packet::FloatText(Text) != 0) d = Split(Text);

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
