/*
 * Shows the product's logo, texts and web address in a small fixed-size window and opens the
 * address when it is clicked. The constructor takes the texts from the deployment settings and
 * lets AboutWebUrl decide once whether the address may be opened. The result stays in url_, which
 * both the link's look and the click depend on. A click travels from eventFilter to
 * lblHttpAddressClick and on to openUrl_, because a QLabel has no clicked signal of its own.
 */
#include "console/About.h"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/AboutLogo.h"
#include "console/JpegImage.h"
#include "console/ViewerFrame.h"
#include "messaging/NewFunction.h"
#include "platform/Deployment.h"
#include "service/State/AppException.h"
#include "console/QtText.h"

namespace kelv {

// The tests run from cheap to specific, and the first that fails ends with nullopt. Strict parsing
// rejects malformed text instead of repairing it. A bare host name has no scheme, so it counts as
// relative and is refused even though a browser would take it.
std::optional<QUrl> AboutWebUrl(const std::string& gbkAddress) {
  const QString text = ToQString(TrimBlanks(gbkAddress));
  if (text.isEmpty()) return std::nullopt;
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
  return url;
}

TfrmAbout::TfrmAbout(QWidget* parent, TOpenUrl openUrl) : QDialog(parent), openUrl_(std::move(openUrl)) {
  // From here on openUrl_ can be called, so lblHttpAddressClick needs no test for an empty
  // handler.
  if (!openUrl_) openUrl_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  setObjectName(QStringLiteral("frmAbout"));
  setWindowTitle(UiText("关于"));
  setFont(ConsoleFont());
  setFixedSize(331, 192);

  // The shared pointer keeps the settings alive while the reference below points into them;
  // defaults serves when there are none.
  const std::shared_ptr<const DeploymentSettings> current = CurrentDeployment();
  const DeploymentSettings defaults;
  const DeploymentSettings& deployment = current ? *current : defaults;

  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setFixedSize(120, 150);
  Image1->setAlignment(Qt::AlignCenter);
  const std::span<const unsigned char> logo = AboutLogoJpeg();
  std::string error;
  const QImage picture = DecodeJpeg(logo.data(), logo.size(), &error);
  // A logo that does not decode is reported but does not stop the box: the label keeps its fixed
  // size, so the layout stays the same, and LogoShown stays false.
  if (picture.isNull()) {
    AppException("About logo: " + error);
  } else {
    Image1->setPixmap(QPixmap::fromImage(picture));
    logoShown_ = true;
  }

  Label1 = MakePlainLabel(QStringLiteral("QuorvaneIlvastro"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  QFont bold = Label1->font();
  bold.setBold(true);
  Label1->setFont(bold);
  Label2 = MakePlainLabel(QStringLiteral("Version 6.0"), this);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label3 = MakePlainLabel(ToQString(deployment.aboutMakerLine1), this);
  Label3->setObjectName(QStringLiteral("Label3"));
  Label4 = MakePlainLabel(ToQString(deployment.aboutMakerLine2), this);
  Label4->setObjectName(QStringLiteral("Label4"));
  Bevel1 = new QFrame(this);
  Bevel1->setObjectName(QStringLiteral("Bevel1"));
  Bevel1->setFrameShape(QFrame::HLine);
  Bevel1->setFrameShadow(QFrame::Sunken);

  // The label shows the trimmed address even when it is no link; url_ is then empty and a click
  // does nothing.
  url_ = AboutWebUrl(deployment.aboutWebAddress);
  lblHttpAddress = MakePlainLabel(ToQString(TrimBlanks(deployment.aboutWebAddress)), this);
  lblHttpAddress->setObjectName(QStringLiteral("lblHttpAddress"));
  // Only an address that can be opened looks like a link and takes the
  // pointing hand; the arrow stays everywhere else.
  if (url_) {
    QFont link = lblHttpAddress->font();
    link.setUnderline(true);
    lblHttpAddress->setFont(link);
    QPalette palette = lblHttpAddress->palette();
    palette.setColor(QPalette::WindowText, Qt::blue);
    lblHttpAddress->setPalette(palette);
    lblHttpAddress->setCursor(Qt::PointingHandCursor);
  }
  lblHttpAddress->installEventFilter(this);

  BtnOk = new QPushButton(UiText("确认"), this);
  BtnOk->setObjectName(QStringLiteral("BtnOk"));
  BtnOk->setDefault(true);
  connect(BtnOk, &QPushButton::clicked, this, [this] { BtnOkClick(); });

  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  texts->addWidget(Label1);
  texts->addWidget(Label2);
  texts->addSpacing(6);
  texts->addWidget(Label3);
  texts->addWidget(Label4);
  texts->addStretch(1);
  texts->addWidget(Bevel1);
  texts->addWidget(lblHttpAddress);
  auto* okRow = new QHBoxLayout;
  okRow->addStretch(1);
  okRow->addWidget(BtnOk);
  texts->addLayout(okRow);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 21, 12, 12);
  layout->setSpacing(12);
  layout->addWidget(Image1, 0, Qt::AlignLeft | Qt::AlignVCenter);
  layout->addLayout(texts, 1);
  // The address is the deployment's and may be long: it is cut, not allowed
  // to widen the fixed window.
  lblHttpAddress->setMinimumWidth(0);
  // Ignored makes the layout disregard the text's own width, so a long text is clipped at the
  // label's edge.
  lblHttpAddress->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  for (QLabel* l : {Label3, Label4}) l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void TfrmAbout::BtnOkClick() { accept(); }

void TfrmAbout::lblHttpAddressClick() {
  // Nothing to tell the operator when the desktop cannot open it.
  if (url_) openUrl_(*url_);
}

// The click counts on release of the left button, and only while the pointer is still over the
// label, so moving off before letting go cancels it. The position is relative to the label, as is
// its rect.
bool TfrmAbout::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lblHttpAddress && event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && lblHttpAddress->rect().contains(mouse->position().toPoint())) {
      Guarded([this] { lblHttpAddressClick(); });
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace kelv
