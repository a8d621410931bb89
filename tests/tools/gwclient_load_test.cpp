// gwclient's load modes against a small server of the test's own on
// loopback: several threads in closed loop, open loop at a fixed rate,
// never-reading clients and idle connections, each printing one JSON line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/TestSupport.h"

namespace {

// What the test server does with a connection.
enum class Behaviour {
  kAnswer,   // answers every request: Status '0', or '1' for function 5998
  kSilent,   // takes the connection and never reads from it
  kHangUp,   // closes the connection as soon as it is taken
};

// One background thread does all the socket work, while the test's thread reads only the port,
// fixed before that thread starts, and the atomic high-water mark. The map of connections
// therefore needs no lock; the destructor touches it only after joining.
class Server {
 public:
  explicit Server(Behaviour b) : behaviour_(b) {
    // Non-blocking, so that the accept loop ends with an error once no connection waits, instead
    // of holding up the thread.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The port was left at zero for the bind, so the kernel picked a free one; it has to be read
    // back before a client can be pointed at it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The backlog is larger than the 300 connections the idle test opens, so a burst can wait here
    // between two rounds of the loop.
    EXPECT_EQ(::listen(fd_, 512), 0);
    // Started last: the loop uses the listening socket as soon as it runs.
    thread_ = std::thread([this] { Loop(); });
  }
  ~Server() {
    // The loop sees the flag after at most one 20 ms poll wait, so the join is short. Closing the
    // descriptors before the join would pull them from under a running poll.
    stop_ = true;
    thread_.join();
    for (auto& [fd, buf] : conns_) ::close(fd);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int MostAtOnce() const { return mostAtOnce_; }

 private:
  void Loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      // Only the answering server watches its connections. The silent one leaves their bytes in
      // the kernel, which is what lets the client's socket fill up.
      if (behaviour_ == Behaviour::kAnswer)
        for (auto& [fd, buf] : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      // New connections are taken before any is served. A descriptor number that Serve frees thus
      // cannot be given to a new connection while this round's list still names the old one.
      if (fds[0].revents & POLLIN) Accept();
      // Any event counts, hang-ups and errors too: the recv in Serve then returns zero or less and
      // the connection is dropped.
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents) Serve(fds[i].fd);
    }
  }

  void Accept() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (behaviour_ == Behaviour::kHangUp) {
        ::close(c);
        continue;
      }
      // Creates the empty buffer, which also enters the connection in the count below.
      conns_[c];
      // Load and store are separate steps, which loses nothing because only this thread writes the
      // value.
      mostAtOnce_ = std::max(mostAtOnce_.load(), static_cast<int>(conns_.size()));
    }
  }

  // Takes one chunk per readiness event and answers each complete request in it. An unfinished
  // request stays in the connection's buffer until more bytes arrive.
  void Serve(int c) {
    char chunk[65536];
    const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ::close(c);
      conns_.erase(c);
      return;
    }
    std::string& buf = conns_[c];
    buf.append(chunk, static_cast<size_t>(n));
    std::string out;
    for (;;) {
      if (buf.size() < 80) break;
      // The body length is five characters of text at offset 26, and stoul skips leading spaces.
      // For the body "x|" it is 2, so a request is complete at 82 bytes.
      const size_t len = std::stoul(buf.substr(26, 5));
      if (buf.size() < 80 + len) break;
      std::string h = buf.substr(0, 80);
      buf.erase(0, 80 + len);
      // The reply reuses the request's header, so fields not overwritten here go back as they
      // came. The function code sits at 21 to 24, the status at 25.
      h[25] = h.compare(21, 4, "5998") == 0 ? '1' : '0';
      // The length must match the two bytes of "ok" appended below, or the client would lose its
      // place in the stream.
      h.replace(26, 5, "    2");
      h.replace(31, 5, "    1");
      out += h + "ok";
    }
    // Without MSG_NOSIGNAL, a client that has already gone would raise SIGPIPE and end the whole
    // test process.
    if (!out.empty()) (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  Behaviour behaviour_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> mostAtOnce_{0};
  std::map<int, std::string> conns_;  // the server thread's alone
  std::thread thread_;
};

struct RunResult {
  int exitCode = -1;
  std::string out, err;
};

// Output goes to files, not pipes, so the child cannot block on a full pipe while the parent sits
// in waitpid. The files are read before the temporary directory goes out of scope.
RunResult RunClient(std::vector<std::string> args) {
  const std::string exe = std::string(KELV_BINARY_DIR) + "/tools/gwclient/gwclient";
  EXPECT_TRUE(std::filesystem::exists(exe)) << exe;
  kelv::test::TempDir dir;
  const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change from here until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int i = ::open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stdio buffers copied from the test process by the fork.
    if (o < 0 || e < 0 || i < 0) ::_exit(127);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  RunResult r;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = kelv::test::ReadFile(out);
  r.err = kelv::test::ReadFile(err);
  return r;
}

// A number of the JSON line; -1 when the key is missing.
double Number(const std::string& json, const std::string& key) {
  // The quotes and colon keep "sent" from matching inside "unsent" or "bytes_sent"; they are also
  // the 3 added to the key's length below.
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::stod(json.substr(at + key.size() + 3));
}

