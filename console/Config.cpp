/*
 * Runs the settings dialog: it shows a configuration file in the controls, checks what was entered
 * and writes it back. TConfigValues carries the settings both ways, through ShowValues after a
 * load and through Values before a check or a save. The constructor builds the pages first,
 * because the wiring and FormCreate use their controls. Edits set Modified, which decides whether
 * OK saves and whether closing asks. In NewFileMode nothing is loaded, and each save asks for the
 * file to write. Once the service is reported running, LockForRunningService disables a fixed list
 * of controls.
 */
#include "console/Config.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QShowEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <sys/stat.h>

#include "console/ConfigLocalSocket.h"
#include "console/NavigateByKey.h"
#include "platform/Gbk.h"
#include "service/State/AppException.h"
#include "console/QtText.h"

namespace kelv {
namespace {

// Times of day travel as milliseconds since midnight: 09:15:00 is 33,300 seconds, so 33,300,000. A
// whole day is 86,400,000, well within int32_t.
int32_t TimeOf(const QTimeEdit* t) { return t->time().msecsSinceStartOfDay(); }
// A value outside 0 to 86,399,999 makes an invalid QTime, which the editor ignores, keeping the
// time it had.
void SetTime(QTimeEdit* t, int32_t ms) { t->setTime(QTime::fromMSecsSinceStartOfDay(ms)); }

// Sets two exclusive radio buttons, also to neither checked.
void SetRadioPair(QRadioButton* a, QRadioButton* b, int which /* 0 none, 1 a, 2 b */) {
  // Qt refuses to uncheck the checked button of an exclusive pair, so exclusiveness is lifted
  // while both states are set. Without that, "neither" could not be shown once one had been
  // checked.
  a->setAutoExclusive(false);
  b->setAutoExclusive(false);
  a->setChecked(which == 1);
  b->setChecked(which == 2);
  a->setAutoExclusive(true);
  b->setAutoExclusive(true);
}

QString ConfigFilter() {
  // "配置文件(*.ini)|*.ini|所有文件(*.*)|*.*" in the file dialog's form.
  return UiText("配置文件(*.ini)") + QStringLiteral(";;") + UiText("所有文件(*.*)");
}

}  // namespace

TfrmConfig::TfrmConfig(const std::string& appDir, QWidget* parent) : QDialog(parent), appDir_(appDir) {
  setObjectName(QStringLiteral("frmConfig"));
  setWindowTitle(UiText("服务配置"));
  setFont(QFont(UiText("宋体"), 9));

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  BuildSocketPage();
  BuildSysCfgPage();
  BuildPriceCodePage();
  BuildDownloadPage();
  BuildMiscPage();
  BuildReportPage();

  BtnOk = new QPushButton(UiText("确认"), this);
  BtnOk->setObjectName(QStringLiteral("BtnOk"));
  btnCancel = new QPushButton(UiText("取消"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  btnApply = new QPushButton(UiText("应用"), this);
  btnApply->setObjectName(QStringLiteral("btnApply"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  for (QPushButton* b : {BtnOk, btnCancel, btnApply}) buttons->addWidget(b);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PageControl1, 1);
  layout->addLayout(buttons);

  connect(BtnOk, &QPushButton::clicked, this, [this] { Guarded([this] { BtnOkClick(); }); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
  connect(btnApply, &QPushButton::clicked, this, [this] { Guarded([this] { btnApplyClick(); }); });
  connect(BitBtnLocalSocketAdd, &QPushButton::clicked, this, [this] { BitBtnLocalSocketAddClick(); });
  connect(BitBtnLocalSocketModi, &QPushButton::clicked, this, [this] { BitBtnLocalSocketModiClick(); });
  connect(BitBtnLocalSocketDele, &QPushButton::clicked, this, [this] { BitBtnLocalSocketDeleClick(); });
  // Without a selected row a double click does nothing; the message asking for a selection is left
  // to the button.
  connect(lvLocalSocket, &QTableWidget::cellDoubleClicked, this, [this] {
    if (SelectedRow(lvLocalSocket) >= 0) BitBtnLocalSocketModiClick();
  });
  nav_ = new TKeyNavigator(this);
  nav_->Attach({EdtRecvBroadcastIp, EdtRecvBroadcastPort});
  WireChanges();
  WireUpperLinks();
  WireTemplates();
  NoDefaultButtons(this);

  // A replaceable step: SaveSettings calls whatever is set here and takes an empty result as
  // cancelled. The returned path is in the file system's encoding, ready for lstat and for opening
  // the file.
  ChooseSaveFile = [this](const std::string& proposed) -> std::string {
    QFileDialog dialog(this, QString(), QString(), ConfigFilter());
    dialog.setObjectName(QStringLiteral("SaveDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // The save asks about an existing file itself, in the system's words.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (!proposed.empty()) dialog.selectFile(QString::fromLocal8Bit(proposed));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return QFile::encodeName(dialog.selectedFiles().first()).toStdString();
  };

  // Runs before the size is fixed, since it adds lblTestState and sets the receive mode's caption,
  // both of which count in sizeHint.
  FormCreate();
  // Qt's fonts make the pages taller than the original's: on a small screen
  // the pages scroll and the buttons below them stay in view.
  setFixedSize(FitSmallScreen(sizeHint().expandedTo(QSize(511, 387))));
}

TfrmConfig::~TfrmConfig() = default;

void TfrmConfig::FormCreate() {
  for (const TDownloadRow& r : ListDownloadFiles(appDir_ + "/Download/")) {
    AddListRow(lvDownLoadFile, {"", r.Size, r.Time});
    // The path is the file system's own bytes, not GBK.
    lvDownLoadFile->item(lvDownLoadFile->rowCount() - 1, 0)->setText(QFile::decodeName(QByteArray::fromStdString(r.Path)));
  }
  // The signals are already connected by now, so the flags are cleared here to open the dialog
  // with nothing to save. LoadSettings clears them again after filling the controls.
  NewFileMode = false;
  Modified = false;
  btnApply->setEnabled(false);
  PageControl1->setCurrentIndex(kPageSocket);
  // Called directly and not through ReceiveModeClick, which would mark the dialog as modified.
  ApplyReceiveMode();
  lblTestState = new QLabel(GroupBoxReSendSocket);
  lblTestState->setObjectName(QStringLiteral("lblTestState"));
  GroupBoxReSendSocket->layout()->addWidget(lblTestState);
}

// These signals fire for changes made by the program as well as by the operator, so whoever fills
// the controls must clear Modified afterwards. The listener table is not connected here: the
// methods that change its rows call FlagChange themselves.
void TfrmConfig::WireChanges() {
  auto flag = [this] { FlagChange(); };
  for (QLineEdit* e : {EdtRecvBroadcastIp, EdtRecvBroadcastPort, edtClientCount, edtLimitClientVer, edtReportURL})
    connect(e, &QLineEdit::textChanged, this, flag);
  for (QTimeEdit* t : {DateTimeStartService, DateTimeEndService, dtpQryHisStart1, dtpQryHisEnd1, dtpQryHisStart2,
                       dtpQryHisEnd2, DateTimePickerStart, DateTimePickerEnd, DateTimePickerStart2,
                       DateTimePickerEnd2})
    connect(t, &QTimeEdit::timeChanged, this, flag);
  connect(dtpLimitLogin, &QDateEdit::dateChanged, this, flag);
  for (QCheckBox* c : {CheckBoxServerTimeLimited, CheckBoxServiceWeekendNotStart, chkPlatForm25, chkQryHisLimit,
                       chkQryHisWeekendNoLimit, CheckBoxWeekenNoLimited, chkDownFileType, chkShowSpService,
                       chkShowRisk, chkShowFare, chkQryFundShowFee, chkErrReqLog, chkShowbailratio,
                       chkCheckFundPass})
    connect(c, &QCheckBox::toggled, this, flag);
  for (QRadioButton* r : {rbMonthType, rbMonthDetailType}) connect(r, &QRadioButton::toggled, this, flag);
  // Switching modes toggles both buttons, so the handler runs twice; it only derives state from
  // RadioButton2, so the second run ends with the same result.
  for (QRadioButton* r : {RadioButton1, RadioButton2})
    connect(r, &QRadioButton::toggled, this, [this] { ReceiveModeClick(); });
}

void TfrmConfig::FlagChange() {
  Modified = true;
  btnApply->setEnabled(true);
}

void TfrmConfig::ReceiveModeClick() {
  ApplyReceiveMode();
  Modified = true;
}

// Brings the port's caption and the address edit in line with the chosen mode; the address can be
// edited only when RadioButton2 is checked.
void TfrmConfig::ApplyReceiveMode() {
  const bool subscribe = RadioButton2->isChecked();
  Label8->setText(UiText(subscribe ? "订阅成交端口：" : "接收广播端口："));
  EdtRecvBroadcastIp->setEnabled(subscribe);
}

// ------------------------------------------------------------ values

TConfigValues TfrmConfig::Values() const {
  // Reads the controls as they stand, without checking them. ValidateSettings and SaveSettings
  // each take a fresh copy, so a correction the check wrote back into an edit reaches the file.
  TConfigValues v;
  v.RecvUdpMode = RadioButton1->isChecked();
  v.RecvBroadcastIp = EditText(EdtRecvBroadcastIp);
  v.RecvBroadcastPort = EditText(EdtRecvBroadcastPort);
  v.ServerTimeLimited = CheckBoxServerTimeLimited->isChecked();
  v.ServiceStart = TimeOf(DateTimeStartService);
  v.ServiceEnd = TimeOf(DateTimeEndService);
  v.ServiceWeekendNotStart = CheckBoxServiceWeekendNotStart->isChecked();
  for (int r = 0; r < lvLocalSocket->rowCount(); ++r) {
    const std::vector<std::string> c = ListRow(lvLocalSocket, r);
    // The columns come in the order in which ShowValues and EditListener add them: name, address,
    // listening port, sending port. A change to the table's columns must be made in all of these
    // places.
    v.Listeners.push_back({c[0], c[1], c[2], c[3]});
  }
  v.PlatForm25 = chkPlatForm25->isChecked();
  v.QryHisStart1 = TimeOf(dtpQryHisStart1);
  v.QryHisEnd1 = TimeOf(dtpQryHisEnd1);
  v.QryHisStart2 = TimeOf(dtpQryHisStart2);
  v.QryHisEnd2 = TimeOf(dtpQryHisEnd2);
  v.QryHisWeekendNoLimit = chkQryHisWeekendNoLimit->isChecked();
  v.QryHisLimit = chkQryHisLimit->isChecked();
  for (int r = 0; r < lvPriceCode->rowCount(); ++r) v.Templates.push_back(TTemplateRow::FromColumns(ListRow(lvPriceCode, r)));
  v.DownStart = TimeOf(DateTimePickerStart);
  v.DownEnd = TimeOf(DateTimePickerEnd);
  v.DownStart2 = TimeOf(DateTimePickerStart2);
  v.DownEnd2 = TimeOf(DateTimePickerEnd2);
  v.DownWeekendNoLimit = CheckBoxWeekenNoLimited->isChecked();
  v.DownFileType = chkDownFileType->isChecked();
  v.ShowSpService = chkShowSpService->isChecked();
  v.ShowRisk = chkShowRisk->isChecked();
  v.ShowFare = chkShowFare->isChecked();
  v.QryFundShowFee = chkQryFundShowFee->isChecked();
  v.ErrReqLog = chkErrReqLog->isChecked();
  v.Showbailratio = chkShowbailratio->isChecked();
  v.CheckFundPass = chkCheckFundPass->isChecked();
  v.ClientCount = EditText(edtClientCount);
  v.LimitClientVer = EditText(edtLimitClientVer);
  const QDate d = dtpLimitLogin->date();
  v.LimitLogin = {d.year(), d.month(), d.day()};
  // Uses the same numbers as SetRadioPair: 1 for the first button, 2 for the second, 0 for
  // neither. A file with no choice therefore stays without one through a load and a save.
  v.MonthReportType = rbMonthType->isChecked() ? 1 : rbMonthDetailType->isChecked() ? 2 : 0;
  v.ReportURL = EditText(edtReportURL);
  return v;
}

// The reverse of Values; a setting added to one must be added to the other, or a save would write
// something other than what was loaded. Filling the controls fires their change signals, so
// LoadSettings resets Modified only after this returns.
void TfrmConfig::ShowValues(const TConfigValues& v) {
  SetRadioPair(RadioButton1, RadioButton2, v.RecvUdpMode ? 1 : 2);
  SetEditText(EdtRecvBroadcastPort, v.RecvBroadcastPort);
  SetEditText(EdtRecvBroadcastIp, v.RecvBroadcastIp);
  // The radio buttons signal only when their state changes, so the caption and the address edit
  // are set here in any case.
  ApplyReceiveMode();
  CheckBoxServerTimeLimited->setChecked(v.ServerTimeLimited);
  SetTime(DateTimeStartService, v.ServiceStart);
  SetTime(DateTimeEndService, v.ServiceEnd);
  CheckBoxServiceWeekendNotStart->setChecked(v.ServiceWeekendNotStart);
  // Emptied first, since AddListRow appends and a second load would otherwise show the listeners
  // twice.
  lvLocalSocket->setRowCount(0);
  for (const TListenerRow& r : v.Listeners) AddListRow(lvLocalSocket, {r.Name, r.Address, r.ListenPort, r.SendPort});
  chkPlatForm25->setChecked(v.PlatForm25);
  SetTime(dtpQryHisStart1, v.QryHisStart1);
  SetTime(dtpQryHisEnd1, v.QryHisEnd1);
  SetTime(dtpQryHisStart2, v.QryHisStart2);
  SetTime(dtpQryHisEnd2, v.QryHisEnd2);
  chkQryHisWeekendNoLimit->setChecked(v.QryHisWeekendNoLimit);
  chkQryHisLimit->setChecked(v.QryHisLimit);
  lvPriceCode->setRowCount(0);
  for (const TTemplateRow& r : v.Templates) AddListRow(lvPriceCode, r.Columns());
  SetTime(DateTimePickerStart, v.DownStart);
  SetTime(DateTimePickerEnd, v.DownEnd);
  SetTime(DateTimePickerStart2, v.DownStart2);
  SetTime(DateTimePickerEnd2, v.DownEnd2);
  CheckBoxWeekenNoLimited->setChecked(v.DownWeekendNoLimit);
  chkDownFileType->setChecked(v.DownFileType);
  chkShowSpService->setChecked(v.ShowSpService);
  chkShowRisk->setChecked(v.ShowRisk);
  chkShowFare->setChecked(v.ShowFare);
  chkQryFundShowFee->setChecked(v.QryFundShowFee);
  chkErrReqLog->setChecked(v.ErrReqLog);
  chkShowbailratio->setChecked(v.Showbailratio);
  chkCheckFundPass->setChecked(v.CheckFundPass);
  SetEditText(edtClientCount, v.ClientCount);
  SetEditText(edtLimitClientVer, v.LimitClientVer);
  // A date that does not exist, such as year 0, month 0, day 0, gives an invalid QDate; the editor
  // ignores it and keeps the date it had.
  dtpLimitLogin->setDate(QDate(v.LimitLogin.year, v.LimitLogin.month, v.LimitLogin.day));
  SetRadioPair(rbMonthType, rbMonthDetailType, v.MonthReportType);
  SetEditText(edtReportURL, v.ReportURL);
}

// ------------------------------------------------------------ load, check, save

bool TfrmConfig::LoadSettings(std::string* error) {
  // A new file has nothing to read yet, so the controls keep what they show and the call counts as
  // successful.
  if (NewFileMode) return true;
  TConfigValues v;
  const IniFile ini(ConfigFile);
  // The values are read in full before any is shown, so a failed load leaves the controls and
  // Modified as they were.
  if (!LoadConfigValues(ini, v, error)) return false;
  ShowValues(v);
  UpdateListenerButtons();
  // The rows loaded decide; an editor change later leaves the buttons be.
  btnCodeModelModi->setEnabled(lvPriceCode->rowCount() > 0);
  btnCodeModelDele->setEnabled(lvPriceCode->rowCount() > 0);
  Modified = false;
  btnApply->setEnabled(false);
  return true;
}

// Checks in two stages: first whether the texts can be stored at all, then, only if they can, the
// rules on the values themselves. On a failure it shows the message, turns to the page concerned
// and puts the focus on the control named in the result, so callers need not report anything.
bool TfrmConfig::ValidateSettings() {
  TConfigValues v = Values();
  const std::string versionBefore = v.LimitClientVer;
  TCheckResult check = CheckStorableEdits(
      {EdtRecvBroadcastIp, EdtRecvBroadcastPort, edtClientCount, edtLimitClientVer, edtReportURL});
  if (!check.ok()) {
    // The edit is known by its object name; its page is the tab that is its ancestor. Renaming a
    // control's object would therefore break the jump to it.
    const QWidget* edit = findChild<QWidget*>(QString::fromStdString(check.focus));
    for (int i = 0; i < PageControl1->count(); ++i)
      if (edit && PageControl1->widget(i)->isAncestorOf(edit)) check.page = i;
  } else {
    // The qualifier is needed: inside the class the plain name finds this method, which takes no
    // argument.
    check = kelv::ValidateSettings(v);
  }
  // The check can rewrite the version in v. The new text goes back into the edit even when the
  // check failed on something else, so that the Values call in SaveSettings reads it.
  if (v.LimitClientVer != versionBefore) SetEditText(edtLimitClientVer, v.LimitClientVer);
  if (check.ok()) return true;
  ShowBox(this, check.message, check.kind);
  if (check.page >= 0) PageControl1->setCurrentIndex(check.page);
  FocusControl(findChild<QWidget*>(QString::fromLatin1(check.focus.c_str())));
  return false;
}

// Refused means the check failed and has shown its message, Cancelled that the operator chose no
// file or declined to overwrite, Failed that writing went wrong. Callers rely on the difference:
// reject keeps the dialog open only on Failed, btnApplyClick goes on only after Saved. The check
// is made here as well because reject calls this without one.
TfrmConfig::SaveResult TfrmConfig::SaveSettings() {
  if (!ValidateSettings()) return SaveResult::Refused;
  TConfigValues v = Values();
  std::string error;
  bool written = false;
  if (NewFileMode) {
    const std::string chosen = ChooseSaveFile ? ChooseSaveFile(ConfigFile) : std::string();
    if (chosen.empty()) return SaveResult::Cancelled;
    struct stat st {};
    // lstat looks at the name itself and does not follow links, so a symbolic link counts as
    // existing even when its target is gone, and the operator is asked.
    if (::lstat(chosen.c_str(), &st) == 0) {
      if (!ShowBox(this, Gbk("该配置文件已经存在，是否覆盖？"), TBoxKind::Information, TBoxButtons::YesNoDefaultNo))
        return SaveResult::Cancelled;
      // Overwritten means replaced: the old file's upper links and listener
      // lines past the new count must not live on under the new settings.
      // The file this dialog made itself keeps the upper links given to it
      // since.
      if (chosen != LinkFileName) {
        if (!ReplaceWithConfigValues(chosen, v, &error)) {
          // Nothing was written; the old file is whole and not taken.
          AppException(error);
          ShowBox(this, Gbk("保存配置文件失败：") + error, TBoxKind::Error);
          return SaveResult::Failed;
        }
        // The replacement already holds the new values, so the key-by-key save further down is
        // skipped.
        written = true;
      }
    }
    // Reached only when a name was chosen and any overwriting agreed to; until then the dialog
    // stays with its former file.
    ConfigFile = chosen;
    if (ConfigFileChosen) ConfigFileChosen(ConfigFile);
  }
  bool ok = true;
  if (!written) {
    IniFile ini(ConfigFile);
    ok = SaveConfigValues(ini, v, &error);
  }
  // If v holds a different text by now, the edit signals a change and sets Modified again. That is
  // why callers clear Modified after this method returns and not before.
  SetEditText(edtReportURL, v.ReportURL);
  // The service hours may be written even when a later key failed.
  if (ApplySaved) ApplySaved(ConfigFile);
  if (!ok) {
    AppException(error);
    ShowBox(this, Gbk("保存配置文件失败：") + error, TBoxKind::Error);
    return SaveResult::Failed;
  }
  // Suppose a new configuration is saved twice as a.ini. The first save replaces any old a.ini and
  // makes it LinkFileName. The second still asks about overwriting, but chosen now equals
  // LinkFileName, so the file is updated key by key and the upper links entered in between
  // survive.
  if (NewFileMode && LinkFileName != ConfigFile) {
    // The new file's upper links can be entered from now on.
    LinkFileName = ConfigFile;
    UpdateUpperLinkGroup();
    RefreshUpperLinks();
  }
  return SaveResult::Saved;
}

// ------------------------------------------------------------ buttons and closing

void TfrmConfig::BtnOkClick() {
  // With nothing modified, OK closes without checking or writing, so the file on disk is left
  // untouched.
  if (Modified) {
    if (!ValidateSettings()) return;
    if (SaveSettings() == SaveResult::Failed) return;
    Modified = false;
  }
  accept();
}

// Calls the base class directly: the override of reject would ask whether to save, and Cancel
// means to drop the changes without a question.
void TfrmConfig::btnCancelClick() {
  Modified = false;
  QDialog::reject();
}

void TfrmConfig::btnApplyClick() {
  if (!ValidateSettings()) return;
  // Anything but Saved leaves Modified and the button as they are, so the operator can apply again
  // after cancelling the file choice.
  if (SaveSettings() != SaveResult::Saved) return;
  Modified = false;
  btnApply->setEnabled(false);
}

// Closing the window by its frame arrives here, since QDialog's close event calls reject.
// Returning without the base call leaves the dialog visible, and Qt then ignores the close.
void TfrmConfig::reject() {
  if (Modified &&
      ShowBox(this, Gbk("是否要保存修改信息？"), TBoxKind::Information, TBoxButtons::YesNo)) {
    // A failed check closes all the same; a failed write keeps the dialog.
    if (SaveSettings() == SaveResult::Failed) return;
  }
  Modified = false;
  QDialog::reject();
}

void TfrmConfig::keyPressEvent(QKeyEvent* event) {
  // Left to QDialog, Escape would call reject and bring up the question about saving; here it acts
  // as the Cancel button.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    btnCancelClick();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TfrmConfig::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Spontaneous events come from the window system, for example when a minimized window is
  // restored. Only a show made by the program refreshes the upper links.
  if (event->spontaneous()) return;
  UpdateUpperLinkGroup();
  RefreshUpperLinks();
}

// ------------------------------------------------------------ running service

void TfrmConfig::LockForRunningService() {
  locked_ = true;
  PaintButtonFace(EdtRecvBroadcastPort);
  PaintButtonFace(EdtRecvBroadcastIp);
  // btnCancel and btnApply are not in the list, so the dialog can still be closed. A control added
  // to a page stays editable while the service runs unless it is listed here or lies inside a
  // listed group.
  for (QWidget* w : std::initializer_list<QWidget*>{
           GroupBoxLocalSocket, GroupBoxReSendSocket, GroupBoxDownLoad, grpMonthReportType, pnlCodeModel, BtnOk,
           chkShowSpService, chkShowRisk, chkShowFare, chkQryFundShowFee, chkErrReqLog, chkShowbailratio,
           chkCheckFundPass, edtClientCount, edtLimitClientVer, dtpLimitLogin, edtReportURL, chkPlatForm25,
           chkQryHisLimit, chkQryHisWeekendNoLimit, dtpQryHisStart1, dtpQryHisEnd1, dtpQryHisStart2, dtpQryHisEnd2})
    w->setEnabled(false);
}

void TfrmConfig::ServiceStateReported() {
  // May be called with every state report: once locked_ is set the rest is skipped, and an unset
  // ServiceRunning counts as not running.
  if (!locked_ && ServiceRunning && ServiceRunning()) LockForRunningService();
}

// ------------------------------------------------------------ listeners

std::vector<std::string> TfrmConfig::StoredListenerRows() const {
  // Built from the table and not from the file, so listeners added but not yet saved are included.
  // The order is the table's, which lets EditListener pass a table row as EditedRow.
  std::vector<std::string> rows;
  for (const TListenerRow& r : Values().Listeners) rows.push_back(StoredListenerRow(r));
  return rows;
}

void TfrmConfig::UpdateListenerButtons() {
  const bool any = lvLocalSocket->rowCount() > 0;
  BitBtnLocalSocketModi->setEnabled(any);
  BitBtnLocalSocketDele->setEnabled(any);
}

// Serves both adding and changing: row is -1 for a new listener, otherwise the table row to edit.
// The table changes only after the inner dialog is accepted, so cancelling it leaves the rows and
// Modified alone.
void TfrmConfig::EditListener(int row) {
  TfrmConfigLocalSocket dialog(this);
  SetEditText(dialog.EdtAddress, Gbk("本地地址"));
  dialog.EdtAddress->setEnabled(false);
  PaintButtonFace(dialog.EdtAddress);
  if (row >= 0) {
    const std::vector<std::string> c = ListRow(lvLocalSocket, row);
    SetEditText(dialog.EdtName, c[0]);
    SetEditText(dialog.EdtPort, c[2]);
    SetEditText(dialog.EdtSendUdpPort, c[3]);
  }
  dialog.ExistingRows = StoredListenerRows();
  dialog.EditedRow = row;
  if (dialog.exec() != QDialog::Accepted) return;
  const TLocalSocketInput in = dialog.Input();
  if (row < 0) {
    AddListRow(lvLocalSocket, {in.Name, in.Address, in.Port, in.SendUdpPort});
    UpdateListenerButtons();
  } else {
    // Starts from the row as it is and replaces only name and ports, so the address in column 1
    // keeps its value. A new row takes the address from the dialog.
    std::vector<std::string> c = ListRow(lvLocalSocket, row);
    c[0] = in.Name;
    c[2] = in.Port;
    c[3] = in.SendUdpPort;
    SetListRow(lvLocalSocket, row, c);
  }
  // The table has no change signal connected in WireChanges, so the change is flagged by hand;
  // without this, OK would close without saving it.
  FlagChange();
}

void TfrmConfig::BitBtnLocalSocketAddClick() { EditListener(-1); }

void TfrmConfig::BitBtnLocalSocketModiClick() {
  const int row = SelectedRow(lvLocalSocket);
  if (row < 0) {
    ShowBox(this, Gbk("请先选择一条记录！"), TBoxKind::Information);
    return;
  }
  EditListener(row);
}

void TfrmConfig::BitBtnLocalSocketDeleClick() {
  const int row = SelectedRow(lvLocalSocket);
  if (row < 0) {
    ShowBox(this, Gbk("请先选择一条记录！"), TBoxKind::Information);
    return;
  }
  lvLocalSocket->removeRow(row);
  // The row that moved up into the deleted one's place is no choice of the
  // operator's: a second press must ask for one, not delete it unasked.
  lvLocalSocket->clearSelection();
  FlagChange();
}

}  // namespace kelv
