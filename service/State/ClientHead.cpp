/*
 * Reads and writes header fields in place as fixed-width text, trimmed on reading and, for
 * numbers, padded with blanks on the left.
 */
#include "service/State/ClientHead.h"

#include "messaging/NewFunction.h"

namespace kelv {

std::string TClientHead::Field(size_t at, size_t width, bool stopAtNul) const {
  size_t n = 0;
  while (n < width && (!stopAtNul || Bytes[at + n] != '\0')) ++n;
  return TrimText(std::string_view(Bytes.data() + at, n));
}

void TClientHead::PutMessage(std::string_view text) {
  const std::string_view whole = CutAtWholeChar(text, MessageTextLen);
  Put(Message, MessageTextLen, whole);
  // With the longest text, 31 bytes, the NUL lands on offset 67, the message's last byte.
  Bytes[Message + whole.size()] = '\0';
}

void TClientHead::PutNumber(size_t at, size_t width, int64_t value) {
  const std::string text = PadLeftWith(std::to_string(value), " ", static_cast<int32_t>(width));
  Put(at, width, text);
}

}  // namespace kelv
