#include "AsyncSide.h"

#include <algorithm>
#include <chrono>

#include <unistd.h>

#include "messaging/UpperHead.h"

namespace kelv::uppersim {
namespace {

using Server = comm32::AsyncLinkServer;

// Late answers waiting at once; a flood of requests beyond it is answered at once.
constexpr size_t kMaxDelayed = 4096;
// Requests waiting for one answering thread. The link's thread never waits
// for room (it also writes the answers the answering threads wait to send),
// so past this a request is refused; the gateway's own limits on waiting
// requests keep it far below.
constexpr size_t kMaxQueuedJobs = 1 << 20;
// How long an answer waits for room on its connection before it is given up.
constexpr std::chrono::milliseconds kWaitForRoom{10000};

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* EventName(Server::Event e) {
  switch (e) {
    case Server::Event::kAccepted: return "accepted";
    case Server::Event::kLoggedIn: return "logged-in";
    case Server::Event::kLoginRefused: return "login-refused";
    case Server::Event::kClosed: return "closed";
  }
  return "?";
}

}  // namespace

AsyncSide::AsyncSide(Responder& responder, SimLog& log, AsyncFaults& faults, std::string secret, uint16_t port,
                     size_t workers)
    : responder_(responder),
      log_(log),
      faults_(faults),
      secret_(std::move(secret)),
      port_(port),
      workerCount_(std::clamp<size_t>(workers, 1, kMaxWorkers)) {}

AsyncSide::~AsyncSide() { Stop(); }

std::unique_ptr<Server> AsyncSide::MakeServer(uint64_t generation) {
  Server::Options o;
  o.secret = secret_;
  o.port = port_;
  auto server = std::make_unique<Server>(o);
  server->SetRefuseLogin(refuseLogin_);
  server->SetEventHandler([this](Server::ConnId conn, Server::Event e) {
    log_.Line("EVENT\tasync conn=" + std::to_string(conn) + "\t" + EventName(e));
  });
  server->SetMessageHandler([this, generation](Server::ConnId conn, const std::string& message) {
    Dispatch(generation, conn, message);
  });
  return server;
}

bool AsyncSide::Start(std::string* error) {
  for (size_t i = 0; i < workerCount_; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    Worker& w = *workers_.back();
    w.thread = std::thread([this, &w] { WorkLoop(w); });
  }
  auto server = MakeServer(0);
  if (!server->Start(error)) {
    Stop();
    return false;
  }
  port_ = server->Port();
  std::lock_guard lock(mu_);
  server_ = std::move(server);
  stopping_ = false;
  delayThread_ = std::thread([this] { DelayLoop(); });
  return true;
}

void AsyncSide::Stop() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    server = std::move(server_);
    queue_.clear();
  }
  cv_.notify_all();
  if (delayThread_.joinable()) delayThread_.join();
  // The server first: once it has stopped no request is handed on.
  if (server) server->Stop();
  for (auto& w : workers_) {
    {
      std::lock_guard lock(w->mu);
      w->stopping = true;
      w->jobs.clear();
    }
    w->cv.notify_all();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
  workers_.clear();
}

void AsyncSide::SetRefuseLogin(bool refuse) {
  refuseLogin_ = refuse;
  std::lock_guard lock(mu_);
  if (server_) server_->SetRefuseLogin(refuse);
}

bool AsyncSide::SetRefuseConnect(bool refuse, std::string* error) {
  std::shared_ptr<Server> old;
  {
    std::lock_guard lock(mu_);
    if (refuse == !server_) return true;
    if (refuse) {
      old = std::move(server_);
      ++generation_;
      queue_.clear();  // their connections go with the listener
    }
  }
  if (refuse) {
    old->Stop();
    return true;
  }
  std::unique_lock lock(mu_);
  auto server = MakeServer(++generation_);
  if (!server->Start(error)) return false;
  server_ = std::move(server);
  return true;
}

void AsyncSide::DropAll() {
  std::lock_guard lock(mu_);
  if (server_) server_->DropAll();
}

void AsyncSide::Adopt(int fd) {
  std::lock_guard lock(mu_);
  if (server_) {
    server_->Adopt(fd);
  } else {
    log_.Line("EVENT\tasync\tconnection closed: connections are refused");
    ::close(fd);
  }
}

