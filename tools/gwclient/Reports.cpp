/*
 * Logs an account in over TCP, registers an id over UDP and prints the datagrams that come back,
 * until a count, a time limit or a signal ends the run. Parse checks the options before a socket
 * is opened; Run then logs in, registers and polls both sockets in one thread. The login
 * connection is kept open beside the reports, but losing it does not stop them. A bad command line
 * exits with 1, a failed login, UDP socket or registration with 2.
 */
#include "tools/gwclient/Reports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Gbk.h"
#include "platform/HexText.h"
#include "tools/gwclient/ClientBody.h"
#include "tools/gwclient/ClientFrame.h"
#include "tools/gwclient/ReportClient.h"

namespace kelv::gwclient {

namespace {

const char kReportsUsage[] =
    "usage: gwclient reports --port P --send-port SP --account A --password PW [options]\n"
    "  --host H          gateway address (default 127.0.0.1)\n"
    "  --source ADDR     local IPv4 address to log in and register from\n"
    "  --port P          the gateway's client port, for the login\n"
    "  --send-port SP    the listener's broadcast send port, for the registration\n"
    "  --account A       fund account to log in (5100) and register for\n"
    "  --password PW     its password\n"
    "  --id ID           register for this id instead of the account\n"
    "  --kind K          registration kind byte 1, 2 or 3 (default 1)\n"
    "  --no-login        register without logging in first\n"
    "  --no-register     log in, but do not register\n"
    "  --count N         end after N reports (default: no limit)\n"
    "  --seconds S       end after S seconds (default 60, at most 3600)\n";

// The handler only sets this flag and the loop in Run tests it, so after SIGTERM or SIGINT the
// LogOut datagram and the DONE line still go out.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Options {
  std::string host = "127.0.0.1";
  std::string source;  // empty: the one the system chooses
  // 0 means not given; Number refuses 0 for both options.
  uint16_t port = 0, sendPort = 0;
  std::string account, password, id;
  int kind = 1;
  bool login = true, registering = true;
  // Negative means no limit.
  long count = -1;
  long seconds = 60;
};

// Reads the options left to right, a repeated one replacing the earlier, and checks them together
// only afterwards, because what is required depends on --no-login and --no-register.
Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop index, so it may be called only once per option: for "--kind 2" it returns
    // "2" and the loop goes on after it.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError{a + " needs a value"};
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kReportsUsage, stdout);
      std::exit(0);
    } else if (a == "--host") {
      o.host = value();
    } else if (a == "--source") {
      o.source = value();
    } else if (a == "--port") {
      o.port = static_cast<uint16_t>(Number(a, value(), 1, 65535));
    } else if (a == "--send-port") {
      o.sendPort = static_cast<uint16_t>(Number(a, value(), 1, 65535));
    } else if (a == "--account") {
      o.account = value();
    } else if (a == "--password") {
      o.password = value();
    } else if (a == "--id") {
      o.id = value();
    } else if (a == "--kind") {
      o.kind = static_cast<int>(Number(a, value(), 1, 3));
    } else if (a == "--no-login") {
      o.login = false;
    } else if (a == "--no-register") {
      o.registering = false;
    } else if (a == "--count") {
      o.count = Number(a, value(), 1, 1000000);
    } else if (a == "--seconds") {
      o.seconds = Number(a, value(), 1, 3600);
    } else {
      throw UsageError{"unknown option " + a};
    }
  }
  if (o.sendPort == 0 && o.registering) throw UsageError{"--send-port is required"};
  if (o.login && (o.port == 0 || o.account.empty())) throw UsageError{"--port and --account are required to log in"};
  // Stands between the two checks on purpose: the login needs a real account, while the
  // registration is content with either name.
  if (o.id.empty()) o.id = o.account;
  if (o.registering && o.id.empty()) throw UsageError{"--account or --id is required to register"};
  // Only the syntax is tested and the result dropped. Address converts the text again without
  // checking, so it relies on this.
  in_addr a{};
  if (::inet_aton(o.host.c_str(), &a) == 0) throw UsageError{"--host takes an IPv4 address"};
  if (!o.source.empty() && ::inet_aton(o.source.c_str(), &a) == 0) throw UsageError{"--source takes an IPv4 address"};
  // The bar separates the fields of the login body and of the registration, so one inside a value
  // would shift the fields after it.
  for (const std::string* s : {&o.account, &o.password, &o.id})
    if (s->find('|') != std::string::npos) throw UsageError{"values may not hold \"|\""};
  return o;
}

// Escapes control bytes so that a report stays on one output line: a newline comes out as \x0A.
// The loop variable is unsigned because GBK bytes from 0x80 up would be negative in a signed char
// and pass the test for control bytes.
std::string Printable(const std::string& gbk) {
  std::string out;
  for (unsigned char c : gbk) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return GbkToUtf8(out);
}

sockaddr_in Address(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_aton(host.c_str(), &a.sin_addr);
  return a;
}

// Binds Fd to the --source address (any port); true when there is none.
bool BindSource(int fd, const Options& o) {
  if (o.source.empty()) return true;
  const sockaddr_in from = Address(o.source, 0);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0;
}

