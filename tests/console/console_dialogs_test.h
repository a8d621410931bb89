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
#include "service/QtText.h"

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

// A loopback port nobody listens on.
inline uint16_t ClosedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace kelv::test
