#pragma once
// Our stand-in for the futures monitoring centre's token library: the same
// call and results, with a keyed algorithm of our own, since the centre's is
// not ours to have. A client shows the token to the centre's bill service to
// read its bills; the gateway only passes the values in and the token out.
//
// The token of (KeyNo, Key, Account, Company):
//   message = decimal text of KeyNo ("-" in front when negative)
//             + one NUL byte + Account + one NUL byte + Company
//   mac     = HMAC-SHA-256 with Key as its key over message
//   token   = standard Base64 (A-Z a-z 0-9 + /) of the first 15 bytes of mac:
//             exactly 20 printable characters, never "|" or a blank
// Key, Account and Company are the bytes before their NUL. The NUL bytes
// between the parts keep every (Account, Company) pair apart, since neither
// can hold a NUL.
//
// The same token from the command line, for KeyNo 4, account 8001, company
// 0001 and key k:
//   printf '%s\0%s\0%s' 4 8001 0001 |
//     openssl dgst -sha256 -hmac k -binary | head -c 15 | base64

#include <cstdint>

namespace kelv::cfmmc {

inline constexpr int32_t kTokenSize = 20;
// Longest key, account or company text the library reads.
inline constexpr int32_t kMaxTextBytes = 1024;

inline constexpr int32_t kOk = 0;
inline constexpr int32_t kBadArgument = -1;  // a null pointer, Size below kTokenSize, a text too long
inline constexpr int32_t kNoKey = -2;        // the key is empty
inline constexpr int32_t kCryptoFailure = -3;

// Writes the 20 characters of the token and a NUL into Token, which holds at
// least Size + 1 bytes; Size must be kTokenSize or more. 0 on success; on any
// other result Token is left as it was.
int32_t CFMMCEncrypt(int32_t KeyNo, const char* Key, const char* Account, const char* Company, char* Token,
                     int32_t Size);

}  // namespace kelv::cfmmc
