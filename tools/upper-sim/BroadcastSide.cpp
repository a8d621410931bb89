/*
 * Turns changes in the account book into UDP report messages and sends them to a fixed address, to
 * subscribed gateways, or both. Start opens one socket, marks the orders and trades already in the
 * book as seen, and launches the thread that runs Run. Each pass there takes in subscriptions,
 * collects new reports under the book's lock, adds queued notices and sends the lot. Command runs
 * outside that loop and reaches it through the notice queue, guarded by mu_, and two atomic
 * switches. Stop must join the thread before it closes the socket.
 */
#include "BroadcastSide.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SimLog.h"
#include "messaging/BroadcastRecords.h"
#include "platform/Gbk.h"
#include "platform/HexText.h"

namespace kelv::uppersim {

namespace {

constexpr int kScanMs = 10;
constexpr size_t kMaxSubscribers = 64;
constexpr size_t kMaxNotice = 900;

// Frames a body as one type character, five length digits and the body. The length counts the
// body's bytes alone: 42 bytes of type '1' start with "100042". The remainder keeps the number to
// five digits, which fit the buffer with their terminator.
std::string Message(char type, const std::string& body) {
  char len[8];
  std::snprintf(len, sizeof len, "%05zu", body.size() % 100000);
  return std::string(1, type) + len + body;
}

std::string Price(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// At most five digits are accepted, so strtol cannot overflow, and 65536 to 99999 fall to the last
// test. Port 0 passes here: for listening it asks for a free port, while --broadcast-to refuses it
// itself.
bool ParsePort(const std::string& text, long* out) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::strtol(text.c_str(), nullptr, 10);
  return *out <= 65535;
}

}  // namespace

const char* BroadcastUsage() {
  return "Trade reports: --broadcast-to HOST:PORT (UDP mode), --broadcast-listen PORT\n"
         "  (subscription mode: gateways send \"Login\" here; prints BROADCAST_PORT=n),\n"
         "  --broadcast-scramble, --broadcast-malformed, --broadcast-25 (2.5 status codes).\n"
         "  Control lines: 'broadcast scramble|malformed on|off', 'broadcast notice TEXT'.\n";
}

bool TakeBroadcastOptions(int& argc, char** argv, BroadcastOptions* o, std::string* error) {
  // Arguments that are not broadcast options are moved down in place. The write position never
  // passes the read position, so nothing unread is overwritten, and argv[0] stays where it is.
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--broadcast-scramble") {
      o->scramble = true;
    } else if (a == "--broadcast-malformed") {
      o->malformed = true;
    } else if (a == "--broadcast-25") {
      o->backEnd25 = true;
    } else if (a == "--broadcast-to" || a == "--broadcast-listen") {
      if (i + 1 >= argc) {
        *error = "missing value for " + a;
        return false;
      }
      const std::string v = argv[++i];
      long port = 0;
      if (a == "--broadcast-listen") {
        if (!ParsePort(v, &port)) {
          *error = "bad port " + v;
          return false;
        }
        o->listenPort = static_cast<int>(port);
      } else {
        const size_t colon = v.rfind(':');
        in_addr addr{};
        // inet_aton reads numeric addresses only, so a host name is refused here and not looked
        // up.
        if (colon == std::string::npos || ::inet_aton(v.substr(0, colon).c_str(), &addr) == 0 ||
            !ParsePort(v.substr(colon + 1), &port) || port == 0) {
          *error = "--broadcast-to takes ADDRESS:PORT, not " + v;
          return false;
        }
        o->toHost = v.substr(0, colon);
        o->toPort = static_cast<uint16_t>(port);
      }
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  // argv keeps its closing null pointer at the new, shorter end.
  argv[argc] = nullptr;
  return true;
}

std::string OrderReport(const Order& o, bool cancelled) {
  // The leading "|" makes the type and length digits field 0 when a reader splits the whole
  // message, so the kind of report is field 1.
  const std::string body = "|" + Gbk(cancelled ? "撤单" : "委托") + "|" + o.fundAccount + "|" +
                           std::to_string(o.entrustNo) + "|" + o.exchange + "|" + o.contract + "|" + o.bs + "|" +
                           Price(o.price) + "|" + std::to_string(o.amount) + "|" + o.status + "|" + o.time + "|";
  return Message('1', body);
}

std::string FillReport(const Trade& t, bool backEnd25) {
  std::string body;
  auto add = [&](const std::string& f) { body += "," + f; };
  add(std::to_string(t.businessNo));  // 1
  add(std::to_string(t.entrustNo));   // 2
  add(t.date);                        // 3
  add(t.time);                        // 4
  add(t.exchange);                    // 5
  add(t.futuresAccount);              // 6
  add(t.contract);                    // 7
  add(t.bs);                          // 8
  add(Price(t.price));                // 9
  add(t.fundAccount);                 // 10
  add(std::to_string(t.amount));      // 11
  add(t.direction);                   // 12
  add(Price(t.fare));                 // 13
  add(Price(t.dropProfit));           // 14
  // Fields 15 to 19 are sent empty, to keep the status code at position 20. Adding or dropping a
  // field above would shift it.
  for (int i = 15; i < 20; ++i) add("");
  add(backEnd25 ? "C" : "8");         // 20: filled
  add("");                            // 21
  body += ",";
  return Message('3', body);
}

std::string NoticeReport(const std::string& gbkText) { return Message('8', gbkText); }

BroadcastSide::BroadcastSide(AccountBook& book, BroadcastOptions options, uint32_t startKey, uint32_t multiplier,
                             uint32_t addend)
    : book_(book), options_(std::move(options)), key_(startKey), mult_(multiplier), add_(addend),
      scramble_(options_.scramble), malformed_(options_.malformed) {}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined here
// even if nobody called Stop.
BroadcastSide::~BroadcastSide() { Stop(); }

bool BroadcastSide::Start(std::string* error) {
  // Without a destination or a listening port this succeeds with no socket and no thread, and Stop
  // then has nothing to do.
  if (!options_.Any()) return true;
  toFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (toFd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Reports leave from the loopback address, as the gateway's upper system.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (options_.listenPort >= 0) {
    local.sin_port = htons(static_cast<uint16_t>(options_.listenPort));
    if (::bind(toFd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      *error = std::string("broadcast listen: ") + std::strerror(errno);
      return false;
    }
    // With port 0 the system picks the port, so the real number is read back before it is printed.
    socklen_t len = sizeof local;
    ::getsockname(toFd_, reinterpret_cast<sockaddr*>(&local), &len);
    // Both names hold the same descriptor, so reports leave from the very port the gateways logged
    // in to.
    listenFd_ = toFd_;
    SimLog::Stdout("BROADCAST_PORT=" + std::to_string(ntohs(local.sin_port)));
  } else if (::bind(toFd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *error = std::string("broadcast bind: ") + std::strerror(errno);
    return false;
  }
  {
    // Orders made before the start are not news.
    auto lock = book_.Lock();
    ordersSeen_ = book_.Orders().size();
    tradesSeen_ = book_.Trades().size();
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The join comes before the close, so the thread never uses a closed descriptor. The two
// descriptors are one socket, closed once, and a second call finds nothing left to do. The stop
// flag is not cleared again, so an object runs once.
void BroadcastSide::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (toFd_ >= 0) ::close(toFd_);
  toFd_ = listenFd_ = -1;
}

std::string BroadcastSide::Command(const std::string& line) {
  // The line must already have passed Handles; a line shorter than the prefix would make substr
  // throw.
  const std::string rest = line.substr(std::string("broadcast ").size());
  if (rest.rfind("notice ", 0) == 0) {
    bool ok = true;
    const std::string text = Utf8ToGbk(rest.substr(7), &ok);
    // The length is measured after conversion, in GBK bytes, since those are what is sent.
    if (!ok || text.empty() || text.size() > kMaxNotice) return "notice TEXT (GBK, 1 to 900 bytes)";
    if (!options_.Any()) return "no --broadcast-to or --broadcast-listen";
    std::lock_guard<std::mutex> g(mu_);
    notices_.push_back(text);
    return {};
  }
  for (auto* sw : {&scramble_, &malformed_}) {
    const std::string name = sw == &scramble_ ? "scramble " : "malformed ";
    if (rest == name + "on" || rest == name + "off") {
      *sw = rest.back() == 'n';
      return {};
    }
  }
  return "unknown broadcast command";
}

// The reports are built as strings while the book is locked and sent by Run after the lock is
// gone, so sending does not hold up the request handlers.
void BroadcastSide::Scan(std::vector<std::string>& reports) {
  auto lock = book_.Lock();
  const auto& orders = book_.Orders();
  for (; ordersSeen_ < orders.size(); ++ordersSeen_) {
    const Order& o = orders[ordersSeen_];
    reports.push_back(OrderReport(o, false));
    // Only an order still waiting is watched; its later end is found by the loop below.
    if (o.status == kStatusReported) open_.insert(o.entrustNo);
  }
  for (auto it = open_.begin(); it != open_.end();) {
    const Order* found = nullptr;
    for (const Order& o : orders)
      if (o.entrustNo == *it) found = &o;
    if (found == nullptr || found->status == kStatusReported) {
      ++it;
      continue;
    }
    // An order that was filled leaves the set without a message here, because its trade brings a
    // fill report of its own.
    if (found->status == kStatusCancelled) reports.push_back(OrderReport(*found, true));
    it = open_.erase(it);
  }
  const auto& trades = book_.Trades();
  for (; tradesSeen_ < trades.size(); ++tradesSeen_) reports.push_back(FillReport(trades[tradesSeen_], options_.backEnd25));
}

void BroadcastSide::ReadSubscriptions() {
  if (listenFd_ < 0) return;
  // At most 64 datagrams are read per pass, so a stream of them cannot keep the reports from going
  // out.
  for (int i = 0; i < 64; ++i) {
    char buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(listenFd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    // With MSG_DONTWAIT an empty queue returns -1 at once, which ends the reading.
    if (n <= 0) return;
    const std::string d(buf, static_cast<size_t>(n));
    const bool login = d == std::string("\x01,32767|Login||3|");
    // A keep-alive from an unknown sender subscribes it too, just without the printed line.
    const bool keep = d == std::string("\x01,32767|KeepConnect||3|");
    if (!login && !keep) continue;
    const std::pair<uint32_t, uint16_t> who{from.sin_addr.s_addr, ntohs(from.sin_port)};
    std::lock_guard<std::mutex> g(mu_);
    bool known = false;
    for (const auto& s : subscribers_) known = known || s == who;
    if (!known && subscribers_.size() < kMaxSubscribers) subscribers_.push_back(who);
    char addr[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    if (login) SimLog::Stdout("SUBSCRIBED " + std::string(addr) + ":" + std::to_string(who.second));
  }
}

void BroadcastSide::SendDatagram(const std::string& bytes) {
  auto sendTo = [&](uint32_t addr, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(port);
    (void)::sendto(toFd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  if (!options_.toHost.empty()) {
    in_addr a{};
    ::inet_aton(options_.toHost.c_str(), &a);
    sendTo(a.s_addr, options_.toPort);
  }
  std::vector<std::pair<uint32_t, uint16_t>> subs;
  {
    // The list is copied so that no datagram is sent while mu_ is held.
    std::lock_guard<std::mutex> g(mu_);
    subs = subscribers_;
  }
  for (const auto& s : subs) sendTo(s.first, s.second);
}

void BroadcastSide::Send(const std::string& message) {
  if (malformed_) {
    // None of these may reach a client: no account, nothing whole.
    SendDatagram("1-0006|E|88");
    SendDatagram("3  a12" + std::string(12, 'x'));
    // The header promises 99 bytes, but at most 20 follow.
    SendDatagram("100099" + message.substr(0, 20));
    SendDatagram(Message('9', "|E|" + message));
    SendDatagram("2ABCDEFG");
  }
  const bool scramble = scramble_;
  SendDatagram(scramble ? "2" + ScrambleBroadcast(message, key_, mult_, add_) : message);
  // The plain message is printed, whether or not the datagram was scrambled.
  SimLog::Stdout("BROADCAST " + HexText(message));
}

void BroadcastSide::Run() {
  std::vector<std::string> reports;
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (listenFd_ >= 0)
      ::poll(&p, 1, kScanMs);
    else
      ::usleep(kScanMs * 1000);
    // Subscriptions are read before the book, so a gateway whose login has just arrived already
    // gets this pass's reports.
    ReadSubscriptions();
    reports.clear();
    Scan(reports);
    {
      // This block must end before Send, because SendDatagram locks mu_ again and a std::mutex
      // cannot be locked twice by one thread.
      std::lock_guard<std::mutex> g(mu_);
      for (const std::string& n : notices_) reports.push_back(NoticeReport(n));
      notices_.clear();
    }
    for (const std::string& r : reports) Send(r);
  }
}

}  // namespace kelv::uppersim
