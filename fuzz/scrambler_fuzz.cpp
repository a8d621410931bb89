// Scrambled digit texts come from outside (customer verification, the
// monitoring centre's answer). Unscrambling never raises; a text of the
// scheme's shape unscrambles to bytes that scramble back to the same digits;
// anything else gives the fallback. The deployment values are placeholders.
//
// Input: byte 0 picks the mode, the rest is the text.
//   mode 0  the text as a scrambled text
//   mode 1  the text as plain bytes: scramble, then unscramble

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "messaging/Cl_crypt32.h"
#include "messaging/SysError.h"
#include "platform/Deployment.h"

namespace {

void CheckAt(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(x) CheckAt((x), #x, __LINE__)

constexpr uint32_t kC1 = 0x1234ABCDu;
constexpr uint32_t kC2 = 0x00C0FFEEu;
const std::string kFallback = "placeholder-fallback-text-1";  // 27 printable characters

bool AllDigits(const std::string& s, size_t from) {
  for (size_t i = from; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

void RunScrambled(const std::string& text) {
  std::string plain;
  try {
    plain = kelv::UnscramblePassword(text);
  } catch (...) {
    CheckAt(false, "UnscramblePassword raised", __LINE__);
  }
  const bool shaped = text.size() >= 6 && AllDigits(text.substr(0, 6), 0);
  const size_t codes = text.size() >= 6 ? text.size() - 6 : 0;
  if (!shaped || (codes % 3 == 0 && codes / 3 > kelv::kMaxScrambledBytes)) {
    Check(plain == kFallback);
    return;
  }
  if (codes % 3 != 0) {
    Check(plain.empty());
    return;
  }
  if (!AllDigits(text, 6)) {
    Check(plain == kFallback);
    return;
  }
  Check(plain.size() == codes / 3);
  // Scrambled again under the same N, the bytes give the same digits, each
  // group taken modulo 256.
  const uint32_t n = static_cast<uint32_t>(std::stoul(text.substr(0, 6)));
  const std::string back = kelv::BytesToCodes(kelv::ScrambleBytes(plain, n, n + kC1, kC2));
  Check(back.size() == codes);
  for (size_t i = 0; i < codes; i += 3) {
    const int want = std::stoi(text.substr(6 + i, 3)) % 256;
    Check(std::stoi(back.substr(i, 3)) == want);
  }
}

void RunPlain(const std::string& plain) {
  if (plain.size() > kelv::kMaxScrambledBytes) {
    bool raised = false;
    try {
      (void)kelv::ScramblePassword(plain);
    } catch (const kelv::SysError&) {
      raised = true;
    }
    Check(raised);
    return;
  }
  const std::string text = kelv::ScramblePassword(plain);
  Check(text.size() == 6 + 3 * plain.size() && AllDigits(text, 0));
  const uint32_t n = static_cast<uint32_t>(std::stoul(text.substr(0, 6)));
  Check(n >= 100000 && n <= 999998);
  Check(kelv::UnscramblePassword(text) == plain);
  Check(kelv::CodesToBytes(kelv::BytesToCodes(plain)) == plain);
  Check(kelv::UnscrambleBytes(kelv::ScrambleBytes(plain, 7, 11, 13), 7, 11, 13) == plain);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto d = std::make_shared<kelv::DeploymentSettings>();
  d->scramblerC1 = kC1;
  d->scramblerC2 = kC2;
  d->scramblerFallback = kFallback;
  kelv::SetDeployment(d);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    RunPlain(text);
  else
    RunScrambled(text);
  return 0;
}
