#pragma once
// What the console's dialog tests share: system texts for widgets, message
// boxes answered by the test, work on the next modal dialog, and a loopback
// port nobody listens on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QString>
#include <QTest>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/DialogSupport.h"
#include "platform/Gbk.h"
#include "console/QtText.h"

#include "tests/common/Ports.h"

namespace kelv::test {

inline QString Q(std::string_view utf8) { return ToQString(Gbk(utf8)); }

// Answers the dialogs' message boxes and remembers them.
struct Boxes {
  Boxes() {
    SetBoxHandler([this](QWidget*, const std::string& text, TBoxKind kind, TBoxButtons buttons) {
      texts.push_back(text);
      kinds.push_back(kind);
      this->buttons.push_back(buttons);
      if (answers.empty()) return true;
      const bool a = answers.front();
      answers.pop_front();
      return a;
    });
  }
  ~Boxes() { SetBoxHandler(nullptr); }
  std::vector<std::string> texts;
  std::vector<TBoxKind> kinds;
  std::vector<TBoxButtons> buttons;
  std::deque<bool> answers;
};

// Runs action once the next modal dialog is up (the one a click opens).
inline void WhenModal(std::function<void(QWidget*)> action) {
  QTimer::singleShot(0, [action] {
    for (int i = 0; i < 200 && QApplication::activeModalWidget() == nullptr; ++i) QTest::qWait(5);
    action(QApplication::activeModalWidget());
  });
}

// A loopback port nobody listens on: held, never listening, for the
// program's life, so no other test can take it meanwhile.
inline uint16_t ClosedPort() {
  static const HeldTcpPort held;
  return held.Port();
}

}  // namespace kelv::test
