#pragma once
// The small conversions the request builders share: the client's order-status
// filter and combination codes in the upper system's codes, and the local date
// and time of day as the integers the upper system expects.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelv {

// One upper status code per filter character the client may send; characters
// the upper system has no code for add nothing.
std::string MapEntrustStatus(std::string_view Filter);

// Only the first character counts; an empty code reads as a blank.
std::string MapCombineType(std::string_view Code);

// Today's local date as YYYYMMDD (20250201 for 1 February 2025).
int32_t DateAsInt();

// The local time of day as HHNNSS read as an integer, so 09:05:07 is 90507.
int32_t TimeAsInt();

// The integer rule of the upper packet (blanks in front, a signed decimal or a
// "$"/"x"/"0x" hexadecimal number, nothing behind), but telling a text that is
// not an integer apart from one that reads 0.
bool TryIntegerText(std::string_view Text, int32_t& Value);

// Blanks and control bytes (up to 0x20) removed at both ends.
std::string_view TrimControl(std::string_view Text);

}  // namespace kelv
