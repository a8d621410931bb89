// The six pages of the settings dialog: components, captions, limits and
// design values. Behaviour lives in Config.cpp.
#include <QCheckBox>
#include <QScrollArea>
#include <QComboBox>
#include <QDateEdit>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "console/Config.h"
#include "console/DialogSupport.h"
#include "console/QtText.h"

namespace kelv {
namespace {

// Returns the widget with its own type, so creating, naming and assigning fit in one expression.
// The names are more than labels: ValidateSettings points to the control to focus with texts such
// as "EdtRecvBroadcastPort", so a renamed control needs the same change there.
template <typename W>
W* Named(W* w, const char* name) {
  w->setObjectName(QLatin1String(name));
  return w;
}

QLabel* Note(QWidget* parent, const char* name, std::string_view utf8) {
  auto* l = Named(new QLabel(UiText(utf8), parent), name);
  // Without wrapping, these long one-line texts would set the minimum width of the whole page.
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: maroon;"));
  return l;
}

// The start times given by the pages equal the member defaults of TConfigValues, for example 8:30
// and 16:00 for the service hours. A design value changed in one place has to change in the other.
QTimeEdit* TimePicker(QWidget* parent, const char* name, int hour, int minute) {
  auto* t = Named(new QTimeEdit(QTime(hour, minute), parent), name);
  t->setDisplayFormat(QStringLiteral("HH:mm:ss"));
  return t;
}

// As with the time pickers, the checked argument repeats the default of the matching TConfigValues
// member.
QCheckBox* Check(QWidget* parent, const char* name, std::string_view utf8, bool checked) {
  auto* c = Named(new QCheckBox(UiText(utf8), parent), name);
  c->setChecked(checked);
  return c;
}

// A page in a frameless scroll area: it keeps every control and its own
// layout, asks for the page's whole size, and scrolls where the dialog is
// made shorter than that.
class TPageScroll : public QScrollArea {
 public:
  // QScrollArea limits its own hint by the font height, which would open a large page with scroll
  // bars. The page's full hint is used instead, and the base version serves only while no page is
  // set.
  QSize sizeHint() const override { return widget() ? widget()->sizeHint() : QScrollArea::sizeHint(); }
};

// The scroll area becomes the page's owner and is itself the widget that goes into the tab
// control. A page pointer such as TsSocket is therefore not a direct tab of PageControl1, and
// looking it up there with indexOf gives -1.
QWidget* Scrolled(QWidget* page) {
  auto* area = new TPageScroll;
  // The area's name is derived from the page's, as in "TsSocketScroll", so the page must be named
  // before this call.
  area->setObjectName(page->objectName() + QStringLiteral("Scroll"));
  area->setFrameShape(QFrame::NoFrame);
  // Lets the page grow with the dialog; otherwise it would keep its own size inside a larger area.
  area->setWidgetResizable(true);
  area->setWidget(page);
  return area;
}

QPushButton* Button(QWidget* parent, const char* name, std::string_view utf8) {
  return Named(new QPushButton(UiText(utf8), parent), name);
}

QLineEdit* Edit(QWidget* parent, const char* name, int maxBytes) {
  auto* e = Named(new QLineEdit(parent), name);
  // A maxBytes of 0 leaves the edit without a byte limit.
  if (maxBytes > 0) LimitGbkBytes(e, maxBytes);
  return e;
}

// A label and its control in the next row of a grid.
void Row(QGridLayout* grid, QWidget* parent, std::string_view label, QWidget* control, int column = 0) {
  // Column 0 opens a new row, and another column joins the row opened last. A pair in column 0 and
  // then column 2 fills columns 0 to 3 of one row. An empty QGridLayout already reports one row,
  // so the first call on such a grid lands in row 1.
  const int row = column == 0 ? grid->rowCount() : grid->rowCount() - 1;
  grid->addWidget(new QLabel(UiText(label), parent), row, column, Qt::AlignRight);
  grid->addWidget(control, row, column + 1);
}

// Two windows of time, a start and an end each, one window to a row.
void TimeWindows(QGridLayout* grid, QWidget* parent, QTimeEdit* start1, QTimeEdit* end1, QTimeEdit* start2,
                 QTimeEdit* end2) {
  // Each start has to come before its end, because the end in column 2 is placed in the row its
  // start has just opened.
  Row(grid, parent, "开始时间1：", start1);
  Row(grid, parent, "结束时间1：", end1, 2);
  Row(grid, parent, "开始时间2：", start2);
  Row(grid, parent, "结束时间2：", end2, 2);
}

}  // namespace

void TfrmConfig::BuildSocketPage() {
  // The page is created without a parent; Scrolled() gives it one at the end of this method. The
  // other pages follow the same pattern.
  TsSocket = Named(new QWidget, "TsSocket");
  auto* page = new QVBoxLayout(TsSocket);

  auto* lists = new QHBoxLayout;
  GroupBoxLocalSocket = Named(new QGroupBox(UiText("本地侦听配置"), TsSocket), "GroupBoxLocalSocket");
  {
    auto* l = new QHBoxLayout(GroupBoxLocalSocket);
    // The columns stand in the order name, address, listen port, send port, which is also the
    // order of the fields in TLocalSocketInput.
    lvLocalSocket = MakeListView(GroupBoxLocalSocket, "lvLocalSocket",
                                 {{"名称", 75}, {"地址", 120}, {"侦听端口", 90}, {"发送广播端口", 100}});
    l->addWidget(lvLocalSocket, 1);
    auto* b = new QVBoxLayout;
    BitBtnLocalSocketAdd = Button(GroupBoxLocalSocket, "BitBtnLocalSocketAdd", "增加");
    BitBtnLocalSocketModi = Button(GroupBoxLocalSocket, "BitBtnLocalSocketModi", "修改");
    BitBtnLocalSocketDele = Button(GroupBoxLocalSocket, "BitBtnLocalSocketDele", "删除");
    for (QPushButton* x : {BitBtnLocalSocketAdd, BitBtnLocalSocketModi, BitBtnLocalSocketDele}) b->addWidget(x);
    // The stretch takes the spare height, so the buttons stay together at the top beside the list.
    b->addStretch(1);
    l->addLayout(b);
  }
  lists->addWidget(GroupBoxLocalSocket, 1);
  page->addLayout(lists);

  GroupBoxReSendSocket = Named(new QGroupBox(UiText("上级连接配置"), TsSocket), "GroupBoxReSendSocket");
  {
    auto* v = new QVBoxLayout(GroupBoxReSendSocket);
    auto* l = new QHBoxLayout;
    lvRemoteAR = MakeListView(GroupBoxReSendSocket, "lvRemoteAR",
                              {{"连接类别", 70}, {"名称", 70}, {"协议", 70}, {"地址", 100}, {"端口", 70}});
    l->addWidget(lvRemoteAR, 1);
    auto* b = new QVBoxLayout;
    BitBtnRemoteSocketAdd = Button(GroupBoxReSendSocket, "BitBtnRemoteSocketAdd", "增加");
    BitBtnRemoteSocketModi = Button(GroupBoxReSendSocket, "BitBtnRemoteSocketModi", "修改");
    BitBtnRemoteSocketDele = Button(GroupBoxReSendSocket, "BitBtnRemoteSocketDele", "删除");
    btnTest = Button(GroupBoxReSendSocket, "btnTest", "测试");
    for (QPushButton* x : {BitBtnRemoteSocketAdd, BitBtnRemoteSocketModi, BitBtnRemoteSocketDele, btnTest})
      b->addWidget(x);
    b->addStretch(1);
    l->addLayout(b);
    v->addLayout(l);
    Label19 = Note(GroupBoxReSendSocket, "Label19",
                   "注：1、上级连接仅支持一个主连接和一个备用连接。     2、主连接建议配置为本地AR。 ");
    v->addWidget(Label19);
  }
  page->addWidget(GroupBoxReSendSocket);

  auto* lower = new QHBoxLayout;
  GroupBox3 = Named(new QGroupBox(UiText("成交接收方式"), TsSocket), "GroupBox3");
  {
    auto* g = new QGridLayout(GroupBox3);
    RadioButton1 = Named(new QRadioButton(UiText("UDP广播"), GroupBox3), "RadioButton1");
    RadioButton2 = Named(new QRadioButton(UiText("订阅方式"), GroupBox3), "RadioButton2");
    // Matches RecvUdpMode, which is true by default. The two buttons exclude each other because
    // they share GroupBox3 as their parent.
    RadioButton1->setChecked(true);
    g->addWidget(RadioButton1, 0, 0);
    g->addWidget(RadioButton2, 0, 1);
    Label1 = Named(new QLabel(UiText("订阅成交地址："), GroupBox3), "Label1");
    EdtRecvBroadcastIp = Edit(GroupBox3, "EdtRecvBroadcastIp", 32);
    g->addWidget(Label1, 1, 0, Qt::AlignRight);
    g->addWidget(EdtRecvBroadcastIp, 1, 1);
    Label8 = Named(new QLabel(UiText("接收广播端口："), GroupBox3), "Label8");
    // Five bytes are enough for the highest port, 65535; the range itself is checked in
    // ValidateSettings.
    EdtRecvBroadcastPort = Edit(GroupBox3, "EdtRecvBroadcastPort", 5);
    g->addWidget(Label8, 2, 0, Qt::AlignRight);
    g->addWidget(EdtRecvBroadcastPort, 2, 1);
  }
  lower->addWidget(GroupBox3, 1);
  GroupBox1 = Named(new QGroupBox(TsSocket), "GroupBox1");
  {
    auto* g = new QGridLayout(GroupBox1);
    CheckBoxServerTimeLimited = Check(GroupBox1, "CheckBoxServerTimeLimited", "通讯服务自动开启、关闭", false);
    g->addWidget(CheckBoxServerTimeLimited, 0, 0, 1, 2);
    DateTimeStartService = TimePicker(GroupBox1, "DateTimeStartService", 8, 30);
    DateTimeEndService = TimePicker(GroupBox1, "DateTimeEndService", 16, 0);
    Row(g, GroupBox1, "开始时间：", DateTimeStartService);
    Row(g, GroupBox1, "结束时间：", DateTimeEndService);
    CheckBoxServiceWeekendNotStart = Check(GroupBox1, "CheckBoxServiceWeekendNotStart", "周末不启动", true);
    // The checkbox above fills row 0 and the two times rows 1 and 2, so rowCount() is 3 here and
    // this box gets a row of its own.
    g->addWidget(CheckBoxServiceWeekendNotStart, g->rowCount(), 1);
  }
  lower->addWidget(GroupBox1, 1);
  page->addLayout(lower);
  // addTab appends, so the order in which the Build methods run sets the page numbers. It has to
  // follow TConfigPage, because ValidateSettings reports the page to show as such a number, 0 for
  // this one.
  PageControl1->addTab(Scrolled(TsSocket), UiText("通讯配置"));
}

void TfrmConfig::BuildSysCfgPage() {
  tsSysCfg = Named(new QWidget, "tsSysCfg");
  auto* page = new QVBoxLayout(tsSysCfg);
  chkPlatForm25 = Check(tsSysCfg, "chkPlatForm25", "使用于Orlimbe2.5系统", false);
  page->addWidget(chkPlatForm25);
  grp2 = Named(new QGroupBox(UiText("历史数据查询时间限制[仅针对Orlimbe2.5系统有效]"), tsSysCfg), "grp2");
  {
    auto* g = new QGridLayout(grp2);
    chkQryHisLimit = Check(grp2, "chkQryHisLimit", "启用查询历史数据时间限制", false);
    // Spans the four columns that the two label and control pairs of a time window need. Being in
    // row 0, it makes the windows start in row 1.
    g->addWidget(chkQryHisLimit, 0, 0, 1, 4);
    dtpQryHisStart1 = TimePicker(grp2, "dtpQryHisStart1", 11, 30);
    dtpQryHisEnd1 = TimePicker(grp2, "dtpQryHisEnd1", 13, 0);
    dtpQryHisStart2 = TimePicker(grp2, "dtpQryHisStart2", 15, 15);
    dtpQryHisEnd2 = TimePicker(grp2, "dtpQryHisEnd2", 9, 0);
    TimeWindows(g, grp2, dtpQryHisStart1, dtpQryHisEnd1, dtpQryHisStart2, dtpQryHisEnd2);
    chkQryHisWeekendNoLimit = Check(grp2, "chkQryHisWeekendNoLimit", "周末不限制", false);
    g->addWidget(chkQryHisWeekendNoLimit, g->rowCount(), 1);
    Label21 = Note(grp2, "Label21",
                   "启用查询历史数据时间限制后，客户端查历史委托、历史成交、历史流水等请求在设定时间段内将被限制。");
    // rowCount() is read again here and has grown by the checkbox just added, so the note goes
    // below it.
    g->addWidget(Label21, g->rowCount(), 0, 1, 4);
  }
  page->addWidget(grp2);
  page->addStretch(1);
  // Added after the stretch, so this note stays at the bottom edge of the page.
  lbl3 = Note(tsSysCfg, "lbl3", "注：使用后台系统旧版本的客户请不要配置本页内容。");
  page->addWidget(lbl3);
  PageControl1->addTab(Scrolled(tsSysCfg), UiText("系统配置"));
}

void TfrmConfig::BuildPriceCodePage() {
  TabSheet2 = Named(new QWidget, "TabSheet2");
  auto* page = new QVBoxLayout(TabSheet2);
  Label11 = Note(TabSheet2, "Label11",
                 "  客户端设置行情代码根据此配置设置，举例：品种模板：cu；品种名称：沪铜；月份：1,2,3,4,5,6,7,8,9,10,11,"
                 "12，是指该品种一年有几个月份合约；合约代码个数是指该品种可以显示在行情界面的合约代码数；代码月份"
                 "长度表示数字长度，如cu0505长度是4。");
  page->addWidget(Label11);
  lvPriceCode = MakeListView(TabSheet2, "lvPriceCode",
                             {{"交易所", 48}, {"品种模板", 60}, {"品种名称", 60}, {"月份", 105}, {"代码个数", 60},
                              {"单双年份", 60}, {"月份长度", 60}});
  page->addWidget(lvPriceCode, 1);

  pnlCodeModel = Named(new QFrame(TabSheet2), "pnlCodeModel");
  pnlCodeModel->setFrameShape(QFrame::StyledPanel);
  auto* g = new QGridLayout(pnlCodeModel);
  ComboBoxExchType = Named(new QComboBox(pnlCodeModel), "ComboBoxExchType");
  for (std::string_view e : {"郑州", "大连", "上海", "中金"}) ComboBoxExchType->addItem(UiText(e));
  // Adding the first item to an empty combo box selects it, so the reset to no choice must follow
  // the loop.
  ComboBoxExchType->setCurrentIndex(-1);
  EdtCodeModel = Edit(pnlCodeModel, "EdtCodeModel", 2);
  // Six GBK bytes are three Chinese characters; the example 沪铜 in the note takes four bytes.
  EdtModelName = Edit(pnlCodeModel, "EdtModelName", 6);
  EdtCodeCount = Edit(pnlCodeModel, "EdtCodeCount", 2);
  ComboBoxCodeModeYear = Named(new QComboBox(pnlCodeModel), "ComboBoxCodeModeYear");
  for (std::string_view e : {"不区分", "区分"}) ComboBoxCodeModeYear->addItem(UiText(e));
  ComboBoxCodeModeYear->setCurrentIndex(0);
  EdtCodeModelLength = Edit(pnlCodeModel, "EdtCodeModelLength", 4);
  // Not limited, since a list of all twelve months, "1,2,3" up to "12", already takes 26
  // characters.
  EdtMonths = Edit(pnlCodeModel, "EdtMonths", 0);
  Row(g, pnlCodeModel, "交易所：", ComboBoxExchType);
  Row(g, pnlCodeModel, "品种模板(大小写)：", EdtCodeModel, 2);
  Row(g, pnlCodeModel, "品种名称：", EdtModelName);
  Row(g, pnlCodeModel, "代码个数：", EdtCodeCount, 2);
  Row(g, pnlCodeModel, "区分单双年份：", ComboBoxCodeModeYear);
  Row(g, pnlCodeModel, "月份长度：", EdtCodeModelLength, 2);
  {
    // The row number is kept in a variable because adding the label raises rowCount(); a second
    // call for the edit would put it one row lower.
    const int row = g->rowCount();
    g->addWidget(new QLabel(UiText("合约月份："), pnlCodeModel), row, 0, Qt::AlignRight);
    g->addWidget(EdtMonths, row, 1, 1, 3);
  }
  auto* buttons = new QVBoxLayout;
  btnCodeModelAdd = Button(pnlCodeModel, "btnCodeModelAdd", "增加");
  btnCodeModelModi = Button(pnlCodeModel, "btnCodeModelModi", "修改");
  btnCodeModelDele = Button(pnlCodeModel, "btnCodeModelDele", "删除");
  for (QPushButton* b : {btnCodeModelAdd, btnCodeModelModi, btnCodeModelDele}) buttons->addWidget(b);
  // Has to come after all the fields, because the button column spans the rows that exist by now:
  // 5, counting the empty row 0.
  g->addLayout(buttons, 0, 4, g->rowCount(), 1);
  // The fields start disabled while the list and the three buttons stay usable. The list type is
  // spelled out because the pointers have different types, from which none could be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{ComboBoxExchType, EdtCodeModel, EdtModelName, EdtCodeCount,
                                                    ComboBoxCodeModeYear, EdtCodeModelLength, EdtMonths})
    w->setEnabled(false);
  page->addWidget(pnlCodeModel);
  PageControl1->addTab(Scrolled(TabSheet2), UiText("行情代码"));
}

