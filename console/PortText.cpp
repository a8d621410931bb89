#include "console/PortText.h"

#include "messaging/NewFunction.h"

namespace kelv {

bool ParsePortText(std::string_view text, uint32_t low, uint32_t high, uint32_t& port) {
  const std::string_view t = TrimBlanks(text);
  if (t.empty()) return false;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > high) return false;  // also keeps a long run of digits from overflowing
  }
  if (v < low) return false;
  port = static_cast<uint32_t>(v);
  return true;
}

}  // namespace kelv
