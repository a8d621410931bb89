#pragma once
// Turns one request of either link into its reply: checks it, runs the
// function's handler, spoils the answer when a content fault is on, and logs
// the request with its columns.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "Accounts.h"
#include "Request.h"
#include "SimLog.h"

namespace kelv::uppersim {

// Fault switches that change what an answer says, on both links.
struct ContentFaults {
  std::atomic<bool> malformed{false};     // the answer's section does not parse
  std::atomic<bool> zeroRows{false};      // successful answers carry no rows
  std::atomic<bool> unknownEmpty{false};  // unserved functions get zero rows instead of a failure
};

struct Reply {
  int32_t retCode = 0;
  std::string body;
};

class Responder {
 public:
  Responder(AccountBook& book, CheckSettings settings, SimLog& log, ContentFaults& faults)
      : book_(book), settings_(std::move(settings)), log_(log), faults_(faults) {}

  // who names the connection in the log ("async conn=3", "sync").
  Reply Answer(Link link, const std::string& who, const TUpperHead& head, std::string_view body);

 private:
  AccountBook& book_;
  const CheckSettings settings_;
  SimLog& log_;
  ContentFaults& faults_;
};

// A section whose header promises more items than follow.
std::string MalformedSection();

}  // namespace kelv::uppersim
