#pragma once
// Our stand-in for the cipher and check-algorithm library behind the
// synchronous upper link. Both ends of the link enumerate the same table, so
// an index names the same algorithm on both sides.
//
// Ciphers (index: name, keys):
//   0 "NONE"                     one key of 0 bytes; output is the input
//   1 "AES-256-GCM"              one 32-byte key for both directions; output is
//                                12-byte random nonce + ciphertext + 16-byte tag
//   2 "CHACHA20-POLY1305-DUAL"   two 32-byte keys, one per direction (Encrypt
//                                takes the sending key, Decrypt the receiving
//                                key); output laid out as above
// Check algorithms: 0 "CRC32" (4 bytes, big-endian), 1 "SHA256" (32 bytes).

#include <cstdint>

namespace kelv::algorism {

// In/InLen/Key/Out/OutLen. On entry *outLen is the capacity of out; on return
// the length of the result. When the result does not fit, nothing is written,
// *outLen is the room needed and the caller calls again with a bigger buffer.
// A ciphertext that does not authenticate (or any other failure) gives
// *outLen 0 and a non-zero return; callers rely only on *outLen.
using CipherFn = int32_t (*)(const uint8_t* in, int32_t inLen, const uint8_t* key,
                             uint8_t* out, int32_t* outLen);
// Writes the algorithm's digest size bytes to out.
using HashFn = void (*)(const uint8_t* data, int32_t len, uint8_t* out);

inline constexpr int kCipherNameSize = 33;
inline constexpr int kHashNameSize = 36;

// Fills the entry of index; returns non-zero when index names a cipher, 0
// past the last one (and for negative indices). name must hold
// kCipherNameSize bytes.
int32_t QueryCipher(int32_t index, char* name, int32_t* keyFlag, int32_t* keySize,
                    int32_t* key2Size, CipherFn* encrypt, CipherFn* decrypt);
// The same for check algorithms; name must hold kHashNameSize bytes.
int32_t QueryHash(int32_t index, char* name, int32_t* digestSize, HashFn* hash);

using QueryCipherFn = decltype(&QueryCipher);
using QueryHashFn = decltype(&QueryHash);

}  // namespace kelv::algorism
