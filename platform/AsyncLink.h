#pragma once
// The asynchronous upper link's connection library.
//
// One I/O thread per library, running an Asio event loop, keeps the
// connections: it connects in the background, reads whole frames and calls
// the registered routines. Every routine is called on that thread, in order
// for a connection:
//   connected -> data ... -> [status] -> disconnected
// and every connection that AddConnect made ends with exactly one
// disconnected call, whether it failed to connect (status 18005 first), was
// cancelled by a later AddConnect, lost its peer, or was closed by DelConnect.
// Send and DelConnect may be called from any thread, the routines included;
// they queue work for the I/O thread and never block on the network. Sends
// gather in the connection's queue, and the I/O thread is woken once per
// batch, not once per message.
//
// Wire: each message is a frame of a 4-byte big-endian length and that many
// bytes, 1 to kMaxFrameBytes; a frame outside that range closes the connection.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::comm32 {

// Status codes of the status routine (its fourth argument).
inline constexpr int32_t kStatusConnectError = 18005;    // connect refused, unreachable, timed out
inline constexpr int32_t kStatusConnectionReset = 10054;  // a connected link broke
inline constexpr int32_t kStatusBadFrame = 18031;         // the peer sent a frame out of range

// Largest frame payload: a whole decoded answer (32768) plus the codec's overhead.
inline constexpr uint32_t kMaxFrameBytes = 32768 + 256;
inline constexpr size_t kFrameHeaderBytes = 4;
// Bytes a connection may have waiting to be written before Send refuses more.
inline constexpr size_t kMaxQueuedBytes = 1u << 20;
inline constexpr size_t kMaxConnections = 256;
// Handles run from 1 to this, so that they survive a trip through 16 bits.
inline constexpr int32_t kMaxHandle = 0x7FFF;
inline constexpr int kConnectTimeoutMs = 10000;
// A connected link that was sent a message and has received nothing for this
// long is taken for dead (a peer that is frozen still has its connection
// kept by its system) and closed with kStatusConnectionReset.
inline constexpr int kDefaultSilenceMs = 15000;
// Longest address text AddConnect takes.
inline constexpr size_t kMaxAddressBytes = 21;
// The one kind of connection AddConnect makes.
inline constexpr int32_t kKindTcpClient = 1;

// The five routines, by registration index.
// 1: connected(kind, handle, 0, 0)
using ConnectedRoutine = std::function<void(int32_t, int32_t, int32_t, int32_t)>;
// 2: disconnected(handle, 0)
using DisconnectedRoutine = std::function<void(int32_t, int32_t)>;
// 3: data(0, handle, bytes, count): one whole message
using DataRoutine = std::function<void(int32_t, int32_t, const char*, int32_t)>;
// 4: sent(handle, count, 0): count bytes of queued messages have been handed
// to the network, and their room in the queue is free again
using EventRoutine = std::function<void(int32_t, int32_t, int32_t)>;
// 5: status(0, 0, handle, code, system error number)
using StatusRoutine = std::function<void(int32_t, int32_t, int32_t, int32_t, int32_t)>;
// After the data calls of the frames one read brought (handle): what the
// caller gathered frame by frame may leave together.
using BatchEndRoutine = std::function<void(int32_t)>;

// A frame around payload.
std::string MakeFrame(std::string_view payload);

// Cuts a byte stream into frames. Once a length out of range is seen the
// reader refuses everything after it.
class FrameReader {
 public:
  explicit FrameReader(uint32_t maxFrame = kMaxFrameBytes) : max_(maxFrame) {}
  // Adds bytes and moves every completed frame to frames; false on a bad length.
  bool Feed(const char* data, size_t size, std::vector<std::string>& frames);
  // The same without copying frames that lie whole in data: onFrame(bytes,
  // count) is called for each completed frame in order, and returns false to
  // stop (the bytes after it are then dropped). Only a frame cut by the end of
  // data is kept for the next call. False on a bad length.
  template <typename OnFrame>
  bool ForEach(const char* data, size_t size, OnFrame&& onFrame);
  bool Broken() const { return broken_; }
  size_t Buffered() const { return buf_.size(); }

 private:
  uint32_t max_;
  bool broken_ = false;
  std::string buf_;
};

