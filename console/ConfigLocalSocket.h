#pragma once
// TfrmConfigLocalSocket: one local listener (name, address, listen port,
// broadcast send port), checked against the other listeners before OK.

#include <QDialog>
#include <string>
#include <vector>

#include "console/DialogSupport.h"

class QGroupBox;
class QLineEdit;
class QPushButton;

namespace kelv {

struct TLocalSocketInput {
  std::string Name, Address, Port, SendUdpPort;  // GBK, as typed
};

// The checks of "确认" in their order; existingRows are the stored listener
// rows, editedRow the index among them of the row being changed (-1: adding).
TCheckResult CheckLocalSocket(const TLocalSocketInput& in, const std::vector<std::string>& existingRows,
                              int editedRow);

class TfrmConfigLocalSocket : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmConfigLocalSocket(QWidget* parent = nullptr);

  TLocalSocketInput Input() const;

  QGroupBox* GroupBox1 = nullptr;
  QLineEdit *EdtName = nullptr, *EdtAddress = nullptr, *EdtPort = nullptr, *EdtSendUdpPort = nullptr;
  QPushButton *BtnOk = nullptr, *btnCancel = nullptr;

  // Stored texts of the listener rows to compare with, and which of them is
  // being changed (-1 when adding).
  std::vector<std::string> ExistingRows;
  int EditedRow = -1;

  void BtnOkClick();
};

}  // namespace kelv
