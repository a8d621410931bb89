#pragma once
// Cipher '2' of client bodies: every whole 8-byte block goes through DES under
// the client key and then DES under a second key, the client key's bytes looked
// up in the deployment's self-inverse substitution table; the last len mod 8
// bytes are only looked up in that table. The length never changes.
//
// All working state lives in the call, so the window thread and the link
// threads cipher at the same time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "messaging/DesCore.h"

namespace kelv {

using QdesKeySchedule = des::KeySchedule;

// The 16 round subkeys of an 8-byte key.
QdesKeySchedule QdesSetKey(const uint8_t key[8]);

// One DES block. The halves of QdesEncryptBlock are the block's bytes 0..3 and
// 4..7, each read little-endian, as QdesEcbBlock loads and stores them.
void QdesEcbBlock(const uint8_t in[8], uint8_t out[8], const QdesKeySchedule& schedule,
                  bool encrypt);
void QdesEncryptBlock(uint32_t& left, uint32_t& right, const QdesKeySchedule& schedule,
                      bool encrypt);

// Mode 1 enciphers, Mode 0 deciphers; Output gets exactly len bytes. Any other
// Mode throws SysError rather than leave Output unset. The first form takes
// the table of the current deployment and throws SysError when none is loaded.
void QdesCrypt(const uint8_t key[8], const uint8_t* input, int mode, size_t len, uint8_t* output);
void QdesCrypt(const uint8_t key[8], const std::array<uint8_t, 256>& table, const uint8_t* input,
               int mode, size_t len, uint8_t* output);

// S ciphered under the deployment's client key: same length, empty for empty.
// Throws SysError when no deployment is loaded (see ClientCiphersAvailable).
std::string QdesCryptStr(const std::string& s, int mode);

}  // namespace kelv
