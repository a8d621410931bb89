#pragma once
// The asynchronous link's end: accepts the gateway, answers its requests
// through the responder, and misbehaves as its fault switches say. The link's
// own thread only reads and opens messages; answering them is the work of a
// few threads of their own, each request going to the thread its PacketId
// picks, so that the answers of one client connection keep their order. Late
// answers wait on a thread of their own so that the link keeps serving.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Responder.h"
#include "SimLog.h"
#include "platform/AsyncLinkServer.h"

namespace kelv::uppersim {

struct AsyncFaults {
  std::atomic<bool> late{false};        // answers leave lateMs after the request
  std::atomic<int> lateMs{9000};
  std::atomic<bool> foreignId{false};   // answers carry another PacketId
  std::atomic<bool> unknownFunc{false}; // answers carry an upper function nobody asked for
  std::atomic<bool> drop{false};        // a request closes its connection instead of an answer
};

// The upper function the unknown-function fault answers with.
inline constexpr int16_t kForeignAnswerFunc = 32000;

class AsyncSide {
 public:
  static constexpr size_t kMaxWorkers = 16;

  // workers: threads answering requests (1 keeps every answer in the order
  // its request came).
  AsyncSide(Responder& responder, SimLog& log, AsyncFaults& faults, std::string secret, uint16_t port,
            size_t workers = 1);
  ~AsyncSide();
  AsyncSide(const AsyncSide&) = delete;
  AsyncSide& operator=(const AsyncSide&) = delete;

  bool Start(std::string* error);
  void Stop();
  uint16_t Port() const { return port_; }

  void SetRefuseLogin(bool refuse);
  // Closes the listener, so that every connect is refused (the gateway's
  // link reports 18005), or opens it again on the same port.
  bool SetRefuseConnect(bool refuse, std::string* error);
  void DropAll();
  // Serves a connection accepted on the shared port. While connections are
  // refused it is closed at once, the nearest a taken connection can come.
  void Adopt(int fd);

 private:
  struct Delayed {
    int64_t dueMs;
    uint64_t generation;
    comm32::AsyncLinkServer::ConnId conn;
    std::string message;
  };
  struct Job {
    uint64_t generation;
    comm32::AsyncLinkServer::ConnId conn;
    std::string message;
  };
  // One answering thread and the requests waiting for it.
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Job> jobs;
    bool stopping = false;
    std::thread thread;
  };
  std::unique_ptr<comm32::AsyncLinkServer> MakeServer(uint64_t generation);
  void Dispatch(uint64_t generation, comm32::AsyncLinkServer::ConnId conn, const std::string& message);
  void WorkLoop(Worker& w);
  void Answer(const Job& job);
  // Sends or drops on the server of the job's generation, if it still serves.
  void Deliver(uint64_t generation, comm32::AsyncLinkServer::ConnId conn, const std::string* answer);
  void DelayLoop();

  Responder& responder_;
  SimLog& log_;
  AsyncFaults& faults_;
  const std::string secret_;
  uint16_t port_;
  std::atomic<bool> refuseLogin_{false};

  std::mutex mu_;  // server_, generation_ and the queue
  std::condition_variable cv_;
  std::shared_ptr<comm32::AsyncLinkServer> server_;
  uint64_t generation_ = 0;
  std::vector<Delayed> queue_;
  bool stopping_ = false;
  std::thread delayThread_;

  const size_t workerCount_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace kelv::uppersim
