#pragma once
// The watchdog program's start request to a gateway that runs as a child
// process of a test.

#include <QProcess>
#include <QString>
#include <QThread>

#include <string>

namespace kelv::test {

// Runs `watchdog start --dir Dir` until the gateway has taken the request.
// A gateway logs its start before it opens its endpoint, so a request sent
// on that line alone may find nothing there yet (exit code 2): it is sent
// again. The watchdog's last exit code (-1 when it did not end); its error
// output in *Err.
inline int StartThroughWatchdog(const std::string& dir, std::string* err = nullptr) {
  int code = -1;
  for (int attempt = 0; attempt < 600; ++attempt) {
    QProcess dog;
    dog.start(QStringLiteral(KELV_BINARY_DIR "/tools/watchdog/watchdog"),
              {QStringLiteral("start"), QStringLiteral("--dir"), QString::fromStdString(dir),
               QStringLiteral("--seconds"), QStringLiteral("30")});
    if (!dog.waitForFinished(60000)) {
      dog.kill();
      dog.waitForFinished();
      return -1;
    }
    code = dog.exitCode();
    if (err != nullptr) *err = dog.readAllStandardError().toStdString();
    if (code != 2) return code;
    QThread::msleep(50);
  }
  return code;
}

}  // namespace kelv::test
