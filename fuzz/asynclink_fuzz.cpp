// The asynchronous upper link reads the upper system's bytes in three
// places: the frame reader that cuts the stream into messages, the login
// answer, and every message the codec opens. The secrets are placeholders.
//
// Input: byte 0 picks the mode, the rest is the mode's bytes.
//   mode 0  the stream, fed to a frame reader in fuzz-sized pieces and to a
//           second one at once: both must cut the same frames, and the frames
//           framed again must give back the stream read so far
//   mode 1  fuzz bytes as the login answer: never accepted
//   mode 2  a sound login answer spoilt by the fuzz bytes: accepted only when
//           unchanged
//   mode 3  after a sound login, a list of messages: either sealed by the
//           upper system's session (must open as sent, also after a refusal
//           for want of room) or raw bytes (must be refused and must not
//           disturb the next sound message); and what the gateway seals must
//           open on the upper system's side

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AsyncLink.h"
#include "platform/Deployment.h"
#include "platform/LinkCodec.h"

namespace {

namespace lc = kelv::linkcodec;
namespace ca = kelv::comm32a;
namespace c32 = kelv::comm32;

void CheckAt(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(x) CheckAt((x), #x, __LINE__)

const std::string& Secret() {
  static const std::string s(32, 'S');
  return s;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void CheckErrorText(const char* text, bool expectEmpty) {
  const void* end = std::memchr(text, '\0', ca::kCodecErrorTextBytes);
  Check(end != nullptr);
  Check((text[0] == '\0') == expectEmpty);
}

void RunFrames(const uint8_t* p, size_t n) {
  if (n < 2) return;
  // A small limit now and then, so that the refusal is reached often.
  const uint32_t max = (p[0] & 1) ? c32::kMaxFrameBytes : 1u + p[1];
  const uint8_t step = static_cast<uint8_t>(p[0] >> 1);
  p += 2;
  n -= 2;
  c32::FrameReader piecewise(max);
  c32::FrameReader whole(max);
  std::vector<std::string> a, b;
  bool okA = true;
  size_t fed = 0;
  size_t piece = 1;
  while (fed < n) {
    const size_t len = std::min(n - fed, piece);
    const bool ok = piecewise.Feed(reinterpret_cast<const char*>(p + fed), len, a);
    if (!ok) {
      Check(piecewise.Broken());
      // Nothing is taken once broken.
      const size_t before = a.size();
      Check(!piecewise.Feed("\0\0\0\1x", 5, a));
      Check(a.size() == before && piecewise.Buffered() == 0);
      okA = false;
      break;
    }
    fed += len;
    piece = (piece * 7 + step) % 97 + 1;
  }
  const bool okB = whole.Feed(reinterpret_cast<const char*>(p), n, b);
  Check(okA == okB && piecewise.Broken() == whole.Broken());
  Check(a == b);
  std::string again;
  for (const std::string& f : b) {
    Check(!f.empty() && f.size() <= max);
    again += c32::MakeFrame(f);
  }
  Check(again.size() <= n && std::memcmp(again.data(), p, again.size()) == 0);
  if (okB) Check(whole.Buffered() == n - again.size() && whole.Buffered() < c32::kFrameHeaderBytes + max);
}

// One login of codec on handle; the upper system's answer is handed to spoil
// first. Returns the upper system's session when the login was accepted.
std::unique_ptr<lc::Session> Login(ca::Codec& codec, int32_t handle, std::string* answer,
                                   const uint8_t* spoil, size_t spoilLen, bool* accepted) {
  char req[ca::kLoginReqBufBytes];
  int32_t reqLen = sizeof req;
  char err[ca::kCodecErrorTextBytes];
  Check(codec.GenerateLoginReq(req, reqLen, err) == 1);
  CheckErrorText(err, true);
  std::string error;
  auto server = lc::AnswerLogin(Secret(), std::string_view(req, static_cast<size_t>(reqLen)), *answer, &error);
  Check(server != nullptr);
  const std::string sound = *answer;
  if (spoil != nullptr) {
    // First byte: the new length (around the real one), then bytes XORed in.
    if (spoilLen > 0) {
      const size_t len = (sound.size() - 8) + spoil[0] % 16;
      answer->resize(len, '\0');
      for (size_t i = 1; i < spoilLen; ++i) (*answer)[(i - 1) % len] ^= static_cast<char>(spoil[i]);
    }
  }
  const int r = codec.ProcessLoginAns(handle, answer->data(), static_cast<int32_t>(answer->size()), err);
  *accepted = r != 0;
  Check(*accepted == (*answer == sound));
  CheckErrorText(err, *accepted);
  return server;
}

void RunLoginAnswer(const uint8_t* p, size_t n) {
  ca::Codec codec;
  char req[ca::kLoginReqBufBytes];
  int32_t reqLen = sizeof req;
  char err[ca::kCodecErrorTextBytes];
  Check(codec.GenerateLoginReq(req, reqLen, err) == 1);
  Check(codec.ProcessLoginAns(5, reinterpret_cast<const char*>(p), static_cast<int32_t>(n), err) == 0);
  CheckErrorText(err, false);
  // The one login is over, refused: nothing is logged in.
  Check(codec.ProcessLoginAns(5, reinterpret_cast<const char*>(p), static_cast<int32_t>(n), err) == 0);
  char out[64];
  int32_t outLen = sizeof out;
  Check(codec.Decode(5, "0123456789abcdefg", 17, out, outLen, err) == 0);
  CheckErrorText(err, false);
}

void RunSpoiltLogin(const uint8_t* p, size_t n) {
  ca::Codec codec;
  std::string answer;
  bool accepted = false;
  auto server = Login(codec, 9, &answer, p, n, &accepted);
  char out[64];
  int32_t outLen = sizeof out;
  char err[ca::kCodecErrorTextBytes];
  std::string sealed;
  Check(server->Seal("hello", sealed, nullptr));
  const int r = codec.Decode(9, sealed.data(), static_cast<int32_t>(sealed.size()), out, outLen, err);
  Check((r != 0) == accepted);
  if (accepted) Check(outLen == 5 && std::memcmp(out, "hello", 5) == 0);
}

void RunMessages(const uint8_t* p, size_t n) {
  ca::Codec codec;
  std::string answer;
  bool accepted = false;
  auto server = Login(codec, 3, &answer, nullptr, 0, &accepted);
  Check(accepted);
  std::vector<char> out(ca::kMaxDecodedBytes);
  char err[ca::kCodecErrorTextBytes];
  size_t i = 0;
  int rounds = 0;
  while (i + 3 <= n && ++rounds <= 64) {
    const uint8_t kind = p[i];
    const size_t len = std::min<size_t>(Le16(p + i + 1), n - i - 3);
    const std::string_view bytes(reinterpret_cast<const char*>(p + i + 3), len);
    i += 3 + len;
    if (kind % 3 == 0) {
      // Raw bytes from outside: refused, and the stream stays in step.
      int32_t outLen = static_cast<int32_t>(out.size());
      Check(codec.Decode(3, bytes.data(), static_cast<int32_t>(bytes.size()), out.data(), outLen, err) == 0);
      CheckErrorText(err, false);
      continue;
    }
    if (kind % 3 == 1) {
      // A sealed message, first offered less room than it needs when the
      // fuzz bytes say so.
      std::string sealed;
      Check(server->Seal(bytes, sealed, nullptr));
      if (kind & 0x80 && !bytes.empty()) {
        int32_t small = static_cast<int32_t>(bytes.size()) - 1;
        Check(codec.Decode(3, sealed.data(), static_cast<int32_t>(sealed.size()), out.data(), small, err) == 0);
        CheckErrorText(err, false);
      }
      int32_t outLen = static_cast<int32_t>(out.size());
      const int r = codec.Decode(3, sealed.data(), static_cast<int32_t>(sealed.size()), out.data(), outLen, err);
      Check(r == 1);
      CheckErrorText(err, true);
      Check(outLen == static_cast<int32_t>(bytes.size()) && std::memcmp(out.data(), bytes.data(), bytes.size()) == 0);
      continue;
    }
    // The gateway seals; the upper system must open it as given.
    char enc[ca::kMaxEncodedBytes];
    int32_t encLen = sizeof enc;
    const int r = codec.Encode(3, bytes.data(), static_cast<int32_t>(bytes.size()), enc, encLen, err);
    Check((r != 0) == (bytes.size() + lc::kTagBytes <= static_cast<size_t>(ca::kMaxEncodedBytes)));
    if (r == 0) continue;
    std::string plain;
    Check(server->Open(std::string_view(enc, static_cast<size_t>(encLen)), 1u << 20, plain, nullptr));
    Check(plain == bytes);
  }
  codec.EndAllSessions();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto d = std::make_shared<kelv::DeploymentSettings>();
  d->asyncLinkSecret = Secret();
  kelv::SetDeployment(d);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  switch (data[0] & 3) {
    case 0: RunFrames(p, n); break;
    case 1: RunLoginAnswer(p, n); break;
    case 2: RunSpoiltLogin(p, n); break;
    default: RunMessages(p, n); break;
  }
  return 0;
}
