#pragma once
// Datagrams the relay's sockets refuse (forged, or longer than a datagram
// may be) are dropped and counted per source: the first drop from a source
// is logged at once, later ones at most once a minute with the number since.
// A flood, from one address or from many, can then cost the log a few lines
// and no more.
//
// Threads: the loop that reads the sockets owns it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace kelv {

class IRelayLog;

// The span of one source's drop line.
inline constexpr int64_t kSourceDropSpanMs = 60000;
// Sources remembered at once; drops from others share one line.
inline constexpr size_t kMaxDropSources = 64;

class TDatagramDrops {
 public:
  TDatagramDrops(IRelayLog& log, const Clock& clock) : log_(log), clock_(clock) {}

  // One datagram dropped from source; text is the line that names it (kind 2).
  void Drop(const std::string& source, const std::string& text);
  // Writes the summing-up lines whose minute has passed.
  void Flush();

  int64_t Dropped() const { return dropped_; }

 private:
  struct TSource {
    std::string Address;
    std::string Text;  // the line of the latest drop
    int64_t LastMs = 0;
    int64_t Pending = 0;
  };
  TSource* Find(const std::string& source);
  void Write(TSource& s, int64_t now);

  IRelayLog& log_;
  const Clock& clock_;
  std::vector<TSource> sources_;
  TSource others_;
  bool othersWritten_ = false;
  int64_t dropped_ = 0;
};

}  // namespace kelv
