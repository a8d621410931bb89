/*
 * Computes the values a service start depends on: random tokens, login limits from the ini file,
 * the worker's settings and the upper link to use. The functions keep no state between calls; each
 * ini reader opens the file anew, so an edit counts at the next start. For the links, a choice
 * function names Main or Backup, UpperLinkParamsOf turns that into settings, and ApplyUpperLink
 * copies part of them into the active configuration.
 */
#include "service/Start/StartKeys.h"

#include <openssl/rand.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "messaging/HotConfig.h"
#include "messaging/NewFunction.h"
#include "messaging/SysError.h"
#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "platform/IniFile.h"
#include "service/Config/Settings.h"
#include "service/Config/uRCXVParam.h"

namespace kelv {
namespace {

// Fits 32 bits only up to n = 9; RandomDigits cuts its n to that before calling.
uint32_t Pow10(int n) {
  uint32_t v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

bool ConfigFileExists(const std::string& configFile) {
  if (configFile.empty()) return false;
  // With the error code, a path that cannot be examined counts as no file instead of raising.
  std::error_code ec;
  return std::filesystem::exists(configFile, ec);
}

const std::string& LoginSection() { return Gbk("登录控制"); }
const std::string& MinVersionKey() { return Gbk("客户端最低登录版本"); }
const std::string& LowDateKey() { return Gbk("低版本限制登录开始日期"); }

}  // namespace

uint32_t StrongRandomBelow(uint32_t bound) {
  // Also keeps a bound of 0 away from the remainder below.
  if (bound <= 1) return 0;
  // Values at or above the last whole multiple of bound are drawn again, so
  // every result is equally likely.
  const uint64_t range = uint64_t{1} << 32;
  // For bound 10, 2^32 % 10 is 6, so limit is 4294967290 and the six values from there up are
  // redrawn; without that the digits 0 to 5 would come slightly more often.
  const uint64_t limit = range - range % bound;
  for (;;) {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) throw SysError(Gbk("随机数生成失败"));
    const uint32_t v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    if (v < limit) return v % bound;
  }
}

std::string RandomDigits(int n, const RandomBelowFn& random) {
  if (n <= 0) return {};
  if (n > 9) n = 9;
  // The remainder keeps the number within n digits even if a supplied source returns bound or
  // more. With n = 3 a draw of 7 gives "7", and two more digits are appended on the right.
  std::string text = std::to_string(random(Pow10(n)) % Pow10(n));
  while (static_cast<int>(text.size()) < n) text += static_cast<char>('0' + random(10) % 10);
  return text;
}

// The second digit gives the group length, so the date can be found again: with n = 3 its
// characters stand at zero-based positions 5, 9, 13 and so on. An eight-character date then gives
// 2 + 8 * 4 = 34 characters plus a tail of one to four digits.
std::string MakeDateToken(const std::string& d, const RandomBelowFn& random) {
  std::string token(1, static_cast<char>('0' + random(10) % 10));
  int n = static_cast<int>(random(10) % 10);
  if (n < 2) n = 2;
  token += static_cast<char>('0' + n);
  for (char c : d) {
    token += RandomDigits(n, random);
    token += c;
  }
  token += std::to_string(random(10000) % 10000);
  return token;
}

std::string TodayText() {
  const LocalTime now = Now();
  char text[16];
  // The remainders hold the fields to four, two and two digits, which fit the buffer.
  std::snprintf(text, sizeof text, "%04d%02d%02d", now.year % 10000, now.month % 100, now.day % 100);
  return text;
}

int32_t ReadMinClientVersion(const std::string& configFile) {
  if (!ConfigFileExists(configFile)) return kDefaultMinClientVersion;
  IniFile ini(configFile);
  // A failed write changes nothing here: the read below then gives the same
  // default.
  if (!ini.SectionExists(LoginSection()))
    ini.WriteString(LoginSection(), MinVersionKey(), kDefaultMinClientVersionText);
  const int32_t v =
      VersionToInt(ini.ReadString(LoginSection(), MinVersionKey(), kDefaultMinClientVersionText));
  // A version text that converts to 0 counts as unset and takes the default, so 0 never becomes
  // the minimum.
  return v == 0 ? kDefaultMinClientVersion : v;
}

std::string ReadLowVersionDate(const std::string& configFile) {
  if (!ConfigFileExists(configFile)) return kDefaultLowVersionDate;
  IniFile ini(configFile);
  // The test is for the section, not the key: once ReadMinClientVersion has created the section,
  // nothing is written here and the read below falls back to the default date.
  if (!ini.SectionExists(LoginSection()))
    ini.WriteString(LoginSection(), LowDateKey(), kDefaultLowVersionDate);
  return ini.ReadString(LoginSection(), LowDateKey(), kDefaultLowVersionDate);
}

bool ReadBackEnd25Mode(const std::string& configFile) {
  if (!ConfigFileExists(configFile)) return false;
  IniFile ini(configFile);
  return ini.ReadBool(Gbk("系统配置"), Gbk("使用于Orlimbe2.5系统"), false);
}

int32_t LowVersionDateOf(const std::string& text) {
  IniDate date;
  if (!ParseIniDate(text, date)) {
    // The text comes from the file: only a bounded part of it is quoted.
    const std::string shown = text.size() > 64 ? text.substr(0, 64) + "..." : text;
    throw SysError("'" + shown + "' is not a valid date");
  }
  // Year, month and day become one number that orders like the date: 2008-10-30 gives 20081030.
  return date.year * 10000 + date.month * 100 + date.day;
}

TWorkerSettings WorkerSettingsOf(const TConfigSettings& s) {
  TWorkerSettings w;
  // This switch is sent as '1' or '2', unlike the numeric settings, which are passed as their
  // decimal text.
  w.ShowSpecialService = std::string(1, s.ShowSpecialService ? '1' : '2');
  w.ShowExchangeRisk = std::to_string(s.ShowExchangeRisk);
  w.LocalBillMode = std::to_string(s.LocalBillMode);
  w.ShowFundFee = std::to_string(s.ShowFundFee);
  w.BillLinkAddress = s.BillLinkAddress;
  w.MaxClientCount = s.MaxClientCount;
  w.ShowMarginRatio = std::to_string(s.ShowMarginRatio);
  w.LoginNotice = s.LoginNotice;
  w.MonthBillMode = s.MonthBillMode;
  w.AutoConfirmBill = s.AutoConfirmBill;
  w.ReqErrorLogOn = s.ReqErrorLogOn;
  w.ShowPositionFee = std::to_string(s.ShowPositionFee);
  w.CheckFundPassword = std::to_string(s.CheckFundPassword);
  return w;
}

UpperLink FirstUpperLink(const TRCXVParam& param) {
  if (!param.Address.empty()) return UpperLink::Main;
  if (!param.BAddress.empty()) return UpperLink::Backup;
  return UpperLink::None;
}

// Falls back one step only: a failed Backup gives None, so a start tries at most two links.
UpperLink FallbackUpperLink(const TRCXVParam& param, UpperLink failed) {
  if (failed == UpperLink::Main && !param.Address.empty() && !param.BAddress.empty())
    return UpperLink::Backup;
  return UpperLink::None;
}

UpperLink SwappedUpperLink(const TRCXVParam& param, uint8_t isMain) {
  if (isMain == 1 && !param.BAddress.empty()) return UpperLink::Backup;
  if (isMain == 0 && !param.Address.empty()) return UpperLink::Main;
  // No other address to go to, so the current link is kept; an isMain other than 0 or 1 also ends
  // up here as Backup.
  return isMain == 1 ? UpperLink::Main : UpperLink::Backup;
}

TUpperLinkParams UpperLinkParamsOf(const TRCXVParam& param, UpperLink link) {
  TUpperLinkParams p;
  p.Link = link;
  switch (link) {
    case UpperLink::Main:
      p.Protocol = param.Protocol;
      p.Address = param.Address;
      p.Port = param.Port;
      p.KeyCipher = param.KeyCipher;
      // Key is a bare pointer that the record does not own, so what it points to must stay valid
      // until the link has taken it.
      p.Key = param.GetKey();
      p.KeyLen = param.GetKeyLen();
      p.Name = param.Name;
      p.IsMain = 1;
      break;
    case UpperLink::Backup:
      p.Protocol = param.BProtocol;
      p.Address = param.BAddress;
      p.Port = param.BPort;
      p.KeyCipher = param.BKeyCipher;
      p.Key = param.GetBKey();
      p.KeyLen = param.GetBKeyLen();
      p.Name = param.BName;
      p.IsMain = 0;
      break;
    // The record keeps its defaults here: Protocol 1, Port 0, no address and no key.
    case UpperLink::None:
      break;
  }
  return p;
}

// The key, its cipher and the link name are not copied; the worker's link and LinkName are set
// from the same params by the caller.
void ApplyUpperLink(TUpperConfig& active, const TUpperLinkParams& link) {
  active.SetAddress(link.Address);
  active.Port = link.Port;
  active.Protocol = link.Protocol;
  active.IsMain = link.IsMain;
}

}  // namespace kelv
