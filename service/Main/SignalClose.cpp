/*
 * Turns an asynchronous signal into an ordinary Qt callback: the constructor sets up pipe,
 * notifier and handlers in that order, and the destructor undoes them in reverse.
 */
#include "service/Main/SignalClose.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <stdexcept>

namespace kelv {
namespace {
int g_pipe[2] = {-1, -1};

extern "C" void OnCloseSignal(int) {
  // write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const char b = 1;
  if (g_pipe[1] >= 0) (void)!write(g_pipe[1], &b, 1);
  errno = saved;
}
}  // namespace

TSignalClose::TSignalClose(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  // Non-blocking at both ends: a full pipe cannot stall the handler, and Readable's loop ends once
  // the pipe is empty.
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { Readable(); });
  struct sigaction sa {};
  sa.sa_handler = OnCloseSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

TSignalClose::~TSignalClose() {
  // Default actions return before the pipe closes, so a later signal ends the process.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  notifier_->setEnabled(false);
  const int r = g_pipe[0], w = g_pipe[1];
  g_pipe[0] = g_pipe[1] = -1;
  close(w);
  close(r);
}

// Drains the pipe first, so three signals waiting together give one onSignal_ call.
void TSignalClose::Readable() {
  char buf[64];
  bool any = false;
  while (read(g_pipe[0], buf, sizeof buf) > 0) any = true;
  if (any && onSignal_) onSignal_();
}

}  // namespace kelv