template <typename OnFrame>
bool FrameReader::ForEach(const char* data, size_t size, OnFrame&& onFrame) {
  if (broken_) return false;
  auto length = [](const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
  };
  auto bad = [this] {
    broken_ = true;
    buf_.clear();
    return false;
  };
  auto take = [&](size_t want) {
    const size_t n = std::min(want, size);
    buf_.append(data, n);
    data += n;
    size -= n;
  };
  // First the frame left over from the last call, taking only what it needs.
  if (!buf_.empty()) {
    if (buf_.size() < kFrameHeaderBytes) take(kFrameHeaderBytes - buf_.size());
    if (buf_.size() < kFrameHeaderBytes) return true;
    const uint32_t n = length(buf_.data());
    if (n == 0 || n > max_) return bad();
    take(kFrameHeaderBytes + n - buf_.size());
    if (buf_.size() < kFrameHeaderBytes + n) return true;
    const bool more = onFrame(buf_.data() + kFrameHeaderBytes, static_cast<size_t>(n));
    buf_.clear();
    if (!more) return true;
  }
  while (size >= kFrameHeaderBytes) {
    const uint32_t n = length(data);
    if (n == 0 || n > max_) return bad();
    if (size - kFrameHeaderBytes < n) break;
    if (!onFrame(data + kFrameHeaderBytes, static_cast<size_t>(n))) return true;
    data += kFrameHeaderBytes + n;
    size -= kFrameHeaderBytes + n;
  }
  if (size >= kFrameHeaderBytes) {
    const uint32_t n = length(data);
    if (n == 0 || n > max_) return bad();
  }
  buf_.assign(data, size);
  return true;
}

class Library {
 public:
  Library();
  ~Library();  // as Cleanup
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Starts the I/O thread; 0 when started or already running, negative on failure.
  int Startup();
  // Closes every connection and ends the thread. No routine is called once
  // it returns, and none for the connections it closes. Not from a routine.
  void Cleanup();

  // Registers a routine under its index (1..5 as above); 0, or negative when
  // the index does not match the routine's kind. A later call replaces it.
  int SetCallBack(int index, ConnectedRoutine routine);
  int SetCallBack(int index, DisconnectedRoutine routine);
  int SetCallBack(int index, DataRoutine routine);
  int SetCallBack(int index, EventRoutine routine);
  int SetCallBack(int index, StatusRoutine routine);
  // Registers the routine called at the end of every batch of frames.
  void SetBatchEnd(BatchEndRoutine routine);

  // Starts connecting to address:port in the background and returns the
  // handle (1..kMaxHandle), or negative when the arguments are bad, the
  // library is not started or too many connections are open. Any earlier
  // connection that has not connected yet is cancelled.
  int32_t AddConnect(int32_t kind, const char* address, int32_t port, int32_t reserved1,
                     int32_t reserved2);
  // Queues one message; count on success, negative when the handle is not
  // connected, the message is empty or too long, or the queue is full.
  int32_t Send(int32_t handle, const char* data, int32_t count);
  // The largest message a Send on handle would queue now, or negative when
  // it is not connected. Only the I/O thread's writes add room, so a caller
  // that alone sends on the handle may rely on it until its next Send.
  int32_t Room(int32_t handle);
  // Closes a connection, connected or not; the disconnected routine follows.
  // 0, or negative for an unknown handle.
  int32_t DelConnect(int32_t handle);
  // The silence after which a link that waits for its peer is closed; 0 or
  // less turns the check off. Applies to connections made afterwards.
  void SetSilenceLimit(int ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide library the gateway uses, and the calls on it.
Library& DefaultLibrary();
inline int Startup() { return DefaultLibrary().Startup(); }
inline void Cleanup() { DefaultLibrary().Cleanup(); }
template <typename Routine>
int SetCallBack(int index, Routine routine) {
  return DefaultLibrary().SetCallBack(index, std::move(routine));
}
inline int32_t AddConnect(int32_t kind, const char* address, int32_t port, int32_t reserved1,
                          int32_t reserved2) {
  return DefaultLibrary().AddConnect(kind, address, port, reserved1, reserved2);
}
inline int32_t Send(int32_t handle, const char* data, int32_t count) {
  return DefaultLibrary().Send(handle, data, count);
}
inline int32_t DelConnect(int32_t handle) { return DefaultLibrary().DelConnect(handle); }
inline int32_t Room(int32_t handle) { return DefaultLibrary().Room(handle); }

}  // namespace kelv::comm32
