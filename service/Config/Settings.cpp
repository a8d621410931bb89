/*
 * Turns the configuration ini into one settings record, with a default for each key, and gathers
 * log lines for what went wrong. The load fills a local record section by section and hands it
 * over only at the end. It writes to the ini in two places at most, and only when the file was
 * readable. Listener lines have a parser of their own, and the service hours a reader that also
 * works alone.
 */
#include "service/Config/Settings.h"

#include <set>

#include "messaging/NewFunction.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"

namespace kelv {
namespace {

// Counts of lines come from the file; a count past the bound reads only the
// first lines and says so.
int32_t BoundedCount(int32_t n, int32_t bound, const std::string& section,
                     std::vector<std::string>& log) {
  // The loops over the lines run from 1 to the count, so 0 makes them read none.
  if (n < 0) {
    log.push_back(Gbk("配置项个数无效：[") + section + "] " + std::to_string(n));
    return 0;
  }
  if (n <= bound) return n;
  log.push_back(Gbk("配置项个数超出上限：[") + section + "] " + std::to_string(n) + " > " +
                std::to_string(bound));
  return bound;
}

}  // namespace

int32_t LocalBillModeOf(const std::string& text) { return text == "Cfmmc_not" ? 1 : 2; }

TListenerConfig ParseListenerLine(const std::string& line) {
  TListenerConfig c;
  SetFixed(c.Name, GetField(line, 0, '|'));
  SetFixed(c.Address, GetField(line, 1, '|'));
  c.ListenPortRead = GetField(line, 2, '|');
  c.SendPortRead = GetField(line, 4, '|');
  // The field takes six characters: "0000081" is cut to "000008", which reads as 8, so only the
  // whole text kept above shows that the file meant 81.
  SetFixed(c.ListenPort, c.ListenPortRead);
  SetFixed(c.SendPort, c.SendPortRead);
  c.Handheld = 0;
  return c;
}

// Sets these four fields and leaves the rest of s as it was.
void ReadServiceHours(const IniFile& ini, TConfigSettings& s) {
  const std::string& svc = Gbk("服务时间");
  s.ServiceTimeLimited = ini.ReadBool(svc, Gbk("服务时间限制"), true);
  s.ServiceStart = ini.ReadTime(svc, Gbk("开始时间"), TimeOfDayMs(8, 30));
  s.ServiceEnd = ini.ReadTime(svc, Gbk("结束时间"), TimeOfDayMs(16, 0));
  s.ServiceWeekendFree = ini.ReadBool(svc, Gbk("周末没有限制"), true);
}

std::vector<std::string> LoadSettings(IniFile& ini, TConfigSettings& out) {
  std::vector<std::string> log;
  auto wrote = [&](bool ok) {
    if (!ok) log.push_back(ini.LastError());
  };
  TConfigSettings s;
  // A file that cannot be read cannot be written either: its reason is
  // logged once, not again for every write the load would try.
  const bool readable = ini.Readable();
  if (!readable) log.push_back(ini.LastError());

  const std::string& live = Gbk("实时回报");
  s.BroadcastPortRead = ini.ReadString(live, Gbk("接收广播端口"), "");
  SetFixed(s.BroadcastPort, s.BroadcastPortRead);
  SetFixed(s.BroadcastAddress, ini.ReadString(live, Gbk("接收广播地址"), ""));
  s.BroadcastUdpMode = ini.ReadBool(live, Gbk("接收成交方式"), true);

  const std::string& misc = Gbk("杂项设置");
  s.ListPlainFiles = ini.ReadBool(misc, Gbk("下载原始文件"), true);
  s.ShowSpecialService = ini.ReadBool(misc, Gbk("客户端显示特色服务"), true);
  s.ShowExchangeRisk = ini.ReadInteger(misc, Gbk("客户端查资金显示交易所风险率"), 1);
  s.LocalBillMode = LocalBillModeOf(ini.ReadString(misc, Gbk("本地帐单模式"), "2"));
  s.ShowFundFee = ini.ReadInteger(misc, Gbk("客户端查资金显示手续费"), 1);
  {
    // The bill address is the deployment's; the file only mirrors it for the
    // settings dialog. Without deployment settings there is nothing to enforce.
    const std::string& key = Gbk("期货监控中心帐单链接地址");
    auto deployment = CurrentDeployment();
    std::string builtIn = deployment ? deployment->billServiceAddress : std::string();
    // With the built-in address as default, a missing key compares equal below and causes no
    // write; only a differing text is replaced.
    std::string read = ini.ReadString(misc, key, builtIn);
    s.BillLinkAddress = read;
    if (readable && deployment && read != builtIn) {
      // Set before the write, so the deployment's address is in force even when the file cannot be
      // updated.
      s.BillLinkAddress = builtIn;
      wrote(ini.WriteString(misc, key, builtIn));
    }
  }
  s.MaxClientCount = ini.ReadInteger(misc, Gbk("客户端最大连接数"), 500);
  s.ReqErrorLogOn = ini.ReadBool(misc, Gbk("记录处理请求错误日志"), false);
  s.ShowMarginRatio = ini.ReadInteger(misc, Gbk("客户端查合约保证金显示保证金比例"), 0);
  s.CheckFundPassword = ini.ReadInteger(misc, Gbk("客户端转帐操作前需校验资金密码"), 0);
  s.ShowPositionFee = ini.ReadInteger(misc, Gbk("客户端查资金持仓显示手续费"), 1);

  const std::string& sys = Gbk("系统配置");
  THistoryLimit& h = s.HistoryLimit;
  h.LimitOn = ini.ReadBool(sys, Gbk("启用查询历史数据时间限制"), false);
  h.WeekendFree = ini.ReadBool(sys, Gbk("查询历史数据周末不限制"), true);
  h.Start1 = ini.ReadTime(sys, Gbk("查询历史开始时间1"), TimeOfDayMs(11, 0));
  h.End1 = ini.ReadTime(sys, Gbk("查询历史结束时间1"), TimeOfDayMs(13, 0));
  h.Start2 = ini.ReadTime(sys, Gbk("查询历史开始时间2"), TimeOfDayMs(15, 0));
  h.End2 = ini.ReadTime(sys, Gbk("查询历史结束时间2"), TimeOfDayMs(9, 0));

  const std::string& listen = Gbk("本地侦听配置");
  int32_t n = BoundedCount(ini.ReadInteger(listen, Gbk("个数"), 0), kMaxListenerLines, listen, log);
  std::set<std::string> sendPorts;
  for (int32_t i = 1; i <= n; ++i) {
    // Lines are numbered from 1. One that is missing still adds a listener, with empty fields, so
    // the list is as long as the bounded count.
    TListenerConfig c = ParseListenerLine(ini.ReadString(listen, "Config" + std::to_string(i), ""));
    // The insert succeeds only for the first line with a given text: send ports "7002", " 7002"
    // and "7003" give true, false, true.
    c.OwnSender = sendPorts.insert(TrimText(FixedText(c.SendPort))).second;
    s.Listeners.push_back(c);
  }

  const std::string& dl = Gbk("文件下载");
  // By default the first period runs from 15:02 across midnight to 08:00, the second from 11:35 to
  // 13:25 of one day.
  s.DownloadStart1 = ini.ReadTime(dl, Gbk("开始时间"), TimeOfDayMs(15, 2));
  s.DownloadEnd1 = ini.ReadTime(dl, Gbk("结束时间"), TimeOfDayMs(8, 0));
  s.DownloadStart2 = ini.ReadTime(dl, Gbk("开始时间2"), TimeOfDayMs(11, 35));
  s.DownloadEnd2 = ini.ReadTime(dl, Gbk("结束时间2"), TimeOfDayMs(13, 25));
  s.DownloadWeekendFree = ini.ReadBool(dl, Gbk("周末没有限制"), true);
  s.DownloadIdleSeconds = ini.ReadInteger(dl, Gbk("下载空闲超时秒数"), 60);
  // Out of range means the default, not the nearer end: 0 and 7200 both give 60.
  if (s.DownloadIdleSeconds < 1 || s.DownloadIdleSeconds > 3600) s.DownloadIdleSeconds = 60;

  ReadServiceHours(ini, s);

  const std::string& tpl = Gbk("模板配置");
  // The count stands in another section than the lines it counts.
  int32_t t = BoundedCount(ini.ReadInteger(Gbk("代码配置"), Gbk("个数"), 0), kMaxTemplateLines,
                           Gbk("代码配置"), log);
  for (int32_t i = 1; i <= t; ++i)
    s.CodeTemplates += ini.ReadString(tpl, "Config" + std::to_string(i), "") + "\r\n";

  const std::string& notice = Gbk("登录提示");
  // A section that exists without the key is left as it is.
  if (readable && !ini.SectionExists(notice)) wrote(ini.WriteString(notice, Gbk("信息"), ""));
  s.LoginNotice = ini.ReadString(notice, Gbk("信息"), "");

  s.CleanConnectionsOn = ini.ReadBool(misc, Gbk("定时清理交易连接"), false);
  // The detour through an integer makes the stored text plain decimal.
  s.MonthBillMode = std::to_string(ini.ReadInteger(misc, Gbk("本地月帐单模式"), 1));
  s.AutoConfirmBill = std::to_string(ini.ReadInteger(misc, Gbk("自动确认监控中心结算单"), 1));

  out = std::move(s);
  return log;
}

}  // namespace kelv
