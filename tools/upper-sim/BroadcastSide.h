#pragma once
// The simulator's trade-report broadcasts: what an upper system sends a
// gateway by UDP about the orders, fills and cancels of its accounts.
//
// UDP mode sends every report to one address and port (the gateway's
// receive port); subscription mode listens on a port of its own and sends to
// every gateway that subscribed there with a "Login" datagram ("KeepConnect"
// keeps it). Both can run at once. A thread looks at the account book every
// few milliseconds and reports what changed since:
//   a new order            type "1", "|"-separated, field 1 "委托", field 2 the fund account
//   a cancelled order      type "1", field 1 "撤单"
//   a trade (a fill)       type "3", ","-separated, field 10 the fund account,
//                          field 20 the status code ("8", or "C" as a 2.5 back end sends it)
// and on request a type "8" notice to everybody. Each report goes in a
// datagram of its own and is printed as "BROADCAST <hex of the message>".
//
// Switches: scrambled datagrams ("2" and letter pairs under the deployment's
// broadcast constants) and malformed ones (a signed length, a garbage
// length, a cut message, an unrelayed type and a short scrambled pass, sent
// before each report, none of which names an account).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Accounts.h"

namespace kelv::uppersim {

struct BroadcastOptions {
  std::string toHost;        // --broadcast-to HOST:PORT (UDP mode)
  uint16_t toPort = 0;
  int listenPort = -1;       // --broadcast-listen PORT (subscription mode; 0 a free port)
  bool scramble = false;     // --broadcast-scramble
  bool malformed = false;    // --broadcast-malformed
  bool backEnd25 = false;    // --broadcast-25
  bool Any() const { return !toHost.empty() || listenPort >= 0; }
};

// Takes the --broadcast-* options out of argv (argc shrinks), so that the
// rest is read as before. False with a reason for a bad value.
bool TakeBroadcastOptions(int& argc, char** argv, BroadcastOptions* options, std::string* error);
const char* BroadcastUsage();

// The report messages, each with its type and length digits.
std::string OrderReport(const Order& order, bool cancelled);
std::string FillReport(const Trade& trade, bool backEnd25);
std::string NoticeReport(const std::string& gbkText);

class BroadcastSide {
 public:
  BroadcastSide(AccountBook& book, BroadcastOptions options, uint32_t startKey, uint32_t multiplier,
                uint32_t addend);
  ~BroadcastSide();

  // Opens the sockets and starts the thread; prints BROADCAST_PORT=n in
  // subscription mode. Nothing is started without a --broadcast option.
  bool Start(std::string* error);
  void Stop();

  // Control lines "broadcast scramble|malformed on|off" and "broadcast
  // notice TEXT" (UTF-8). "" when applied, else why not.
  static bool Handles(const std::string& line) { return line.rfind("broadcast ", 0) == 0; }
  std::string Command(const std::string& line);

 private:
  void Run();
  void Scan(std::vector<std::string>& reports);
  void ReadSubscriptions();
  void Send(const std::string& message);
  void SendDatagram(const std::string& bytes);

  AccountBook& book_;
  BroadcastOptions options_;
  uint32_t key_, mult_, add_;
  int toFd_ = -1, listenFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> scramble_, malformed_;
  std::mutex mu_;  // notices and subscribers
  std::vector<std::string> notices_;
  std::vector<std::pair<uint32_t, uint16_t>> subscribers_;  // network order address, host order port
  size_t ordersSeen_ = 0, tradesSeen_ = 0;
  std::set<int64_t> open_;  // entrust numbers of orders not yet final
};

}  // namespace kelv::uppersim
