#pragma once
// The main window's settings as the configuration ini gives them, and the load
// that reads them. Plain data and plain functions: the window owns the
// sockets and makes them from what the load hands back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "messaging/ServerDef.h"
#include "platform/IniFile.h"

namespace kelv {

// The listening server and broadcast sender of one listener line; made and
// owned by the window.
class TWSocketServer;
class TWSocket;

// Copies text into a fixed field: cut to its width, NUL behind it.
template <size_t N>
void SetFixed(char (&field)[N], const std::string& text) {
  size_t n = text.size() < N ? text.size() : N;
  for (size_t i = 0; i < N; ++i) field[i] = i < n ? text[i] : '\0';
}
// The text of a fixed field (a full field has no NUL).
template <size_t N>
std::string FixedText(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n]) ++n;
  return std::string(field, n);
}

// One line of [本地侦听配置].
struct TListenerConfig {
  char Name[32] = {};
  char Address[16] = {};  // shown only; the start binds every address
  char ListenPort[6] = {};
  TWSocketServer* Server = nullptr;
  char SendPort[6] = {};
  // The load decides which lines get a broadcast sender: none when an earlier
  // line of the same load has the same trimmed send port.
  bool OwnSender = false;
  TWSocket* Sender = nullptr;
  uint8_t Handheld = 0;  // every listener serves ordinary clients
  // The port texts as the line holds them, before they were cut to the
  // fields above: the start refuses one that the cut turned into another.
  std::string ListenPortRead;
  std::string SendPortRead;
};

// Every setting the load gives the main window, with the defaults of an ini
// that has none of its keys.
struct TConfigSettings {
  // [实时回报]
  char BroadcastPort[6] = {};
  std::string BroadcastPortRead;  // the text BroadcastPort was cut from
  char BroadcastAddress[32] = {};
  bool BroadcastUdpMode = true;  // true UDP broadcast, false subscription
  // [杂项设置]
  bool ListPlainFiles = true;
  bool ShowSpecialService = true;
  int32_t ShowExchangeRisk = 1;
  int32_t LocalBillMode = 2;  // 1 only for "Cfmmc_not"
  int32_t ShowFundFee = 1;
  std::string BillLinkAddress;
  int32_t MaxClientCount = 500;
  bool ReqErrorLogOn = false;
  int32_t ShowMarginRatio = 0;
  int32_t CheckFundPassword = 0;
  int32_t ShowPositionFee = 1;
  // [系统配置]
  THistoryLimit HistoryLimit;
  // [本地侦听配置]
  std::vector<TListenerConfig> Listeners;
  // [文件下载]
  int32_t DownloadStart1 = TimeOfDayMs(15, 2);
  int32_t DownloadEnd1 = TimeOfDayMs(8, 0);
  int32_t DownloadStart2 = TimeOfDayMs(11, 35);
  int32_t DownloadEnd2 = TimeOfDayMs(13, 25);
  bool DownloadWeekendFree = true;
  // Seconds a download job waits for a client that takes no block before
  // its connection is closed; outside 1..3600 the default.
  int32_t DownloadIdleSeconds = 60;
  // [服务时间]
  bool ServiceTimeLimited = true;
  int32_t ServiceStart = TimeOfDayMs(8, 30);
  int32_t ServiceEnd = TimeOfDayMs(16, 0);
  bool ServiceWeekendFree = true;
  // [代码配置] / [模板配置]: the lines, each followed by CR LF
  std::string CodeTemplates;
  // [登录提示]
  std::string LoginNotice;
  // [杂项设置], read last
  bool CleanConnectionsOn = false;
  std::string MonthBillMode = "1";    // decimal text
  std::string AutoConfirmBill = "1";  // decimal text
};

// Upper bound on listener and template lines read, whatever 个数 says: the
// count comes from a file and each line costs a socket or memory. A count
// below 0 reads no line and is reported, as is one past the bound.
inline constexpr int32_t kMaxListenerLines = 256;
inline constexpr int32_t kMaxTemplateLines = 4096;

// "1" when the text is exactly "Cfmmc_not", else 2.
int32_t LocalBillModeOf(const std::string& text);

// One listener line: fields 0, 1, 2 and 4, each followed by "|", cut to their
// widths (the two ports also kept whole); the sender decision is the caller's.
TListenerConfig ParseListenerLine(const std::string& line);

// Reads the whole configuration in the window's order, with every default and
// conversion, into out (all of out is replaced). Writes back the bill address
// (from the deployment settings) when the file holds another one, and the
// empty [登录提示] 信息 when the section is missing. A write that fails does
// not stop the load: the values read are kept and the returned lines (GBK,
// for the log as errors) say what could not be written.
std::vector<std::string> LoadSettings(IniFile& ini, TConfigSettings& out);

// The four [服务时间] keys alone, with the load's defaults: what the settings
// dialog renews at once after a save, also while the service runs.
void ReadServiceHours(const IniFile& ini, TConfigSettings& s);

}  // namespace kelv