void AsyncSide::Dispatch(uint64_t generation, Server::ConnId conn, const std::string& message) {
  TUpperHead head;
  const bool hasHead = DecodeUpperHead(reinterpret_cast<const uint8_t*>(message.data()), message.size(), &head);
  Worker& w = *workers_[hasHead ? static_cast<uint32_t>(head.PacketId) % workers_.size() : 0];
  {
    std::lock_guard lock(w.mu);
    if (w.stopping) return;
    if (w.jobs.size() < kMaxQueuedJobs) {
      w.jobs.push_back({generation, conn, message});
      if (w.jobs.size() == 1) w.cv.notify_one();
      return;
    }
  }
  log_.Line("EVENT\tasync conn=" + std::to_string(conn) + "\trequest refused: " +
            std::to_string(kMaxQueuedJobs) + " requests already wait for an answer");
}

void AsyncSide::WorkLoop(Worker& w) {
  std::vector<Job> batch;
  for (;;) {
    {
      std::unique_lock lock(w.mu);
      w.cv.wait(lock, [&] { return !w.jobs.empty() || w.stopping; });
      if (w.stopping) return;
      batch.swap(w.jobs);
    }
    for (const Job& job : batch) Answer(job);
    batch.clear();
  }
}

void AsyncSide::Deliver(uint64_t generation, Server::ConnId conn, const std::string* answer) {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    if (generation != generation_ || !server_) return;  // its listener has gone
    server = server_;
  }
  // Sealing happens outside the lock, so the answering threads seal at once;
  // a server stopped meanwhile only refuses. While the gateway's side of the
  // connection is full, the answer waits for room rather than being lost.
  if (answer) server->Send(conn, *answer, kWaitForRoom);
  else server->Drop(conn);
}

void AsyncSide::Answer(const Job& job) {
  const std::string& message = job.message;
  const std::string who = "async conn=" + std::to_string(job.conn);
  TUpperHead head;
  if (!DecodeUpperHead(reinterpret_cast<const uint8_t*>(message.data()), message.size(), &head)) {
    // Without a header there is no PacketId to answer under.
    if (log_.RequestLines())
      log_.Line("REQUEST\t" + who + "\tresult=refused:" + std::to_string(message.size()) +
              " bytes, no header\tret=none");
    return;
  }
  // Whether and how late it is answered is fixed before the request is
  // logged: a controller that has seen the request line and then changes the
  // delay changes it for later requests only.
  const bool late = faults_.late;
  const int64_t dueMs = SteadyMs() + faults_.lateMs;
  Reply reply = responder_.Answer(Link::kAsync, who, head, std::string_view(message).substr(kUpperHeadSize));
  if (faults_.drop) {
    log_.Line("FAULT\t" + who + "\tdropped instead of answering");
    Deliver(job.generation, job.conn, nullptr);
    return;
  }
  TUpperHead ans;
  ans.Flag = 1;
  ans.IsAnswer = 1;
  ans.SubId = head.SubId;
  ans.UpperFunc = faults_.unknownFunc ? kForeignAnswerFunc : head.UpperFunc;
  ans.PacketId = faults_.foreignId ? static_cast<int32_t>(static_cast<uint32_t>(head.PacketId) + 1u) : head.PacketId;
  ans.BodyLen = static_cast<int32_t>(reply.body.size());
  ans.RetCode = reply.retCode;
  std::string out;
  out.reserve(kUpperHeadSize + reply.body.size());
  AppendUpperHead(out, ans);
  out += reply.body;

  if (late) {
    std::lock_guard lock(mu_);
    if (job.generation == generation_ && queue_.size() < kMaxDelayed) {
      queue_.push_back({dueMs, job.generation, job.conn, std::move(out)});
      cv_.notify_all();
      return;
    }
  }
  Deliver(job.generation, job.conn, &out);
}

void AsyncSide::DelayLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = std::min_element(queue_.begin(), queue_.end(),
                                  [](const Delayed& a, const Delayed& b) { return a.dueMs < b.dueMs; });
    int64_t wait = first->dueMs - SteadyMs();
    if (wait > 0) {
      cv_.wait_for(lock, std::chrono::milliseconds(wait));
      continue;
    }
    Delayed d = std::move(*first);
    queue_.erase(first);
    if (d.generation == generation_ && server_) server_->Send(d.conn, d.message);
  }
}

}  // namespace kelv::uppersim
