// Saves a picture of each registered window and dialog into the folder named
// on the command line, so the console can be seen without running it.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <cstdio>
#include <memory>
#include <vector>

#include "console/QtTranslation.h"
#include "tools/screenshots/Shots.h"

namespace kelv::shots {

static std::vector<Shot>& AllShots() {
  static std::vector<Shot> shots;
  return shots;
}

Register::Register(QString name, std::function<QWidget*()> make,
                   std::function<void(QWidget*)> prepare) {
  AllShots().push_back({std::move(name), std::move(make), std::move(prepare)});
}

}  // namespace kelv::shots

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The pictures show the console as the program runs it: Qt's own texts in
  // Chinese too.
  kelv::InstallQtTranslation(app);
  // --screen FILE: the whole screen as it is now, with the windows other
  // programs show on it (the running gateway).
  if (argc == 3 && QString(argv[1]) == "--screen") {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QString file = QString::fromLocal8Bit(argv[2]);
    if (screen == nullptr || !screen->grabWindow(0).save(file)) {
      std::fprintf(stderr, "screenshots: cannot save the screen to %s\n", argv[2]);
      return 1;
    }
    std::printf("%s\n", argv[2]);
    return 0;
  }
  if (argc != 2 || QString(argv[1]) == "--help") {
    std::fprintf(argc == 2 ? stdout : stderr, "usage: screenshots OUTPUT-FOLDER | --screen FILE\n");
    return argc == 2 ? 0 : 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(out)) {
    std::fprintf(stderr, "screenshots: cannot make %s\n", argv[1]);
    return 1;
  }
  int failed = 0;
  for (const auto& shot : kelv::shots::AllShots()) {
    std::unique_ptr<QWidget> w(shot.make());
    if (!w) {
      std::fprintf(stderr, "screenshots: %s made nothing\n", qPrintable(shot.name));
      ++failed;
      continue;
    }
    w->show();
    if (shot.prepare) shot.prepare(w.get());
    // Let the widget lay itself out and paint before the picture.
    for (int i = 0; i < 10; ++i) {
      QApplication::processEvents();
      QThread::msleep(20);
    }
    const QString file = out + "/" + shot.name + ".png";
    if (!w->grab().save(file)) {
      std::fprintf(stderr, "screenshots: cannot save %s\n", qPrintable(file));
      ++failed;
      continue;
    }
    std::printf("%s\n", qPrintable(file));
    w->close();
  }
  return failed == 0 ? 0 : 1;
}
