#pragma once
// The client request body as the gateway reads it: text fields separated by
// "|", split once into a private buffer so that every field is read in place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::ServerDef {

// One field of a parsed body. It owns nothing: Value points into the buffer of
// the TNetUnpack that made it and stays valid until that parser is parsed
// again or goes.
class TField {
 public:
  explicit TField(const char* value) : Value(value) {}

  std::string AsString() const;
  // Blanks and control bytes (up to 0x20) at both ends are ignored; anything
  // that is not a signed 32-bit decimal number reads as 0.
  int32_t AsInteger() const;
  // NUL for an empty field.
  char AsChar() const;

  const char* Value;
};

class TNetUnpack {
 public:
  TNetUnpack();
  TNetUnpack(const TNetUnpack&) = delete;
  TNetUnpack& operator=(const TNetUnpack&) = delete;

  // Splits the first Len bytes of Text. A "|" and a NUL both end a field;
  // the split is byte by byte, so a "|" that is the second byte of a GBK
  // character ends a field too. When the text does not end with "|" one is
  // added and Len grows by 1, but only while the grown Len still lies inside
  // the TextSize bytes the caller owns: callers use Len on their own buffer
  // afterwards. A Len above TextSize is read as TextSize. The caller's bytes
  // are never written. Throws std::invalid_argument for a negative Len or
  // TextSize.
  void Parse(const char* Text, int32_t& Len, int32_t TextSize);
  // The body arrays of the gateway's records carry their size with them.
  template <std::size_t N>
  void Parse(const char (&Text)[N], int32_t& Len) {
    static_assert(N <= INT32_MAX);
    Parse(Text, Len, static_cast<int32_t>(N));
  }
  // For a text whose length nobody reads back.
  void Parse(std::string_view Text);

  int32_t Count() const { return static_cast<int32_t>(Fields.size()); }
  // An Index past the last field reads as field 0, so a field the client left
  // out never fails a builder. Throws std::out_of_range for an Index below 0
  // and before the first Parse.
  const TField& Field(int32_t Index) const;
  int32_t Capacity() const { return static_cast<int32_t>(Buffer.size()); }

 private:
  void Split(const char* Text, std::size_t Len);

  std::vector<char> Buffer;
  std::vector<TField> Fields;
};

}  // namespace kelv::ServerDef

namespace kelv {

// When a history query may run: two windows of the day (milliseconds of the
// day; a start later than its end runs across midnight) and the weekend flag.
struct THistoryLimit {
  bool LimitOn = false;
  bool WeekendFree = true;
  int32_t Start1 = 11 * 3600000;
  int32_t End1 = 13 * 3600000;
  int32_t Start2 = 15 * 3600000;
  int32_t End2 = 9 * 3600000;
};

// True when the program's clock lies strictly inside one of Limit's windows.
// On Saturday and Sunday a WeekendFree of 0 (false) lets every query through;
// with it set the weekend is judged by the windows like any other day. The
// flag reads the other way round from its name; the operators' settings
// files were written against this behaviour, so it stays.
bool HistoryQueryAllowed(const THistoryLimit& Limit);

}  // namespace kelv
