#pragma once
// A client connection as the intake sees it: the few socket calls it makes.
// The socket behind it lives in ClientListener; tests put a double here.
// Every call but Send is made on the service loop's thread; Send may come
// from any thread.

#include <cstdint>
#include <string>

namespace kelv {

// What the peer has taken of a connection's output, as the kernel counts it.
struct TSendProgress {
  // Bytes the peer has acknowledged since the connection began.
  uint64_t Acked = 0;
  // Bytes written and not yet acknowledged, those not yet sent included.
  uint64_t Held = 0;
  // Of those, the bytes not yet sent.
  uint64_t Unsent = 0;
  // The room the peer last announced for more, from its first byte not yet
  // acknowledged; known only when WindowKnown.
  uint64_t Window = 0;
  bool WindowKnown = false;
};

class TClientSocket {
 public:
  virtual ~TClientSocket() = default;
  // The listening port of the server that accepted the connection, as decimal text.
  virtual std::string ListenPort() const = 0;
  // The number of open connections of that server.
  virtual int32_t ServerClientCount() const = 0;
  // The peer's IPv4 address as dotted text; false when it cannot be read.
  virtual bool PeerAddress(std::string& address) const = 0;
  // Up to Max bytes that have arrived; 0 when none.
  virtual int64_t Receive(char* data, int64_t max) = 0;
  // Sends the bytes or queues them behind what waits; false on failure
  // (callers ignore it). Any thread.
  virtual bool Send(const std::string& bytes) = 0;
  // Shut down in both directions, then close.
  virtual void Shutdown() = 0;
  virtual void Close() = 0;
  // True while the output queued for the client is past the mark above
  // which bulk output (download blocks) waits for it to drain.
  virtual bool OutputBusy() const { return false; }
  // What the peer has acknowledged and what the kernel holds for it; false
  // when that cannot be known (the connection is closed, or is no socket).
  virtual bool SendProgress(TSendProgress& progress) const {
    (void)progress;
    return false;
  }
  // Has the kernel ask the peer for the room it has every Seconds while
  // nothing else goes to it: the peer announces room it has made only in
  // reply to something. Seconds 0: no more. False when it cannot.
  virtual bool AskForWindow(int seconds) {
    (void)seconds;
    return false;
  }

  // The intake's slot of this connection, set at accept: the data event
  // finds its slot without a search.
  int32_t SlotHint = -1;
};

}  // namespace kelv
