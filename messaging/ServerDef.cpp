/*
 * Splits a client's "|"-separated request body into fields read in place, and decides from the
 * clock whether a history query may run. Both length-taking and plain parsing end in Split, which
 * copies the text into Buffer, turns each separator into a NUL and records one pointer per field.
 * Buffer gets its final size before the first pointer is taken, since growing it later would leave
 * the fields dangling.
 */
#include "messaging/ServerDef.h"

#include <cstring>
#include <stdexcept>

#include "messaging/NewFunction.h"
#include "platform/Clock.h"

namespace kelv::ServerDef {

using kelv::detail::ParseDecimalInt32;

namespace {

constexpr std::size_t kInitialCapacity = 512;
// Room for the fields of nearly every request, so that a body is split
// without growing the list again and again.
constexpr std::size_t kInitialFields = 32;

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

std::string TField::AsString() const { return std::string(Value); }

int32_t TField::AsInteger() const {
  std::string_view s(Value);
  while (!s.empty() && IsBlankOrControl(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlankOrControl(s.back())) s.remove_suffix(1);
  int32_t value = 0;
  return ParseDecimalInt32(s, value) ? value : 0;
}

char TField::AsChar() const { return Value[0]; }

TNetUnpack::TNetUnpack() : Buffer(kInitialCapacity, '\0') { Fields.reserve(kInitialFields); }

void TNetUnpack::Parse(const char* Text, int32_t& Len, int32_t TextSize) {
  if (Len < 0 || TextSize < 0) throw std::invalid_argument("TNetUnpack::Parse: negative length");
  if (Len > TextSize) Len = TextSize;
  const std::size_t len = static_cast<std::size_t>(Len);
  const bool closes = len > 0 && Text[len - 1] == '|';
  Split(Text, len);
  // For "a|b" with Len 3, a TextSize of 8 gives Len 4, while a TextSize of 3 leaves it at 3.
  if (!closes && Len < TextSize) ++Len;
}

void TNetUnpack::Parse(std::string_view Text) { Split(Text.data(), Text.size()); }

void TNetUnpack::Split(const char* Text, std::size_t len) {
  Fields.clear();
  if (Buffer.size() < len + 1) Buffer.resize(len + 1);
  if (len > 0) std::memcpy(Buffer.data(), Text, len);
  // An empty text becomes a lone "|" and so yields one empty field; "a||b" yields "a", an empty
  // field and "b".
  if (len == 0 || Buffer[len - 1] != '|') Buffer[len++] = '|';

  char* const data = Buffer.data();
  std::size_t start = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (data[i] == '|') {
      data[i] = '\0';
    } else if (data[i] != '\0') {
      continue;
    }
    Fields.emplace_back(data + start);
    start = i + 1;
  }
}

const TField& TNetUnpack::Field(int32_t Index) const {
  if (Index < 0 || Fields.empty()) throw std::out_of_range("TNetUnpack::Field: list index out of bounds");
  if (static_cast<std::size_t>(Index) >= Fields.size()) return Fields.front();
  return Fields[static_cast<std::size_t>(Index)];
}

}  // namespace kelv::ServerDef

namespace kelv {

namespace {
// Both bounds lie outside the window.
bool InsideWindow(int32_t t, int32_t start, int32_t end) {
  // From 15:00 to 09:00, 08:00 passes through t < end and 16:00 through t > start, while 12:00
  // fails both.
  if (start > end) return t < end || t > start;
  return t > start && t < end;
}
}  // namespace

bool HistoryQueryAllowed(const THistoryLimit& Limit) {
  const LocalTime now = Now();
  if (now.IsWeekend() && !Limit.WeekendFree) return true;
  const int32_t t = now.MsOfDay();
  return InsideWindow(t, Limit.Start1, Limit.End1) || InsideWindow(t, Limit.Start2, Limit.End2);
}

}  // namespace kelv
