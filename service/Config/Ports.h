#pragma once
// Port numbers as the configuration holds them. A text that is no port in
// range is refused whole: never cut to its field or wrapped to 16 bits, which
// would open the service on a port nobody configured.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/NewFunction.h"
#include "service/Config/Settings.h"

namespace kelv {

// Decimal digits, blanks and control bytes around them allowed, with a value
// from low to high.
bool PortOfText(std::string_view text, uint32_t low, uint32_t high, uint16_t& port);

// A port kept in a fixed field: read is the text the field was filled from.
// Also false when the field had to cut that text, since the field then holds
// another number than the file.
template <size_t N>
bool PortOfField(const char (&field)[N], const std::string& read, uint32_t low, uint32_t high,
                 uint16_t& port) {
  return TrimBlanks(FixedText(field)) == TrimBlanks(read) && PortOfText(read, low, high, port);
}

// The ports of a start, in the order the start opens them: the broadcast
// receiver's, then each listener's listen port and, where it has one, its
// sender's send port. Empty when every one is a port, else the start error
// (GBK) of the first that is not.
std::string ConfiguredPortError(const TConfigSettings& settings,
                                const std::vector<const TListenerConfig*>& listeners);

}  // namespace kelv
