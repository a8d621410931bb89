// The settings dialog's upper-link group: the main and backup links of
// LinkFileName's [XVParam], edited through TfrmUpperPamater and written at
// once, and the connection test, which runs off the window thread.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "console/Config.h"
#include "console/LinkTestRunner.h"
#include "console/UpperLinks.h"
#include "console/UpperPamater.h"
#include "messaging/NewFunction.h"
#include "platform/Gbk.h"
#include "service/State/AppException.h"

namespace kelv {

void TfrmConfig::WireUpperLinks() {
  // LinkTestRunning and btnTestClick use linkTest_ directly, so this function has to run before
  // either of them.
  linkTest_ = new TLinkTestRunner(this);
  connect(BitBtnRemoteSocketAdd, &QPushButton::clicked, this, [this] { BitBtnRemoteSocketAddClick(); });
  connect(BitBtnRemoteSocketModi, &QPushButton::clicked, this, [this] { BitBtnRemoteSocketModiClick(); });
  connect(BitBtnRemoteSocketDele, &QPushButton::clicked, this, [this] { BitBtnRemoteSocketDeleClick(); });
  connect(btnTest, &QPushButton::clicked, this, [this] { btnTestClick(); });
  connect(lvRemoteAR, &QTableWidget::cellDoubleClicked, this, [this] {
    // Without the selection test a double click could bring up the "请选择一行！" box.
    if (SelectedRow(lvRemoteAR) >= 0) BitBtnRemoteSocketModiClick();
  });
}

void TfrmConfig::UpdateUpperLinkGroup() {
  GroupBoxReSendSocket->setEnabled(!LinkFileName.empty() && !locked_);
}

bool TfrmConfig::LinkTestRunning() const { return linkTest_->Busy(); }

// Rebuilds the list from the file, which also drops the selection. Column 0 holds the link type,
// and the modify, delete and test handlers use it to find the link's values, so the column order
// must not change alone.
void TfrmConfig::RefreshUpperLinks() {
  lvRemoteAR->setRowCount(0);
  if (!LinkFileName.empty())
    for (const TUpperLinkRow& r : ReadUpperLinks(LinkFileName))
      AddListRow(lvRemoteAR, {r.Type, r.Name, r.Protocol, r.Address, r.Port});
  const bool any = lvRemoteAR->rowCount() > 0;
  BitBtnRemoteSocketModi->setEnabled(any);
  BitBtnRemoteSocketDele->setEnabled(any);
}

// Shared by add and modify: add passes empty texts and protocol -1, modify passes the stored
// values and locks the name. Nothing is written unless the dialog is accepted.
void TfrmConfig::EditUpperLink(const std::string& type, const std::string& prefix, const std::string& name,
                               bool nameEditable, int protocol, const std::string& address,
                               const std::string& port) {
  TfrmUpperPamater dialog(this);
  dialog.SetLinkType(type, prefix);
  dialog.SetName(name, nameEditable);
  dialog.SetProtocolIndex(protocol);
  dialog.SetAddressPort(address, port);
  dialog.SetCiphers({Gbk("不加密")}, 0);
  if (dialog.exec() == QDialog::Accepted) {
    const TUpperLinkInput in = dialog.Input();
    std::string error;
    // The surrounding blanks are trimmed here, so the file gets the trimmed name, address and
    // port.
    if (!WriteUpperLink(LinkFileName, dialog.KeyPrefix(), TrimText(in.Name), TrimText(in.Address),
                        TrimText(in.Port), &error)) {
      AppException(error);
      ShowBox(this, Gbk("保存配置文件失败：") + error, TBoxKind::Error);
    }
  }
  // Whatever happened, the list shows what the file holds now.
  RefreshUpperLinks();
}

void TfrmConfig::BitBtnRemoteSocketAddClick() {
  std::vector<TUpperLinkRow> rows;
  for (int r = 0; r < lvRemoteAR->rowCount(); ++r) {
    const std::vector<std::string> c = ListRow(lvRemoteAR, r);
    // ListRow gives one text per table column, so c[4] needs the five columns RefreshUpperLinks
    // fills: type, name, protocol, address and port.
    rows.push_back({c[0], c[1], c[2], c[3], c[4]});
  }
  // The plan is made from the links already listed: it holds either a refusal text, which ends the
  // add before any dialog opens, or the type and key prefix for the new link.
  const TUpperLinkAdd plan = PlanUpperLinkAdd(rows);
  if (!plan.refusal.empty()) {
    ShowBox(this, plan.refusal, TBoxKind::Information);
    return;
  }
  EditUpperLink(plan.type, plan.prefix, "", true, -1, "", "");
}

void TfrmConfig::BitBtnRemoteSocketModiClick() {
  const int row = SelectedRow(lvRemoteAR);
  if (row < 0) {
    ShowBox(this, Gbk("请选择一行！"), TBoxKind::Information);
    return;
  }
  const std::string caption = ListRow(lvRemoteAR, row)[0];
  // The values come from the file again rather than from the list's cells. The stored protocol is
  // turned into an entry index and the port into text, as EditUpperLink expects.
  const TUpperLinkValues p = ReadUpperLinkParams(LinkFileName, caption);
  EditUpperLink(caption, LinkPrefixOf(caption), p.Name, false, ProtocolEntryOf(p.Protocol), p.Address,
                std::to_string(p.Port));
}

void TfrmConfig::BitBtnRemoteSocketDeleClick() {
  const int row = SelectedRow(lvRemoteAR);
  if (row < 0) {
    ShowBox(this, Gbk("请选择一行！"), TBoxKind::Information);
    return;
  }
  const std::string caption = ListRow(lvRemoteAR, row)[0];
  // ShowBox answers true only for agreement, so "取消" returns with the file untouched.
  if (!ShowBox(this, Gbk("确实要删除") + "\"" + caption + "\"" + Gbk("吗?"), TBoxKind::Information,
               TBoxButtons::OkCancel))
    return;
  std::string error;
  // The type shown in the row gives the key prefix of the link to clear. The list is reread after
  // a failure as well, so it keeps matching the file.
  if (!ClearUpperLink(LinkFileName, LinkPrefixOf(caption), &error)) {
    AppException(error);
    ShowBox(this, Gbk("保存配置文件失败：") + error, TBoxKind::Error);
  }
  RefreshUpperLinks();
}

void TfrmConfig::btnTestClick() {
  const int row = SelectedRow(lvRemoteAR);
  if (row < 0) {
    ShowBox(this, Gbk("请选择一行！"), TBoxKind::Information);
    return;
  }
  // Tested before the label and button change, so a running test keeps its own display.
  if (linkTest_->Busy()) return;
  const std::string caption = ListRow(lvRemoteAR, row)[0];
  lblTestState->setText(UiText("正在测试连接，请稍候……"));
  btnTest->setEnabled(false);
  // The file is read here, before Start is entered. The callback uses this dialog and its widgets,
  // so it has to run on the window thread and while the dialog still exists.
  linkTest_->Start(caption, ReadUpperLinkParams(LinkFileName, caption), [this](const TLinkTestResult& r) {
    // The label and button are restored before the box, which waits for the user; an empty message
    // ends the test without a box.
    lblTestState->clear();
    btnTest->setEnabled(true);
    if (!r.message.empty()) ShowBox(this, r.message, r.ok ? TBoxKind::Information : TBoxKind::Error);
  });
}

}  // namespace kelv
