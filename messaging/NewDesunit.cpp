#include "messaging/NewDesunit.h"

#include <cstdint>
#include <cstring>

#include "messaging/DesCore.h"
#include "messaging/SysError.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"

namespace kelv {

void DesCrypt(const std::string& input, const std::string& key, std::string& output, bool encrypt) {
  if (&input == &output) {
    const std::string copy = input;
    DesCrypt(copy, key, output, encrypt);
    return;
  }
  uint8_t keyBlock[8];
  std::memset(keyBlock, ' ', sizeof keyBlock);
  std::memcpy(keyBlock, key.data(), key.size() < 8 ? key.size() : 8);
  // One schedule serves every block and every call with the same key: the
  // same output as a schedule per block.
  const des::KeySchedule& schedule = des::CachedKeySchedule(keyBlock);

  const size_t n = input.size();
  const size_t whole = n - n % 8;
  // Sized without clearing: every byte is written below. The output may be
  // the caller's reused buffer, so no allocation once it is large enough.
  output.resize(n % 8 == 0 ? n : whole + 8);
  const auto* in = reinterpret_cast<const uint8_t*>(input.data());
  auto* out = reinterpret_cast<uint8_t*>(output.data());
  des::CryptBlocks(schedule, in, out, whole / 8, encrypt);
  if (n % 8 != 0) {
    uint8_t last[8];
    std::memset(last, ' ', sizeof last);
    std::memcpy(last, in + whole, n % 8);
    des::CryptBlock(schedule, last, out + whole, encrypt);
  }
}

const std::string& ClientCipherUnavailableText() { return Gbk("客户端加密密钥未加载"); }

bool ClientCiphersAvailable() {
  const auto d = CurrentDeployment();
  return d && d->clientCipherKey.size() == 8;
}

std::string ClientCipherKey() {
  const auto d = CurrentDeployment();
  if (!d || d->clientCipherKey.size() != 8) throw SysError(ClientCipherUnavailableText());
  return d->clientCipherKey;
}

}  // namespace kelv
