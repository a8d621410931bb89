#pragma once
// Request and reply bodies as a trading client makes and reads them.
//
// A request body is compressed first and enciphered second, because the
// gateway deciphers a body and then inflates it. Replies are never
// compressed; they are only enciphered the way the request was.
//
// Ciphers '1' and '2' need the deployment's client key and table, which the
// caller loads first (LoadDeployment). Any other cipher character is sent as
// plain bytes, so tests can see the gateway refuse it.

#include <zlib.h>

#include <optional>
#include <string>

#include "messaging/NewDesunit.h"
#include "messaging/Qdes.h"

namespace kelv::gwclient {

inline bool CipherNeedsKey(char cipher) { return cipher == '1' || cipher == '2'; }

// zlib stream (not raw deflate, not gzip): what the gateway inflates.
inline std::optional<std::string> Compress(const std::string& plain) {
  uLongf cap = compressBound(static_cast<uLong>(plain.size()));
  std::string out(cap, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &cap,
                reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    return std::nullopt;
  out.resize(cap);
  return out;
}

// Encipher for sending. Throws SysError when a key is needed but none is loaded.
inline std::string Encipher(const std::string& bytes, char cipher) {
  if (bytes.empty()) return bytes;
  if (cipher == '1') {
    std::string out;
    DesCrypt(bytes, ClientCipherKey(), out, true);
    return out;
  }
  if (cipher == '2') return QdesCryptStr(bytes, 1);
  return bytes;
}

inline std::string Decipher(const std::string& bytes, char cipher) {
  if (bytes.empty()) return bytes;
  if (cipher == '1') {
    std::string out;
    DesCrypt(bytes, ClientCipherKey(), out, false);
    return out;
  }
  if (cipher == '2') return QdesCryptStr(bytes, 0);
  return bytes;
}

// The bytes that follow a request header. nullopt when compression fails.
inline std::optional<std::string> EncodeRequestBody(const std::string& plain, char cipher, bool compress) {
  std::string bytes = plain;
  if (compress) {
    auto z = Compress(plain);
    if (!z) return std::nullopt;
    bytes = std::move(*z);
  }
  return Encipher(bytes, cipher);
}

// The answer text of a reply body. Cipher '1' leaves the blanks that filled
// the last block: they are part of what the gateway sent, so they are kept.
inline std::string DecodeReplyBody(const std::string& received, char requestCipher) {
  return Decipher(received, requestCipher);
}

}  // namespace kelv::gwclient
