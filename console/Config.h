#pragma once
// TfrmConfig ("服务配置"): the settings dialog over the configuration ini in
// use. The widgets only show and collect values; reading, writing and the
// checks are ConfigModel's. The dialog touches no socket and no running
// service: it asks the opener whether the service runs and hands a saved
// file to the opener's ApplySaved.

#include <QDialog>
#include <functional>
#include <string>

#include "console/ConfigModel.h"
#include "console/ConfigRows.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableWidget;
class QTimeEdit;
class QWidget;

namespace kelv {

class TKeyNavigator;
class TLinkTestRunner;

class TfrmConfig : public QDialog {
  Q_OBJECT
 public:
  // appDir: the working folder whose Download folder is listed.
  explicit TfrmConfig(const std::string& appDir, QWidget* parent = nullptr);
  ~TfrmConfig() override;

  // ---- what the opener sets and reads
  // The file edited. In NewFileMode the proposed name, then the name last
  // chosen in the save dialog.
  std::string ConfigFile;
  // The file whose [XVParam] the upper-link group works on; empty in
  // NewFileMode until the first save names a file.
  std::string LinkFileName;
  bool NewFileMode = false;
  bool Modified = false;
  // Whether the service runs now (the opener's view of the service state).
  std::function<bool()> ServiceRunning;
  // A save in NewFileMode named the file: the main window goes on with it.
  std::function<void(const std::string& file)> ConfigFileChosen;
  // After every save that wrote to the file: the values the main window
  // takes from the dialog at once (the service hours).
  std::function<void(const std::string& file)> ApplySaved;
  // The save dialog of NewFileMode: the chosen name, empty for a cancel.
  std::function<std::string(const std::string& proposed)> ChooseSaveFile;

  // Fills every control from ConfigFile (nothing in NewFileMode). False,
  // with the reason, when the file cannot be read.
  bool LoadSettings(std::string* error = nullptr);
  // The checks; a failure is shown, its page brought to front and its
  // control focused.
  bool ValidateSettings();
  enum class SaveResult { Saved, Refused, Cancelled, Failed };
  // Checks, asks for the name in NewFileMode, writes. A failed write is
  // shown to the operator and leaves Modified as it was.
  SaveResult SaveSettings();
  // The controls that cannot change while the service runs are disabled.
  void LockForRunningService();
  bool LockedForRunningService() const { return locked_; }

  TConfigValues Values() const;
  void ShowValues(const TConfigValues& v);

  // ---- handlers
  void BtnOkClick();
  void btnCancelClick();
  void btnApplyClick();
  // Every change event of a control that a save writes.
  void FlagChange();
  void ReceiveModeClick();
  void BitBtnLocalSocketAddClick();
  void BitBtnLocalSocketModiClick();
  void BitBtnLocalSocketDeleClick();
  // The main window reported its service state.
  void ServiceStateReported();

  // ---- upper links (written to LinkFileName at once)
  void RefreshUpperLinks();
  void BitBtnRemoteSocketAddClick();
  void BitBtnRemoteSocketModiClick();
  void BitBtnRemoteSocketDeleClick();
  void btnTestClick();
  bool LinkTestRunning() const;
  TLinkTestRunner* LinkTest() const { return linkTest_; }

  // ---- price-code templates
  enum class TemplateMode { Idle, Adding, Modifying };
  TemplateMode templateMode() const { return templateMode_; }
  void ShowTemplateRow();
  void btnCodeModelAddClick();
  void btnCodeModelModiClick();
  void btnCodeModelDeleClick();
  void lvPriceCodeClick();
  void lvPriceCodeDblClick();
  TTemplateRow TemplateEdits() const;

