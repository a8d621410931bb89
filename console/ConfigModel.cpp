/*
 * Carries the settings between TConfigValues and the ini file, checks them before a save and lists
 * the download folder. LoadConfigValues and SaveConfigValues spell out the same sections and keys
 * separately, so a key changed in one has to change in the other. ReplaceWithConfigValues runs
 * SaveConfigValues on a temporary file and then puts its bytes in place of the target.
 * ValidateSettings and SaveConfigValues take the values by reference and may fill in empty ones,
 * so the caller's struct can differ afterwards.
 */
#include "console/ConfigModel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "console/PortText.h"
#include "messaging/NewFunction.h"
#include "platform/Clock.h"
#include "platform/Deployment.h"
#include "platform/ErrnoText.h"
#include "platform/Gbk.h"
#include "service/Config/Settings.h"

namespace kelv {
namespace {

// The sections and keys of the file, by their texts.
struct Keys {
  // The members are references and own nothing, so the strings Gbk returns have to outlive the
  // Keys object.
  const std::string& live = Gbk("实时回报");
  const std::string& hours = Gbk("服务时间");
  const std::string& sys = Gbk("系统配置");
  const std::string& download = Gbk("文件下载");
  const std::string& misc = Gbk("杂项设置");
  const std::string& login = Gbk("登录控制");
  const std::string& listen = Gbk("本地侦听配置");
  const std::string& code = Gbk("代码配置");
  const std::string& tpl = Gbk("模板配置");
  const std::string& count = Gbk("个数");
  const std::string& weekend = Gbk("周末没有限制");
};

// Goes through a day count, so month ends and leap years come out right: 2023-12-15 plus 30 days
// gives 2024-01-14.
IniDate AddDays(const LocalTime& t, int days) {
  using namespace std::chrono;
  const sys_days d = sys_days(year_month_day(year(t.year), month(static_cast<unsigned>(t.month)),
                                             day(static_cast<unsigned>(t.day)))) +
                     std::chrono::days(days);
  const year_month_day ymd(d);
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

// Calls itself for subfolders and extends prefix on the way, so a file x.dat in a/b is listed as
// a\b\x.dat. The first call has level 1, and folders met at level 3 are not entered.
void ListFolder(const std::filesystem::path& root, const std::filesystem::path& folder,
                const std::string& prefix, int level, std::vector<TDownloadRow>& rows) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  // An error while stepping ends the walk without a report; the rows collected up to then stay.
  for (; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link shows up as a link and is neither listed
    // nor followed, which also rules out loops through links. An entry that vanished meanwhile is
    // skipped.
    if (::lstat(p.c_str(), &st) != 0) continue;
    const std::string name = p.filename().string();
    if (S_ISDIR(st.st_mode)) {
      if (level < 3) ListFolder(root, p, prefix + name + "\\", level + 1, rows);
      continue;
    }
    // Links, devices and the like are no download files.
    if (!S_ISREG(st.st_mode)) continue;
    // The comparison is case-sensitive: "a.Zzip" is left out, "a.zzip" is listed.
    if (p.extension().string() == ".Zzip") continue;
    TDownloadRow r;
    r.Path = prefix + name;
    // The integer division rounds down before the cast, so 1023 bytes show as 0K and 1535 as 1K.
    r.Size = FormatThousands(static_cast<long double>(st.st_size / 1024)) + "K";
    std::tm tm{};
    const time_t mtime = st.st_mtime;
    localtime_r(&mtime, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    r.Time = buf;
    rows.push_back(std::move(r));
  }
}

}  // namespace

std::string DefaultBillAddress() {
  auto deployment = CurrentDeployment();
  return deployment ? deployment->billServiceAddress : std::string();
}

// These start values come from the member defaults and differ in places from what LoadConfigValues
// takes for a missing key: QryHisStart1 is 11:30 here and 11:00 there, ServerTimeLimited is false
// here and true there.
TConfigValues DesignConfigValues() {
  TConfigValues v;
  v.ReportURL = DefaultBillAddress();
  return v;
}

bool LoadConfigValues(const IniFile& ini, TConfigValues& out, std::string* error) {
  if (!ini.Readable()) {
    if (error) *error = ini.LastError();
    return false;
  }
  const Keys k;
  // Everything is read into a local copy and moved to out at the end, so a file that cannot be
  // read leaves out untouched.
  TConfigValues v;
  v.RecvUdpMode = ini.ReadBool(k.live, Gbk("接收成交方式"), true);
  v.RecvBroadcastPort = ini.ReadString(k.live, Gbk("接收广播端口"), "");
  v.RecvBroadcastIp = ini.ReadString(k.live, Gbk("接收广播地址"), "");

  v.ServerTimeLimited = ini.ReadBool(k.hours, Gbk("服务时间限制"), true);
  v.ServiceStart = ini.ReadTime(k.hours, Gbk("开始时间"), TimeOfDayMs(8, 30));
  v.ServiceEnd = ini.ReadTime(k.hours, Gbk("结束时间"), TimeOfDayMs(16, 0));
  v.ServiceWeekendNotStart = ini.ReadBool(k.hours, k.weekend, true);

  v.PlatForm25 = ini.ReadBool(k.sys, Gbk("使用于Orlimbe2.5系统"), false);
  v.QryHisStart1 = ini.ReadTime(k.sys, Gbk("查询历史开始时间1"), TimeOfDayMs(11, 0));
  v.QryHisEnd1 = ini.ReadTime(k.sys, Gbk("查询历史结束时间1"), TimeOfDayMs(13, 0));
  v.QryHisStart2 = ini.ReadTime(k.sys, Gbk("查询历史开始时间2"), TimeOfDayMs(15, 0));
  v.QryHisEnd2 = ini.ReadTime(k.sys, Gbk("查询历史结束时间2"), TimeOfDayMs(9, 0));
  v.QryHisWeekendNoLimit = ini.ReadBool(k.sys, Gbk("查询历史数据周末不限制"), true);
  v.QryHisLimit = ini.ReadBool(k.sys, Gbk("启用查询历史数据时间限制"), false);

  v.DownStart = ini.ReadTime(k.download, Gbk("开始时间"), TimeOfDayMs(15, 2));
  v.DownEnd = ini.ReadTime(k.download, Gbk("结束时间"), TimeOfDayMs(8, 0));
  v.DownStart2 = ini.ReadTime(k.download, Gbk("开始时间2"), TimeOfDayMs(11, 35));
  v.DownEnd2 = ini.ReadTime(k.download, Gbk("结束时间2"), TimeOfDayMs(13, 25));
  v.DownWeekendNoLimit = ini.ReadBool(k.download, k.weekend, true);
  v.DownFileType = ini.ReadBool(k.misc, Gbk("下载原始文件"), true);

  v.ShowSpService = ini.ReadBool(k.misc, Gbk("客户端显示特色服务"), true);
  v.ShowRisk = ini.ReadInteger(k.misc, Gbk("客户端查资金显示交易所风险率"), 1) != 0;
  v.ShowFare = ini.ReadInteger(k.misc, Gbk("客户端查资金显示手续费"), 1) != 0;
  v.QryFundShowFee = ini.ReadInteger(k.misc, Gbk("客户端查资金持仓显示手续费"), 1) != 0;
  v.ErrReqLog = ini.ReadBool(k.misc, Gbk("记录处理请求错误日志"), false);
  v.Showbailratio = ini.ReadInteger(k.misc, Gbk("客户端查合约保证金显示保证金比例"), 0) != 0;
  v.CheckFundPass = ini.ReadInteger(k.misc, Gbk("客户端转帐操作前需校验资金密码"), 0) != 0;
  v.ClientCount = std::to_string(ini.ReadInteger(k.misc, Gbk("客户端最大连接数"), 500));
  v.LimitClientVer = ini.ReadString(k.login, Gbk("客户端最低登录版本"), kMinClientVersionText);
  {
    const LocalTime today = Now();
    const std::string text =
        ini.ReadString(k.login, Gbk("低版本限制登录开始日期"), FormatIniDate(AddDays(today, 30)));
    // A missing key gives the date 30 days from today, but a text that does not parse gives today.
    if (!ParseIniDate(text, v.LimitLogin)) v.LimitLogin = {today.year, today.month, today.day};
  }

  const int32_t month = ini.ReadInteger(k.misc, Gbk("本地月帐单模式"), 1);
  // Any number but 1 and 2 becomes 0, which stands for neither button checked; a missing key
  // counts as 1.
  v.MonthReportType = month == 1 || month == 2 ? month : 0;
  v.ReportURL = ini.ReadString(k.misc, Gbk("期货监控中心帐单链接地址"), DefaultBillAddress());

  // A count of zero or less reads no rows. A missing ConfigN within the count still adds a row,
  // parsed from an empty text, so later rows keep their positions.
  const int32_t listeners = std::min(ini.ReadInteger(k.listen, k.count, 0), kMaxListenerLines);
  for (int32_t i = 1; i <= listeners; ++i)
    v.Listeners.push_back(ParseListenerRow(ini.ReadString(k.listen, "Config" + std::to_string(i), "")));
  // The count of the templates lies in another section than the rows it counts; both sections have
  // to be handled together.
  const int32_t templates = std::min(ini.ReadInteger(k.code, k.count, 0), kMaxTemplateLines);
  for (int32_t i = 1; i <= templates; ++i)
    v.Templates.push_back(ParseTemplateRow(ini.ReadString(k.tpl, "Config" + std::to_string(i), "")));

  out = std::move(v);
  return true;
}

bool SaveConfigValues(IniFile& ini, TConfigValues& v, std::string* error) {
  v.ReportURL = TrimText(v.ReportURL);
  if (v.ReportURL.empty()) v.ReportURL = DefaultBillAddress();

  const Keys k;
  bool ok = true;
  // Every write is tried only while the ones before it succeeded.
  auto str = [&](const std::string& s, const std::string& key, const std::string& value) {
    if (ok && !ini.WriteString(s, key, value)) ok = false;
  };
  // Written as 1 or 0 because the load reads some of these keys with ReadBool and others with
  // ReadInteger.
  auto flag = [&](const std::string& s, const std::string& key, bool value) { str(s, key, value ? "1" : "0"); };
  auto time = [&](const std::string& s, const std::string& key, int32_t ms) { str(s, key, FormatIniTime(ms)); };

  flag(k.live, Gbk("接收成交方式"), v.RecvUdpMode);
  str(k.live, Gbk("接收广播端口"), v.RecvBroadcastPort);
  str(k.live, Gbk("接收广播地址"), v.RecvBroadcastIp);

  flag(k.hours, Gbk("服务时间限制"), v.ServerTimeLimited);
  time(k.hours, Gbk("开始时间"), v.ServiceStart);
  time(k.hours, Gbk("结束时间"), v.ServiceEnd);
  flag(k.hours, k.weekend, v.ServiceWeekendNotStart);

  flag(k.sys, Gbk("使用于Orlimbe2.5系统"), v.PlatForm25);
  time(k.sys, Gbk("查询历史开始时间1"), v.QryHisStart1);
  time(k.sys, Gbk("查询历史结束时间1"), v.QryHisEnd1);
  time(k.sys, Gbk("查询历史开始时间2"), v.QryHisStart2);
  time(k.sys, Gbk("查询历史结束时间2"), v.QryHisEnd2);
  flag(k.sys, Gbk("查询历史数据周末不限制"), v.QryHisWeekendNoLimit);
  flag(k.sys, Gbk("启用查询历史数据时间限制"), v.QryHisLimit);

  time(k.download, Gbk("开始时间"), v.DownStart);
  time(k.download, Gbk("结束时间"), v.DownEnd);
  time(k.download, Gbk("开始时间2"), v.DownStart2);
  time(k.download, Gbk("结束时间2"), v.DownEnd2);
  flag(k.download, k.weekend, v.DownWeekendNoLimit);
  flag(k.misc, Gbk("下载原始文件"), v.DownFileType);

  flag(k.misc, Gbk("客户端显示特色服务"), v.ShowSpService);
  flag(k.misc, Gbk("客户端查资金显示交易所风险率"), v.ShowRisk);
  flag(k.misc, Gbk("客户端查资金显示手续费"), v.ShowFare);
  flag(k.misc, Gbk("客户端查资金持仓显示手续费"), v.QryFundShowFee);
  flag(k.misc, Gbk("记录处理请求错误日志"), v.ErrReqLog);
  flag(k.misc, Gbk("客户端查合约保证金显示保证金比例"), v.Showbailratio);
  flag(k.misc, Gbk("客户端转帐操作前需校验资金密码"), v.CheckFundPass);
  str(k.misc, Gbk("客户端最大连接数"), v.ClientCount);
  str(k.login, Gbk("客户端最低登录版本"), v.LimitClientVer);
  str(k.login, Gbk("低版本限制登录开始日期"), FormatIniDate(v.LimitLogin));

  // With 0 the key is not touched, so an old value stays in the file. In a new file the key is
  // then absent, and the next load shows mode 1.
  if (v.MonthReportType == 1 || v.MonthReportType == 2)
    str(k.misc, Gbk("本地月帐单模式"), std::to_string(v.MonthReportType));
  str(k.misc, Gbk("期货监控中心帐单链接地址"), v.ReportURL);

  str(k.listen, k.count, std::to_string(v.Listeners.size()));
  // The keys count from 1 and the vector from 0: Listeners[0] goes to Config1, where the load's
  // loop starts.
  for (size_t i = 0; i < v.Listeners.size(); ++i)
    str(k.listen, "Config" + std::to_string(i + 1), StoredListenerRow(v.Listeners[i]));
  str(k.code, k.count, std::to_string(v.Templates.size()));
  for (size_t i = 0; i < v.Templates.size(); ++i)
    str(k.tpl, "Config" + std::to_string(i + 1), StoredTemplateRow(v.Templates[i]));

  // No write is tried after the failed one, so LastError() still belongs to it.
  if (!ok && error) *error = ini.LastError();
  return ok;
}

bool ReplaceWithConfigValues(const std::string& path, TConfigValues& v, std::string* error) {
  // Made empty and the user's own; the ini layer then writes the keys into it
  // as into any file.
  std::error_code ec;
  std::string aside = (std::filesystem::temp_directory_path(ec) / "kelvanor-ini-XXXXXX").string();
  // mkstemp creates the file and overwrites the X letters in aside with its real name, which the
  // steps below use.
  const int fd = ::mkstemp(aside.data());
  if (fd < 0) {
    // errno is copied first, because building the message may change it.
    const int err = errno;
    if (error) *error = Gbk("写配置文件失败：") + Utf8ToGbk(aside) + ": " + ErrnoText(err);
    return false;
  }
  ::close(fd);
  std::string data;
  bool ok;
  {
    // The block ends the IniFile's life before its file is read back below.
    IniFile ini(aside);
    ok = SaveConfigValues(ini, v, error);
  }
  // The chain stops at the first failure, so path is touched only after the values were written
  // and read back. The temporary file is removed in either case.
  ok = ok && ReadIniFileBytes(aside, data, error) && ReplaceIniFileBytes(path, data, error);
  std::remove(aside.c_str());
  return ok;
}

// Inside TfrmConfig the member of the same name hides this function, so a call from there needs
// the kelv:: qualifier. The port is checked in both receive modes.
TCheckResult ValidateSettings(TConfigValues& v) {
  uint32_t port = 0;
  if (!ParsePortText(v.RecvBroadcastPort, 1000, 65535, port)) {
    TCheckResult r{Gbk("端口输入非法！必须是1000～65535之间的数字"), TBoxKind::Warning, "EdtRecvBroadcastPort"};
    r.page = kPageSocket;
    return r;
  }
  // This has to come before the comparison, so that an empty field is filled in rather than judged
  // as a version.
  if (v.LimitClientVer.empty()) v.LimitClientVer = kMinClientVersionText;
  if (VersionToInt(v.LimitClientVer) < kMinClientVersion) {
    TCheckResult r{Gbk("请检查客户端最低版本输入格式(3.0.X.XXXX)并确定版本不能低于3.0.7.1227"), TBoxKind::Warning,
                   "edtLimitClientVer"};
    r.page = kPageMisc;
    return r;
  }
  return {};
}

std::vector<TDownloadRow> ListDownloadFiles(const std::string& folder) {
  std::vector<TDownloadRow> rows;
  ListFolder(folder, folder, "", 1, rows);
  return rows;
}

}  // namespace kelv
