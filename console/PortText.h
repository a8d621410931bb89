#pragma once
// Port numbers as the operator types them: blanks around are allowed, the
// rest must be decimal digits, and the value is compared as a number, so
// "08000" and "8000" are the same port.

#include <cstdint>
#include <string_view>

namespace kelv {

// True with the value when text is a whole number from low to high.
bool ParsePortText(std::string_view text, uint32_t low, uint32_t high, uint32_t& port);

}  // namespace kelv
