// Client bodies arrive enciphered under cipher '1' (DES, blank-filled last
// block) or '2' (double DES plus the substitution table, same length), at any
// length a client sends. Deciphering takes anything; enciphering the result
// again gives the input back (blank-filled for cipher '1'). The key and table
// are placeholders.
//
// Input: byte 0 is the length of the key given to cipher '1' (0..15, its
// high bits pick an invalid mode to try), then the key, then the body.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "messaging/NewDesunit.h"
#include "messaging/Qdes.h"
#include "messaging/SysError.h"
#include "platform/Deployment.h"

namespace {

void CheckAt(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(x) CheckAt((x), #x, __LINE__)

void RunDes(const std::string& body, const std::string& key) {
  std::string padded = body;
  if (padded.size() % 8 != 0) padded.append(8 - padded.size() % 8, ' ');
  std::string plain;
  kelv::DesCrypt(body, key, plain, false);
  Check(plain.size() == padded.size());
  std::string again;
  kelv::DesCrypt(plain, key, again, true);
  Check(again == padded);
  std::string sealed;
  kelv::DesCrypt(body, key, sealed, true);
  Check(sealed.size() == padded.size());
  std::string opened;
  kelv::DesCrypt(sealed, key, opened, false);
  Check(opened == padded);
  // Only the first eight key bytes count; a short key is filled with blanks.
  // Blocks are enciphered one by one, so the first block shows it.
  std::string key8 = key.substr(0, 8);
  key8.append(8 - key8.size(), ' ');
  std::string same;
  kelv::DesCrypt(body.substr(0, 8), key8, same, false);
  Check(same == plain.substr(0, 8));
}

void RunQdes(const std::string& body, int badMode) {
  const std::string plain = kelv::QdesCryptStr(body, 0);
  Check(plain.size() == body.size());
  Check(kelv::QdesCryptStr(plain, 1) == body);
  const std::string sealed = kelv::QdesCryptStr(body, 1);
  Check(sealed.size() == body.size());
  Check(kelv::QdesCryptStr(sealed, 0) == body);
  bool raised = false;
  try {
    (void)kelv::QdesCryptStr(body, badMode);
  } catch (const kelv::SysError&) {
    raised = true;
  }
  Check(raised);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto d = std::make_shared<kelv::DeploymentSettings>();
  d->clientCipherKey = "k3y-8byt";
  // A self-inverse permutation, as the deployment's table must be.
  for (int i = 0; i < 256; ++i) d->substitutionTable[static_cast<size_t>(i)] = static_cast<uint8_t>(i ^ 0xA5);
  kelv::SetDeployment(d);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  const size_t keyLen = std::min<size_t>(data[0] & 15, size - 1);
  const int badModes[] = {2, -1, 255, 0x7FFFFFFF};
  const int badMode = badModes[(data[0] >> 4) & 3];
  const std::string key(reinterpret_cast<const char*>(data) + 1, keyLen);
  const std::string body(reinterpret_cast<const char*>(data) + 1 + keyLen, size - 1 - keyLen);
  RunDes(body, key);
  RunQdes(body, badMode);
  return 0;
}
