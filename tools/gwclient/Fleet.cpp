/*
 * Runs a whole fleet on one thread in three phases: blocking logins over TCP, registrations over
 * UDP, then an epoll loop that counts relayed datagrams and obeys commands from standard input. An
 * account's UDP sockets are bound to the same loopback address its login came from, so both phases
 * derive that address from the account's index in the same way. A Member holds the sockets of one
 * account from login until the closing LogOut datagrams. The LOGGED-IN and REGISTERED lines mark
 * the ends of the first two phases, so a driving script can wait for them.
 */
#include "tools/gwclient/Fleet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Gbk.h"
#include "tools/gwclient/ClientFrame.h"
#include "tools/gwclient/ReportClient.h"

namespace kelv::gwclient {

namespace {

const char kFleetUsage[] =
    "usage: gwclient fleet --port P --send-port SP --first-account N --accounts A --password PW [options]\n"
    "  --host H           gateway address (default 127.0.0.1)\n"
    "  --from ADDR        base loopback address; account i comes from ADDR+1+i (default 127.1.0.0)\n"
    "  --per R            registrations per account, one UDP port each (default 16)\n"
    "  --seconds S        end after S seconds (default 300, at most 3600)\n";

// The handler does no more than set this flag, which is all that is certain to be allowed in a
// signal handler. A signal also cuts epoll_wait short, so the main loop sees the flag soon and
// still goes through the LogOut and closing steps.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0, sendPort = 0;
  long firstAccount = 0, accounts = 0, per = 16, seconds = 300;
  std::string password;
  in_addr from{};
};

// Zero marks a required number as not given, which is why the lower bound for those options is 1.
// Problems are thrown as UsageError, which FleetMain turns into exit code 1.
Options Parse(int argc, char** argv) {
  Options o;
  ::inet_aton("127.1.0.0", &o.from);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i past the value it takes, so that the loop does not go on to read the value as an
    // option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError{a + " needs a value"};
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kFleetUsage, stdout);
      std::exit(0);
    } else if (a == "--host") {
      o.host = value();
    } else if (a == "--port") {
      o.port = static_cast<uint16_t>(Number(a, value(), 1, 65535));
    } else if (a == "--send-port") {
      o.sendPort = static_cast<uint16_t>(Number(a, value(), 1, 65535));
    } else if (a == "--first-account") {
      o.firstAccount = Number(a, value(), 1, 99999999);
    } else if (a == "--accounts") {
      o.accounts = Number(a, value(), 1, 4096);
    } else if (a == "--password") {
      o.password = value();
    } else if (a == "--from") {
      if (::inet_aton(value().c_str(), &o.from) == 0) throw UsageError{"--from takes an IPv4 address"};
    } else if (a == "--per") {
      o.per = Number(a, value(), 1, 4096);
    } else if (a == "--seconds") {
      o.seconds = Number(a, value(), 1, 3600);
    } else {
      throw UsageError{"unknown option " + a};
    }
  }
  if (o.port == 0 || o.sendPort == 0) throw UsageError{"--port and --send-port are required"};
  if (o.accounts == 0 || o.firstAccount == 0) throw UsageError{"--first-account and --accounts are required"};
  // The last account counts, not the one after it: 99999990 with 10 accounts ends on 99999999 and
  // passes, with 11 it is refused.
  if (o.firstAccount + o.accounts - 1 > 99999999) throw UsageError{"the accounts must fit 8 digits"};
  // A "|" ends a field in the bodies sent to the gateway, so one inside the password would split
  // it in two.
  if (o.password.find('|') != std::string::npos) throw UsageError{"values may not hold \"|\""};
  // Only the check matters here; the text stays in o.host and is converted again wherever an
  // address is built.
  in_addr a{};
  if (::inet_aton(o.host.c_str(), &a) == 0) throw UsageError{"--host takes an IPv4 address"};
  return o;
}

sockaddr_in Address(in_addr host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr = host;
  return a;
}

in_addr Plus(in_addr base, long n) {
  in_addr a{};
  a.s_addr = htonl(ntohl(base.s_addr) + static_cast<uint32_t>(n));
  return a;
}

