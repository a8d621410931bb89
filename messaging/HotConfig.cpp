/*
 * Loads upper-link and client settings from the registry into memory and manages the bytes of each
 * link's key. The list first collects the subkey names, then builds one link object per name, and
 * each object reads its own subkey through its own registry accessor. A stored key is deciphered
 * in a temporary buffer before it replaces the held one, while a key imported from a file is taken
 * as it is. Registry failures end a load without reaching the caller, so Loaded has to be checked
 * afterwards.
 */
#include "messaging/HotConfig.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "messaging/SysError.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"

namespace kelv {
namespace {

// Wipes a buffer that held key material when it goes out of scope, whichever
// way the scope is left.
class Wipe {
 public:
  // Holds a bare pointer and owns nothing. Declare it after the buffer, so that it is destroyed
  // first, and do not resize the buffer while it lives.
  Wipe(void* p, size_t n) : p_(p), n_(n) {}
  ~Wipe() {
    // A plain memset just before the memory is released may be optimised away; OPENSSL_cleanse is
    // made not to be.
    if (p_ && n_) OPENSSL_cleanse(p_, n_);
  }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  void* p_;
  size_t n_;
};

// Building the word byte by byte makes the result independent of the host's byte order: 01 02 03
// 04 gives 0x04030201.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Rotates by 16 bits, so 0x11223344 becomes 0x33441122; applying it twice restores the value.
uint32_t SwapHalves(uint32_t v) { return v << 16 | v >> 16; }

void CopyAddress(char (&dst)[kHotConfigAddressLen + 1], const char* p) {
  std::memset(dst, 0, sizeof dst);
  if (!p) return;
  // At most 21 bytes are taken, so the last of the 22 zeroed bytes always remains as the
  // terminator.
  size_t n = strnlen(p, kHotConfigAddressLen);
  std::memcpy(dst, p, n);
}

// Closes the accessor's key however a load ends.
class KeyCloser {
 public:
  // Make one only after the open has succeeded, as both Load methods do.
  explicit KeyCloser(Registry& r) : r_(r) {}
  ~KeyCloser() { r_.CloseKey(); }
  KeyCloser(const KeyCloser&) = delete;
  KeyCloser& operator=(const KeyCloser&) = delete;

