#pragma once
// Cipher '1' of client bodies: DES in ECB mode over the whole text, a short
// last block filled with blanks. Also the deployment's client key, which both
// client ciphers use and which exists only once a deployment file is loaded.

#include <string>

namespace kelv {

// Enciphers (encrypt true) or deciphers Input under the first 8 bytes of Key
// (a shorter Key is filled with blanks). Output has Input's length rounded up
// to a multiple of 8; the last n mod 8 bytes of Input are filled with blanks
// to a whole block. Deciphering keeps those blanks. Pure and reentrant.
void DesCrypt(const std::string& input, const std::string& key, std::string& output, bool encrypt);

// True when a deployment with its 8-byte client key is loaded. Without one the
// client ciphers '1' and '2' cannot be served (cipher '0' still can).
bool ClientCiphersAvailable();

// The deployment's 8-byte client key. Throws SysError when none is loaded.
std::string ClientCipherKey();

// The text of that SysError, for callers that compare.
const std::string& ClientCipherUnavailableText();

}  // namespace kelv
