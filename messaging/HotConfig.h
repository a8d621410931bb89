#pragma once
// The older upper-link settings kept in the registry under the current user,
// and the in-memory settings of one upper link.
//
// Branch "Corvatel\Tessaline10\Vantrelle1\Parameter": ServerConfig holds one
// subkey per upper link, ClientConfig the client identity. Every key is opened
// with creation, so reading a branch that is not there makes its keys. The
// first read that fails (a missing value, a value of another type) ends a load
// silently: what was read stays, the rest keep their defaults, Loaded stays 0.
//
// Link keys never leave this class in the clear except through GetKey; they
// are wiped from memory when cleared, replaced or freed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Registry.h"

namespace kelv {

inline constexpr const char* kHotConfigParameterPath = "Corvatel\\Tessaline10\\Vantrelle1\\Parameter";
inline constexpr const char* kHotConfigServerPath = "Corvatel\\Tessaline10\\Vantrelle1\\Parameter\\ServerConfig";
inline constexpr const char* kHotConfigClientPath = "Corvatel\\Tessaline10\\Vantrelle1\\Parameter\\ClientConfig";

// Address fields hold at most this many bytes and a NUL.
inline constexpr size_t kHotConfigAddressLen = 21;
// Largest key file ImportKeyFile will read.
inline constexpr int64_t kHotConfigMaxKeyFile = 1 << 20;

// One upper link. Every registry accessor in this unit works on the store
// under registryRoot (empty: the user's own store).
class TUpperConfig {
 public:
  explicit TUpperConfig(const std::string& registryRoot = {});
  ~TUpperConfig();
  TUpperConfig(const TUpperConfig&) = delete;
  TUpperConfig& operator=(const TUpperConfig&) = delete;

  int32_t UpperId = 0;
  uint16_t Protocol = 1;  // 1 TCP, 2 SPX
  char Address[kHotConfigAddressLen + 1] = {};
  uint16_t Port = 0;
  int32_t KeyCipher = 0;  // index into the synchronous link's cipher list
  // Read from the registry; nothing in the gateway uses them.
  bool AutoLock = true;
  int32_t IdleTime = 600;
  int32_t Visible = 3;
  int32_t TryTimes = 0;
  std::unique_ptr<kelv::Registry> Registry;
  std::string KeyPath;
  std::string AllowFunction;
  std::string Name;
  uint8_t Loaded = 0;
  uint8_t KeyImported = 0;
  uint8_t IsMain = 0;  // 1 main link, 0 backup link

  const char* GetAddress() const { return Address; }
  // Copies at most 21 bytes (up to a NUL); nullptr gives an empty address.
  void SetAddress(const char* p);
  void SetAddress(const std::string& p) { SetAddress(p.c_str()); }

  const uint8_t* GetKey() const { return key_.data(); }
  int GetKeyLen() const { return static_cast<int>(key_.size()); }

  // Reads the link subkey SubKey of ServerConfig.
  void Load(const std::string& subKey);

  // Replaces Key by the bytes of the file the operator chose (not deciphered).
  // The file must hold exactly size bytes. On failure Key is unchanged, false
  // is returned and *error (when given) holds the text for the operator's
  // error box: "导入失败:" and the reason (GBK).
  bool ImportKeyFile(const std::string& fileName, int64_t size, std::string* error = nullptr);
  // Empties Key, wiping its bytes.
  void ClearKey();

  // The block routine of KeyDeKey values, in place over n bytes. Its byte
  // addend is a deployment value: without loaded deployment settings it throws
  // SysError and leaves data untouched.
  static void DecipherKey(uint8_t* data, size_t n, const uint32_t keyWords[4]);

 private:
  void SetKey(const uint8_t* p, size_t n);
  std::vector<uint8_t> key_;
};

// All upper links of ServerConfig, one per subkey in the store's order.
class TUpperConfigList {
 public:
  explicit TUpperConfigList(const std::string& registryRoot = {});
  TUpperConfigList(const TUpperConfigList&) = delete;
  TUpperConfigList& operator=(const TUpperConfigList&) = delete;

  std::unique_ptr<kelv::Registry> Registry;
  std::string KeyPath;

  void Load();
  int Count() const { return static_cast<int>(items_.size()); }
  // Throws SysError "索引序号越界！" for an index outside the list.
  TUpperConfig& GetConfig(int index) const;

 private:
  std::string root_;
  std::vector<std::unique_ptr<TUpperConfig>> items_;
};

// The client identity of ClientConfig; nothing in the gateway reads it.
class TClientConfig {
 public:
  explicit TClientConfig(const std::string& registryRoot = {});
  TClientConfig(const TClientConfig&) = delete;
  TClientConfig& operator=(const TClientConfig&) = delete;

  int32_t ClientId = 0;
  std::string Name;
  uint16_t Protocol = 2800;
  char Address[kHotConfigAddressLen + 1] = {};
  int32_t Port = 0;
  std::string KeySeed;
  std::unique_ptr<kelv::Registry> Registry;
  std::string KeyPath;
  uint8_t Loaded = 0;

  void Load();
  void SetAddress(const char* p);
  void SetAddress(const std::string& p) { SetAddress(p.c_str()); }
};

// Both parts of the branch, loaded when made.
class THotConfig {
 public:
  explicit THotConfig(const std::string& registryRoot = {});
  std::unique_ptr<TUpperConfigList> UpperList;
  std::unique_ptr<TClientConfig> ClientCfg;
};

}  // namespace kelv
