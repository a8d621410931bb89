// watchdog: the gateway's watchdog from the command line. It asks the gateway
// to start its service, and listens for the gateway's heartbeat datagrams.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "platform/WatchdogEndpoint.h"
#include "service/State/MainView.h"

namespace {

using namespace kelv;

// These values become the process exit status and are listed by number in kUsageText, so the two
// must change together.
enum Exit : int {
  kOk = 0,
  kUsage = 1,
  kNoPeer = 2,
  kTimedOut = 3,
  kFailed = 4,
};

// One day is 86,400,000 ms, which still fits the int timeout that poll takes in Listen.
constexpr int64_t kMaxSeconds = 86400;
constexpr int64_t kMaxCount = 1'000'000;

const char kUsageText[] =
    "usage: watchdog start [--dir WORKDIR] [--seconds N]\n"
    "       watchdog listen [--port P] [--seconds N] [--count N]\n"
    "       watchdog --help\n"
    "\n"
    "start   asks the gateway working in WORKDIR (default: the current folder) to\n"
    "        start its service: sends the start request to the gateway's endpoint\n"
    "        (Kelvanor.sock in that folder) and waits up to N seconds (default 5)\n"
    "        for the gateway to take it.\n"
    "listen  receives the gateway's heartbeat datagrams (\"KelvanorMsg\" while the\n"
    "        service runs, \"StopByAdmin\" at a stop) on UDP port P of every local\n"
    "        address (default 33352, where 127.0.255.255 port \"98888\" arrives) and\n"
    "        prints one line per datagram: date, time, sender, text. It ends after\n"
    "        N seconds (default 10, 0 for no limit) or after the --count'th datagram.\n"
    "\n"
    "Exit codes:\n"
    "  0  start: the gateway took the request; listen: --count datagrams arrived,\n"
    "     or without --count the time ran out\n"
    "  1  bad command line\n"
    "  2  start: no gateway endpoint there (or not one of this user);\n"
    "     listen: the port cannot be bound\n"
    "  3  start: the gateway did not take the request in time;\n"
    "     listen: the time ran out before --count datagrams arrived\n"
    "  4  any other failure\n";

// Returns the status so callers can report and leave in one statement. An empty why, as when no
// arguments are given, prints the usage text alone.
int Usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "watchdog: %s\n", why.c_str());
  std::fputs(kUsageText, stderr);
  return kUsage;
}

bool IsHelp(const std::string& a) { return a == "--help" || a == "-h"; }

int Help() {
  std::fputs(kUsageText, stdout);
  return kOk;
}

// Accepts plain digits only, without sign or spaces: "007" gives 7, "+5" fails. On failure out
// keeps its old value.
bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t& out) {
  // Twelve digits keep v below 10^12, far from overflowing int64_t, before the range is checked.
  if (text.empty() || text.size() > 12) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  out = v;
  return true;
}

// Bytes from the network, fit for a terminal.
std::string Printable(const char* data, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // Without the unsigned cast a byte from 0x80 up could be negative and print as more than two
    // hex digits.
    const unsigned char c = static_cast<unsigned char>(data[i]);
    // The backslash is escaped too, so a literal one cannot be confused with an escape: a tab
    // gives \x09, a backslash \x5C.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// The steady clock does not move when the wall clock is set, so deadlines hold.
int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int Start(const std::vector<std::string>& args) {
  std::string dir;
  int64_t seconds = 5;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that needs a value but comes last matches no branch with hasValue and is reported
    // as incomplete.
    const bool hasValue = i + 1 < args.size();
    if (IsHelp(a)) return Help();
    if (a == "--dir" && hasValue) {
      dir = args[++i];
      if (dir.empty()) return Usage("--dir needs a folder");
    } else if (a == "--seconds" && hasValue) {
      if (!ParseNumber(args[++i], 1, 3600, seconds)) return Usage("--seconds must be 1 to 3600");
    } else {
      return Usage("unknown or incomplete option for start: " + a);
    }
  }
  std::string path, error;
  // dir is empty when no --dir was given. Error texts here are GBK and are turned into UTF-8
  // before printing.
  if (!WatchdogSocketPath(dir, kWindowClassName, path, &error)) {
    std::fprintf(stderr, "watchdog: %s\n", GbkToUtf8(error).c_str());
    return kNoPeer;
  }
  // seconds is at most 3600, so the product is at most 3,600,000 and fits an int.
  const auto result =
      SendWatchdogRequest(path, kWatchdogStartRequest, static_cast<int>(seconds * 1000), &error);
  switch (result) {
    case WatchdogSendResult::Delivered:
      std::printf("start request taken by the gateway at %s\n", path.c_str());
      return kOk;
    case WatchdogSendResult::NoEndpoint:
      std::fprintf(stderr, "watchdog: %s\n", GbkToUtf8(error).c_str());
      return kNoPeer;
    case WatchdogSendResult::TimedOut:
      std::fprintf(stderr, "watchdog: %s\n", GbkToUtf8(error).c_str());
      return kTimedOut;
    // Leaves the switch for the general failure report, which also catches a value with no case
    // here.
    case WatchdogSendResult::Failed:
      break;
  }
  std::fprintf(stderr, "watchdog: %s\n", GbkToUtf8(error).c_str());
  return kFailed;
}

