#pragma once
// TfrmUpperPamater: one upper link (type, name, protocol, address, port and
// cipher), checked before OK. The caller fills it and reads it back.

#include <QDialog>
#include <string>
#include <vector>

#include "console/DialogSupport.h"

class QComboBox;
class QFrame;
class QLineEdit;
class QPushButton;

namespace kelv {

struct TUpperLinkInput {
  std::string Name, Protocol, Address, Port;  // GBK, as typed
};

// The checks of "确认" in their order.
TCheckResult CheckUpperLink(const TUpperLinkInput& in);

class TfrmUpperPamater : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmUpperPamater(QWidget* parent = nullptr);

  // What the caller hands over.
  void SetLinkType(const std::string& typeText, const std::string& keyPrefix);
  void SetName(const std::string& name, bool editable);
  // index into "1 TCP", "2 SPX"; -1 selects none.
  void SetProtocolIndex(int index);
  void SetAddressPort(const std::string& address, const std::string& port);
  void SetCiphers(const std::vector<std::string>& entries, int selected);

  const std::string& KeyPrefix() const { return keyPrefix_; }
  TUpperLinkInput Input() const;

  QFrame* Panel1 = nullptr;
  QLineEdit *edtRemoteType = nullptr, *edtName = nullptr, *edtAddress = nullptr, *edtPort = nullptr;
  QComboBox *cboPro = nullptr, *cboEncrypt = nullptr;
  QPushButton *btnImportKey = nullptr, *BtnOk = nullptr, *btnCancel = nullptr;

  void BtnOkClick();

 private:
  std::string keyPrefix_;
};

}  // namespace kelv
