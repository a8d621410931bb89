#include "messaging/Qdes.h"

#include "messaging/NewDesunit.h"
#include "messaging/SysError.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"

namespace kelv {
namespace {

void StoreLittleEndian(uint32_t v, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t LoadLittleEndian(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void CheckMode(int mode) {
  if (mode != 0 && mode != 1) throw SysError(Gbk("无效的加密模式"));
}

}  // namespace

QdesKeySchedule QdesSetKey(const uint8_t key[8]) { return des::MakeKeySchedule(key); }

void QdesEcbBlock(const uint8_t in[8], uint8_t out[8], const QdesKeySchedule& schedule,
                  bool encrypt) {
  des::CryptBlock(schedule, in, out, encrypt);
}

void QdesEncryptBlock(uint32_t& left, uint32_t& right, const QdesKeySchedule& schedule,
                      bool encrypt) {
  uint8_t block[8];
  StoreLittleEndian(left, block);
  StoreLittleEndian(right, block + 4);
  des::CryptBlock(schedule, block, block, encrypt);
  left = LoadLittleEndian(block);
  right = LoadLittleEndian(block + 4);
}

void QdesCrypt(const uint8_t key[8], const std::array<uint8_t, 256>& table, const uint8_t* input,
               int mode, size_t len, uint8_t* output) {
  CheckMode(mode);
  const bool encrypt = mode == 1;
  const size_t whole = len - len % 8;

  uint8_t key2[8];
  for (int j = 0; j < 8; ++j) key2[j] = table[key[j]];
  // Both schedules come from the thread's cache; copies keep the first one
  // safe from the lookup of the second.
  const QdesKeySchedule first = des::CachedKeySchedule(key);
  const QdesKeySchedule second = des::CachedKeySchedule(key2);

  // Enciphering is DES under the client key, then under the second key;
  // deciphering undoes them in the opposite order. Both passes run in one
  // sweep, so the block never leaves the registers in between.
  const QdesKeySchedule& outer = encrypt ? first : second;
  const QdesKeySchedule& inner = encrypt ? second : first;
  des::CryptBlocksTwice(outer, inner, input, output, whole / 8, encrypt);
  // The table is its own inverse, so the same lookup serves both directions.
  for (size_t j = whole; j < len; ++j) output[j] = table[input[j]];
}

void QdesCrypt(const uint8_t key[8], const uint8_t* input, int mode, size_t len, uint8_t* output) {
  const auto d = CurrentDeployment();
  if (!d) throw SysError(ClientCipherUnavailableText());
  QdesCrypt(key, d->substitutionTable, input, mode, len, output);
}

std::string QdesCryptStr(const std::string& s, int mode) {
  const auto d = CurrentDeployment();
  if (!d || d->clientCipherKey.size() != 8) throw SysError(ClientCipherUnavailableText());
  CheckMode(mode);
  if (s.empty()) return {};
  std::string out(s.size(), '\0');
  QdesCrypt(reinterpret_cast<const uint8_t*>(d->clientCipherKey.data()), d->substitutionTable,
            reinterpret_cast<const uint8_t*>(s.data()), mode, s.size(),
            reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

}  // namespace kelv
