/*
 * Runs client connections on one event-loop thread and turns their byte streams into calls of the
 * registered routines. Calls from other threads check and change a connection's shared fields
 * under one mutex, then post the socket work to the loop, where connecting, reading, writing and
 * closing take place. Outgoing messages gather in a queue per connection, which the loop swaps out
 * and writes as one batch. Routines are called with no lock held, so they may call back into the
 * library. Startup must come before the first AddConnect; Cleanup ends the loop and joins its
 * thread.
 */
#include "platform/AsyncLink.h"

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

namespace kelv::comm32 {

// The length goes out highest byte first: a payload of 300 bytes gets the header 00 00 01 2C.
// Keeping the payload within 1 to kMaxFrameBytes is up to the caller.
std::string MakeFrame(std::string_view payload) {
  std::string frame;
  frame.reserve(kFrameHeaderBytes + payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  frame.append(payload);
  return frame;
}

bool FrameReader::Feed(const char* data, size_t size, std::vector<std::string>& frames) {
  return ForEach(data, size, [&](const char* f, size_t n) {
    frames.emplace_back(f, n);
    return true;
  });
}

namespace {

using asio::ip::tcp;

struct Routines {
  ConnectedRoutine connected;
  DisconnectedRoutine disconnected;
  DataRoutine data;
  EventRoutine event;
  StatusRoutine status;
  BatchEndRoutine batchEnd;
};

enum class State { kPending, kConnecting, kConnected, kClosed };

// Bytes read from the network at once; a whole answer fits.
constexpr size_t kReadBytes = 64 * 1024;

// Handlers and posted calls hold a shared_ptr to this, so it outlives its removal from the map
// until the last of them has returned. Once the object is made, state is written on the I/O thread
// alone, which is why that thread may read it without the lock.
struct Conn {
  Conn(asio::io_context& io, int32_t h, std::string address, int p, int silence)
      : handle(h), host(std::move(address)), port(p), silenceMs(silence), socket(io), connectTimer(io),
        liveTimer(io) {}

  const int32_t handle;
  const std::string host;
  const int port;
  const int silenceMs;

  // Under the library's lock.
  State state = State::kPending;
  // Set by DelConnect or a later AddConnect while the real close still waits in the loop. From
  // then on Send and Room refuse the handle and no more frames are delivered.
  bool closeRequested = false;
  std::string queued;           // frames waiting for the next write
  size_t writingBytes = 0;      // the size of the batch being written
  bool flushScheduled = false;  // the I/O thread owns the queue until it drains it

  // The I/O thread's alone.
  tcp::socket socket;
  asio::steady_timer connectTimer;
  asio::steady_timer liveTimer;
  // Since when a message has gone out with nothing received after it.
  bool awaiting = false;
  // Taken at the first unanswered write; later writes leave it alone, so steady sending cannot put
  // off the check.
  std::chrono::steady_clock::time_point awaitingSince;
  std::string writing;  // the batch being written
  FrameReader reader;
  std::unique_ptr<char[]> readBuf;
};

// Errors of other categories, such as end of file or a failed name lookup, carry values that are
// not errno numbers, so they are reported as 0.
int ErrorNumber(const std::error_code& ec) {
  return ec.category() == asio::system_category() ? ec.value() : 0;
}

}  // namespace

struct Library::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  std::mutex mu;  // connections, their states and send queues, running
  std::map<int32_t, std::shared_ptr<Conn>> conns;
  int32_t lastHandle = 0;
  bool running = false;
  int silenceMs = kDefaultSilenceMs;

  std::mutex routinesMu;
  std::shared_ptr<const Routines> routines = std::make_shared<Routines>();

  std::shared_ptr<const Routines> Snapshot() {
    std::lock_guard lock(routinesMu);
    return routines;
  }

  // Copies the current set, changes one member and publishes the copy; a published set is not
  // altered. A snapshot taken earlier stays valid, so a read that is halfway through its frames
  // finishes with the routines it started with.
  template <typename F>
  int Register(F Routines::*member, F routine) {
    std::lock_guard lock(routinesMu);
    auto next = std::make_shared<Routines>(*routines);
    (*next).*member = std::move(routine);
    routines = std::move(next);
    return 0;
  }

  // Everything below runs on the I/O thread.
  void Close(const std::shared_ptr<Conn>& c, int32_t status, int sysError);
  void StartConnect(const std::shared_ptr<Conn>& c);
  void OnConnected(const std::shared_ptr<Conn>& c, const std::error_code& ec);
  void WatchSilence(const std::shared_ptr<Conn>& c);
  void ReadMore(const std::shared_ptr<Conn>& c);
  void OnRead(const std::shared_ptr<Conn>& c, const std::error_code& ec, size_t n);
  void Flush(const std::shared_ptr<Conn>& c);
  void OnWritten(const std::shared_ptr<Conn>& c, const std::error_code& ec);
  void CloseAllSilently();
};

// Setting kClosed first makes a second call return at once, so a timeout, a failed read and a
// DelConnect that meet still give one disconnected call. The handle has left the map before the
// routines run. A status of 0 means an ordinary end and skips the status routine.
void Library::Impl::Close(const std::shared_ptr<Conn>& c, int32_t status, int sysError) {
  {
    std::lock_guard lock(mu);
    if (c->state == State::kClosed) return;
    c->state = State::kClosed;
    c->queued.clear();
    auto it = conns.find(c->handle);
    if (it != conns.end() && it->second == c) conns.erase(it);
  }
  std::error_code ignored;
  c->connectTimer.cancel();
  c->liveTimer.cancel();
  c->socket.close(ignored);
  auto r = Snapshot();
  if (status != 0 && r->status) r->status(0, 0, c->handle, status, sysError);
  if (r->disconnected) r->disconnected(c->handle, 0);
}

// Takes the whole map in one step and calls no routine. With state already kClosed, handlers and
// posted Close calls that arrive later return without a report.
void Library::Impl::CloseAllSilently() {
  std::map<int32_t, std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(mu);
    all.swap(conns);
    for (auto& [h, c] : all) c->state = State::kClosed;
  }
  std::error_code ignored;
  for (auto& [h, c] : all) {
    c->connectTimer.cancel();
    c->liveTimer.cancel();
    c->socket.close(ignored);
  }
}

