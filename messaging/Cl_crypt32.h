#pragma once
// Scrambled digit texts shared with the upper system (combine_password of the
// customer verification, cfmmc_key of the monitoring-centre answer): six
// digits N, then three digits per byte of a keystream with feedback from the
// enciphered bytes. C1, C2 and the fallback text are deployment settings.

#include <cstdint>
#include <string>

namespace kelv {

// Longest text the scheme carries (passwords and keys).
inline constexpr size_t kMaxScrambledBytes = 255;

// The scrambled form of Plain with a fresh random N. Throws SysError when
// Plain is longer than kMaxScrambledBytes, when no deployment is loaded or
// when the random source fails.
std::string ScramblePassword(const std::string& plain);

// The plain form of a scrambled text; never raises. A text that cannot be
// decoded gives the deployment's fallback text (the empty text when no
// deployment is loaded); a code part whose length is not a multiple of 3
// gives the empty text.
std::string UnscramblePassword(const std::string& text);
// The same without the fallback: false (and Plain empty) where
// UnscramblePassword would give the fallback text or no deployment is loaded.
bool TryUnscramblePassword(const std::string& text, std::string& plain);

// The keystream: only the low 16 bits of Key, Mult and Add take part.
std::string ScrambleBytes(const std::string& data, uint32_t key, uint32_t mult, uint32_t add);
std::string UnscrambleBytes(const std::string& data, uint32_t key, uint32_t mult, uint32_t add);

// Each byte as three decimal digits, and back. CodesToBytes gives the empty
// text when the length is not a multiple of 3, throws SysError when a group
// is not three digits, and takes a group above 255 modulo 256.
std::string BytesToCodes(const std::string& s);
std::string CodesToBytes(const std::string& s);

}  // namespace kelv