 private:
  Registry& r_;
};

bool OpenWithCreate(Registry& r, const std::string& path) {
  try {
    return r.OpenKey(path, true);
  } catch (const RegistryError&) {
    return false;
  }
}

}  // namespace

// --- TUpperConfig ------------------------------------------------------------

TUpperConfig::TUpperConfig(const std::string& registryRoot)
    : Registry(std::make_unique<kelv::Registry>(registryRoot)), KeyPath(kHotConfigServerPath) {}

TUpperConfig::~TUpperConfig() { ClearKey(); }

void TUpperConfig::SetAddress(const char* p) { CopyAddress(Address, p); }

void TUpperConfig::ClearKey() {
  // The wipe must come before clear(), which sets the size to zero and would leave nothing to
  // cleanse.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
  key_.clear();
  key_.shrink_to_fit();
}

// p must not point into key_, since the old bytes are wiped before the new ones are copied.
void TUpperConfig::SetKey(const uint8_t* p, size_t n) {
  ClearKey();
  // Sized once, so no reallocation leaves a stray copy of the key behind.
  key_.reserve(n);
  key_.assign(p, p + n);
}

// The key words are used in the order 0, 1, 2, 3, 3, 2, 1, 0 and each step is an exclusive or, so
// the routine is its own inverse: a second run with the same words and addend restores the data.
// Additions wrap at 32 bits.
void TUpperConfig::DecipherKey(uint8_t* data, size_t n, const uint32_t keyWords[4]) {
  auto deployment = CurrentDeployment();
  if (!deployment) throw SysError(Gbk("部署设置未加载，无法解密链路密钥"));
  const uint32_t k0 = keyWords[0], k1 = keyWords[1], k2 = keyWords[2], k3 = keyWords[3];
  size_t full = n - n % 8;
  for (size_t i = 0; i < full; i += 8) {
    uint32_t l = Le32(data + i), r = Le32(data + i + 4);
    uint32_t x = (k0 + r) ^ l;
    uint32_t y = (k1 + x) ^ r;
    x = SwapHalves(x);
    y = SwapHalves(y);
    uint32_t p = (k2 + x) ^ y;
    uint32_t q = (k3 + p) ^ x;
    p = SwapHalves(p);
    q = SwapHalves(q);
    x = (k3 + p) ^ q;
    y = (k2 + x) ^ p;
    x = SwapHalves(x);
    y = SwapHalves(y);
    uint32_t a = (k1 + x) ^ y;
    uint32_t b = (k0 + a) ^ x;
    PutLe32(data + i, b);
    PutLe32(data + i + 4, a);
  }
  size_t t = n % 8;
  // For n = 21, full is 16 and t is 5, so the last five bytes are each xored with the low byte of
  // 5 plus the addend. With no remainder the loop does not run.
  uint8_t pad = static_cast<uint8_t>(t + deployment->keyDeKeyAddend);
  for (size_t i = full; i < n; ++i) data[i] ^= pad;
}

void TUpperConfig::Load(const std::string& subKey) {
  // Cleared first and set only after the last read, so a reload that stops halfway does not keep
  // an earlier success.
  Loaded = 0;
  kelv::Registry& reg = *Registry;
  if (!OpenWithCreate(reg, KeyPath + "\\" + subKey)) return;
  KeyCloser closer(reg);
  try {
    UpperId = reg.ReadInteger("UpperId");
    AllowFunction = reg.ReadString("AllowFunction");
    Name = reg.ReadString("Name");
    Protocol = static_cast<uint16_t>(reg.ReadInteger("Protocol"));
    SetAddress(reg.ReadString("Address"));
    Port = static_cast<uint16_t>(reg.ReadInteger("Port"));
    KeyCipher = reg.ReadInteger("KeyCipher");

    // The value ends with the 16 bytes of its own deciphering key.
    if (reg.GetDataSize("KeyDeKey") < 16) {
      ClearKey();
    } else {
      std::string raw = reg.ReadBinaryData("KeyDeKey");
      Wipe wipeRaw(raw.data(), raw.size());
      // Checked again on the bytes really read, because the subtraction below would wrap around
      // for anything shorter than 16.
      if (raw.size() < 16) {
        ClearKey();
      } else {
        // A 24-byte value gives n = 8: bytes 0 to 7 are the key and bytes 8 to 23 the four words.
        // Exactly 16 bytes give an empty key.
        size_t n = raw.size() - 16;
        auto* bytes = reinterpret_cast<uint8_t*>(raw.data());
        uint32_t words[4] = {Le32(bytes + n), Le32(bytes + n + 4), Le32(bytes + n + 8), Le32(bytes + n + 12)};
        Wipe wipeWords(words, sizeof words);
        try {
          DecipherKey(bytes, n, words);
        } catch (...) {
          // Never keep enciphered bytes as if they were the key.
          ClearKey();
          // The outer handler swallows a SysError from here, so Loaded stays 0 and the fields read
          // below keep their earlier values.
          throw;
        }
        SetKey(bytes, n);
      }
    }

    AutoLock = reg.ReadInteger("AutoLock") != 0;
    IdleTime = reg.ReadInteger("IdleTime");
    Visible = reg.ReadInteger("Visible");
    TryTimes = reg.ReadInteger("TryTimes");
    Loaded = 1;
  } catch (const RegistryError&) {
  } catch (const SysError&) {
  }
}

bool TUpperConfig::ImportKeyFile(const std::string& fileName, int64_t size, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = Gbk("导入失败:") + why;
    return false;
  };
  const std::string wrongSize = Gbk("文件长度不是") + std::to_string(size);
  // A key file is a few bytes; a larger size is never a key and is not read.
  if (size < 0 || size > kHotConfigMaxKeyFile) return fail(wrongSize);

  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the regular-file
  // test then rejects it.
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Gbk("无法打开文件") + "\"" + fileName + "\"");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Gbk("无法读取文件") + "\"" + fileName + "\"");
  }
  // One byte more than asked for tells a longer file from a file of the size.
  std::vector<uint8_t> buf(static_cast<size_t>(size) + 1);
  // Covers each later return, so key bytes do not linger in the buffer after a failed import
  // either.
  Wipe wipeBuf(buf.data(), buf.size());
  size_t got = 0;
  bool readError = false;
  // read may deliver fewer bytes than asked, so it repeats until the buffer is full or the file
  // ends.
  while (got < buf.size()) {
    ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      readError = true;
      break;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (readError) return fail(Gbk("无法读取文件") + "\"" + fileName + "\"");
  // For size 16 the buffer holds 17 bytes: a 20-byte file stops at 17 and a 10-byte file at 10,
  // and both are refused.
  if (got != static_cast<size_t>(size)) return fail(wrongSize);
  // The held key is touched only here, after the last check.
  SetKey(buf.data(), got);
  return true;
}