void TfrmConfig::BuildDownloadPage() {
  TabSheet3 = Named(new QWidget, "TabSheet3");
  auto* page = new QVBoxLayout(TabSheet3);
  GroupBoxDownLoad = Named(new QGroupBox(UiText("下载时间限制"), TabSheet3), "GroupBoxDownLoad");
  {
    auto* g = new QGridLayout(GroupBoxDownLoad);
    DateTimePickerStart = TimePicker(GroupBoxDownLoad, "DateTimePickerStart", 15, 2);
    DateTimePickerEnd = TimePicker(GroupBoxDownLoad, "DateTimePickerEnd", 8, 0);
    DateTimePickerStart2 = TimePicker(GroupBoxDownLoad, "DateTimePickerStart2", 11, 35);
    DateTimePickerEnd2 = TimePicker(GroupBoxDownLoad, "DateTimePickerEnd2", 13, 25);
    TimeWindows(g, GroupBoxDownLoad, DateTimePickerStart, DateTimePickerEnd, DateTimePickerStart2, DateTimePickerEnd2);
    CheckBoxWeekenNoLimited = Check(GroupBoxDownLoad, "CheckBoxWeekenNoLimited", "周末没有限制", true);
    // Shown with the download times, but SaveConfigValues stores DownFileType in the section 杂项设置
    // and not in 文件下载.
    chkDownFileType = Check(GroupBoxDownLoad, "chkDownFileType", "下载原始文件", false);
    // Read once, so that both boxes share a row; columns 1 and 3 put them under the time controls.
    const int row = g->rowCount();
    g->addWidget(CheckBoxWeekenNoLimited, row, 1);
    g->addWidget(chkDownFileType, row, 3);
  }
  page->addWidget(GroupBoxDownLoad);
  Label7 = Note(TabSheet3, "Label7",
                "    下载文件存放在Download目录下，如果该目录不存在请创建，把需要下载的文件拷贝到此目录即可。拷贝前请"
                "先停止服务并删除原来所有的文件，特别是'.Zzip'文件。");
  page->addWidget(Label7);
  // The columns follow the members of TDownloadRow: path, size and time. The list is created empty
  // here.
  lvDownLoadFile = MakeListView(TabSheet3, "lvDownLoadFile", {{"文件名称", 205}, {"文件大小", 110}, {"更新日期", 140}});
  page->addWidget(lvDownLoadFile, 1);
  PageControl1->addTab(Scrolled(TabSheet3), UiText("升级下载 "));
}

