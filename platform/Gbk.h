#pragma once
// Text of the system is GBK (code page 936) bytes held in std::string.
// Source files are UTF-8: a literal that is one of the system's own texts is
// written once in UTF-8 and turned into GBK through Gbk() at first use.

#include <string>
#include <string_view>

namespace kelv {

// The GBK bytes of a UTF-8 literal, converted once and cached for the life of
// the program. The reference stays valid. Safe from any thread.
// Throws std::runtime_error when the text has no GBK form (a programming fault).
const std::string& Gbk(std::string_view utf8);

// UTF-8 to GBK, without caching. Characters with no GBK form are replaced by
// '?'; *ok (when given) tells whether every character converted.
std::string Utf8ToGbk(std::string_view utf8, bool* ok = nullptr);

// GBK to UTF-8 for showing outside bytes: invalid or truncated sequences
// become U+FFFD, never an error.
std::string GbkToUtf8(std::string_view gbk);

// True when the byte opens a two-byte GBK character.
inline bool IsGbkLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

}  // namespace kelv