// Logs the account in on a new connection and leaves it open; -1 on failure.
int Login(const Options& o) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = Address(o.host, o.port);
  // The chain stops at the first failure, so errno still belongs to that step when the message is
  // printed.
  if (fd < 0 || !BindSource(fd, o) || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::fprintf(stderr, "gwclient reports: cannot connect to %s:%u: %s\n", o.host.c_str(), o.port, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Bounds each recv in Ask to 30 seconds, not the reply as a whole.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Reply reply;
  std::string why;
  const AskResult asked = Ask(fd, "5100", LoginBody(o.account, o.password), reply, &why);
  if (asked != AskResult::kAnswered) {
    if (asked == AskResult::kNotSent)
      std::fprintf(stderr, "gwclient reports: cannot send the login\n");
    else if (asked == AskResult::kUnreadable)
      std::fprintf(stderr, "gwclient reports: unreadable login reply: %s\n", why.c_str());
    else
      std::fprintf(stderr, "gwclient reports: no login reply\n");
    ::close(fd);
    return -1;
  }
  // An answered request is not yet a login: any status but the character '0' is a refusal, with
  // its reason in the head's message.
  if (reply.head.status != '0') {
    std::fprintf(stderr, "gwclient reports: login refused: %s\n", GbkToUtf8(reply.head.message).c_str());
    ::close(fd);
    return -1;
  }
  Line("LOGGED-IN " + o.account);
  return fd;
}

int Run(const Options& o) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int tcp = -1;
  // From here on a tcp of -1 means there is no login connection, which is also the normal state
  // with --no-login.
  if (o.login && (tcp = Login(o)) < 0) return 2;

  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sender = Address(o.host, o.sendPort);
  // Connected, so that only the gateway's sender is heard and the source
  // address is the one the login came from.
  if (udp < 0 || !BindSource(udp, o) || ::connect(udp, reinterpret_cast<const sockaddr*>(&sender), sizeof sender) != 0) {
    std::fprintf(stderr, "gwclient reports: UDP socket: %s\n", std::strerror(errno));
    return 2;
  }
  // The kind travels as a raw byte, not as a digit: --kind 2 with id A7 sends the byte 0x02
  // followed by "A7|".
  const std::string kindByte(1, static_cast<char>(o.kind));
  if (o.registering) {
    const std::string reg = kindByte + o.id + "|";
    if (::send(udp, reg.data(), reg.size(), 0) != static_cast<ssize_t>(reg.size())) {
      std::fprintf(stderr, "gwclient reports: cannot register: %s\n", std::strerror(errno));
      return 2;
    }
    // The system picked the local port, so it has to be asked for. REGISTERED tells that the
    // datagram was sent; no acknowledgement is awaited.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&local), &len);
    Line("REGISTERED " + o.id + " " + std::to_string(ntohs(local.sin_port)));
  }

  // The time limit starts after login and registration, so a slow login does not shorten it. A
  // steady clock keeps changes of the wall clock out of it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
  auto nextKeepAlive = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  long seen = 0;
  while (!g_stop && (o.count < 0 || seen < o.count)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    if (tcp >= 0 && now >= nextKeepAlive) {
      // The gateway drops the four bytes "Test"; they keep the connection in use.
      SendAll(tcp, "Test");
      nextKeepAlive = now + std::chrono::seconds(5);
    }
    // Built anew on each pass because tcp may have become -1; the count passed to poll then leaves
    // the second entry out.
    pollfd fds[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    // The 200 ms timeout bounds how late the deadline and the keep-alive are noticed when nothing
    // arrives. A timeout or an interrupting signal goes back to the loop's tests.
    const int n = ::poll(fds, tcp >= 0 ? 2 : 1, 200);
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      // Larger than any UDP payload over IPv4 (65507 bytes), so no report is cut. One datagram is
      // one report, and an empty one counts too.
      char buf[65536];
      const ssize_t got = ::recv(udp, buf, sizeof buf, 0);
      if (got >= 0) {
        const std::string d(buf, static_cast<size_t>(got));
        Line("REPORT " + HexText(d) + " " + Printable(d));
        ++seen;
      }
    }
    if (tcp >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      // What arrives here is discarded; reading it keeps poll from reporting the same bytes again
      // and reveals a close. MSG_DONTWAIT keeps the receive timeout set in Login from holding up
      // the reports.
      const ssize_t got = ::recv(tcp, buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        std::fprintf(stderr, "gwclient reports: the gateway closed the connection\n");
        ::close(tcp);
        // Ends the keep-alives and the polling of this socket, and prevents a second close below.
        tcp = -1;
      }
    }
  }
  // Reached however the loop ended. The datagram repeats the kind byte and id of the registration:
  // for kind 1 and id A7, the byte 0x01 and "A7|LogOut|".
  if (o.registering) {
    const std::string leave = kindByte + o.id + "|LogOut|";
    (void)::send(udp, leave.data(), leave.size(), 0);
  }
  ::close(udp);
  if (tcp >= 0) ::close(tcp);
  Line("DONE " + std::to_string(seen));
  return 0;
}

}  // namespace

// Parsing starts at argv[1], so argv[0] must be a name and not an option.
int ReportsMain(int argc, char** argv) {
  try {
    return Run(Parse(argc, argv));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "gwclient reports: %s\n(gwclient reports --help for the options)\n", e.what.c_str());
    return 1;
  }
}

}  // namespace kelv::gwclient
