#pragma once
// The answer threads of the asynchronous link. The link's thread only opens
// and matches answers; the formatting of each matched answer and the write to
// its client run here. Every connection belongs to one of the threads (by its
// slot), so one connection's answers are finished and written in the order
// the link thread handed them over, and a connection's finished answers
// leave in one write per batch.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/FuncTables.h"

namespace kelv {

struct TProcessData;

// One matched answer on its way to its client; without a Target, only the
// connection's finished answers are to be sent.
struct TAnswerJob {
  ConnId Conn = 0;
  // The request it answers: an identity only, looked up again under its
  // list's lock, since the connection may have closed meanwhile.
  const TProcessData* Target = nullptr;
  uint16_t SubId = 0;
  int16_t UpperFunc = 0;
  int32_t RetCode = 0;
  std::string Body;  // the answer's body as decoded
  bool Echo = false;
  std::string RequestCopy;  // the request's own body, for the functions that echo it
  std::string Account;
};

class TAnswerThreads {
 public:
  // Finish formats one job's answer and puts it into its request; Send makes
  // a connection's finished answers leave. Neither is called under a lock of
  // this class.
  TAnswerThreads(std::function<void(TAnswerJob&)> finish, std::function<void(ConnId)> send);
  ~TAnswerThreads();
  TAnswerThreads(const TAnswerThreads&) = delete;
  TAnswerThreads& operator=(const TAnswerThreads&) = delete;

  // How many threads there are to be; 0: the work is done on the caller's
  // thread. Takes effect at the next start.
  void SetCount(int count);
  int Count() const;
  // Hands the jobs over, each to the thread of its connection; jobs is left empty.
  void Post(std::vector<TAnswerJob>& jobs);
  // Finishes what was handed over and ends the threads; a later Post starts them again.
  void Stop();

 private:
  struct Worker {
    std::mutex mu;
    std::condition_variable wake;
    std::vector<TAnswerJob> queue;
    bool stop = false;
    std::thread thread;
  };
  void Run(Worker& worker);
  void Handle(std::vector<TAnswerJob>& jobs);

  std::function<void(TAnswerJob&)> finish_;
  std::function<void(ConnId)> send_;
  mutable std::mutex mu_;  // the threads' start and end, and the count
  std::vector<std::unique_ptr<Worker>> workers_;
  int count_ = 0;
};

}  // namespace kelv