std::vector<std::string> Base(uint16_t port, const std::string& func = "5999") {
  return {"--port", std::to_string(port), "--func", func, "--body", "x|"};
}

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST(GwClientLoad, ClosedLoopOnSeveralThreads) {
  Server server(Behaviour::kAnswer);
  const auto r = RunClient(With(Base(server.port()), {"--load", "0.3", "--threads", "2", "--connections", "4",
                                                      "--inflight", "3"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"mode\":\"closed\""), std::string::npos) << r.out;
  EXPECT_EQ(Number(r.out, "threads"), 2);
  EXPECT_GT(Number(r.out, "sent"), 0);
  EXPECT_EQ(Number(r.out, "received"), Number(r.out, "sent"));
  EXPECT_EQ(Number(r.out, "errors"), 0);
  EXPECT_EQ(Number(r.out, "refused"), 0);
  EXPECT_GE(Number(r.out, "p99_ms"), Number(r.out, "p50_ms"));
  EXPECT_GE(Number(r.out, "max_ms"), Number(r.out, "p99_ms"));
}

TEST(GwClientLoad, RepliesWithAnotherStatusAreCountedAsRefused) {
  Server server(Behaviour::kAnswer);
  const auto r = RunClient(With(Base(server.port(), "5998"), {"--load", "0.2", "--threads", "1", "--count", "50"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Number(r.out, "sent"), 50);
  EXPECT_EQ(Number(r.out, "refused"), 50);
}

// Open loop: requests leave at the rate asked, whatever the replies do.
TEST(GwClientLoad, OpenLoopKeepsItsRate) {
  Server server(Behaviour::kAnswer);
  const auto r = RunClient(With(Base(server.port()), {"--load", "1", "--rate", "400", "--threads", "2",
                                                      "--connections", "4", "--inflight", "5"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"mode\":\"open\""), std::string::npos) << r.out;
  EXPECT_EQ(Number(r.out, "target_rate"), 400);
  // 400 due in the second; a busy machine may leave the last few unsent.
  EXPECT_GE(Number(r.out, "sent") + Number(r.out, "unsent"), 390) << r.out;
  EXPECT_LE(Number(r.out, "sent"), 402) << r.out;
  EXPECT_EQ(Number(r.out, "received"), Number(r.out, "sent"));
}

// A server that never reads: the client keeps sending until the socket is
// full, reads nothing, and stops on time.
TEST(GwClientLoad, NeverReadingClientSendsUntilTimeIsUp) {
  Server silent(Behaviour::kSilent);
  const auto r = RunClient(With(Base(silent.port()), {"--load", "0.5", "--never-read", "--connections", "2"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"never_read\""), std::string::npos) << r.out;
  EXPECT_EQ(Number(r.out, "connected"), 2);
  EXPECT_GT(Number(r.out, "bytes_sent"), 0);
  EXPECT_EQ(Number(r.out, "closed_by_peer"), 0);
  // Far above the half second asked for, yet low enough to catch a client stuck on a full socket.
  EXPECT_LT(Number(r.out, "seconds"), 5);

  Server hangUp(Behaviour::kHangUp);
  const auto h = RunClient(With(Base(hangUp.port()), {"--load", "0.5", "--never-read", "--connections", "2"}));
  EXPECT_EQ(Number(h.out, "closed_by_peer"), 2) << h.out << h.err;
}

TEST(GwClientLoad, IdleConnectionsAreHeldOpenTogether) {
  Server server(Behaviour::kAnswer);
  const auto r = RunClient(With(Base(server.port()), {"--idle", "0.3", "--connections", "300"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Number(r.out, "connected"), 300) << r.out;
  EXPECT_EQ(Number(r.out, "failed"), 0);
  EXPECT_GE(Number(r.out, "open_ms"), 0);
  // The answering server erases connections that close, so this peak shows 300 open together, not
  // merely 300 accepted in turn.
  EXPECT_EQ(server.MostAtOnce(), 300);

  Server hangUp(Behaviour::kHangUp);
  const auto h = RunClient(With(Base(hangUp.port()), {"--idle", "0.3", "--connections", "3"}));
  EXPECT_EQ(h.exitCode, 2);
  EXPECT_EQ(Number(h.out, "closed_by_peer"), 3) << h.out;
}

TEST(GwClientLoad, OptionsThatDoNotFitAreRefused) {
  const std::vector<std::vector<std::string>> bad = {
      {"--rate", "100"},                                 // open loop needs --load
      {"--never-read"},                                  // so does never-read
      {"--idle", "1", "--load", "1"},                    // idle holds, it does not load
      {"--load", "1", "--rate", "100", "--never-read"},  // one mode at a time
      {"--threads", "0"},
      {"--threads", "3", "--connections", "2"},
      {"--rate", "-5", "--load", "1"},
  };
  for (const auto& b : bad) {
    // No test server is started here: the exit code of 1 has to come from the options alone,
    // unlike the 2 expected above when connections are lost.
    const auto r = RunClient(With(Base(1), b));
    EXPECT_EQ(r.exitCode, 1) << b[0] << ": " << r.err;
  }
}

}  // namespace
