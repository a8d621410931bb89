/*
 * Spells bytes as hexadecimal digits, the high half first.
 */
#include "platform/HexText.h"

namespace kelv {

std::string HexText(std::string_view bytes, THexCase letters) {
  const char* digits = letters == THexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned keeps the table index within 0 to 15: 0xE9 gives 14, then 9.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace kelv
