#pragma once
// The upper system's trade-report broadcasts as the relay prepares them: the
// descrambling of a scrambled datagram and the status re-coding of a type "3"
// report for a 2.5 back end. Plain functions on GBK byte strings; no state.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelv {

// The plain text of a scrambled broadcast text (without its leading "2"):
// letter pairs to bytes, then the keystream with the deployment's broadcast
// constants. Never fails; without a deployment the result is empty, so a
// scrambled datagram then yields nothing.
std::string UnscrambleBroadcast(std::string_view S);
// The same with the three constants given.
std::string UnscrambleBroadcast(std::string_view S, uint32_t startKey, uint32_t multiplier, uint32_t addend);

// The other direction, as the upper system's broadcast source scrambles:
// keystream, then each byte as a pair of capital letters ("A" to "J" first).
// Without the leading "2".
std::string ScrambleBroadcast(std::string_view plain, uint32_t startKey, uint32_t multiplier, uint32_t addend);

// The report with field 20 (split at ",", the six leading bytes in field 0)
// replaced by its new status code, and without a "," at its end; the empty
// text when the report is blank, has no field 20 or an empty one, or on any
// error. The length digits are left as they were.
std::string ConvertReportStatus(std::string_view Rec);

}  // namespace kelv
