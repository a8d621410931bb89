#pragma once
// What the service start works out before it touches a socket: the day's
// DateToken, the login-control values read from the configuration ini, the
// thirteen settings every worker is given, and the choice of the upper link
// (main or backup) that ActiveUpper takes. Plain functions, no window.

#include <cstdint>
#include <functional>
#include <string>

#include "service/GetResult/WorkerHost.h"

namespace kelv {

struct TConfigSettings;
class TRCXVParam;
class TUpperConfig;

// ---------------------------------------------------------------- DateToken

// A uniform number below bound (bound >= 1).
using RandomBelowFn = std::function<uint32_t(uint32_t bound)>;
// The default source: OpenSSL's generator, unbiased. Throws SysError when the
// generator cannot give bytes.
uint32_t StrongRandomBelow(uint32_t bound);

// N random decimal digits (N 1..9): a number below 10^N without leading
// zeros, then random digits appended until there are N.
std::string RandomDigits(int n, const RandomBelowFn& random = StrongRandomBelow);

// The token for the date text d ("YYYYMMDD"): a lead digit, the group length
// n (2..9; a drawn 0 or 1 counts as 2), for each character of d n random
// digits and the character, then 0..9999 without leading zeros.
std::string MakeDateToken(const std::string& d, const RandomBelowFn& random = StrongRandomBelow);
// Today as "YYYYMMDD" from the program's clock.
std::string TodayText();

// ---------------------------------------------------------------- start's ini readers

inline constexpr int32_t kDefaultMinClientVersion = 71227;
inline constexpr const char* kDefaultMinClientVersionText = "3.0.7.1227";
inline constexpr const char* kDefaultLowVersionDate = "2008-10-30";

// Each opens the configuration file configFile; an empty name or a file that
// is not there is "no configuration file".
// A file without [登录控制] first gets 客户端最低登录版本 = "3.0.7.1227".
int32_t ReadMinClientVersion(const std::string& configFile);
// A file without [登录控制] first gets 低版本限制登录开始日期 = "2008-10-30".
std::string ReadLowVersionDate(const std::string& configFile);
// [系统配置] 使用于Orlimbe2.5系统 as a Boolean.
bool ReadBackEnd25Mode(const std::string& configFile);
// The date of a "YYYY-MM-DD" text as YYYYMMDD, the form the worker compares.
// Throws SysError naming the text when it is not a calendar date.
int32_t LowVersionDateOf(const std::string& text);

// ---------------------------------------------------------------- WorkerSettings

// The thirteen settings of the main window every new worker is given, in the
// worker's own record.
TWorkerSettings WorkerSettingsOf(const TConfigSettings& settings);

// ---------------------------------------------------------------- ActiveUpper

enum class UpperLink { None, Main, Backup };

// What ActiveUpper takes for a link, and what the worker's link is set with.
struct TUpperLinkParams {
  UpperLink Link = UpperLink::None;
  uint16_t Protocol = 1;
  std::string Address;
  uint16_t Port = 0;
  int32_t KeyCipher = 0;
  const uint8_t* Key = nullptr;
  int KeyLen = 0;
  std::string Name;  // LinkName
  uint8_t IsMain = 0;
};

// The start's first choice: the main link when it has an address, else the
// backup link when that has one, else none (the start refuses to go on).
UpperLink FirstUpperLink(const TRCXVParam& param);
// After the worker on the first link failed: the backup link when the first
// was the main link and a backup address exists, else none.
UpperLink FallbackUpperLink(const TRCXVParam& param, UpperLink failed);
// The reconnect loop's swap, from the link ActiveUpper is on (IsMain): to the
// backup when on the main link and a backup address exists, to the main link
// when on the backup and a main address exists; otherwise it stays.
UpperLink SwappedUpperLink(const TRCXVParam& param, uint8_t isMain);
// The settings of one link of param; Link None gives empty params.
TUpperLinkParams UpperLinkParamsOf(const TRCXVParam& param, UpperLink link);
// ActiveUpper takes the link's Address (cut to its width), Port, Protocol and
// IsMain.
void ApplyUpperLink(TUpperConfig& active, const TUpperLinkParams& link);

}  // namespace kelv
