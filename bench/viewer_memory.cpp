// What the log viewers hold for a large log: a generated day log and
// request-error file of 50 MB (or the size given in MB), each opened in its
// viewer offscreen. Prints the memory the viewer adds once the log is shown,
// the peak while it is read, and what stays after the viewer is gone, each
// also as a multiple of the file's size.
//   build/bench/viewer_memory [MB]
#include <malloc.h>

#include <QApplication>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "console/QueryLogs.h"
#include "console/QueryProcessLogs.h"
#include "platform/Gbk.h"

namespace {

// Resident and peak resident set, in bytes.
long long Status(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::string(key).size()) * 1024;
  return 0;
}
long long Rss() { return Status("VmRSS:"); }
long long Peak() { return Status("VmHWM:"); }
// Starts a new peak from here.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

size_t WriteLog(const std::string& path, size_t bytes, bool requestErrors) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string text = requestErrors ? kelv::Gbk("&5202&资金不足 请求内容：1|0|80012345|*|IF2406|0|1|3520.2|")
                                         : kelv::Gbk("接收本地请求错误[端口：8001] 连接中断，正在尝试重连");
  size_t written = 0;
  for (unsigned n = 0; written < bytes; ++n) {
    char time[16];
    std::snprintf(time, sizeof time, "%02u:%02u:%02u->", n / 3600 % 24, n / 60 % 60, n % 60);
    const std::string line = time + text + " #" + std::to_string(n) + "\r\n";
    out << line;
    written += line.size();
  }
  return written;
}

void WaitWhile(const std::function<bool()>& busy) {
  while (busy()) {
    QCoreApplication::processEvents();
    QThread::msleep(5);
  }
  QCoreApplication::processEvents();
}

void Report(const char* name, size_t fileBytes, long long base, long long shown, long long peak, long long after) {
  const double mb = 1024.0 * 1024.0;
  const double file = static_cast<double>(fileBytes);
  std::printf("%s: file %.1f MB; shown +%.1f MB (%.2fx); peak while reading +%.1f MB (%.2fx); after close +%.1f MB\n",
              name, file / mb, (shown - base) / mb, (shown - base) / file, (peak - base) / mb, (peak - base) / file,
              (after - base) / mb);
}

template <class Viewer>
void Measure(const char* name, const std::string& dir, const std::string& path, size_t bytes, bool requestErrors,
             bool (Viewer::*busy)() const) {
  // Qt's own first-use costs (fonts, styles, the offscreen surface) are no
  // part of the figure: one viewer on a small log goes first.
  WriteLog(path, 4096, requestErrors);
  {
    auto warm = std::make_unique<Viewer>(dir);
    warm->show();
    WaitWhile([&] { return (warm.get()->*busy)(); });
    warm->close();
  }
  QCoreApplication::processEvents();
  const size_t fileBytes = WriteLog(path, bytes, requestErrors);
  malloc_trim(0);
  const long long base = Rss();
  ResetPeak();
  long long shown = 0;
  {
    auto viewer = std::make_unique<Viewer>(dir);
    viewer->show();
    WaitWhile([&] { return (viewer.get()->*busy)(); });
    shown = Rss();
    viewer->close();
  }
  QCoreApplication::processEvents();
  malloc_trim(0);
  Report(name, fileBytes, base, shown, Peak(), Rss());
  std::filesystem::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
  const auto dir = std::filesystem::temp_directory_path() / ("viewer_memory." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string appDir = dir.string();
  Measure<kelv::TfrmQueryLogs>("day log viewer", appDir, kelv::TodaysDayLogFile(appDir), megabytes << 20, false,
                               &kelv::TfrmQueryLogs::Loading);
  Measure<kelv::TfrmQueryProcessLogs>("request-error viewer", appDir, kelv::TodaysRequestErrorFile(appDir),
                                      megabytes << 20, true, &kelv::TfrmQueryProcessLogs::Busy);
  std::filesystem::remove_all(dir);
  return 0;
}
