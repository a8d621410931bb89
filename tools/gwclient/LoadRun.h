#pragma once
// The load generator's heavier modes, for measuring a gateway (and the
// baselines it is compared with) without the client being the limit:
//   - several threads, each with its own connections and event loop;
//   - closed loop (each connection keeps --inflight requests out) or open
//     loop at a fixed total rate (--rate), where a request's latency counts
//     from the moment it was due, so a slow server cannot hide its delays by
//     slowing the client down;
//   - never-read: requests are pipelined and replies never read, to see what
//     the server holds for a client that does not take its answers;
//   - idle: connections are opened, held open without a byte sent, and
//     closed.
// Every mode is bounded in time and prints one JSON line.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tools/gwclient/Runner.h"

namespace kelv::gwclient {

struct LoadOptions {
  size_t threads = 0;     // --threads N: 0 leaves the run to the simple runner
  double rate = 0;        // --rate R: requests per second over all connections
  bool neverRead = false; // --never-read: pipeline requests for --load seconds, read nothing
  double idleSeconds = 0; // --idle S: open --connections, hold them S seconds

  bool Active() const { return threads > 0 || rate > 0 || neverRead || idleSeconds > 0; }
};

// Takes one command-line option if it is one of the above. value() gives the
// option's value (and consumes it). False when name is not a load option;
// a bad value sets *error.
bool ParseLoadOption(const std::string& name, const std::function<std::string()>& value,
                     LoadOptions& options, std::string* error);

// Checks the options against the rest of the run; "" when they fit.
std::string CheckLoadOptions(const LoadOptions& options, const RunConfig& run);

// Runs the mode the options ask for and prints its JSON line to stdout.
// Exit code as Run: 0 when every request was answered (idle: every
// connection opened; never-read: every connection lasted), 2 otherwise.
int RunLoad(const RunConfig& run, const LoadOptions& options);

}  // namespace kelv::gwclient
