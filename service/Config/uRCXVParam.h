#pragma once
// The main and backup upper link of one configuration file's [XVParam]
// section: keys Name, Address, Port, BName, BAddress, BPort.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/IniFile.h"

namespace kelv {

inline constexpr const char* kXVParamSection = "XVParam";
inline constexpr int32_t kXVParamDefaultPort = 8008;

class TRCXVParam {
 public:
  explicit TRCXVParam(const std::string& fileName);
  TRCXVParam(const TRCXVParam&) = delete;
  TRCXVParam& operator=(const TRCXVParam&) = delete;

  uint16_t Protocol = 1;
  std::string Address;
  uint16_t Port = 0;
  int32_t KeyCipher = 0;  // the no-key entry of the synchronous link's cipher list
  std::string Name;
  uint16_t BProtocol = 1;
  std::string BAddress;
  uint16_t BPort = 0;
  int32_t BKeyCipher = 0;
  std::string BName;
  std::string FileName;
  // The two port keys as the file holds them; Port and BPort are 0 when the
  // text is no port from 1 to 65535 (see UpperPortError).
  std::string PortText;
  std::string BPortText;

  // Reads the six keys. A missing or empty port reads as 8008; any other text
  // must be an integer from 1 to 65535, never wrapped into another port.
  void Load();

  const std::string& GetName() const { return Name; }
  const std::string& GetAddress() const { return Address; }
  uint16_t GetPort() const { return Port; }
  const std::string& GetBName() const { return BName; }
  const std::string& GetBAddress() const { return BAddress; }
  uint16_t GetBPort() const { return BPort; }
  // The links of this section carry no key.
  const uint8_t* GetKey() const { return nullptr; }
  int GetKeyLen() const { return 0; }
  const uint8_t* GetBKey() const { return nullptr; }
  int GetBKeyLen() const { return 0; }

  std::string ReadString(const std::string& section, const std::string& ident,
                         const std::string& def) const;
  int32_t ReadInteger(const std::string& section, const std::string& ident, int32_t def) const;
  // False when the file could not be written; LastError() says why.
  bool WriteString(const std::string& section, const std::string& ident, const std::string& value);
  bool WriteInteger(const std::string& section, const std::string& ident, int32_t value);
  bool SectionExists(const std::string& section) const;
  // Empties one link: Prefix "" the main link, "B" the backup link.
  bool ClearLink(const std::string& prefix);

  const std::string& LastError() const { return ini_->LastError(); }

 private:
  std::unique_ptr<IniFile> ini_;
};

// Empty when the port of every link in use (one with an address) is a port;
// else the start error (GBK) naming the link and the text it holds.
std::string UpperPortError(const TRCXVParam& param);

// The window's set-up of the file's upper links: when the file has no
// [XVParam], the first upper link of the older registry settings (store under
// registryRoot; empty: the user's own) is written into it as the main link,
// with an empty backup on port 8008, and that link's registry subkey is
// deleted; with no link the section gets the six keys empty. Then Load.
// The subkey is deleted only after the section was written, and nothing is
// written when the registry store cannot be read, so a link is never lost.
// Returns the lines for the log (GBK) of what could not be done.
std::vector<std::string> SetUpUpperParam(TRCXVParam& param, const std::string& registryRoot = {});

}  // namespace kelv
