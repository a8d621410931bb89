#include "platform/AlgorismLib.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <limits>

namespace kelv::algorism {
namespace {

constexpr int32_t kNonceSize = 12;
constexpr int32_t kTagSize = 16;
constexpr int32_t kAeadOverhead = kNonceSize + kTagSize;

int32_t Copy(const uint8_t* in, int32_t inLen, const uint8_t*, uint8_t* out, int32_t* outLen) {
  if (outLen == nullptr) return -1;
  if (inLen < 0 || (inLen > 0 && in == nullptr)) {
    *outLen = 0;
    return -1;
  }
  if (*outLen < inLen || (inLen > 0 && out == nullptr)) {
    *outLen = inLen;
    return 1;
  }
  if (inLen > 0) std::memcpy(out, in, static_cast<size_t>(inLen));
  *outLen = inLen;
  return 0;
}

int32_t AeadSeal(const EVP_CIPHER* cipher, const uint8_t* in, int32_t inLen, const uint8_t* key,
                 uint8_t* out, int32_t* outLen) {
  if (outLen == nullptr) return -1;
  if (inLen < 0 || (inLen > 0 && in == nullptr) || key == nullptr ||
      inLen > std::numeric_limits<int32_t>::max() - kAeadOverhead) {
    *outLen = 0;
    return -1;
  }
  const int32_t need = inLen + kAeadOverhead;
  if (*outLen < need || out == nullptr) {
    *outLen = need;
    return 1;
  }
  int32_t result = -1;
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t* nonce = out;
  uint8_t* body = out + kNonceSize;
  if (ctx != nullptr && RAND_bytes(nonce, kNonceSize) == 1 &&
      EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce) == 1 &&
      (inLen == 0 || EVP_EncryptUpdate(ctx, body, &len, in, inLen) == 1)) {
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx, body + len, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, body + inLen) == 1) {
      result = 0;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  *outLen = result == 0 ? need : 0;
  return result;
}

int32_t AeadOpen(const EVP_CIPHER* cipher, const uint8_t* in, int32_t inLen, const uint8_t* key,
                 uint8_t* out, int32_t* outLen) {
  if (outLen == nullptr) return -1;
  if (inLen < kAeadOverhead || in == nullptr || key == nullptr) {
    *outLen = 0;
    return -1;
  }
  const int32_t need = inLen - kAeadOverhead;
  if (*outLen < need || (need > 0 && out == nullptr)) {
    *outLen = need;
    return 1;
  }
  const uint8_t* nonce = in;
  const uint8_t* body = in + kNonceSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, body + need, kTagSize);
  int32_t result = -1;
  int len = 0;
  // A scratch byte keeps EVP from being handed a null output for empty bodies.
  uint8_t scratch[1];
  uint8_t* dst = need > 0 ? out : scratch;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx != nullptr && EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nonce) == 1 &&
      (need == 0 || EVP_DecryptUpdate(ctx, dst, &len, body, need) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1) {
    int fin = 0;
    if (EVP_DecryptFinal_ex(ctx, dst + len, &fin) == 1) result = 0;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (result != 0 && need > 0) OPENSSL_cleanse(out, static_cast<size_t>(need));
  *outLen = result == 0 ? need : 0;
  return result;
}

int32_t AesGcmEncrypt(const uint8_t* in, int32_t inLen, const uint8_t* key, uint8_t* out,
                      int32_t* outLen) {
  return AeadSeal(EVP_aes_256_gcm(), in, inLen, key, out, outLen);
}
int32_t AesGcmDecrypt(const uint8_t* in, int32_t inLen, const uint8_t* key, uint8_t* out,
                      int32_t* outLen) {
  return AeadOpen(EVP_aes_256_gcm(), in, inLen, key, out, outLen);
}
int32_t ChachaEncrypt(const uint8_t* in, int32_t inLen, const uint8_t* key, uint8_t* out,
                      int32_t* outLen) {
  return AeadSeal(EVP_chacha20_poly1305(), in, inLen, key, out, outLen);
}
int32_t ChachaDecrypt(const uint8_t* in, int32_t inLen, const uint8_t* key, uint8_t* out,
                      int32_t* outLen) {
  return AeadOpen(EVP_chacha20_poly1305(), in, inLen, key, out, outLen);
}

// CRC-32 (IEEE 802.3, reflected, as zlib and Ethernet use it).
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

void Crc32(const uint8_t* data, int32_t len, uint8_t* out) {
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (int32_t i = 0; data != nullptr && i < len; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  c ^= 0xFFFFFFFFu;
  out[0] = static_cast<uint8_t>(c >> 24);
  out[1] = static_cast<uint8_t>(c >> 16);
  out[2] = static_cast<uint8_t>(c >> 8);
  out[3] = static_cast<uint8_t>(c);
}

void Sha256(const uint8_t* data, int32_t len, uint8_t* out) {
  static const uint8_t empty = 0;
  SHA256(len > 0 && data != nullptr ? data : &empty, len > 0 ? static_cast<size_t>(len) : 0, out);
}

struct CipherDef {
  const char* name;
  int32_t keyFlag;
  int32_t keySize;
  int32_t key2Size;
  CipherFn encrypt;
  CipherFn decrypt;
};

constexpr CipherDef kCiphers[] = {
    {"NONE", 1, 0, 0, &Copy, &Copy},
    {"AES-256-GCM", 1, 32, 0, &AesGcmEncrypt, &AesGcmDecrypt},
    {"CHACHA20-POLY1305-DUAL", 0, 32, 32, &ChachaEncrypt, &ChachaDecrypt},
};

struct HashDef {
  const char* name;
  int32_t digestSize;
  HashFn hash;
};

constexpr HashDef kHashes[] = {
    {"CRC32", 4, &Crc32},
    {"SHA256", 32, &Sha256},
};

void PutName(char* dst, size_t size, const char* name) {
  if (dst == nullptr) return;
  std::memset(dst, 0, size);
  std::strncpy(dst, name, size - 1);
}

}  // namespace

int32_t QueryCipher(int32_t index, char* name, int32_t* keyFlag, int32_t* keySize,
                    int32_t* key2Size, CipherFn* encrypt, CipherFn* decrypt) {
  constexpr int32_t count = static_cast<int32_t>(sizeof kCiphers / sizeof kCiphers[0]);
  if (index < 0 || index >= count) return 0;
  const CipherDef& d = kCiphers[index];
  PutName(name, kCipherNameSize, d.name);
  if (keyFlag) *keyFlag = d.keyFlag;
  if (keySize) *keySize = d.keySize;
  if (key2Size) *key2Size = d.key2Size;
  if (encrypt) *encrypt = d.encrypt;
  if (decrypt) *decrypt = d.decrypt;
  return 1;
}

int32_t QueryHash(int32_t index, char* name, int32_t* digestSize, HashFn* hash) {
  constexpr int32_t count = static_cast<int32_t>(sizeof kHashes / sizeof kHashes[0]);
  if (index < 0 || index >= count) return 0;
  const HashDef& d = kHashes[index];
  PutName(name, kHashNameSize, d.name);
  if (digestSize) *digestSize = d.digestSize;
  if (hash) *hash = d.hash;
  return 1;
}

}  // namespace kelv::algorism
