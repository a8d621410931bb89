#pragma once
// JPEG pictures of the console (the About box's logo), decoded with libjpeg.

#include <QImage>
#include <cstddef>
#include <string>

namespace kelv {

// The picture as an RGB image, or a null image with *error (when given) set:
// for bytes that are not a whole, sound JPEG picture of grey or colour
// samples, and for pictures larger than the console ever shows.
QImage DecodeJpeg(const unsigned char* data, size_t size, std::string* error = nullptr);

}  // namespace kelv
