#pragma once
// Sends the same request over one or many connections and reads the replies
// back with the client's own framing. One thread, one poll loop: enough for a
// load run against a gateway on the same host, and nothing to synchronise.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kelv::gwclient {

class TagLedger;

struct RunConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // Connection i comes from the host's address from + i % sources (host
  // order); 0: from whatever address the system picks.
  uint32_t from = 0;
  size_t sources = 1;
  std::string request;       // every byte of one request, keep-alive included
  std::string keepalive;     // sent alone on each connection when count is 0
  char replyCipher = '0';    // the request's cipher: replies are deciphered with it
  size_t count = 1;          // requests in all, shared out over the connections
  size_t connections = 1;
  size_t inflight = 1;       // requests sent ahead of their replies, per connection
  double loadSeconds = 0;    // > 0: load run, sending stops after this long
  double timeoutSeconds = 10;
  bool json = false;
  // Tagged run: each request is made for its own tag (request then unused)
  // and every reply is checked in the ledger; replies are not printed, and
  // a reply nobody asked for or a connection that closes is counted there.
  std::function<std::string(uint64_t tag)> makeRequest;
  TagLedger* ledger = nullptr;
};

struct RunStats {
  size_t sent = 0;
  size_t received = 0;
  size_t errors = 0;
  double seconds = 0;
  double p50Ms = 0, p99Ms = 0, maxMs = 0;
};

// Exit code: 0 every reply arrived, 2 a connection failed or a reply was late,
// missing or unreadable. Replies go to stdout (one per line with json, unless
// this is a load run); problems to stderr.
int Run(const RunConfig& config, RunStats& stats);

// Binds a new socket to the source address of connection Index (see
// RunConfig::from); true when none is asked for. False with errno set.
bool BindSource(int fd, const RunConfig& config, size_t index);

// The summary line of a run, for stdout or stderr.
std::string FormatSummary(const RunStats& stats, bool json);

}  // namespace kelv::gwclient