void Library::Impl::StartConnect(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lock(mu);
    // A cancelled attempt stops here; the Close posted for it gives the disconnected call.
    if (c->state != State::kPending || c->closeRequested) return;
    c->state = State::kConnecting;
  }
  std::error_code ec;
  tcp::endpoint target;
  const auto address = asio::ip::make_address(c->host, ec);
  if (!ec) {
    target = tcp::endpoint(address, static_cast<uint16_t>(c->port));
  } else {
    // Upper addresses are numeric in practice; a name is resolved here, on
    // the link's own thread, never on the caller's.
    tcp::resolver resolver(io);
    auto found = resolver.resolve(c->host, std::to_string(c->port), tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
      Close(c, kStatusConnectError, ErrorNumber(ec));
      return;
    }
    target = found.begin()->endpoint();
  }
  c->connectTimer.expires_after(std::chrono::milliseconds(kConnectTimeoutMs));
  c->connectTimer.async_wait([this, c](const std::error_code& e) {
    if (e) return;  // cancelled: connected or closed first
    // Cancelling comes too late for a handler that is already queued, so the state is checked as
    // well.
    if (c->state == State::kConnecting) Close(c, kStatusConnectError, ETIMEDOUT);
  });
  c->socket.async_connect(target, [this, c](const std::error_code& e) { OnConnected(c, e); });
}

