#pragma once
// TfrmAbout ("关于..."): the product's logo, title and version, the two lines
// naming the maker and the maker's web address as a link. The maker's texts
// and address are the deployment's (platform/Deployment.h).

#include <QDialog>
#include <QUrl>
#include <functional>
#include <optional>
#include <string>

class QFrame;
class QLabel;
class QPushButton;

namespace kelv {

// The address as a link the About box may open: an http or https address
// with a host, blanks at both ends ignored. Anything else (a file, a mail or
// script address, a bare word) is no link: opening it could run or reveal
// something on the operator's machine.
std::optional<QUrl> AboutWebUrl(const std::string& gbkAddress);

class TfrmAbout : public QDialog {
  Q_OBJECT

 public:
  // Opens a web address with the desktop's handler, without a shell.
  using TOpenUrl = std::function<bool(const QUrl&)>;

  // Texts from the deployment in use (its defaults when none is loaded);
  // openUrl replaces the desktop's handler (tests).
  explicit TfrmAbout(QWidget* parent = nullptr, TOpenUrl openUrl = nullptr);

  void BtnOkClick();
  void lblHttpAddressClick();
  // The logo decoded and shown.
  bool LogoShown() const { return logoShown_; }

  QLabel* Image1 = nullptr;
  QLabel *Label1 = nullptr, *Label2 = nullptr, *Label3 = nullptr, *Label4 = nullptr;
  QFrame* Bevel1 = nullptr;
  QLabel* lblHttpAddress = nullptr;
  QPushButton* BtnOk = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TOpenUrl openUrl_;
  std::optional<QUrl> url_;
  bool logoShown_ = false;
};

}  // namespace kelv
