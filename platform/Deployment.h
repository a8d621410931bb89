#pragma once
// Values that one deployment shares with its peers (client programs, the
// upper system, the tools that write link keys). They are never in source,
// never logged and never shown: they come from one file in the working folder
// that only its owner may read.
//
// File format (Deployment.conf in the working folder, mode 0600 or stricter):
// one "Name=Value" per line; blanks around name and value are dropped; empty
// lines and lines whose first non-blank is '#' are comments. Byte values are
// hex digits (two per byte, either case), integers are decimal or "0x" hex,
// addresses are plain text. Every name may appear once; an unknown name is an
// error, so that a typo never leaves a value unset.
//
//   ClientCipherKey      hex, exactly 8 bytes                       required
//   SubstitutionTable    hex, 256 bytes, a self-inverse permutation required
//   ScramblerFallback    hex, 27 printable characters (0x20..0x7E)  required
//   ScramblerC1, ScramblerC2                       integer 0..4294967295
//   BroadcastStartKey, BroadcastMultiplier, BroadcastAddend
//                                                  integer 0..4294967295
//   KeyDeKeyAddend                                 integer 0..255
//   AsyncLinkSecret                                hex, up to 1024 bytes
//   SyncPresetCipher                               integer 0..65535
//   SyncPresetKey, MonitorTokenKey                 hex, up to 1024 bytes
//   BillServiceAddress, SupportMailbox             text, up to 1024 bytes
//   AboutMakerLine1, AboutMakerLine2, AboutWebAddress
//                                                  text (GBK), up to 1024 bytes
//
// A value left out keeps the default below (0, empty, or a neutral text).

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Gbk.h"

namespace kelv {

struct DeploymentSettings {
  // Key of both client body ciphers: exactly 8 bytes.
  std::string clientCipherKey;
  // Byte substitution of the two-pass client cipher: a self-inverse permutation.
  std::array<uint8_t, 256> substitutionTable{};

  // Password scrambler: multiplier offset C1, addend C2, and the 27 printable
  // characters given back when a scrambled text cannot be decoded.
  uint32_t scramblerC1 = 0;
  uint32_t scramblerC2 = 0;
  std::string scramblerFallback;

  // Broadcast descrambler: start key, multiplier and addend of its register.
  uint32_t broadcastStartKey = 0;
  uint32_t broadcastMultiplier = 0;
  uint32_t broadcastAddend = 0;

  // Addend of the routine that deciphers link keys kept in the registry.
  uint8_t keyDeKeyAddend = 0;

  // Shared secret of the asynchronous upper link.
  std::string asyncLinkSecret;
  // Pre-set cipher index and key under which the synchronous link's session
  // keys travel during registration (0 and empty: the no-key cipher).
  int syncPresetCipher = 0;
  std::string syncPresetKey;

  // Key of the monitoring-centre token.
  std::string monitorTokenKey;
  // Web address of the monitoring centre's bill service.
  std::string billServiceAddress;
  // Address of the support mailbox.
  std::string supportMailbox;

  // The About box's two lines naming the maker and the maker's web address
  // (shown as a link when it is an http or https address).
  std::string aboutMakerLine1 = Gbk("版权所有 (C) 系统提供方");
  std::string aboutMakerLine2 = Gbk("保留所有权利");
  std::string aboutWebAddress;
};

// Name of the deployment file in the working folder.
inline constexpr const char* kDeploymentFileName = "Deployment.conf";

// The deployment file of a working folder.
std::string DeploymentFilePath(const std::string& folder);

// Loads and checks the file. On success the settings become the current ones
// and true is returned; otherwise *error (when given) says why, in a line fit
// for the log: GBK like every log text, the path converted from the file
// system's UTF-8 already, never quoting a value. The current settings are
// then unchanged.
bool LoadDeployment(const std::string& path, std::string* error = nullptr);

// The settings in use, or nullptr when none were loaded. The object stays
// alive while any caller holds the pointer.
std::shared_ptr<const DeploymentSettings> CurrentDeployment();

// Installs settings directly (tests) or clears them (nullptr).
void SetDeployment(std::shared_ptr<const DeploymentSettings> settings);

// Writes a new file with random values (owner-only), for the demo and tests.
// Returns false and sets *error when the file cannot be written.
bool WriteRandomDeployment(const std::string& path, std::string* error = nullptr);

}  // namespace kelv