int Listen(const std::vector<std::string>& args) {
  int64_t port = kHeartbeatUdpPort;
  int64_t seconds = 10;
  // 0 means no count limit; --count accepts nothing below 1, so only the default gives it.
  int64_t count = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (IsHelp(a)) return Help();
    if (a == "--port" && hasValue) {
      if (!ParseNumber(args[++i], 1, 65535, port)) return Usage("--port must be 1 to 65535");
    } else if (a == "--seconds" && hasValue) {
      if (!ParseNumber(args[++i], 0, kMaxSeconds, seconds))
        return Usage("--seconds must be 0 to " + std::to_string(kMaxSeconds));
    } else if (a == "--count" && hasValue) {
      if (!ParseNumber(args[++i], 1, kMaxCount, count))
        return Usage("--count must be 1 to " + std::to_string(kMaxCount));
    } else {
      return Usage("unknown or incomplete option for listen: " + a);
    }
  }

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("watchdog: socket");
    return kFailed;
  }
  // Any address: datagrams to 127.0.255.255 reach no socket bound to
  // 127.0.0.1.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "watchdog: cannot bind UDP port %lld: %s\n", static_cast<long long>(port),
                 std::strerror(errno));
    ::close(fd);
    return kNoPeer;
  }
  std::printf("listening on UDP port %lld\n", static_cast<long long>(port));
  // When stdout is a pipe or file it is buffered; flushing lets a reader see the line at once.
  std::fflush(stdout);

  // 0 stands for no limit, and wait below stays -1, which makes poll block until something
  // arrives. The limit counts from here, not from the last datagram.
  const int64_t deadline = seconds > 0 ? SteadyMs() + seconds * 1000 : 0;
  int64_t received = 0;
  int rc = kOk;
  for (;;) {
    int wait = -1;
    if (deadline) {
      const int64_t left = deadline - SteadyMs();
      if (left <= 0) {
        // The count was not reached, or the loop would have ended below; without --count, running
        // out of time is the normal end.
        rc = count > 0 ? kTimedOut : kOk;
        break;
      }
      wait = static_cast<int>(left);
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0) {
      // Going back to the top works out the remaining time anew, so interruptions do not lengthen
      // the wait.
      if (errno == EINTR) continue;
      std::perror("watchdog: poll");
      rc = kFailed;
      break;
    }
    // Timed out: the deadline check at the top ends the loop, or polls again if a little time is
    // left.
    if (r == 0) continue;
    char buffer[2048];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's full length. For 3000 bytes n is 3000 while
    // buffer holds 2048, so kept becomes 2048 and the line ends in " (cut)".
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::perror("watchdog: recvfrom");
      rc = kFailed;
      break;
    }
    const size_t kept = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer;
    const LocalTime t = Now();
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    std::printf("%04d-%02d-%02d %02d:%02d:%02d.%03d %s:%u %s%s\n", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.msec, address, ntohs(from.sin_port),
                Printable(buffer, kept).c_str(), kept < static_cast<size_t>(n) ? " (cut)" : "");
    std::fflush(stdout);
    ++received;
    // An empty datagram counts too. Leaving here keeps rc at kOk.
    if (count > 0 && received >= count) break;
  }
  ::close(fd);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("");
  if (IsHelp(args[0])) return Help();
  const std::string command = args[0];
  // Start and Listen read options from index 0, so the command word must be removed first.
  args.erase(args.begin());
  if (command == "start") return Start(args);
  if (command == "listen") return Listen(args);
  if (!command.empty() && command[0] == '-') return Usage("unknown option " + command);
  return Usage("unknown command: " + command);
}
