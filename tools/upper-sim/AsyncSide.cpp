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

AsyncSide::AsyncSide(Responder& responder, SimLog& log, AsyncFaults& faults, std::string secret, uint16_t port)
    : responder_(responder), log_(log), faults_(faults), secret_(std::move(secret)), port_(port) {}

AsyncSide::~AsyncSide() { Stop(); }

std::unique_ptr<Server> AsyncSide::MakeServer(uint64_t generation) {
  Server::Options o;
  o.secret = secret_;
  o.port = port_;
  auto server = std::make_unique<Server>(o);
  Server* s = server.get();
  server->SetRefuseLogin(refuseLogin_);
  server->SetEventHandler([this](Server::ConnId conn, Server::Event e) {
    log_.Line("EVENT\tasync conn=" + std::to_string(conn) + "\t" + EventName(e));
  });
  server->SetMessageHandler([this, s, generation](Server::ConnId conn, const std::string& message) {
    OnMessage(*s, generation, conn, message);
  });
  return server;
}

bool AsyncSide::Start(std::string* error) {
  auto server = MakeServer(0);
  if (!server->Start(error)) return false;
  port_ = server->Port();
  std::lock_guard lock(mu_);
  server_ = std::move(server);
  stopping_ = false;
  delayThread_ = std::thread([this] { DelayLoop(); });
  return true;
}

void AsyncSide::Stop() {
  std::unique_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    server = std::move(server_);
    queue_.clear();
  }
  cv_.notify_all();
  if (delayThread_.joinable()) delayThread_.join();
  if (server) server->Stop();
}

void AsyncSide::SetRefuseLogin(bool refuse) {
  refuseLogin_ = refuse;
  std::lock_guard lock(mu_);
  if (server_) server_->SetRefuseLogin(refuse);
}

bool AsyncSide::SetRefuseConnect(bool refuse, std::string* error) {
  std::unique_ptr<Server> old;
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

void AsyncSide::OnMessage(Server& server, uint64_t generation, Server::ConnId conn, const std::string& message) {
  const std::string who = "async conn=" + std::to_string(conn);
  TUpperHead head;
  if (!DecodeUpperHead(reinterpret_cast<const uint8_t*>(message.data()), message.size(), &head)) {
    // Without a header there is no PacketId to answer under.
    log_.Line("REQUEST\t" + who + "\tresult=refused:" + std::to_string(message.size()) +
              " bytes, no header\tret=none");
    return;
  }
  Reply reply = responder_.Answer(Link::kAsync, who, head, std::string_view(message).substr(kUpperHeadSize));
  if (faults_.drop) {
    log_.Line("FAULT\t" + who + "\tdropped instead of answering");
    server.Drop(conn);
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
  AppendUpperHead(out, ans);
  out += reply.body;

  if (faults_.late) {
    std::lock_guard lock(mu_);
    if (generation == generation_ && queue_.size() < kMaxDelayed) {
      queue_.push_back({SteadyMs() + faults_.lateMs, generation, conn, std::move(out)});
      cv_.notify_all();
      return;
    }
  }
  server.Send(conn, out);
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
