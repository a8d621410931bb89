#pragma once
// Client bodies ciphered by the header's cipher character: '0' plain, '1'
// DES, '2' the two-pass table DES, both under the deployment's client key.

#include <string>

namespace kelv {

// True for '0', and for '1' and '2' while the deployment's client key is
// loaded: the ciphers the intake can serve now.
bool CipherServed(char cipher);

// Decipher (encrypt false) or encipher Body by Cipher; plain for '0'. An empty
// body stays empty. Throws SysError when the key is missing.
std::string CipherBody(char cipher, const std::string& body, bool encrypt);

}  // namespace kelv
