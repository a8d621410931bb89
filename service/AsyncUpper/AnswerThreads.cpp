/*
 * Spreads answer jobs over worker threads by connection slot and runs each batch in two steps:
 * finish the jobs, then send once per connection. Post starts the workers when there are none and
 * fills their queues; Run takes a whole queue at a time and gives it to Handle. With a count of 0,
 * Post calls Handle itself. Where both locks are needed, mu_ is taken before a worker's own.
 */
#include "service/AsyncUpper/AnswerThreads.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <pthread.h>
#include <utility>

namespace kelv {

TAnswerThreads::TAnswerThreads(std::function<void(TAnswerJob&)> finish, std::function<void(ConnId)> send)
    : finish_(std::move(finish)), send_(std::move(send)) {}

TAnswerThreads::~TAnswerThreads() { Stop(); }

void TAnswerThreads::SetCount(int count) {
  std::lock_guard<std::mutex> g(mu_);
  count_ = std::max(0, count);
}

int TAnswerThreads::Count() const {
  std::lock_guard<std::mutex> g(mu_);
  return count_;
}

void TAnswerThreads::Handle(std::vector<TAnswerJob>& jobs) {
  std::vector<ConnId> due;
  due.reserve(jobs.size());
  for (TAnswerJob& job : jobs) {
    if (job.Target != nullptr) {
      try {
        finish_(job);
      } catch (const std::exception&) {
        // The request keeps waiting and expires; the thread goes on.
      }
    }
    // Added even without a Target or after a failed finish, since answers finished earlier may
    // still be waiting to leave.
    due.push_back(job.Conn);
  }
  // Once per connection: all it has finished leaves in one write.
  std::sort(due.begin(), due.end());
  due.erase(std::unique(due.begin(), due.end()), due.end());
  for (ConnId id : due) {
    try {
      send_(id);
    } catch (const std::exception&) {
      // A failed send is the sender's to log; the others still go.
    }
  }
}

void TAnswerThreads::Run(Worker& worker) {
  // Named, so that a per-thread view of the process tells them apart.
  pthread_setname_np(pthread_self(), "kelv-answer");
  std::vector<TAnswerJob> jobs;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(worker.mu);
      worker.wake.wait(lock, [&] { return worker.stop || !worker.queue.empty(); });
      // An empty queue here means stop was set; jobs still queued at a stop are handled first, and
      // the next pass ends the thread.
      if (worker.queue.empty()) return;
      jobs.swap(worker.queue);
    }
    Handle(jobs);
    jobs.clear();
  }
}

void TAnswerThreads::Post(std::vector<TAnswerJob>& jobs) {
  if (jobs.empty()) return;
  std::lock_guard<std::mutex> g(mu_);
  if (count_ == 0) {
    Handle(jobs);
    jobs.clear();
    return;
  }
  if (workers_.empty()) {
    for (int i = 0; i < count_; ++i) {
      auto w = std::make_unique<Worker>();
      Worker* raw = w.get();
      w->thread = std::thread([this, raw] { Run(*raw); });
      workers_.push_back(std::move(w));
    }
  }
  const size_t n = workers_.size();
  std::vector<std::vector<TAnswerJob>> shares(n);
  for (TAnswerJob& job : jobs) {
    const int32_t slot = ConnIdToSlot(job.Conn);
    // The modulus is the number of running workers, not count_, so a later SetCount cannot move a
    // connection to another thread midway: with 3 workers, slot 7 stays on worker 1.
    shares[static_cast<size_t>(slot < 0 ? 0 : slot) % n].push_back(std::move(job));
  }
  jobs.clear();
  for (size_t i = 0; i < n; ++i) {
    if (shares[i].empty()) continue;
    Worker& w = *workers_[i];
    {
      std::lock_guard<std::mutex> lock(w.mu);
      if (w.queue.empty())
        w.queue.swap(shares[i]);
      else
        std::move(shares[i].begin(), shares[i].end(), std::back_inserter(w.queue));
    }
    w.wake.notify_one();
  }
}

// mu_ stays held through the joins, so no Post can queue jobs on a worker that is ending.
void TAnswerThreads::Stop() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& w : workers_) {
    {
      std::lock_guard<std::mutex> lock(w->mu);
      w->stop = true;
    }
    w->wake.notify_one();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
  workers_.clear();
}

}  // namespace kelv
