#include "messaging/NewFunction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/Clock.h"
#include "platform/Gbk.h"

namespace kelv {

namespace detail {

bool ParseDecimalInt32(std::string_view s, int32_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // One past INT32_MAX is let through so that the most negative int32 reads.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > kLimit) return false;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(value);
  return true;
}

}  // namespace detail

namespace {

std::string_view Trim(std::string_view s) { return TrimBlanks(s); }

// Width of the character that starts at i. A lead byte takes its trail byte
// along, but never a NUL, which ends the text for every search here.
std::size_t CharWidth(std::string_view s, std::size_t i) {
  return IsGbkLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size() && s[i + 1] != '\0'
             ? 2
             : 1;
}

constexpr uint64_t kEveryByte = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// True when one of the eight bytes of w is 0.
constexpr bool HasZeroByte(uint64_t w) { return ((w - kEveryByte) & ~w & kHighBits) != 0; }

// First Sep at or behind the character start `from`, or npos; stops at NUL.
// A byte below 0x80 is a character of its own, never a lead or trail byte:
// eight such bytes that hold neither Sep nor NUL are passed over at once, and
// the character behind them starts a character again. Where a byte of 0x80
// or above is among them, the eight are walked a character at a time.
std::size_t FindSep(std::string_view s, std::size_t from, char sep) {
  const std::size_t n = s.size();
  const uint64_t seps = kEveryByte * static_cast<unsigned char>(sep);
  std::size_t i = from;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, sizeof w);
      if ((w & kHighBits) == 0 && !HasZeroByte(w) && !HasZeroByte(w ^ seps)) {
        i += 8;
        continue;
      }
    }
    for (const std::size_t end = std::min(n, i + 8); i < end; i += CharWidth(s, i)) {
      if (s[i] == '\0') return std::string_view::npos;
      if (s[i] == sep) return i;
    }
  }
  return std::string_view::npos;
}

std::string FoldAsciiCase(std::string_view s) {
  std::string out(s);
  // Trail bytes of GBK characters fall in the a..z range too; folding them
  // would make different characters compare equal.
  for (std::size_t i = 0; i < out.size(); i += CharWidth(out, i)) {
    if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

int32_t VersionToInt(std::string_view Version) {
  int32_t major = 0;
  int32_t minor = 0;
  if (!detail::ParseDecimalInt32(GetField(Version, 2, '.'), major) ||
      !detail::ParseDecimalInt32(GetField(Version, 3, '.'), minor)) {
    return 0;
  }
  const int64_t value = int64_t{major} * 10000 + minor;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return 0;
  }
  return static_cast<int32_t>(value);
}

std::string GetField(std::string_view S, int32_t N, char Sep) {
  if (N < 0) return {};
  // A field never reaches past a NUL: what lies behind one is not text.
  S = S.substr(0, S.find('\0'));
  std::size_t start = 0;
  for (int32_t i = 0; i < N; ++i) {
    const std::size_t p = FindSep(S, start, Sep);
    if (p == std::string_view::npos) return {};
    start = p + 1;
  }
  const std::size_t end = FindSep(S, start, Sep);
  return std::string(S.substr(start, end == std::string_view::npos ? S.npos : end - start));
}

std::string SetField(std::string_view S, std::string_view Value, int32_t N, char Sep) {
  std::string result;
  std::string_view rest = S;
  for (int64_t i = 0; i <= N || !rest.empty(); ++i) {
    const std::size_t p = FindSep(rest, 0, Sep);
    if (i == N) {
      result.append(Value);
    } else {
      result.append(rest.substr(0, p));
    }
    result.push_back(Sep);
    rest = p == std::string_view::npos ? std::string_view() : rest.substr(p + 1);
  }
  return result;
}

int32_t IndexOfField(const std::vector<std::string>& List, int32_t N, char Sep,
                     std::string_view Text) {
  const std::string wanted = FoldAsciiCase(Trim(Text));
  for (std::size_t i = 0; i < List.size() && i <= static_cast<std::size_t>(INT32_MAX); ++i) {
    if (FoldAsciiCase(Trim(GetField(List[i], N, Sep))) == wanted) return static_cast<int32_t>(i);
  }
  return -1;
}

std::string PadLeftTo(std::string_view S, int32_t Len, char Ch) {
  const std::size_t len = Len > 0 ? static_cast<std::size_t>(Len) : 0;
  if (S.size() >= len) return std::string(S.substr(0, len));
  std::string out(len - S.size(), Ch);
  out.append(S);
  return out;
}

std::string PadLeftWith(std::string_view S, std::string_view Pad, int32_t N) {
  const std::size_t n = N > 0 ? static_cast<std::size_t>(N) : 0;
  if (Pad.empty()) Pad = " ";
  std::string body(S.substr(0, n));
  std::string front;
  while (front.size() + body.size() < n) front.append(Pad);
  return front + body;
}

std::string ReplaceAll(std::string_view S, std::string_view Old, std::string_view New) {
  std::string r(S);
  if (Old.empty()) return r;
  const bool shrinks = New.size() < Old.size();
  // Character starts passed so far; only kept when a pass may step back.
  std::vector<std::size_t> starts;
  std::size_t acceptFrom = 0;
  std::size_t i = 0;
  while (i < r.size() && r[i] != '\0') {
    if (i >= acceptFrom && r.compare(i, Old.size(), Old) == 0) {
      r.replace(i, Old.size(), New);
      if (shrinks) {
        // Bytes before the deleted text are unchanged, so only an occurrence
        // that reaches into the change can be new.
        const std::size_t from = i >= Old.size() - 1 ? i - (Old.size() - 1) : 0;
        auto it = std::lower_bound(starts.begin(), starts.end(), from);
        const std::size_t resume = it == starts.end() ? i : *it;
        starts.erase(it, starts.end());
        i = resume;
      } else {
        acceptFrom = i + New.size();
      }
      continue;
    }
    if (shrinks) starts.push_back(i);
    i += CharWidth(r, i);
  }
  return r;
}

std::string_view CutAtWholeChar(std::string_view S, std::size_t MaxBytes) {
  std::size_t i = 0;
  while (i < S.size() && S[i] != '\0') {
    std::size_t width = 1;
    if (IsGbkLeadByte(static_cast<unsigned char>(S[i]))) {
      if (i + 1 >= S.size() || S[i + 1] == '\0') break;
      width = 2;
    }
    if (width > MaxBytes - i) break;
    i += width;
  }
  return S.substr(0, i);
}

std::string InsertThousands(std::string_view Digits) {
  std::string out;
  out.reserve(Digits.size() + Digits.size() / 3);
  std::size_t taken = 0;
  for (std::size_t i = Digits.size(); i-- > 0;) {
    out.push_back(Digits[i]);
    if (++taken % 3 == 0 && i > 0) out.push_back(',');
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string FormatThousands(long double X) {
  if (std::isnan(X) || std::isinf(X)) return {};
  const long double whole = std::trunc(std::fabs(X));
  // printf writes the exact decimal digits of any finite value, so numbers
  // past 64 bits keep every digit instead of wrapping.
  const int len = std::snprintf(nullptr, 0, "%.0Lf", whole);
  std::string digits(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
  std::snprintf(digits.data(), digits.size() + 1, "%.0Lf", whole);
  std::string out = X < 0 ? "-" : "";
  out += InsertThousands(digits);
  return out;
}

int32_t TodayAsInt() {
  const LocalTime now = Now();
  return now.year * 10000 + now.month * 100 + now.day;
}

}  // namespace kelv