  // ---- components
  QTabWidget* PageControl1 = nullptr;
  QWidget *TsSocket = nullptr, *tsSysCfg = nullptr, *TabSheet2 = nullptr, *TabSheet3 = nullptr, *ts1 = nullptr,
          *ts2 = nullptr;
  QPushButton *BtnOk = nullptr, *btnCancel = nullptr, *btnApply = nullptr;
  // 通讯配置
  QGroupBox *GroupBoxLocalSocket = nullptr, *GroupBoxReSendSocket = nullptr, *GroupBox3 = nullptr,
            *GroupBox1 = nullptr;
  QTableWidget *lvLocalSocket = nullptr, *lvRemoteAR = nullptr;
  QPushButton *BitBtnLocalSocketAdd = nullptr, *BitBtnLocalSocketModi = nullptr, *BitBtnLocalSocketDele = nullptr;
  QPushButton *BitBtnRemoteSocketAdd = nullptr, *BitBtnRemoteSocketModi = nullptr,
              *BitBtnRemoteSocketDele = nullptr, *btnTest = nullptr;
  QLabel *Label19 = nullptr, *Label1 = nullptr, *Label8 = nullptr, *lblTestState = nullptr;
  QRadioButton *RadioButton1 = nullptr, *RadioButton2 = nullptr;
  QLineEdit *EdtRecvBroadcastIp = nullptr, *EdtRecvBroadcastPort = nullptr;
  QCheckBox *CheckBoxServerTimeLimited = nullptr, *CheckBoxServiceWeekendNotStart = nullptr;
  QTimeEdit *DateTimeStartService = nullptr, *DateTimeEndService = nullptr;
  // 系统配置
  QCheckBox *chkPlatForm25 = nullptr, *chkQryHisWeekendNoLimit = nullptr, *chkQryHisLimit = nullptr;
  QGroupBox* grp2 = nullptr;
  QTimeEdit *dtpQryHisStart1 = nullptr, *dtpQryHisEnd1 = nullptr, *dtpQryHisStart2 = nullptr,
            *dtpQryHisEnd2 = nullptr;
  QLabel *Label21 = nullptr, *lbl3 = nullptr;
  // 行情代码
  QLabel* Label11 = nullptr;
  QTableWidget* lvPriceCode = nullptr;
  QFrame* pnlCodeModel = nullptr;
  QComboBox *ComboBoxExchType = nullptr, *ComboBoxCodeModeYear = nullptr;
  QLineEdit *EdtCodeModel = nullptr, *EdtModelName = nullptr, *EdtCodeCount = nullptr,
            *EdtCodeModelLength = nullptr, *EdtMonths = nullptr;
  QPushButton *btnCodeModelAdd = nullptr, *btnCodeModelModi = nullptr, *btnCodeModelDele = nullptr;
  // 升级下载
  QGroupBox* GroupBoxDownLoad = nullptr;
  QTimeEdit *DateTimePickerStart = nullptr, *DateTimePickerEnd = nullptr, *DateTimePickerStart2 = nullptr,
            *DateTimePickerEnd2 = nullptr;
  QCheckBox *CheckBoxWeekenNoLimited = nullptr, *chkDownFileType = nullptr;
  QLabel* Label7 = nullptr;
  QTableWidget* lvDownLoadFile = nullptr;
  // 杂项设置
  QCheckBox *chkShowSpService = nullptr, *chkShowRisk = nullptr, *chkShowFare = nullptr,
            *chkQryFundShowFee = nullptr, *chkErrReqLog = nullptr, *chkShowbailratio = nullptr,
            *chkCheckFundPass = nullptr;
  QLineEdit *edtClientCount = nullptr, *edtLimitClientVer = nullptr;
  QDateEdit* dtpLimitLogin = nullptr;
  // 结算单查询配置
  QGroupBox* grpMonthReportType = nullptr;
  QRadioButton *rbMonthType = nullptr, *rbMonthDetailType = nullptr;
  QLineEdit* edtReportURL = nullptr;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 public:
  // Every way of closing but "确认" and "取消": the save question.
  void reject() override;

 private:
  void BuildSocketPage();
  void BuildSysCfgPage();
  void BuildPriceCodePage();
  void BuildDownloadPage();
  void BuildMiscPage();
  void BuildReportPage();
  void WireChanges();
  void FormCreate();
  void ApplyReceiveMode();
  void UpdateListenerButtons();
  std::vector<std::string> StoredListenerRows() const;
  // Opens the listener sub-dialog on the given row (-1: a new one).
  void EditListener(int row);

  void WireUpperLinks();
  void WireTemplates();
  // The group works only on a named file and while the service is stopped.
  void UpdateUpperLinkGroup();
  // Opens the link dialog; true when it was confirmed and written.
  void EditUpperLink(const std::string& type, const std::string& prefix, const std::string& name, bool nameEditable,
                     int protocol, const std::string& address, const std::string& port);
  void SetTemplateControls(bool all, bool changeable);
  void EndTemplateEdit();

  std::string appDir_;
  TKeyNavigator* nav_ = nullptr;
  TLinkTestRunner* linkTest_ = nullptr;
  TemplateMode templateMode_ = TemplateMode::Idle;
  // The row the template controls show (ShowTemplateRow's last copy).
  int templateRow_ = -1;
  // Selection changes made by the dialog itself are no operator's click.
  bool quietSelection_ = false;
  bool locked_ = false;
  bool loading_ = false;
};

}  // namespace kelv
