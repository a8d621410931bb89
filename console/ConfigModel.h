#pragma once
// What the settings dialog shows and writes, apart from its widgets: the
// value of every control, read from and written to the configuration ini,
// and the checks made before writing. Texts are GBK; times are milliseconds
// of the day.

#include <cstdint>
#include <string>
#include <vector>

#include "console/ConfigRows.h"
#include "console/DialogSupport.h"
#include "platform/IniFile.h"

namespace kelv {

// The pages of the dialog, in tab order.
enum TConfigPage { kPageSocket = 0, kPageSysCfg, kPagePriceCode, kPageDownload, kPageMisc, kPageReport };

// The lowest client version the gateway lets in.
inline constexpr const char* kMinClientVersionText = "3.0.7.1227";
inline constexpr int32_t kMinClientVersion = 71227;

struct TConfigValues {
  // 通讯配置
  bool RecvUdpMode = true;  // "UDP广播"; false "订阅方式"
  std::string RecvBroadcastIp, RecvBroadcastPort;
  bool ServerTimeLimited = false;
  int32_t ServiceStart = TimeOfDayMs(8, 30), ServiceEnd = TimeOfDayMs(16, 0);
  bool ServiceWeekendNotStart = true;  // written unchanged to 周末没有限制
  std::vector<TListenerRow> Listeners;
  // 系统配置
  bool PlatForm25 = false;
  int32_t QryHisStart1 = TimeOfDayMs(11, 30), QryHisEnd1 = TimeOfDayMs(13, 0);
  int32_t QryHisStart2 = TimeOfDayMs(15, 15), QryHisEnd2 = TimeOfDayMs(9, 0);
  bool QryHisWeekendNoLimit = false, QryHisLimit = false;
  // 行情代码
  std::vector<TTemplateRow> Templates;
  // 升级下载
  int32_t DownStart = TimeOfDayMs(15, 2), DownEnd = TimeOfDayMs(8, 0);
  int32_t DownStart2 = TimeOfDayMs(11, 35), DownEnd2 = TimeOfDayMs(13, 25);
  bool DownWeekendNoLimit = true, DownFileType = false;
  // 杂项设置
  bool ShowSpService = false, ShowRisk = false, ShowFare = false, QryFundShowFee = false;
  bool ErrReqLog = false, Showbailratio = false, CheckFundPass = false;
  std::string ClientCount = "500", LimitClientVer;
  IniDate LimitLogin{2009, 7, 20};
  // 结算单查询配置
  int MonthReportType = 0;  // 1 合计方式, 2 合计加明细方式, 0 neither checked
  std::string ReportURL;
  bool operator==(const TConfigValues&) const = default;
};

// What the controls show before any file is read (a new file): the design
// values above with the deployment's bill address.
TConfigValues DesignConfigValues();

// The bill address a file gets when its own is empty.
std::string DefaultBillAddress();

// Reads every key the dialog shows; a missing key shows the load's default.
// Listener and template rows are read up to the load's own bounds.
// False, with the reason, when the file is there but cannot be read.
bool LoadConfigValues(const IniFile& ini, TConfigValues& out, std::string* error);

// Writes every key the dialog writes, one by one, in the dialog's order.
// The bill address is trimmed first, and an empty one becomes the default
// (v shows what was written). Stops at the first write that fails, with its
// reason; the keys before it stay written. Listener and template keys past
// the new counts stay in the file: the counts bound what is read.
bool SaveConfigValues(IniFile& ini, TConfigValues& v, std::string* error);

// Writes a new file holding only what SaveConfigValues writes, in place of
// whatever is at path: the values go to a file aside first, which then
// replaces path whole, so a failure leaves the old file as it was.
bool ReplaceWithConfigValues(const std::string& path, TConfigValues& v, std::string* error);

// The checks before a save, with the page to bring to front on failure. An
// empty minimum version becomes the lowest one first.
TCheckResult ValidateSettings(TConfigValues& v);

// One row of the download list.
struct TDownloadRow {
  std::string Path;  // below the download folder, joined with backslashes as the operator knows it; file-system bytes
  std::string Size;  // whole kilobytes with thousands commas and "K"
  std::string Time;  // YYYY-MM-DD HH:MM:SS
  bool operator==(const TDownloadRow&) const = default;
};
// The files of the download folder and of two levels of subfolders, without
// the compressed twins (".Zzip"), in the order the file system gives them.
// Only plain files and folders count; a missing folder gives no rows.
std::vector<TDownloadRow> ListDownloadFiles(const std::string& folder);

}  // namespace kelv
