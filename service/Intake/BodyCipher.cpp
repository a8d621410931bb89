/*
 * Picks the cipher for a client body by one character and runs it in either direction.
 */
#include "service/Intake/BodyCipher.h"

#include "messaging/NewDesunit.h"
#include "messaging/Qdes.h"

namespace kelv {

bool CipherServed(char cipher) {
  if (cipher == '0') return true;
  if (cipher == '1' || cipher == '2') return ClientCiphersAvailable();
  return false;
}

std::string CipherBody(char cipher, const std::string& body, bool encrypt) {
  if (body.empty()) return body;
  if (cipher == '1') {
    std::string out;
    DesCrypt(body, ClientCipherKey(), out, encrypt);
    return out;
  }
  if (cipher == '2') return QdesCryptStr(body, encrypt ? 1 : 0);
  // An unknown character also lands here unchanged; only CipherServed tells it from '0'.
  return body;
}

}  // namespace kelv
