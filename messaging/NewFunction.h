#pragma once
// Small text helpers shared by the whole gateway. Strings are GBK byte
// strings; every length and position counts bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelv {

// S without the blanks and control bytes (0x00 to 0x20) at both ends.
std::string_view TrimBlanks(std::string_view S);
inline std::string TrimText(std::string_view S) { return std::string(TrimBlanks(S)); }

// a.b.X.Y gives X * 10000 + Y. 0 when the third or fourth field is missing or
// not a decimal integer, and when the result does not fit 32 bits.
int32_t VersionToInt(std::string_view Version);

// Field N (from 0) of S split at Sep; "" when S has fewer fields. The search
// knows GBK: the second byte of a double-byte character is never taken for
// Sep. A NUL byte ends the text.
std::string GetField(std::string_view S, int32_t N, char Sep);

// S rebuilt with field N replaced by Value; missing fields before N are added
// empty, and every field, the last one too, is followed by Sep.
std::string SetField(std::string_view S, std::string_view Value, int32_t N, char Sep);

// Index of the first line whose field N equals Text, both trimmed of blanks
// and control bytes and compared without regard to the case of a to z;
// -1 when no line matches.
int32_t IndexOfField(const std::vector<std::string>& List, int32_t N, char Sep,
                     std::string_view Text);

// Ch put in front until S has Len bytes; a longer S is cut to its first Len.
std::string PadLeftTo(std::string_view S, int32_t Len, char Ch);

// S cut to its first N bytes, then Pad (one blank when empty) put in front
// until it has at least N bytes.
std::string PadLeftWith(std::string_view S, std::string_view Pad, int32_t N);

// Every occurrence of Old replaced by New (GBK-aware search). When New is
// shorter than Old each pass searches again from where a deletion may have
// formed a new occurrence, so CR CR LF LF loses both CR LF pairs. Otherwise
// the search goes on behind the inserted text, so the replacement always
// ends, also when New contains Old. An empty Old leaves S as it is.
std::string ReplaceAll(std::string_view S, std::string_view Old, std::string_view New);

// The longest start of S that holds at most MaxBytes bytes and ends behind a
// whole character: a lead byte (0x81 to 0xFE) goes only with the byte behind
// it, so a character that would straddle MaxBytes is left out whole, never
// cut in half. A NUL ends the text, as it does for whoever reads it from a
// fixed field; a lead byte with no byte behind it (at the end or before a
// NUL) is half a character and is left out too.
std::string_view CutAtWholeChar(std::string_view S, std::size_t MaxBytes);

// "," between every group of three bytes, counted from the right.
std::string InsertThousands(std::string_view Digits);

// The integer part of |X| with thousands commas, "-" in front when X is below
// 0 (also for -0.5). Values beyond 64 bits keep all their digits; NaN and the
// infinities, having no integer part, give the empty text.
std::string FormatThousands(long double X);

// Today's date from the program's clock as YYYYMMDD.
int32_t TodayAsInt();

namespace detail {
// An optional sign and decimal digits that fit a signed 32-bit integer.
bool ParseDecimalInt32(std::string_view s, int32_t& out);
}  // namespace detail

}  // namespace kelv
