#pragma once
// The configuration an end-to-end test gives the built gateway: its ini
// (GBK, CR LF lines) in the test's folder, and BasicConfig.ini naming it.
// One listener, the upper link to upper-sim on this machine, and service at
// whatever hour the test runs.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Gbk.h"
#include "tests/common/TestSupport.h"

namespace kelv::test {

// What the tests' configurations differ in. The lines of a section are
// "key=value", in the order given; an empty section is left out, but for
// [杂项设置], which is always written.
struct GatewayIni {
  std::string file{};      // the ini's name in the test's folder
  std::string listener{};  // the listener's name
  uint16_t receivePort = 0, listenPort = 0, sendPort = 0, upperPort = 0;
  bool udpReports = true;                // reports from the upper system by UDP, else by subscription
  std::vector<std::string> misc{};       // [杂项设置]
  std::vector<std::string> system{};     // [系统配置]
  std::vector<std::string> downloads{};  // [文件下载]
  bool loginControl = false;             // [登录控制] with the lowest client version it lets in
};

// The [文件下载] lines that allow downloads at every hour of every day, and
// then More.
inline std::vector<std::string> DownloadsAtEveryHour(const std::vector<std::string>& more = {}) {
  std::vector<std::string> lines{"开始时间=00:00:00", "结束时间=23:59:59", "开始时间2=23:59:59", "结束时间2=00:00:00"};
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// The ini's text, in UTF-8.
inline std::string GatewayIniText(const GatewayIni& c) {
  auto section = [](const char* name, const std::vector<std::string>& lines) {
    std::string text = std::string("[") + name + "]\r\n";
    for (const std::string& l : lines) text += l + "\r\n";
    return text;
  };
  std::string ini = section("实时回报", {"接收广播端口=" + std::to_string(c.receivePort), "接收广播地址=127.0.0.1",
                                         std::string("接收成交方式=") + (c.udpReports ? "1" : "0")});
  ini += section("杂项设置", c.misc);
  if (!c.system.empty()) ini += section("系统配置", c.system);
  ini += section("本地侦听配置", {"个数=1", "Config1=" + c.listener + "|本地地址|" + std::to_string(c.listenPort) +
                                                "|不是PDA交易|" + std::to_string(c.sendPort) + "|"});
  ini += section("服务时间", {"服务时间限制=0"});
  if (!c.downloads.empty()) ini += section("文件下载", c.downloads);
  if (c.loginControl)
    ini += section("登录控制", {"客户端最低登录版本=3.0.7.1227", "低版本限制登录开始日期=2008-10-30"});
  ini += section("登录提示", {"信息="});
  ini += section("XVParam", {"Name=模拟上级", "Address=127.0.0.1", "Port=" + std::to_string(c.upperPort),
                             "BName=", "BAddress=", "BPort=8008"});
  return ini;
}

// Writes the ini into Dir, and BasicConfig.ini naming it.
inline void WriteGatewayIni(const std::filesystem::path& dir, const GatewayIni& c) {
  const std::string config = (dir / c.file).string();
  WriteFile(config, Utf8ToGbk(GatewayIniText(c)));
  WriteFile(dir / "BasicConfig.ini", "[ConfigFileName]\r\nLastOpenConfigFileName=" + config + "\r\n");
}

}  // namespace kelv::test
