#include "console/BackgroundJob.h"

#include <QObject>
#include <QThread>
#include <exception>

namespace kelv {

TBackgroundJob::~TBackgroundJob() { Stop(); }

void TBackgroundJob::Stop() {
  if (cancel_) cancel_->store(true);
  if (thread_.joinable()) thread_.join();
  cancel_.reset();
  running_ = false;
}

void TBackgroundJob::Start(QObject* receiver, TWork work, TDone done) {
  Stop();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  cancel_ = cancel;
  running_ = true;
  if (!calls_) {
    calls_ = std::make_unique<TQueuedCalls>();
    calls_->moveToThread(receiver->thread());
  }
  // The finishing call is queued to the receiver's thread: the flag drops it
  // after a Stop, and it goes unrun with the job.
  auto finish = [this, cancel, done = std::move(done)](bool failed, const std::string& error) {
    if (cancel->load()) return;
    running_ = false;
    done(failed ? &error : nullptr);
  };
  thread_ = std::thread([calls = calls_.get(), cancel, work = std::move(work), finish = std::move(finish)] {
    bool failed = false;
    std::string error;
    try {
      work(*cancel);
    } catch (const std::exception& e) {
      failed = true;
      error = e.what();
    } catch (...) {
      failed = true;
    }
    if (cancel->load()) return;
    calls->Post([finish, failed, error] { finish(failed, error); });
  });
}

}  // namespace kelv