void TfrmConfig::BuildMiscPage() {
  ts1 = Named(new QWidget, "ts1");
  auto* g = new QGridLayout(ts1);
  chkShowSpService = Check(ts1, "chkShowSpService", "客户端显示特色服务", false);
  chkShowRisk = Check(ts1, "chkShowRisk", "客户端查资金显示交易所风险率", false);
  chkShowFare = Check(ts1, "chkShowFare", "客户端查成交显示手续费", false);
  chkQryFundShowFee = Check(ts1, "chkQryFundShowFee", "客户端查资金显示手续费", false);
  chkErrReqLog = Check(ts1, "chkErrReqLog", "记录处理请求错误日志", false);
  chkShowbailratio = Check(ts1, "chkShowbailratio", "客户端查询合约保证金显示保证金比例", false);
  chkCheckFundPass = Check(ts1, "chkCheckFundPass", "客户端转帐操作前需校验资金密码", false);
  int row = 0;
  // Seven boxes fill rows 0 to 6, so the labelled controls added by Row() below get rows 7, 8 and
  // 9.
  for (QCheckBox* c : {chkShowSpService, chkShowRisk, chkShowFare, chkQryFundShowFee, chkErrReqLog, chkShowbailratio,
                       chkCheckFundPass})
    g->addWidget(c, row++, 0, 1, 2);
  edtClientCount = Edit(ts1, "edtClientCount", 0);
  // The same text as the default of ClientCount in TConfigValues, just as the date below repeats
  // that of LimitLogin.
  edtClientCount->setText(QStringLiteral("500"));
  edtLimitClientVer = Edit(ts1, "edtLimitClientVer", 0);
  dtpLimitLogin = Named(new QDateEdit(QDate(2009, 7, 20), ts1), "dtpLimitLogin");
  dtpLimitLogin->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  dtpLimitLogin->setCalendarPopup(true);
  Row(g, ts1, "客户端最大连接数：", edtClientCount);
  Row(g, ts1, "客户端最低登录版本：", edtLimitClientVer);
  Row(g, ts1, "低版本限制登录开始日期：", dtpLimitLogin);
  // Gives the stretch to row 10, which holds nothing, so spare height gathers below the controls
  // and does not spread them apart.
  g->setRowStretch(g->rowCount(), 1);
  g->setColumnStretch(1, 1);
  PageControl1->addTab(Scrolled(ts1), UiText("杂项设置"));
}

