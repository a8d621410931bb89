#include "service/State/BasicConfig.h"

#include "platform/IniFile.h"

namespace kelv {
namespace {

constexpr const char* kSection = "ConfigFileName";
constexpr const char* kKey = "LastOpenConfigFileName";

// The path of the configuration in use is the gateway user's business alone,
// like its logs; and the file is only ever replaced whole.
IniFile BasicConfig(const std::string& path) {
  IniWriteRules rules;
  rules.ownerOnly = true;
  rules.wholeOnly = true;
  return IniFile(path, rules);
}

}  // namespace

std::string ReadLastOpenConfigFileName(const std::string& path) {
  return BasicConfig(path).ReadString(kSection, kKey, std::string());
}

bool WriteNewBasicConfig(const std::string& path) {
  return BasicConfig(path).WriteString(kSection, kKey, std::string());
}

bool WriteLastOpenConfigFileName(const std::string& path, const std::string& value) {
  // A line break cannot be kept in a profile value; the writer refuses it.
  return BasicConfig(path).WriteString(kSection, kKey, value);
}

}  // namespace kelv