void Library::Impl::OnConnected(const std::shared_ptr<Conn>& c, const std::error_code& ec) {
  {
    std::lock_guard lock(mu);
    if (c->state != State::kConnecting) return;  // closed meanwhile
  }
  if (ec) {
    Close(c, kStatusConnectError, ErrorNumber(ec));
    return;
  }
  c->connectTimer.cancel();
  std::error_code ignored;
  c->socket.set_option(tcp::no_delay(true), ignored);
  c->readBuf = std::make_unique<char[]>(kReadBytes);
  {
    std::lock_guard lock(mu);
    // Set before the connected routine is called, so that the routine may already Send on the
    // handle.
    c->state = State::kConnected;
  }
  auto r = Snapshot();
  if (r->connected) r->connected(kKindTcpClient, c->handle, 0, 0);
  WatchSilence(c);
  ReadMore(c);
}

// A peer that stops (frozen, or its host gone without a reset) leaves the
// connection open and quiet: requests would wait on it for ever. Silence is
// only a fault while something sent waits for the peer.
void Library::Impl::WatchSilence(const std::shared_ptr<Conn>& c) {
  if (c->silenceMs <= 0 || c->state == State::kClosed) return;
  const auto limit = std::chrono::milliseconds(c->silenceMs);
  // Looks four times per limit, but waits at least 20 ms between looks. With 15000 ms the timer
  // fires every 3750 ms, so a silent link is closed some 15 to 19 seconds after the unanswered
  // write.
  c->liveTimer.expires_after(std::max(limit / 4, std::chrono::milliseconds(20)));
  c->liveTimer.async_wait([this, c, limit](const std::error_code& e) {
    if (e || c->state == State::kClosed) return;
    if (c->awaiting && std::chrono::steady_clock::now() - c->awaitingSince >= limit) {
      Close(c, kStatusConnectionReset, ETIMEDOUT);
      return;
    }
    WatchSilence(c);
  });
}

void Library::Impl::ReadMore(const std::shared_ptr<Conn>& c) {
  if (c->state == State::kClosed) return;
  c->socket.async_read_some(asio::buffer(c->readBuf.get(), kReadBytes),
                            [this, c](const std::error_code& ec, size_t n) { OnRead(c, ec, n); });
}

void Library::Impl::OnRead(const std::shared_ptr<Conn>& c, const std::error_code& ec, size_t n) {
  if (c->state == State::kClosed) return;
  if (ec) {
    // An orderly end by the peer is no fault: status 0 leaves just the disconnected call.
    if (ec == asio::error::eof) Close(c, 0, 0);
    else Close(c, kStatusConnectionReset, ErrorNumber(ec));
    return;
  }
  if (n > 0) c->awaiting = false;
  auto r = Snapshot();
  // A routine may close the connection (DelConnect); nothing is delivered after that.
  auto wanted = [&] {
    std::lock_guard lock(mu);
    return c->state != State::kClosed && !c->closeRequested;
  };
  bool delivered = false;
  // The bytes handed to the data routine lie in readBuf or in the reader's own buffer, so the
  // routine must copy what it wants to keep. Stopping because the connection is no longer wanted
  // still gives true; false means a bad length.
  const bool good = c->reader.ForEach(c->readBuf.get(), n, [&](const char* f, size_t size) {
    if (!wanted()) return false;
    if (r->data) r->data(0, c->handle, f, static_cast<int32_t>(size));
    delivered = true;
    return true;
  });
  if (delivered && r->batchEnd) r->batchEnd(c->handle);
  if (!good) {
    if (wanted()) Close(c, kStatusBadFrame, 0);
    return;
  }
  ReadMore(c);
}

// Moves the whole queue into one write. flushScheduled stays set while a write runs, so Send goes
// on appending without posting; it is cleared when nothing is left or the connection no longer
// takes messages.
void Library::Impl::Flush(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lock(mu);
    if (c->state != State::kConnected || c->closeRequested) {
      c->flushScheduled = false;
      return;
    }
    if (!c->writing.empty()) return;  // the running write takes the queue when it ends
    if (c->queued.empty()) {
      c->flushScheduled = false;
      return;
    }
    // The swap copies no bytes and leaves queued empty. After it, writing must stay untouched
    // until OnWritten, because the network operation reads straight from it.
    c->writing.swap(c->queued);
    c->writingBytes = c->writing.size();
  }
  asio::async_write(c->socket, asio::buffer(c->writing),
                    [this, c](const std::error_code& ec, size_t) { OnWritten(c, ec); });
}