// --- TUpperConfigList --------------------------------------------------------

TUpperConfigList::TUpperConfigList(const std::string& registryRoot)
    : Registry(std::make_unique<kelv::Registry>(registryRoot)), KeyPath(kHotConfigServerPath), root_(registryRoot) {
  Load();
}

void TUpperConfigList::Load() {
  std::vector<std::string> names;
  if (OpenWithCreate(*Registry, KeyPath)) {
    try {
      names = Registry->GetKeyNames();
    } catch (const RegistryError&) {
      names.clear();
    }
    Registry->CloseKey();
  }
  // Destroys the old objects, so references obtained from GetConfig before a reload are no longer
  // valid.
  items_.clear();
  for (const auto& name : names) {
    auto item = std::make_unique<TUpperConfig>(root_);
    item->Load(name);
    // A link whose load failed is still added, so Count follows the subkeys found and not the
    // successful loads.
    items_.push_back(std::move(item));
  }
}

TUpperConfig& TUpperConfigList::GetConfig(int index) const {
  // The negative test must precede the cast to size_t, which would turn -1 into a huge index.
  if (index < 0 || index >= Count()) throw SysError(Gbk("索引序号越界！"));
  return *items_[static_cast<size_t>(index)];
}

// --- TClientConfig -----------------------------------------------------------

TClientConfig::TClientConfig(const std::string& registryRoot)
    : Registry(std::make_unique<kelv::Registry>(registryRoot)), KeyPath(kHotConfigClientPath) {
  Load();
}

void TClientConfig::SetAddress(const char* p) { CopyAddress(Address, p); }

// Reads in a fixed order: if Address fails, ClientId, Name and Protocol are already replaced while
// Port and KeySeed keep their earlier values.
void TClientConfig::Load() {
  Loaded = 0;
  kelv::Registry& reg = *Registry;
  if (!OpenWithCreate(reg, KeyPath)) return;
  KeyCloser closer(reg);
  try {
    ClientId = reg.ReadInteger("ClientId");
    Name = reg.ReadString("Name");
    Protocol = static_cast<uint16_t>(reg.ReadInteger("Protocol"));
    SetAddress(reg.ReadString("Address"));
    Port = reg.ReadInteger("Port");
    KeySeed = reg.ReadString("KeySeed");
    Loaded = 1;
  } catch (const RegistryError&) {
  }
}

// --- THotConfig --------------------------------------------------------------

THotConfig::THotConfig(const std::string& registryRoot)
    : UpperList(std::make_unique<TUpperConfigList>(registryRoot)),
      ClientCfg(std::make_unique<TClientConfig>(registryRoot)) {}

}  // namespace kelv
