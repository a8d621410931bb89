#include "platform/Gbk.h"

#include <iconv.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace kelv {
namespace {

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

// The two descriptors of a thread, opened at its first conversion each way.
// A descriptor carries conversion state, so one is never shared between
// threads; opening one per conversion would cost a module lookup each time.
struct ThreadDescriptors {
  iconv_t toGbk = kNoDescriptor;
  iconv_t toUtf8 = kNoDescriptor;
  ~ThreadDescriptors() {
    if (toGbk != kNoDescriptor) iconv_close(toGbk);
    if (toUtf8 != kNoDescriptor) iconv_close(toUtf8);
  }
};

iconv_t Descriptor(bool toGbk) {
  thread_local ThreadDescriptors mine;
  iconv_t& cd = toGbk ? mine.toGbk : mine.toUtf8;
  if (cd == kNoDescriptor) {
    cd = toGbk ? iconv_open("CP936", "UTF-8") : iconv_open("UTF-8", "CP936");
    if (cd == kNoDescriptor) throw std::runtime_error("iconv_open failed");
  }
  // A conversion cut short by an error may leave state behind: start clean.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  return cd;
}

// The length of the well-formed UTF-8 character that starts Text, of at most
// Left bytes; 0 when none starts there (an overlong form, a surrogate, a
// code point past U+10FFFF, a stray continuation byte or one cut short).
size_t Utf8CharLength(const char* text, size_t left) {
  const auto byte = [text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // The length a lead byte opens, and the range its second byte must be in.
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  return length;
}

// One conversion with iconv. On an invalid or incomplete input sequence the
// offending byte is replaced by `replacement` and conversion goes on.
std::string Convert(bool toGbk, std::string_view in, std::string_view replacement, bool* ok) {
  iconv_t cd = Descriptor(toGbk);
  std::string out;
  out.reserve(in.size() * 2 + 4);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  bool clean = true;
  char buf[1024];
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: skip one input byte (or one UTF-8 character).
      clean = false;
      out.append(replacement);
      // A character with no GBK form goes whole; a byte that is no part of
      // a character goes alone, so the text behind it (a path's next
      // letters) is kept.
      size_t skip = toGbk ? Utf8CharLength(src, srcLeft) : 0;
      if (skip == 0) skip = 1;
      src += skip;
      srcLeft -= skip;
    }
  }
  if (ok) *ok = clean;
  return out;
}

}  // namespace

const std::string& Gbk(std::string_view utf8) {
  static std::mutex lock;
  static std::unordered_map<std::string, std::string> cache;
  std::lock_guard<std::mutex> guard(lock);
  auto it = cache.find(std::string(utf8));
  if (it != cache.end()) return it->second;
  bool ok = true;
  std::string gbk = Convert(true, utf8, "?", &ok);
  if (!ok) throw std::runtime_error("text has no GBK form: " + std::string(utf8));
  return cache.emplace(std::string(utf8), std::move(gbk)).first->second;
}

std::string Utf8ToGbk(std::string_view utf8, bool* ok) {
  return Convert(true, utf8, "?", ok);
}

std::string GbkToUtf8(std::string_view gbk) {
  return Convert(false, gbk, "\xEF\xBF\xBD", nullptr);
}

}  // namespace kelv
