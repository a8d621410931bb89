#pragma once
// Errors that escape an event handler on the window thread are written to the
// day's log file as "未知系统错误:" + message, and the program goes on; nobody
// is shown a dialog.

#include <QApplication>
#include <functional>
#include <string>

namespace kelv {

class TLogWriters;

// The log that takes the lines; nullptr removes it (lines then go to stderr).
void InstallAppException(TLogWriters* log);
bool AppExceptionInstalledFor(const TLogWriters* log);

// Writes the line for an error with the given message (GBK).
void AppException(const std::string& message);

// Runs a handler under the one catch every window-thread handler uses.
// Returns false when the handler raised.
bool Guarded(const std::function<void()>& handler);

// The application of the program: anything a handler lets escape is caught
// before it leaves Qt's dispatch.
class TKelvApplication : public QApplication {
 public:
  TKelvApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;

  // The body of notify, apart so that it can be exercised without replacing
  // the running application.
  static bool NotifyGuarded(const std::function<bool()>& dispatch);
};

}  // namespace kelv
