// Qt's own texts in the console's language: the box buttons and the file
// dialogs' captions come from Qt's Chinese translation once it is installed.
#include "console/QtTranslation.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>

#include "platform/Gbk.h"
#include "console/QtText.h"

namespace kelv {
namespace {

TEST(QtTranslation, BoxButtonsReadChinese) {
  ASSERT_TRUE(InstallQtTranslation(*QCoreApplication::instance()))
      << "Qt's Chinese translation (qt6-translations-l10n) is not installed";
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Yes |
                       QDialogButtonBox::No);
  struct Case {
    QDialogButtonBox::StandardButton button;
    const char* english;
  } cases[] = {{QDialogButtonBox::Ok, "OK"},
               {QDialogButtonBox::Cancel, "Cancel"},
               {QDialogButtonBox::Yes, "Yes"},
               {QDialogButtonBox::No, "No"}};
  for (const Case& c : cases) {
    const QString text = box.button(c.button)->text().remove(QLatin1Char('&'));
    EXPECT_NE(text, QLatin1String(c.english));
    EXPECT_GT(text.front().unicode(), 0x2E80u) << text.toStdString();
  }
  EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&')).left(2),
            ToQString(Gbk("取消")));
}

}  // namespace
}  // namespace kelv
