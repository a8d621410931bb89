#pragma once
// Helpers of the start, stop and configuration tests: a configuration file
// written in GBK, the ports it names, a link double for the worker and a
// way to run the window's event loop until something holds.

#include <QCoreApplication>
#include <QTcpServer>
#include <QThread>
#include <QUdpSocket>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "service/GetResult/UpperLink.h"
#include "service/Main/MainWindow.h"
#include "service/Start/StartKeys.h"
#include "tests/common/Ports.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv::test {

// Deployment settings for the life of the object: the start refuses to run
// without any. Their values do not matter to a worker on a link double.
// Given a folder, the settings are a file there too, which every start reads.
class ScopedDeployment {
 public:
  ScopedDeployment() { SetDeployment(std::make_shared<DeploymentSettings>()); }
  explicit ScopedDeployment(const std::string& folder) {
    std::string error;
    const std::string path = DeploymentFilePath(folder);
    if (!WriteRandomDeployment(path, &error) || !LoadDeployment(path, &error))
      throw std::runtime_error("deployment file: " + error);
  }
  ~ScopedDeployment() { SetDeployment(nullptr); }
  ScopedDeployment(const ScopedDeployment&) = delete;
  ScopedDeployment& operator=(const ScopedDeployment&) = delete;
};

// The ports of a configuration: listening ports held until the window's
// listeners take them, broadcast ports kept for this test and let go only
// when the window is about to bind them (Release).
struct ConfigPorts {
  HeldTcpPort listenHold, listen2Hold;
  ReservedUdpPort recvHold, sendHold, send2Hold, send3Hold;
  uint16_t listen = listenHold.Port(), listen2 = listen2Hold.Port();
  uint16_t recv = recvHold.Port();
  std::string send = std::to_string(sendHold.Port()), send2 = std::to_string(send2Hold.Port()),
              send3 = std::to_string(send3Hold.Port());
  void Release() {
    for (ReservedUdpPort* p : {&recvHold, &sendHold, &send2Hold, &send3Hold}) p->Release();
  }
};

// The watchdog's end of the heartbeat: a socket of the test's own, on a port
// the system chose.
struct HeartbeatCatcher {
  HeartbeatCatcher() { bound = socket.bind(QHostAddress::AnyIPv4, 0); }
  uint16_t Port() const { return socket.localPort(); }
  // The datagrams that arrived since the last call.
  std::vector<std::string> Read() {
    std::vector<std::string> got;
    while (socket.hasPendingDatagrams()) {
      QByteArray d(static_cast<int>(socket.pendingDatagramSize()), 0);
      socket.readDatagram(d.data(), d.size());
      got.push_back(d.toStdString());
    }
    return got;
  }
  QUdpSocket socket;
  bool bound = false;
};

// Runs the event loop until pred holds; the bound only keeps a broken build
// from hanging the run.
inline bool Pump(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    test::PumpService(10);
    QThread::msleep(1);
  }
  return pred();
}

// The synchronous link as the worker sees it, opening unless its address is
// one of Refused. No request reaches it in these tests.
class LinkDouble : public IUpperLink {
 public:
  explicit LinkDouble(bool refuse) : refuse_(refuse) {}
  bool Connected() const override { return open_; }
  void Open() override {
    if (refuse_) throw std::runtime_error("refused");
    open_ = true;
  }
  void Close() override { open_ = false; }
  void SetAskOnTimeout(bool) override {}
  void SendFrame(uint16_t, int16_t, int32_t, const uint8_t*, int32_t, int) override {
    throw std::runtime_error("no upper system here");
  }
  void RecvFrame(int) override { throw std::runtime_error("no upper system here"); }
  int32_t AnsPacketId() const override { return 0; }
  int32_t ReturnCode() const override { return 0; }
  std::string_view Payload() const override { return {}; }

 private:
  bool refuse_;
  bool open_ = false;
};

struct LinkLog {
  std::vector<TUpperLinkParams> made;
  std::set<std::string> refused;  // addresses whose link does not open
  UpperLinkFactory Factory() {
    return [this](const TUpperLinkParams& p) -> std::unique_ptr<IUpperLink> {
      made.push_back(p);
      return std::make_unique<LinkDouble>(refused.count(p.Address) != 0);
    };
  }
};

// One listener line: name|address|listen|handheld|send|
inline std::string ListenerLine(uint16_t listen, const std::string& send) {
  return "L" + std::to_string(listen) + "|" + Gbk("本地地址") + "|" + std::to_string(listen) + "|" +
         Gbk("不是PDA交易") + "|" + send + "|";
}

// A configuration in GBK: UDP broadcast mode on recvPort, no service hours,
// the given listener lines and [XVParam] links.
inline std::string ConfigText(uint16_t recvPort, const std::vector<std::string>& listeners,
                              const std::string& mainAddress, const std::string& backupAddress) {
  std::string t = "[" + Gbk("实时回报") + "]\r\n" + Gbk("接收广播端口") + "=" + std::to_string(recvPort) +
                  "\r\n" + Gbk("接收成交方式") + "=1\r\n";
  t += "[" + Gbk("服务时间") + "]\r\n" + Gbk("服务时间限制") + "=0\r\n";
  t += "[" + Gbk("本地侦听配置") + "]\r\n" + Gbk("个数") + "=" + std::to_string(listeners.size()) + "\r\n";
  for (size_t i = 0; i < listeners.size(); ++i) t += "Config" + std::to_string(i + 1) + "=" + listeners[i] + "\r\n";
  t += "[XVParam]\r\nName=main\r\nAddress=" + mainAddress + "\r\nPort=9001\r\nBName=backup\r\nBAddress=" +
       backupAddress + "\r\nBPort=9002\r\n";
  return t;
}

// The window's log lines (GBK), in order.
inline std::vector<std::string> LogTexts(const std::string& dayLog) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < dayLog.size()) {
    size_t end = dayLog.find("\r\n", pos);
    if (end == std::string::npos) end = dayLog.size();
    std::string line = dayLog.substr(pos, end - pos);
    const size_t arrow = line.find("->");
    out.push_back(arrow == std::string::npos ? line : line.substr(arrow + 2));
    pos = end + 2;
  }
  return out;
}

}  // namespace kelv::test
