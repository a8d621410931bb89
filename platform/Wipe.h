#pragma once
// Clears text that held a secret (a password, a request that carried one)
// so that its bytes do not linger in freed memory.

#include <openssl/crypto.h>

#include <string>

namespace kelv {

inline void WipeText(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace kelv
