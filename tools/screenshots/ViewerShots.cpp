// The two log viewers on a sample day, one of them stopped early by a line
// it cannot take, the request-error viewer after its conversion, and the
// About box. The sample logs are written into the tool's working folder.
#include <QCoreApplication>
#include <QDir>
#include <QPushButton>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "console/About.h"
#include "console/QueryLogs.h"
#include "console/QueryProcessLogs.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "tools/screenshots/Shots.h"

namespace {

using kelv::Gbk;

std::string Here() { return std::filesystem::current_path().string(); }

void WriteSample(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// emptyAfter: the number of lines before an empty one (-1: none).
std::string DayLogSample(int emptyAfter = -1) {
  std::string s;
  int n = 0;
  for (const char* line : {"08:29:58->程序启动",
                           "08:30:01->*****************************开始启动服务...****************************",
                           "08:30:01->启动线程--1",
                           "08:30:02->开始本地侦听，端口：8001",
                           "08:30:02->发送本地广播准备完毕，端口：8002",
                           "08:30:02->接收本地广播准备完毕，接收端口：8003",
                           "10:15:40->连接中断，正在尝试重连",
                           "10:15:43->重新建立连接成功！",
                           "11:30:05->接收本地请求错误[端口：8001]",
                           "16:00:01->停止服务"}) {
    if (n++ == emptyAfter) s += "\r\n";
    s += Gbk(line) + "\r\n";
  }
  return s;
}

std::string RequestErrorSample() {
  std::string s;
  for (const char* line : {"09:31:07->&5202&资金不足 请求内容：1|0|80012345|*|IF2406|0|1|3520.2|",
                           "09:45:12->&5100&客户密码错误 请求内容：1|0|80012377|*|",
                           "10:02:33->&5203&委托已成交，不能撤单 请求内容：1|0|80012345|*|20240305|88|",
                           "13:20:41->&5300&系统正在清算 请求内容：1|0|80012390|*|",
                           "14:05:09->&5402&银行转账服务未开通 请求内容：1|0|80012345|*|*|*|1000|"})
    s += Gbk(line) + "\r\n";
  return s;
}

// The viewers read their file off the window thread: wait for it (bounded).
template <class Dialog>
void WaitUntilIdle(Dialog* dialog, bool (Dialog::*busy)() const) {
  for (int i = 0; i < 500 && (dialog->*busy)(); ++i) {
    QCoreApplication::processEvents();
    QThread::msleep(10);
  }
}

std::string Today(const std::string& appDir, bool requestErrors) {
  return requestErrors ? kelv::TodaysRequestErrorFile(appDir) : kelv::TodaysDayLogFile(appDir);
}

kelv::shots::Register queryLogs(
    "query-logs",
    [] {
      WriteSample(Today(Here(), false), DayLogSample());
      return static_cast<QWidget*>(new kelv::TfrmQueryLogs(Here()));
    },
    [](QWidget* w) {
      auto* dlg = static_cast<kelv::TfrmQueryLogs*>(w);
      WaitUntilIdle(dlg, &kelv::TfrmQueryLogs::Loading);
    });

kelv::shots::Register queryLogsStopped(
    "query-logs-stopped",
    [] {
      const std::string dir = Here() + "/stopped";
      WriteSample(Today(dir, false), DayLogSample(6));
      return static_cast<QWidget*>(new kelv::TfrmQueryLogs(dir));
    },
    [](QWidget* w) {
      auto* dlg = static_cast<kelv::TfrmQueryLogs*>(w);
      WaitUntilIdle(dlg, &kelv::TfrmQueryLogs::Loading);
    });

// The request-error viewer on the sample file.
QWidget* ProcessLogsOnSample() {
  WriteSample(Today(Here(), true), RequestErrorSample());
  return new kelv::TfrmQueryProcessLogs(Here());
}
// The same viewer once it has read the file.
kelv::TfrmQueryProcessLogs* ProcessLogsIdle(QWidget* w) {
  auto* dlg = static_cast<kelv::TfrmQueryProcessLogs*>(w);
  WaitUntilIdle(dlg, &kelv::TfrmQueryProcessLogs::Busy);
  return dlg;
}

kelv::shots::Register queryProcessLogs("query-process-logs", ProcessLogsOnSample,
                                       [](QWidget* w) { ProcessLogsIdle(w); });

kelv::shots::Register queryProcessLogsConverted("query-process-logs-converted", ProcessLogsOnSample, [](QWidget* w) {
  kelv::TfrmQueryProcessLogs* dlg = ProcessLogsIdle(w);
  dlg->btnConvertFlag->click();
  WaitUntilIdle(dlg, &kelv::TfrmQueryProcessLogs::Busy);
});

kelv::shots::Register about("about", [] { return static_cast<QWidget*>(new kelv::TfrmAbout); });

// As a deployment that names its maker shows it; the settings go with the box.
kelv::shots::Register aboutWithLink("about-with-link", [] {
  auto settings = std::make_shared<kelv::DeploymentSettings>();
  settings->aboutMakerLine1 = Gbk("示例期货技术有限公司");
  settings->aboutMakerLine2 = Gbk("客服热线：400-000-0000");
  settings->aboutWebAddress = "https://www.example.com/";
  kelv::SetDeployment(settings);
  auto* dialog = new kelv::TfrmAbout;
  QObject::connect(dialog, &QObject::destroyed, [] { kelv::SetDeployment(nullptr); });
  return static_cast<QWidget*>(dialog);
});

}  // namespace
