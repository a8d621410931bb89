#pragma once
// The bytes of the About box's logo, a JPEG picture kept in the program.

#include <span>

namespace kelv {

std::span<const unsigned char> AboutLogoJpeg();

}  // namespace kelv
