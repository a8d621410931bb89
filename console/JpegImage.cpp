/*
 * Turns JPEG bytes in memory into a QImage in two stages: Decode runs libjpeg and fills a tightly
 * packed RGB buffer, then DecodeJpeg copies that buffer row by row into the image. A fatal libjpeg
 * error comes back by longjmp, so the pixel buffer belongs to DecodeJpeg and is passed by
 * reference, outside the frame that the jump leaves. When Decode fails, its text is in the shared
 * TJpegError, and DecodeJpeg hands it on with a null image.
 */
#include "console/JpegImage.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <cstdio>
#include <csetjmp>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace kelv {
namespace {

// Far beyond a logo; keeps a damaged header from asking for gigabytes.
constexpr JDIMENSION kMaxSide = 4096;

// mgr must stay the first member: libjpeg passes back only a pointer to it, and ErrorExit casts
// that to the whole struct.
struct TJpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TJpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings (damaged data that libjpeg would patch over) are counted, not
// printed; a picture that drew any is refused.
void OutputMessage(j_common_ptr) {}

// Kept free of objects with destructors: the error path leaves it by
// longjmp. Returns false with err->message set.
bool Decode(const unsigned char* data, size_t size, TJpegError* err, std::vector<unsigned char>& pixels,
            JDIMENSION& width, JDIMENSION& height) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = ErrorExit;
  err->mgr.output_message = OutputMessage;
  // Set before the first libjpeg call that can fail; a fatal error in a later call returns here
  // with 1, and the message is already formatted.
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.image_width > kMaxSide ||
      cinfo.image_height > kMaxSide) {
    std::snprintf(err->message, sizeof err->message, "picture of %ux%u pixels", cinfo.image_width,
                  cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // libjpeg converts these three to RGB but has no such conversion for CMYK or YCCK.
  if (cinfo.jpeg_color_space != JCS_GRAYSCALE && cinfo.jpeg_color_space != JCS_YCbCr &&
      cinfo.jpeg_color_space != JCS_RGB) {
    std::snprintf(err->message, sizeof err->message, "colour space %d not shown",
                  static_cast<int>(cinfo.jpeg_color_space));
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  width = cinfo.output_width;
  height = cinfo.output_height;
  const size_t stride = static_cast<size_t>(width) * 3;
  // With both sides at most 4096 this is at most 4096 * 3 * 4096 bytes, 48 MiB.
  pixels.assign(stride * height, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  const long warnings = err->mgr.num_warnings;
  jpeg_destroy_decompress(&cinfo);
  if (warnings != 0) {
    std::snprintf(err->message, sizeof err->message, "damaged picture (%ld warnings)", warnings);
    return false;
  }
  return true;
}

}  // namespace

QImage DecodeJpeg(const unsigned char* data, size_t size, std::string* error) {
  if (data == nullptr || size == 0) {
    if (error) *error = "no picture";
    return {};
  }
  TJpegError err{};
  std::vector<unsigned char> pixels;
  JDIMENSION width = 0, height = 0;
  if (!Decode(data, size, &err, pixels, width, height)) {
    if (error) *error = err.message;
    return {};
  }
  QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB888);
  if (image.isNull()) {
    if (error) *error = "out of memory";
    return {};
  }
  // QImage pads its lines to 4 bytes while the buffer is packed: at width 5 a row has 15 bytes
  // here and 16 there, so one copy of the whole block would skew the picture.
  const size_t stride = static_cast<size_t>(width) * 3;
  for (JDIMENSION y = 0; y < height; ++y)
    std::memcpy(image.scanLine(static_cast<int>(y)), pixels.data() + stride * y, stride);
  return image;
}

}  // namespace kelv
