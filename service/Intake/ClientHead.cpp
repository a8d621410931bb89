/*
 * Reads and writes fixed-width text fields in the client header's byte array.
 */
#include "service/Intake/ClientHead.h"

#include "messaging/NewFunction.h"

namespace kelv {

namespace {
// Unsigned, so bytes from 0x80 up are not negative and trimmed as blanks.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }
}  // namespace

// Without stopAtNul, NULs inside the text survive; those at either end are trimmed as blanks.
std::string TClientHead::Field(size_t at, size_t width, bool stopAtNul) const {
  size_t n = 0;
  while (n < width && (!stopAtNul || Bytes[at + n] != '\0')) ++n;
  std::string_view s(Bytes.data() + at, n);
  while (!s.empty() && IsBlankOrControl(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlankOrControl(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void TClientHead::PutNumber(size_t at, size_t width, int64_t value) {
  const std::string text = PadLeftWith(std::to_string(value), " ", static_cast<int32_t>(width));
  Put(at, width, text);
}

}  // namespace kelv