void Library::Impl::OnWritten(const std::shared_ptr<Conn>& c, const std::error_code& ec) {
  if (c->state == State::kClosed) return;
  if (ec) {
    Close(c, kStatusConnectionReset, ErrorNumber(ec));
    return;
  }
  // Counts the headers too: messages of 100 and 50 bytes written in one batch are reported as 158.
  const size_t written = c->writing.size();
  c->writing.clear();
  if (!c->awaiting) {
    c->awaiting = true;
    c->awaitingSince = std::chrono::steady_clock::now();
  }
  bool more = false;
  {
    std::lock_guard lock(mu);
    c->writingBytes = 0;
    // Checked under the lock that Send appends under: either the new message is seen here, or Send
    // finds the flag cleared and posts a flush itself.
    if (c->queued.empty())
      c->flushScheduled = false;
    else
      more = true;
  }
  if (more) Flush(c);
  // Said after every write, not only once the queue runs dry: a sender that
  // found the queue full may go on as soon as any room is free.
  auto r = Snapshot();
  if (r->event) r->event(c->handle, static_cast<int32_t>(written), 0);
}

Library::Library() : impl_(std::make_unique<Impl>()) {}

Library::~Library() { Cleanup(); }

int Library::Startup() {
  std::lock_guard lock(impl_->mu);
  if (impl_->running) return 0;
  // After an earlier Cleanup the loop is left stopped, and without this run() would return at
  // once.
  impl_->io.restart();
  impl_->work.emplace(impl_->io.get_executor());
  try {
    impl_->thread = std::thread([impl = impl_.get()] {
      pthread_setname_np(pthread_self(), "kelv-link");
      impl->io.run();
    });
  } catch (const std::system_error&) {
    impl_->work.reset();
    return -2;
  }
  impl_->running = true;
  return 0;
}

void Library::Cleanup() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->running) return;
    // Joining our own thread would never end.
    if (impl_->thread.get_id() == std::this_thread::get_id()) return;
    impl_->running = false;
  }
  // Closing every socket ends every operation; the loop then runs out of
  // work once the aborted handlers have returned, and the thread ends.
  asio::post(impl_->io, [impl = impl_.get()] { impl->CloseAllSilently(); });
  // Released after the post, so the loop cannot end before the close has run.
  impl_->work.reset();
  // Joined without holding mu, because handlers still finishing on the thread need it.
  impl_->thread.join();
}

// The routine's type picks the overload and with it the slot; index merely has to agree. A
// mismatch gives -1 and leaves the current routine in place.
int Library::SetCallBack(int index, ConnectedRoutine routine) {
  return index == 1 ? impl_->Register(&Routines::connected, std::move(routine)) : -1;
}
int Library::SetCallBack(int index, DisconnectedRoutine routine) {
  return index == 2 ? impl_->Register(&Routines::disconnected, std::move(routine)) : -1;
}
int Library::SetCallBack(int index, DataRoutine routine) {
  return index == 3 ? impl_->Register(&Routines::data, std::move(routine)) : -1;
}
int Library::SetCallBack(int index, EventRoutine routine) {
  return index == 4 ? impl_->Register(&Routines::event, std::move(routine)) : -1;
}
int Library::SetCallBack(int index, StatusRoutine routine) {
  return index == 5 ? impl_->Register(&Routines::status, std::move(routine)) : -1;
}

