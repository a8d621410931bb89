/*
 * Builds the form for one local listener and decides whether its four texts may be accepted.
 * BtnOkClick runs CheckStorableEdits on the edits, then passes Input() to CheckLocalSocket, and
 * the dialog is accepted once both results get through ReportCheck. The opener has to set
 * ExistingRows and EditedRow before that click, since duplicates are searched in them.
 * CheckLocalSocket touches no widget and names the edit to focus by its object name.
 */
#include "console/ConfigLocalSocket.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/ConfigRows.h"
#include "console/NavigateByKey.h"
#include "console/PortText.h"
#include "messaging/NewFunction.h"
#include "platform/Gbk.h"

namespace kelv {

TCheckResult CheckLocalSocket(const TLocalSocketInput& in, const std::vector<std::string>& existingRows,
                              int editedRow) {
  // The focus strings repeat the object names given in the dialog's constructor, so the two must
  // change together.
  auto fail = [](std::string_view utf8, TBoxKind kind, const char* focus) {
    return TCheckResult{Gbk(utf8), kind, focus};
  };
  if (TrimText(in.Name).empty()) return fail("名称不能为空！", TBoxKind::Information, "EdtName");
  if (BreaksStoredRow(in.Name)) return {RowBreakMessage(), TBoxKind::Information, "EdtName"};
  const int sameName = IndexOfField(existingRows, 0, '|', in.Name);
  // A row being changed may find its own name in the list, and that match must not count. With
  // editedRow -1 any match is a duplicate.
  if (sameName >= 0 && sameName != editedRow)
    return fail("该名称已经存在！", TBoxKind::Information, "EdtName");
  if (TrimText(in.Address).empty()) return fail("地址不能为空！", TBoxKind::Information, "EdtAddress");
  if (BreaksStoredRow(in.Address)) return {RowBreakMessage(), TBoxKind::Information, "EdtAddress"};
  uint32_t port = 0, sendPort = 0;
  if (!ParsePortText(in.Port, 1000, 65535, port))
    return fail("端口输入非法，必须是1000～65535之间的数字！", TBoxKind::Warning, "EdtPort");
  // The service listens on the number, so "08000" is taken when "8000" is.
  for (size_t i = 0; i < existingRows.size(); ++i) {
    uint32_t other = 0;
    // A stored port that does not parse is passed over and blocks no input.
    if (static_cast<int>(i) != editedRow &&
        ParsePortText(GetField(existingRows[i], 2, '|'), 0, 65535, other) && other == port)
      return fail("该端口已经存在！", TBoxKind::Information, "EdtName");
  }
  // The send port is checked for its range alone, so two listeners may share one.
  if (!ParsePortText(in.SendUdpPort, 1000, 65535, sendPort))
    return fail("端口输入非法，必须是1000～65535之间的数字！", TBoxKind::Warning, "EdtSendUdpPort");
  return {};
}

TfrmConfigLocalSocket::TfrmConfigLocalSocket(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmConfigLocalSocket"));
  setWindowTitle(UiText("配置本地地址"));
  setFont(QFont(UiText("宋体"), 9));

  GroupBox1 = new QGroupBox(UiText("通讯属性"), this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  auto* grid = new QGridLayout(GroupBox1);
  auto field = [&](int row, std::string_view label, const char* name, int maxBytes) {
    grid->addWidget(new QLabel(UiText(label), GroupBox1), row, 0, Qt::AlignRight);
    auto* edit = new QLineEdit(GroupBox1);
    edit->setObjectName(QLatin1String(name));
    // The limit counts GBK bytes: 32 holds 32 ASCII or 16 Chinese characters, and 5 is enough for
    // 65535.
    LimitGbkBytes(edit, maxBytes);
    grid->addWidget(edit, row, 1);
    return edit;
  };
  EdtName = field(0, "名称：", "EdtName", 32);
  EdtAddress = field(1, "地址：", "EdtAddress", 16);
  EdtPort = field(2, "本地侦听端口：", "EdtPort", 5);
  EdtSendUdpPort = field(3, "发送广播端口：", "EdtSendUdpPort", 5);

  const TOkCancel okCancel = LayOutOkCancel(this, GroupBox1);
  BtnOk = okCancel.Ok;
  btnCancel = okCancel.Cancel;
  connect(BtnOk, &QPushButton::clicked, this, [this] { BtnOkClick(); });
  auto* nav = new TKeyNavigator(this);
  nav->Attach({EdtName, EdtAddress, EdtPort, EdtSendUdpPort});
  NoDefaultButtons(this);
  // The layout must be complete here, because sizeHint() is taken from it. The size handed to
  // FitSmallScreen is at least 298 by 193.
  setFixedSize(FitSmallScreen(sizeHint().expandedTo(QSize(298, 193))));
}

TLocalSocketInput TfrmConfigLocalSocket::Input() const {
  return {EditText(EdtName), EditText(EdtAddress), EditText(EdtPort), EditText(EdtSendUdpPort)};
}

void TfrmConfigLocalSocket::BtnOkClick() {
  if (!ReportCheck(this, CheckStorableEdits({EdtName, EdtAddress, EdtPort, EdtSendUdpPort}))) return;
  if (ReportCheck(this, CheckLocalSocket(Input(), ExistingRows, EditedRow))) accept();
}

}  // namespace kelv
