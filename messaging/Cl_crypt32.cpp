#include "messaging/Cl_crypt32.h"

#include <openssl/rand.h>

#include "messaging/SysError.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "platform/Wipe.h"

namespace kelv {
namespace {

// Writes into out, sized by the caller, so that an unscrambled secret has no
// temporary copy: a short text lives inside the string object itself, and a
// moved-from temporary would keep its bytes where nobody wipes them.
void Keystream(const std::string& data, uint32_t key, uint32_t mult, uint32_t add, bool scramble,
               std::string& out) {
  uint16_t s = static_cast<uint16_t>(key);
  const uint16_t m = static_cast<uint16_t>(mult);
  const uint16_t a = static_cast<uint16_t>(add);
  out.assign(data.size(), '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    const uint8_t in = static_cast<uint8_t>(data[i]);
    const uint8_t o = static_cast<uint8_t>(in ^ (s >> 8));
    out[i] = static_cast<char>(o);
    // The feedback is always the enciphered byte, so both directions stay in step.
    const uint8_t f = scramble ? o : in;
    s = static_cast<uint16_t>((static_cast<uint32_t>(s + f) * m + a) & 0xFFFF);
  }
}

bool IsDigits(const std::string& s, size_t from, size_t count) {
  for (size_t i = from; i < from + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// N from 100000 to 999998: a draw from 0 to 999998, lifted by 100000 when
// below it, as the upper system expects of the six leading digits.
uint32_t RandomN() {
  constexpr uint32_t kRange = 999999;
  constexpr uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRange;
  for (;;) {
    uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
      throw SysError(Gbk("随机数来源不可用"));
    if (r < kLimit) {
      uint32_t n = r % kRange;
      if (n < 100000) n += 100000;
      return n;
    }
  }
}

}  // namespace

std::string ScrambleBytes(const std::string& data, uint32_t key, uint32_t mult, uint32_t add) {
  std::string out;
  Keystream(data, key, mult, add, true, out);
  return out;
}

std::string UnscrambleBytes(const std::string& data, uint32_t key, uint32_t mult, uint32_t add) {
  std::string out;
  Keystream(data, key, mult, add, false, out);
  return out;
}

std::string BytesToCodes(const std::string& s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    out.push_back(static_cast<char>('0' + c / 100));
    out.push_back(static_cast<char>('0' + c / 10 % 10));
    out.push_back(static_cast<char>('0' + c % 10));
  }
  return out;
}

std::string CodesToBytes(const std::string& s) {
  if (s.size() % 3 != 0) return {};
  std::string out;
  out.reserve(s.size() / 3);
  for (size_t i = 0; i < s.size(); i += 3) {
    if (!IsDigits(s, i, 3)) throw SysError(Gbk("数字编码格式错误"));
    const int v = (s[i] - '0') * 100 + (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
    out.push_back(static_cast<char>(v % 256));
  }
  return out;
}

std::string ScramblePassword(const std::string& plain) {
  if (plain.size() > kMaxScrambledBytes) throw SysError(Gbk("待加密的文本超过255字节"));
  const auto d = CurrentDeployment();
  if (!d) throw SysError(Gbk("部署设置未加载"));
  const uint32_t n = RandomN();
  const std::string e = ScrambleBytes(plain, n, n + d->scramblerC1, d->scramblerC2);
  return std::to_string(n) + BytesToCodes(e);
}

bool TryUnscramblePassword(const std::string& text, std::string& plain) {
  WipeText(plain);
  const auto d = CurrentDeployment();
  if (!d) return false;
  try {
    if (text.size() < 6 || !IsDigits(text, 0, 6)) return false;
    const uint32_t n = static_cast<uint32_t>(std::stoul(text.substr(0, 6)));
    const std::string codes = text.substr(6);
    // Longer texts are not the scheme's; refuse them before decoding anything.
    if (codes.size() % 3 == 0 && codes.size() / 3 > kMaxScrambledBytes) return false;
    const std::string b = CodesToBytes(codes);
    // Straight into the caller's text, whose owner wipes it.
    Keystream(b, n, n + d->scramblerC1, d->scramblerC2, false, plain);
    return true;
  } catch (...) {
    WipeText(plain);
    return false;
  }
}

std::string UnscramblePassword(const std::string& text) {
  // One named result on every way out, so the text is built in the caller's
  // object and no copy of it is left behind here.
  std::string plain;
  const auto d = CurrentDeployment();
  if (d && !TryUnscramblePassword(text, plain)) plain = d->scramblerFallback;
  return plain;
}

}  // namespace kelv