void TfrmConfig::BuildReportPage() {
  ts2 = Named(new QWidget, "ts2");
  auto* page = new QVBoxLayout(ts2);
  grpMonthReportType = Named(new QGroupBox(UiText("本地月帐单模式"), ts2), "grpMonthReportType");
  {
    auto* l = new QHBoxLayout(grpMonthReportType);
    // Neither button is checked at first, which corresponds to MonthReportType 0. Once one is
    // chosen, a click can only switch to the other, as the two exclude each other.
    rbMonthType = Named(new QRadioButton(UiText("合计方式"), grpMonthReportType), "rbMonthType");
    rbMonthDetailType = Named(new QRadioButton(UiText("合计加明细方式"), grpMonthReportType), "rbMonthDetailType");
    l->addWidget(rbMonthType);
    l->addWidget(rbMonthDetailType);
    l->addStretch(1);
  }
  page->addWidget(grpMonthReportType);
  auto* g = new QGridLayout;
  edtReportURL = Edit(ts2, "edtReportURL", 0);
  // Stays empty when there is no current deployment, because DefaultBillAddress() then returns an
  // empty text.
  edtReportURL->setText(ToQString(DefaultBillAddress()));
  // The grid is filled before it joins the page layout, which works because the label and the edit
  // already have ts2 as their parent.
  Row(g, ts2, "监控中心结算单链接地址：", edtReportURL);
  page->addLayout(g);
  page->addStretch(1);
  PageControl1->addTab(Scrolled(ts2), UiText("结算单查询配置"));
}

}  // namespace kelv