int32_t Library::AddConnect(int32_t kind, const char* address, int32_t port, int32_t, int32_t) {
  if (kind != kKindTcpClient || !address || port < 1 || port > 65535) return -1;
  size_t len = strnlen(address, kMaxAddressBytes + 1);
  if (len == 0 || len > kMaxAddressBytes) return -1;
  std::shared_ptr<Conn> c;
  std::vector<std::shared_ptr<Conn>> cancelled;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->running) return -2;
    if (impl_->conns.size() >= kMaxConnections) return -3;
    int32_t h = impl_->lastHandle;
    // Goes from 32767 back to 1 and skips handles in use. It ends because at most 255 are taken at
    // this point.
    do {
      h = h >= kMaxHandle ? 1 : h + 1;
    } while (impl_->conns.count(h));
    impl_->lastHandle = h;
    c = std::make_shared<Conn>(impl_->io, h, std::string(address, len), port, impl_->silenceMs);
    // Only one attempt is worth waiting for: the newest.
    for (auto& [other, oc] : impl_->conns)
      if (oc->state != State::kConnected && !oc->closeRequested) {
        oc->closeRequested = true;
        cancelled.push_back(oc);
      }
    impl_->conns.emplace(h, c);
  }
  // The loop runs posts in order, so a cancelled attempt reports its end
  // before the new one can report being made.
  for (auto& oc : cancelled)
    asio::post(impl_->io, [impl = impl_.get(), oc] { impl->Close(oc, 0, 0); });
  asio::post(impl_->io, [impl = impl_.get(), c] { impl->StartConnect(c); });
  return c->handle;
}

int32_t Library::Send(int32_t handle, const char* data, int32_t count) {
  if (!data || count <= 0 || static_cast<uint32_t>(count) > kMaxFrameBytes) return -1;
  std::shared_ptr<Conn> wake;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->conns.find(handle);
    if (it == impl_->conns.end()) return -2;
    Conn& c = *it->second;
    if (c.state != State::kConnected || c.closeRequested) return -2;
    // The batch being written still counts: the peer has not taken it yet.
    if (c.writingBytes + c.queued.size() + kFrameHeaderBytes + static_cast<size_t>(count) >
        kMaxQueuedBytes)
      return -3;
    const auto n = static_cast<uint32_t>(count);
    const char header[kFrameHeaderBytes] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                            static_cast<char>(n >> 8), static_cast<char>(n)};
    c.queued.append(header, kFrameHeaderBytes);
    c.queued.append(data, static_cast<size_t>(count));
    // The message that finds the flag clear wakes the loop; those queued before the flush runs
    // travel in the same batch.
    if (!c.flushScheduled) {
      c.flushScheduled = true;
      wake = it->second;
    }
  }
  if (wake) asio::post(impl_->io, [impl = impl_.get(), wake] { impl->Flush(wake); });
  return count;
}

int32_t Library::Room(int32_t handle) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->conns.find(handle);
  if (it == impl_->conns.end()) return -2;
  const Conn& c = *it->second;
  if (c.state != State::kConnected || c.closeRequested) return -2;
  // The next message's header counts as used. An idle connection gives 33024, the frame limit;
  // with 1048000 bytes waiting, used is 1048004 and the answer is 572.
  const size_t used = c.writingBytes + c.queued.size() + kFrameHeaderBytes;
  if (used >= kMaxQueuedBytes) return 0;
  return static_cast<int32_t>(std::min<size_t>(kMaxQueuedBytes - used, kMaxFrameBytes));
}

void Library::SetBatchEnd(BatchEndRoutine routine) {
  impl_->Register(&Routines::batchEnd, std::move(routine));
}

// The close is posted even when a routine calls this on the I/O thread, so the disconnected
// routine does not run inside DelConnect.
int32_t Library::DelConnect(int32_t handle) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->conns.find(handle);
    if (it == impl_->conns.end()) return -1;
    if (it->second->closeRequested) return 0;  // its close is on its way
    c = it->second;
    c->closeRequested = true;
  }
  asio::post(impl_->io, [impl = impl_.get(), c] { impl->Close(c, 0, 0); });
  return 0;
}

void Library::SetSilenceLimit(int ms) {
  std::lock_guard lock(impl_->mu);
  impl_->silenceMs = ms;
}

// Built once, at the first call, even when threads race for it; its destructor at program exit
// runs Cleanup.
Library& DefaultLibrary() {
  static Library library;
  return library;
}

}  // namespace kelv::comm32
