/*
 * Lets the user edit one upper link and closes with OK only when the input passes its checks. The
 * caller fills the fields through the setters, runs the dialog and reads the values back through
 * Input() and KeyPrefix(); nothing is stored here. The OK button leads to BtnOkClick, which
 * gathers the typed text and passes it to CheckUpperLink, a plain function that needs no window.
 */
#include "console/UpperPamater.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/NavigateByKey.h"
#include "console/PortText.h"
#include "messaging/NewFunction.h"
#include "platform/Gbk.h"
#include "console/QtText.h"

namespace kelv {

TCheckResult CheckUpperLink(const TUpperLinkInput& in) {
  // The focus text is the object name the constructor gives the widget concerned, so the two have
  // to be changed together.
  auto fail = [](std::string_view utf8, const char* focus) {
    return TCheckResult{Gbk(utf8), TBoxKind::Information, focus};
  };
  // The first failing check decides the message, in the order of the fields on the form. Trimming
  // serves only the test: a name of blanks is refused, but " a " passes and is handed on with its
  // blanks.
  if (TrimText(in.Name).empty()) return fail("名称不能为空！", "edtName");
  if (TrimText(in.Protocol).empty()) return fail("协议不能为空！", "cboPro");
  if (TrimText(in.Address).empty()) return fail("地址不能为空！", "edtAddress");
  if (TrimText(in.Port).empty()) return fail("端口不能为空！", "edtPort");
  // A port outside 1..65535 would be stored and later used as its low 16
  // bits, which is some other port.
  uint32_t port = 0;
  if (!ParsePortText(in.Port, 1, 65535, port)) return fail("端口输入非法！", "edtPort");
  // An empty result means that all checks passed.
  return {};
}

TfrmUpperPamater::TfrmUpperPamater(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmUpperPamater"));
  setWindowTitle(UiText("上级链接参数设置"));
  setFont(QFont(UiText("宋体"), 9));

  Panel1 = new QFrame(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFrameShape(QFrame::Panel);
  Panel1->setFrameShadow(QFrame::Raised);
  Panel1->setLineWidth(2);
  auto* grid = new QGridLayout(Panel1);
  auto label = [&](int row, std::string_view text) {
    grid->addWidget(new QLabel(UiText(text), Panel1), row, 0, Qt::AlignRight);
  };
  // Adds a caption in column 0 and its edit in column 1 of the same row. The object names set here
  // are what the checks refer to.
  auto edit = [&](int row, std::string_view text, const char* name) {
    label(row, text);
    auto* e = new QLineEdit(Panel1);
    e->setObjectName(QLatin1String(name));
    grid->addWidget(e, row, 1);
    return e;
  };
  edtRemoteType = edit(0, "连接类别：", "edtRemoteType");
  // For display only: the caller sets the link type and the user cannot change it.
  edtRemoteType->setEnabled(false);
  edtName = edit(1, "名称：", "edtName");
  label(2, "协议：");
  cboPro = new QComboBox(Panel1);
  cboPro->setObjectName(QStringLiteral("cboPro"));
  // The order must match ProtocolEntries, whose index ProtocolEntryOf returns for a stored
  // protocol number.
  cboPro->addItems({QStringLiteral("1 TCP"), QStringLiteral("2 SPX")});
  // Starts without a choice, so the protocol text is empty and OK is refused until one is
  // selected.
  cboPro->setCurrentIndex(-1);
  grid->addWidget(cboPro, 2, 1);
  edtAddress = edit(3, "地址：", "edtAddress");
  edtPort = edit(4, "端口：", "edtPort");
  label(5, "密钥算法：");
  cboEncrypt = new QComboBox(Panel1);
  cboEncrypt->setObjectName(QStringLiteral("cboEncrypt"));
  grid->addWidget(cboEncrypt, 5, 1);
  btnImportKey = new QPushButton(UiText("导入解密密钥"), Panel1);
  btnImportKey->setObjectName(QStringLiteral("btnImportKey"));
  btnImportKey->setEnabled(false);
  grid->addWidget(btnImportKey, 6, 1, Qt::AlignLeft);

  const TOkCancel okCancel = LayOutOkCancel(this, Panel1);
  BtnOk = okCancel.Ok;
  btnCancel = okCancel.Cancel;
  connect(BtnOk, &QPushButton::clicked, this, [this] { BtnOkClick(); });
  auto* nav = new TKeyNavigator(this);
  nav->Attach({edtName, cboPro, edtAddress, edtPort, cboEncrypt, btnImportKey});
  NoDefaultButtons(this);
  // Comes last because sizeHint depends on all the widgets above. The dialog asks for at least 371
  // by 218 and more if its contents need it, then FitSmallScreen has the final say.
  setFixedSize(FitSmallScreen(sizeHint().expandedTo(QSize(371, 218))));
}

void TfrmUpperPamater::SetLinkType(const std::string& typeText, const std::string& keyPrefix) {
  SetEditText(edtRemoteType, typeText);
  // Not shown or used by the dialog; it is kept so that the caller can get it back with the
  // result.
  keyPrefix_ = keyPrefix;
}

void TfrmUpperPamater::SetName(const std::string& name, bool editable) {
  SetEditText(edtName, name);
  edtName->setEnabled(editable);
}

void TfrmUpperPamater::SetProtocolIndex(int index) { cboPro->setCurrentIndex(index); }

void TfrmUpperPamater::SetAddressPort(const std::string& address, const std::string& port) {
  SetEditText(edtAddress, address);
  SetEditText(edtPort, port);
}

void TfrmUpperPamater::SetCiphers(const std::vector<std::string>& entries, int selected) {
  // Old entries go first, so a repeated call replaces the list instead of extending it. The
  // selected index counts in the order of entries.
  cboEncrypt->clear();
  for (const std::string& e : entries) cboEncrypt->addItem(ToQString(e));
  cboEncrypt->setCurrentIndex(selected);
}

TUpperLinkInput TfrmUpperPamater::Input() const {
  // Holds only the four checked fields; the link type and the chosen cipher are not part of it.
  return {EditText(edtName), FromQString(cboPro->currentText()), EditText(edtAddress), EditText(edtPort)};
}

void TfrmUpperPamater::BtnOkClick() {
  // Looks at the edits themselves before Input() turns their text into GBK bytes. If either check
  // fails, the dialog stays open with the input unchanged.
  if (!ReportCheck(this, CheckStorableEdits({edtName, edtAddress, edtPort}))) return;
  if (ReportCheck(this, CheckUpperLink(Input()))) accept();
}

}  // namespace kelv
