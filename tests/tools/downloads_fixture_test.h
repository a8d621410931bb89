#pragma once
// The whole gateway as a child process, started by the watchdog's request
// with the simulated upper system behind it, serving the files a test puts
// in its Download folder: the fixture of the download tests.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/GatewayConfig.h"
#include "tests/common/GatewayProcesses.h"
#include "tests/common/Ports.h"
#include "tests/common/TestSupport.h"
#include "tools/gwclient/SendAll.h"

namespace kelv {
namespace {

using gwclient::SendAll;

// Bytes that differ from block to block.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 7u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((x >> 16) & 0xFF);
  }
  return s;
}

struct ClientRun {
  int exit = -1;
  std::string out, err;
};

class DownloadsFixture : public ::testing::Test {
 protected:
  void MakeDeployment() {
    deploy_ = (dir_ / "Deployment.conf").string();
    ASSERT_NO_FATAL_FAILURE(test::MakeDeployment(deploy_));
  }

  // Starts upper-sim, writes the configuration (the ini File, with Misc as
  // its [杂项设置] and downloads allowed at every hour, then the lines
  // MoreDownloads), and starts the gateway and its service.
  void StartAll(const std::string& file, const std::vector<std::string>& misc,
                const std::vector<std::string>& moreDownloads = {}) {
    ASSERT_NO_FATAL_FAILURE(
        test::StartUpperSim(sim_, {"--deploy", QString::fromStdString(deploy_), "--port", "0"}, &upperPort_));
    listenPort_ = listenHold_.Port();
    test::WriteGatewayIni(dir_.path(), {.file = file,
                                        .listener = "下载",
                                        .receivePort = receiveHold_.Port(),
                                        .listenPort = listenPort_,
                                        .sendPort = sendHold_.Port(),
                                        .upperPort = upperPort_,
                                        .misc = misc,
                                        .downloads = test::DownloadsAtEveryHour(moreDownloads)});
    ASSERT_NO_FATAL_FAILURE(test::StartGateway(gateway_, dir_.path(), today_));
    ASSERT_NO_FATAL_FAILURE(test::StartServiceListening(dir_.path(), today_, listenPort_, receiveHold_, sendHold_));
  }

  void TearDown() override {
    test::EndChild(gateway_);
    test::KillChild(sim_);
  }

  // gwclient with Args, run in P to its end (two minutes at the most).
  static ClientRun RunClient(QProcess& p, const QStringList& args) {
    p.start(QString::fromStdString(test::BuiltProgram("tools/gwclient/gwclient")), args);
    ClientRun r;
    if (!p.waitForFinished(120000)) {
      p.kill();
      p.waitForFinished();
      r.err = "gwclient did not finish";
      return r;
    }
    r.exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
  }

  test::TempDir dir_;
  const std::string today_ = test::TodayText();
  // The gateway's listening port is held until it listens there; the UDP
  // ports it binds are kept for the test and let go just before.
  test::HeldTcpPort listenHold_;
  test::ReservedUdpPort receiveHold_, sendHold_;
  std::string deploy_;
  QProcess sim_, gateway_;
  uint16_t upperPort_ = 0, listenPort_ = 0;
};

}  // namespace
}  // namespace kelv
