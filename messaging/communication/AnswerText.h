#pragma once
// The conventions of the answer texts that clients read: every value followed
// by "|", every row ended by CR LF, numbers in fixed formats, the exchange
// letter, and error messages on one line. The formatters build their texts
// only through these, so every answer keeps the same rules.

#include <string>
#include <string_view>

namespace kelv {

inline constexpr std::string_view kFieldEnd = "|";
inline constexpr std::string_view kLineEnd = "\r\n";

// Value followed by "|".
void AddField(std::string& Text, std::string_view Value);
// CR LF.
void EndLine(std::string& Text);

// The number the upper system sent as text, written as "%*.*f" would write
// it: at least Width bytes, blanks in front, "." as the decimal point, no
// thousands separators, "-" in front of a negative value. The digits are
// those of the decimal text itself, rounded half away from zero, so "2.675"
// gives 2.68 and a 30-digit amount keeps all 30 digits. A text that is not a
// number reads as 0 (as the packet reader's float rule has it), and a value
// that rounds to zero is written without a sign.
std::string FormatDecimal(std::string_view Text, int Decimals, int Width);
// The same appended to Text, with no text of its own on the way.
void AppendDecimal(std::string& Text, std::string_view Value, int Decimals, int Width);
// The same for the difference A - B of two such texts, taken exactly on their
// decimal digits before the one rounding.
std::string FormatDecimalDifference(std::string_view A, std::string_view B, int Decimals, int Width);
// The same for a value already read as a double: through its shortest decimal
// text, the one it was read from when that had up to 15 digits. A value that
// is not finite is written as 0.
std::string FormatDecimalValue(double Value, int Decimals, int Width);

// "%10.0f" and "%10.2f", and the same with the blanks in front removed.
std::string F0(std::string_view Text);
std::string F2(std::string_view Text);
std::string T0(std::string_view Text);
std::string T2(std::string_view Text);

// The exchange letter of an upper exchange code ("F" + letter): its second
// byte, empty when the code is shorter.
std::string ExchangeLetter(std::string_view Code);

// An upper error message with every CR LF removed.
std::string OneLine(std::string_view Message);

// Blanks and control bytes (up to 0x20) removed at both ends.
std::string Trimmed(std::string_view Text);

// The two hedge-flag mappings the formatters share: H1 gives "0" for exactly
// "1" and "1" otherwise; H0 gives "1" for exactly "0" and "0" otherwise.
std::string H1(std::string_view HedgeType);
std::string H0(std::string_view HedgeType);

}  // namespace kelv
