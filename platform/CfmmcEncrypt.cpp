/*
 * Checks its arguments, runs HMAC-SHA-256 over the joined parts through OpenSSL and turns the
 * shortened result into Base64 text. Work happens in local buffers, and Token is written only
 * after the last step that can fail.
 */
#include "platform/CfmmcEncrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

namespace kelv::cfmmc {

namespace {

constexpr int kMacBytesUsed = 15;  // 15 bytes are 20 Base64 characters, no padding

// The length of a NUL-ended text, or -1 when none ends within the limit.
int32_t TextLength(const char* text) {
  // The search covers one byte more than the limit, so a text of exactly 1024 bytes with its NUL
  // in place 1025 still passes.
  const void* end = std::memchr(text, '\0', static_cast<size_t>(kMaxTextBytes) + 1);
  return end == nullptr ? -1 : static_cast<int32_t>(static_cast<const char*>(end) - text);
}

}  // namespace

int32_t CFMMCEncrypt(int32_t KeyNo, const char* Key, const char* Account, const char* Company, char* Token,
                     int32_t Size) {
  if (Key == nullptr || Account == nullptr || Company == nullptr || Token == nullptr) return kBadArgument;
  if (Size < kTokenSize) return kBadArgument;
  const int32_t keyLen = TextLength(Key);
  const int32_t accountLen = TextLength(Account);
  const int32_t companyLen = TextLength(Company);
  if (keyLen < 0 || accountLen < 0 || companyLen < 0) return kBadArgument;
  // Tested after the lengths, so an empty key together with an overlong account gives
  // kBadArgument, not kNoKey.
  if (keyLen == 0) return kNoKey;

  std::string message = std::to_string(KeyNo);
  message.push_back('\0');
  message.append(Account, static_cast<size_t>(accountLen));
  message.push_back('\0');
  message.append(Company, static_cast<size_t>(companyLen));

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  const unsigned char* ok =
      HMAC(EVP_sha256(), Key, keyLen, reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &macLen);
  // Wiped before the result is examined, so the failure path is covered too.
  OPENSSL_cleanse(message.data(), message.size());
  if (ok == nullptr || macLen < static_cast<unsigned int>(kMacBytesUsed)) {
    OPENSSL_cleanse(mac, sizeof mac);
    return kCryptoFailure;
  }
  // EVP_EncodeBlock writes the characters and a NUL: 21 bytes.
  unsigned char text[kTokenSize + 1];
  const int n = EVP_EncodeBlock(text, mac, kMacBytesUsed);
  OPENSSL_cleanse(mac, sizeof mac);
  if (n != kTokenSize) return kCryptoFailure;
  std::memcpy(Token, text, static_cast<size_t>(kTokenSize));
  // This is byte 21 of Token, which is why the buffer must hold Size + 1 bytes.
  Token[kTokenSize] = '\0';
  return kOk;
}

}  // namespace kelv::cfmmc
