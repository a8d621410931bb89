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
      size_t skip = 1;
      if (toGbk) {
        // A character with no GBK form goes whole; a byte that opens no
        // sequence goes alone, so the text behind it (a path's next letters)
        // is kept.
        unsigned char c = static_cast<unsigned char>(*src);
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        while (skip < length && skip < srcLeft && (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80) ++skip;
      }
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
