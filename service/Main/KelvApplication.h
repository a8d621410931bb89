#pragma once
// The application of the program: anything a handler lets escape is caught
// before it leaves Qt's dispatch and logged as every other escaped error is
// (see AppException).

#include <QApplication>
#include <functional>

namespace kelv {

class TKelvApplication : public QApplication {
 public:
  TKelvApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;

  // The body of notify, apart so that it can be exercised without replacing
  // the running application.
  static bool NotifyGuarded(const std::function<bool()>& dispatch);
};

}  // namespace kelv
