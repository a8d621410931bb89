#pragma once
// SIGTERM and SIGINT reach the window thread through a pipe: the handler only
// writes one byte, and the window thread does the closing when it reads it.

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace kelv {

class TSignalClose : public QObject {
  Q_OBJECT
 public:
  // One instance per program; onSignal runs on the thread that made it.
  explicit TSignalClose(std::function<void()> onSignal, QObject* parent = nullptr);
  ~TSignalClose() override;

 private:
  void Readable();
  std::function<void()> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kelv
