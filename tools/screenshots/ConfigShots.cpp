// The settings dialog, one shot per page, and its two sub-dialogs, filled
// with sample data.
#include <QDir>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>

#include "console/Config.h"
#include "console/ConfigLocalSocket.h"
#include "console/UpperLinks.h"
#include "console/UpperPamater.h"
#include <QLabel>
#include <QPushButton>
#include "platform/Gbk.h"
#include "tools/screenshots/Shots.h"

namespace {

using namespace kelv;

// Starts from the design values, so a setting not named here keeps its design value in the
// pictures.
TConfigValues SampleValues() {
  TConfigValues v = DesignConfigValues();
  v.RecvUdpMode = false;
  v.RecvBroadcastIp = "127.0.0.1";
  v.RecvBroadcastPort = "17300";
  v.ServerTimeLimited = true;
  v.QryHisLimit = true;
  v.ShowRisk = v.ShowFare = v.ErrReqLog = true;
  v.LimitClientVer = "3.0.7.1227";
  v.MonthReportType = 2;
  v.ReportURL = "https://investor.example/bill";
  v.Listeners = {{Gbk("交易侦听一"), Gbk("本地地址"), "8000", "9000"},
                 {Gbk("手机交易"), Gbk("本地地址"), "8001", "9001"}};
  v.Templates = {{Gbk("郑州"), "SR", Gbk("白糖"), "1,3,5,7,9,11", "6", Gbk("不区分"), "3"},
                 {Gbk("大连"), "m", Gbk("豆粕"), "1,3,5,7,8,9,11,12", "8", Gbk("区分"), "4"},
                 {Gbk("上海"), "cu", Gbk("沪铜"), "1,2,3,4,5,6,7,8,9,10,11,12", "12", Gbk("不区分"), "4"}};
  return v;
}

// Eight shots name this function and the tool calls it once for each, so no shot sees what another
// did to its dialog. The caller owns the widget returned.
QWidget* MakeConfig() {
  const std::string dir = QDir::currentPath().toStdString();
  // The upper links come from the file the dialog works on.
  const std::string file = dir + "/shots.ini";
  WriteUpperLink(file, "", Gbk("本地AR"), "127.0.0.1", "8008", nullptr);
  WriteUpperLink(file, "B", Gbk("备用AR"), "127.0.0.2", "8009", nullptr);
  auto* d = new TfrmConfig(dir);
  // Both names are set before ShowValues, so whatever it reads through them comes from the sample
  // file written above.
  d->ConfigFile = file;
  d->LinkFileName = file;
  d->ShowValues(SampleValues());
  AddListRow(d->lvDownLoadFile, {"Brevandil.exe", "1,500K", "2024-06-03 15:20:00"});
  AddListRow(d->lvDownLoadFile, {"help\\readme.txt", "2K", "2024-06-01 09:00:00"});
  // Shown as just loaded: closing it must not ask the save question.
  d->Modified = false;
  return d;
}

// Captures index by value, as the closure runs long after this call has returned. The cast is
// unchecked: use it only with a maker that returns a TfrmConfig.
std::function<void(QWidget*)> Page(int index) {
  return [index](QWidget* w) { static_cast<TfrmConfig*>(w)->PageControl1->setCurrentIndex(index); };
}

// At start-up these objects only store a name and two functions; the dialogs are made later, once
// main has its QApplication. The digit in a name only orders the picture files, the constant picks
// the page.
shots::Register socketPage("config-1-socket", MakeConfig, Page(kPageSocket));
shots::Register sysPage("config-2-system", MakeConfig, Page(kPageSysCfg));
shots::Register codePage("config-3-price-codes", MakeConfig, Page(kPagePriceCode));
shots::Register downloadPage("config-4-download", MakeConfig, Page(kPageDownload));
shots::Register miscPage("config-5-misc", MakeConfig, Page(kPageMisc));
shots::Register reportPage("config-6-report", MakeConfig, Page(kPageReport));

// A connection test under way, and a template being changed.
shots::Register linkTest("config-upper-link-testing", MakeConfig, [](QWidget* w) {
  auto* d = static_cast<TfrmConfig*>(w);
  d->PageControl1->setCurrentIndex(kPageSocket);
  d->lvRemoteAR->selectRow(0);
  // Label and button are set by hand and no test is started here, so the picture needs no server.
  d->lblTestState->setText(UiText("正在测试连接，请稍候……"));
  d->btnTest->setEnabled(false);
});
shots::Register templateEdit("config-price-code-editing", MakeConfig, [](QWidget* w) {
  auto* d = static_cast<TfrmConfig*>(w);
  d->PageControl1->setCurrentIndex(kPagePriceCode);
  // Rows count from 0: this is the second one. It is selected before the handler is called
  // directly, as no user has chosen a row.
  d->lvPriceCode->selectRow(1);
  d->btnCodeModelModiClick();
});

shots::Register localSocket("config-local-socket", [] {
  auto* d = new TfrmConfigLocalSocket;
  SetEditText(d->EdtName, Gbk("交易侦听一"));
  SetEditText(d->EdtAddress, Gbk("本地地址"));
  d->EdtAddress->setEnabled(false);
  d->EdtPort->setText(QStringLiteral("8000"));
  d->EdtSendUdpPort->setText(QStringLiteral("9000"));
  return static_cast<QWidget*>(d);
});

// Same name, address and port as the first link in MakeConfig, so the two pictures agree.
shots::Register upperLink("config-upper-link", [] {
  auto* d = new TfrmUpperPamater;
  d->SetLinkType(Gbk("主连接"), "");
  d->SetName(Gbk("本地AR"), false);
  d->SetProtocolIndex(0);
  d->SetAddressPort("127.0.0.1", "8008");
  d->SetCiphers({Gbk("不加密")}, 0);
  return static_cast<QWidget*>(d);
});

}  // namespace
