#include "service/Config/uRCXVParam.h"

#include <exception>

#include "messaging/HotConfig.h"
#include "messaging/NewFunction.h"
#include "platform/Gbk.h"
#include "platform/Registry.h"

namespace kelv {

TRCXVParam::TRCXVParam(const std::string& fileName)
    : FileName(fileName), ini_(std::make_unique<IniFile>(fileName)) {}

namespace {

// A port key: missing or empty gives the default; a text that is no integer
// from 1 to 65535 gives 0, which no link can use.
uint16_t PortOfKey(const std::string& text) {
  if (TrimBlanks(text).empty()) return static_cast<uint16_t>(kXVParamDefaultPort);
  int32_t v = 0;
  if (!ParseIniInteger(text, v) || v < 1 || v > 65535) return 0;
  return static_cast<uint16_t>(v);
}

}  // namespace

void TRCXVParam::Load() {
  Name = ReadString(kXVParamSection, "Name", "");
  Address = ReadString(kXVParamSection, "Address", "");
  PortText = ReadString(kXVParamSection, "Port", "");
  Port = PortOfKey(PortText);
  BName = ReadString(kXVParamSection, "BName", "");
  BAddress = ReadString(kXVParamSection, "BAddress", "");
  BPortText = ReadString(kXVParamSection, "BPort", "");
  BPort = PortOfKey(BPortText);
}

std::string UpperPortError(const TRCXVParam& param) {
  // A link without an address is not used; the settings dialog empties one
  // by writing port 0.
  if (!param.Address.empty() && param.Port == 0) return Gbk("主连接端口输入非法：") + param.PortText;
  if (!param.BAddress.empty() && param.BPort == 0) return Gbk("备用连接端口输入非法：") + param.BPortText;
  return {};
}

std::string TRCXVParam::ReadString(const std::string& section, const std::string& ident,
                                   const std::string& def) const {
  return ini_->ReadString(section, ident, def);
}

int32_t TRCXVParam::ReadInteger(const std::string& section, const std::string& ident,
                                int32_t def) const {
  return ini_->ReadInteger(section, ident, def);
}

bool TRCXVParam::WriteString(const std::string& section, const std::string& ident,
                             const std::string& value) {
  return ini_->WriteString(section, ident, value);
}

bool TRCXVParam::WriteInteger(const std::string& section, const std::string& ident,
                              int32_t value) {
  return ini_->WriteInteger(section, ident, value);
}

bool TRCXVParam::SectionExists(const std::string& section) const {
  return ini_->SectionExists(section);
}

bool TRCXVParam::ClearLink(const std::string& prefix) {
  return WriteString(kXVParamSection, prefix + "Name", "") &&
         WriteString(kXVParamSection, prefix + "Address", "") &&
         WriteInteger(kXVParamSection, prefix + "Port", 0);
}

namespace {

// Writes the section; stops at the first write that fails.
bool WriteSection(TRCXVParam& p, const std::string& name, const std::string& address,
                  const std::string& port, const std::string& bport) {
  return p.WriteString(kXVParamSection, "Name", name) &&
         p.WriteString(kXVParamSection, "Address", address) &&
         p.WriteString(kXVParamSection, "Port", port) &&
         p.WriteString(kXVParamSection, "BName", "") &&
         p.WriteString(kXVParamSection, "BAddress", "") &&
         p.WriteString(kXVParamSection, "BPort", bport);
}

void MoveFirstRegistryLink(TRCXVParam& param, const std::string& registryRoot,
                           std::vector<std::string>& log) {
  const std::string failed = Gbk("读取注册表连接设置失败：");
  try {
    // A damaged store reads as empty to the settings classes; it must not
    // count as "no link", or the section would be written empty for good.
    Registry probe(registryRoot);
    probe.KeyExists(kHotConfigServerPath);
  } catch (const std::exception& e) {
    log.push_back(failed + e.what());
    return;
  }
  std::string name, address;
  int32_t port = 0;
  bool haveLink = false;
  try {
    THotConfig hot(registryRoot);
    if (hot.UpperList->Count() > 0) {
      const TUpperConfig& first = hot.UpperList->GetConfig(0);
      name = first.Name;
      address = first.GetAddress();
      port = first.Port;
      haveLink = true;
    }
  } catch (const std::exception& e) {
    log.push_back(failed + e.what());
    return;
  }

  bool written = haveLink ? WriteSection(param, name, address, std::to_string(port),
                                         std::to_string(kXVParamDefaultPort))
                          : WriteSection(param, "", "", "", "");
  if (!written) {
    log.push_back(param.LastError());
    return;
  }
  // The subkey is named after the link; a name that is empty or reaches into
  // a deeper key cannot be that subkey.
  if (!haveLink || name.empty() || name.find('\\') != std::string::npos) return;
  try {
    Registry r(registryRoot);
    r.OpenKey(kHotConfigServerPath, true);
    r.CloseKey();
    r.DeleteKey(std::string(kHotConfigServerPath) + "\\" + name);
  } catch (const std::exception&) {
    // The section is written; a subkey left behind is only read again by
    // files that have no section of their own.
  }
}

}  // namespace

std::vector<std::string> SetUpUpperParam(TRCXVParam& param, const std::string& registryRoot) {
  std::vector<std::string> log;
  if (!param.SectionExists(kXVParamSection)) MoveFirstRegistryLink(param, registryRoot, log);
  param.Load();
  return log;
}

}  // namespace kelv
