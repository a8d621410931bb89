#pragma once
// A viewer's slow step (reading a large log, rewriting its lines) run on a
// thread of its own, so the window thread, and with it everything the window
// shows, goes on meanwhile. The result is handed back on the window thread.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "console/QueuedCalls.h"

namespace kelv {

class TBackgroundJob {
 public:
  // Given the flag that asks the work to stop early.
  using TWork = std::function<void(const std::atomic<bool>& cancel)>;
  // Runs on the receiver's thread; error is the message of what the work
  // raised, nullptr when it finished normally.
  using TDone = std::function<void(const std::string* error)>;

  TBackgroundJob() = default;
  // Asks a running work to stop and waits for it.
  ~TBackgroundJob();
  TBackgroundJob(const TBackgroundJob&) = delete;
  TBackgroundJob& operator=(const TBackgroundJob&) = delete;

  // Starts work on a new thread (stopping one still running first). When it
  // has ended, done runs on the receiver's thread, unless the job was stopped
  // or is gone by then. The receiver must outlive the job.
  void Start(QObject* receiver, TWork work, TDone done);
  // Asks the work to stop and waits for its thread; done will not run.
  void Stop();
  // From Start until done has run (or Stop); on the receiver's thread.
  bool Running() const { return running_; }

 private:
  std::shared_ptr<std::atomic<bool>> cancel_;
  // Hands the finishing call to the receiver's thread.
  std::unique_ptr<TQueuedCalls> calls_;
  std::thread thread_;
  bool running_ = false;
};

}  // namespace kelv
