#pragma once
// Bytes written as hexadecimal text, two digits a byte.

#include <string>
#include <string_view>

namespace kelv {

enum class THexCase { Upper, Lower };

std::string HexText(std::string_view bytes, THexCase letters = THexCase::Upper);

}  // namespace kelv