// A connection from `from` (any address when null) to the gateway.
int Connect(const Options& o, const in_addr* from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from != nullptr) {
    // Port 0 fixes the source address but leaves the choice of port to the kernel.
    const sockaddr_in local = Address(*from, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  in_addr host{};
  ::inet_aton(o.host.c_str(), &host);
  const sockaddr_in to = Address(host, o.port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The sockets block, so this bounds a single wait for input to 30 seconds; without it a silent
  // gateway could hold up the run for good.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The sockets are plain descriptors without a destructor: Run closes them in its last step, so a
// copy of a Member must not be closed as well.
struct Member {
  std::string account;
  int tcp = -1;
  std::vector<int> udp;
};

// Sends every registration again (the gateway takes a repeat as a refresh),
// an account's at a time; gives the number sent.
long Register(const std::vector<Member>& members) {
  long sent = 0;
  for (const Member& m : members) {
    // "\x01" has to stay a literal of its own. A hex escape takes in all hex digits that follow
    // it, so account digits written into the same literal would become part of the escape.
    const std::string reg = "\x01" + m.account + "|";
    for (int fd : m.udp) sent += ::send(fd, reg.data(), reg.size(), 0) == static_cast<ssize_t>(reg.size());
    ::usleep(1000);
  }
  return sent;
}

// The clock starts after the connection is made, so the figure covers the request and its reply
// but not the handshake. The reply's status is not looked at: a refusal counts as an answer too.
void Probe(const Options& o) {
  const int fd = Connect(o, nullptr);
  Reply reply;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = fd >= 0 && Ask(fd, "5999", "probe|", reply) == AskResult::kAnswered;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  if (fd >= 0) ::close(fd);
  Line(ok ? "PROBE " + std::to_string(us.count()) : "PROBE-FAILED");
}

int Run(const Options& o) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // One descriptor per registration and per login.
  rlimit lim{};
  // Raises the soft limit to the hard one, which needs no privilege. With the default of 16
  // registrations, 100 accounts already take 1600 UDP and 100 TCP descriptors.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  std::vector<Member> members(static_cast<size_t>(o.accounts));
  for (long i = 0; i < o.accounts; ++i) {
    Member& m = members[static_cast<size_t>(i)];
    m.account = std::to_string(o.firstAccount + i);
    const in_addr from = Plus(o.from, 1 + i);
    m.tcp = Connect(o, &from);
    Reply reply;
    if (m.tcp < 0 || Ask(m.tcp, "5100", LoginBody(m.account, o.password), reply) != AskResult::kAnswered) {
      std::fprintf(stderr, "gwclient fleet: no login for %s: %s\n", m.account.c_str(), std::strerror(errno));
      return 2;
    }
    // Being answered is not enough: a status other than '0' is a refusal, and its GBK message is
    // converted before it is printed.
    if (reply.head.status != '0') {
      std::fprintf(stderr, "gwclient fleet: login of %s refused: %s\n", m.account.c_str(),
                   GbkToUtf8(reply.head.message).c_str());
      return 2;
    }
  }
  Line("LOGGED-IN " + std::to_string(members.size()));

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  in_addr host{};
  ::inet_aton(o.host.c_str(), &host);
  // Connecting each UDP socket to this address lets send go without a destination, and makes the
  // kernel pass on datagrams from this sender alone, so stray traffic is not counted.
  const sockaddr_in sender = Address(host, o.sendPort);
  long registered = 0;
  for (long i = 0; i < o.accounts; ++i) {
    Member& m = members[static_cast<size_t>(i)];
    const sockaddr_in local = Address(Plus(o.from, 1 + i), 0);
    const std::string reg = "\x01" + m.account + "|";
    // An account's registrations at a time, so that the gateway's socket
    // is not asked to hold thousands at once.
    if (i > 0) ::usleep(1000);
    for (long k = 0; k < o.per; ++k) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
          ::connect(fd, reinterpret_cast<const sockaddr*>(&sender), sizeof sender) != 0 ||
          ::send(fd, reg.data(), reg.size(), 0) != static_cast<ssize_t>(reg.size())) {
        std::fprintf(stderr, "gwclient fleet: cannot register %s: %s\n", m.account.c_str(), std::strerror(errno));
        return 2;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      m.udp.push_back(fd);
      ++registered;
    }
  }
  Line("REGISTERED " + std::to_string(registered));

  // Standard input joins the epoll set last, so commands written early wait in the pipe until the
  // registrations are done.
  epoll_event in{};
  in.events = EPOLLIN;
  in.data.fd = STDIN_FILENO;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &in);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
  auto nextKeepAlive = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  long long seen = 0;
  std::string command;
  bool quit = false;
  // One wait reports at most 256 sockets. The watch is level-triggered, so sockets left out or not
  // fully read are reported again by a later wait.
  std::vector<epoll_event> events(256);
  while (!g_stop && !quit) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    if (now >= nextKeepAlive) {
      // The gateway drops the four bytes "Test"; they keep the logins in use.
      for (Member& m : members) SendAll(m.tcp, "Test");
      nextKeepAlive = now + std::chrono::seconds(5);
    }
    // The 200 ms limit brings the loop back to check the end time and the keep-alive even when
    // nothing arrives. An interrupted wait gives -1, and the loop over events is then skipped.
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
    for (int e = 0; e < n; ++e) {
      const int fd = events[static_cast<size_t>(e)].data.fd;
      if (fd == STDIN_FILENO) {
        char buf[256];
        const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got <= 0) {
          quit = true;
          break;
        }
        command.append(buf, static_cast<size_t>(got));
        // One read may hold several commands or part of one. From "count\npro" the first is run
        // and "pro" stays in the buffer until the rest of its line comes.
        for (size_t at; (at = command.find('\n')) != std::string::npos;) {
          const std::string c = command.substr(0, at);
          command.erase(0, at + 1);
          if (c == "count") Line("SEEN " + std::to_string(seen));
          else if (c == "probe") Probe(o);
          else if (c == "register") Line("REGISTERED " + std::to_string(Register(members)));
          else if (c == "quit") quit = true;
        }
        continue;
      }
      // Reads until the non-blocking socket has no more, counting datagrams and not bytes. One
      // longer than the buffer is cut short by recv but still counts once.
      char buf[2048];
      while (::recv(fd, buf, sizeof buf, 0) >= 0) ++seen;
    }
  }
  for (Member& m : members) {
    // LogOut goes out from each registered port, before the login's own connection is closed.
    const std::string leave = "\x01" + m.account + "|LogOut|";
    for (int fd : m.udp) {
      (void)::send(fd, leave.data(), leave.size(), 0);
      ::close(fd);
    }
    if (m.tcp >= 0) ::close(m.tcp);
  }
  ::close(ep);
  Line("DONE " + std::to_string(seen));
  return 0;
}

}  // namespace

int FleetMain(int argc, char** argv) {
  try {
    return Run(Parse(argc, argv));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "gwclient fleet: %s\n(gwclient fleet --help for the options)\n", e.what.c_str());
    return 1;
  }
}

}  // namespace kelv::gwclient
