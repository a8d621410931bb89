// The built watchdog program against the gateway's side of the interface:
// the start request through the window thread's listener, and the heartbeat
// datagrams from the gateway's sender.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "tests/common/TestLoop.h"

#include "platform/WatchdogEndpoint.h"
#include "service/State/MainView.h"
#include "service/Start/Watchdog.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/Ports.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

namespace fs = std::filesystem;

// The program running in the background; its output goes to files.
class Tool {
 public:
  // argv and the strings it points into are built before the fork, so the child only opens its
  // files and execs. The parent's id is read before it too, since in the child getpid() gives the
  // child's own id.
  explicit Tool(const std::vector<std::string>& args) {
    const std::string exe = std::string(KELV_BINARY_DIR) + "/tools/watchdog/watchdog";
    EXPECT_TRUE(fs::exists(exe)) << exe;
    out_ = (dir_ / "stdout").string();
    err_ = (dir_ / "stderr").string();
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      test::EndWithParent(parent);
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // _exit leaves without flushing stdio or running the exit handlers the child inherited from
      // the test program.
      if (o < 0 || e < 0) ::_exit(127);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0);
  }
  // A child that Wait has not reaped is killed and reaped here, before dir_ goes and takes the
  // output files along. Once done_ is set the id may belong to another process, so it gets no
  // signal.
  ~Tool() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for the end, letting the event loop run meanwhile. The exit code,
  // or -1 when it did not end in 30 s (it is killed then).
  int Wait() {
    // A blocking wait would hang a start request: the listener under test lives in this process
    // and answers only while PumpFor runs the loop.
    for (int i = 0; i < 30000 && !done_; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        done_ = true;
        // Death by a signal gives -1 as well, so a crash cannot pass for an expected exit code.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      test::PumpFor(1);
    }
    return code_;
  }
  // Waits until its output holds text.
  bool WaitForOutput(const std::string& text) {
    // 3000 rounds of 10 ms make 30 s. The event loop stands still meanwhile, so this suits output
    // that needs no answer from this process.
    for (int i = 0; i < 3000; ++i) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string Out() const { return test::ReadFile(out_); }
  std::string Err() const { return test::ReadFile(err_); }

 private:
  test::TempDir dir_;
  std::string out_, err_;
  pid_t pid_ = -1;
  bool done_ = false;
  int code_ = -1;
};

// The output is read after Wait, so for a program that ended it is complete. A null out or err
// leaves that text unread.
int RunTool(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr) {
  Tool t(args);
  const int code = t.Wait();
  if (out) *out = t.Out();
  if (err) *err = t.Err();
  return code;
}

// A port for the listener to bind, kept for this test; let go just before.
struct ListenPort {
  ListenPort() { reserved.Release(); }
  std::string Text() const { return std::to_string(reserved.Port()); }
  uint16_t Port() const { return reserved.Port(); }
  test::ReservedUdpPort reserved;
};

// A closing newline adds no empty line, and a last line without one is kept: "a\nb" and "a\nb\n"
// both give two. In the former nl is npos, and substr cuts the oversized count to the end of the
// text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The callbacks hold this, so an object must stay where it was made.
struct Listener {
  explicit Listener(int readTimeoutMs = kWatchdogReadTimeoutMs) : l(test::TestLoop(), readTimeoutMs) {
    l.OnStart = [this] { ++starts; };
    l.OnLog = [this](const std::string& line) { logs.push_back(line); };
  }
  WatchdogListener l;
  int starts = 0;
  std::vector<std::string> logs;
};

// ---------------------------------------------------------------- start

TEST(WatchdogStart, GatewayTakesTheRequestOnItsWindowThread) {
  test::TempDir dir;
  Listener gw;
  std::string error;
  ASSERT_TRUE(gw.l.Open(dir.str(), &error)) << error;
  EXPECT_EQ(fs::path(gw.l.Path()).filename(), std::string(kWindowClassName) + ".sock");

  std::string out, err;
  // RunTool pumps the loop while it waits, which lets gw take the request, so the count can be
  // checked as soon as it returns.
  EXPECT_EQ(RunTool({"start", "--dir", dir.str()}, &out, &err), 0) << err;
  EXPECT_NE(out.find("start request taken"), std::string::npos) << out;
  EXPECT_EQ(gw.starts, 1);
  EXPECT_TRUE(gw.logs.empty());

  EXPECT_EQ(RunTool({"start", "--dir", dir.str()}), 0);
  EXPECT_EQ(gw.starts, 2);
}

TEST(WatchdogStart, SilentPeerDoesNotKeepTheRequestOut) {
  test::TempDir dir;
  Listener gw(/*readTimeoutMs=*/200);
  ASSERT_TRUE(gw.l.Open(dir.str(), nullptr));

  // Connected before the program runs and never writing, this peer is ahead of the real request.
  const int silent = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, gw.l.Path().c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  EXPECT_EQ(RunTool({"start", "--dir", dir.str()}), 0);
  EXPECT_EQ(gw.starts, 1);
  // A request that goes well logs nothing, as the first test expects, so this one line is for the
  // silent peer.
  EXPECT_EQ(gw.logs.size(), 1u);
  ::close(silent);
}

TEST(WatchdogStart, StartThatClosesTheListenerIsSafe) {
  test::TempDir dir;
  Listener gw;
  ASSERT_TRUE(gw.l.Open(dir.str(), nullptr));
  // Replaces the counting callback: the listener is closed from inside its own call, and the
  // program must still get its answer.
  gw.l.OnStart = [&] {
    ++gw.starts;
    gw.l.Close();
  };
  EXPECT_EQ(RunTool({"start", "--dir", dir.str()}), 0);
  EXPECT_EQ(gw.starts, 1);
  EXPECT_FALSE(gw.l.IsOpen());
  // symlink_status does not follow links, so even a dangling one would count as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "Kelvanor.sock")));
  test::PumpFor(1);  // the dropped watches go
  EXPECT_EQ(RunTool({"start", "--dir", dir.str(), "--seconds", "1"}), 2);
}

TEST(WatchdogStart, ExitCodesTellWhyNothingStarted) {
  test::TempDir dir;
  std::string err;
  // Code 2 means there is no endpoint in the directory. Code 3, below, means it is there but
  // nobody takes the request within the second given.
  EXPECT_EQ(RunTool({"start", "--dir", dir.str()}, nullptr, &err), 2);
  EXPECT_FALSE(err.empty());

  // An endpoint that never reads.
  WatchdogEndpoint stuck;
  std::string path;
  ASSERT_TRUE(WatchdogSocketPath(dir.str(), kWindowClassName, path, nullptr));
  ASSERT_TRUE(stuck.Open(path, nullptr));
  EXPECT_EQ(RunTool({"start", "--dir", dir.str(), "--seconds", "1"}), 3);
}

// ---------------------------------------------------------------- listen

TEST(WatchdogListen, PrintsTheHeartbeatDatagrams) {
  const ListenPort listen;
  const uint16_t port = listen.Port();
  Tool t({"listen", "--port", std::to_string(port), "--count", "2", "--seconds", "30"});
  // A datagram sent before the port is bound is lost, so nothing goes out until the program says
  // it listens.
  ASSERT_TRUE(t.WaitForOutput("listening")) << t.Err();

  // The gateway's sender, with its port text given the way "98888" is.
  THeartbeat heartbeat(test::TestLoop());
  // The sum is an int and does not wrap here; the sender has to bring it back into 16 bits, as
  // 98888 - 65536 = 33352.
  ASSERT_TRUE(heartbeat.Open(kHeartbeatHost, std::to_string(port + 65536)));
  ASSERT_TRUE(heartbeat.On());
  heartbeat.Send(kHeartbeatAlive);
  // Sends a last datagram, checked in lines[2]. It is the second of the two the program counts, so
  // the program then ends by itself.
  heartbeat.StopByAdmin();
  EXPECT_FALSE(heartbeat.On());
  heartbeat.Send(kHeartbeatAlive);  // nothing: the client is gone

  EXPECT_EQ(t.Wait(), 0) << t.Err();
  const auto lines = Lines(t.Out());
  ASSERT_EQ(lines.size(), 3u) << t.Out();
  EXPECT_NE(lines[0].find(std::to_string(port)), std::string::npos);
  // 12 is the blank and the 11 letters of either text, so nothing may follow them on the line.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 12), " KelvanorMsg");
  EXPECT_EQ(lines[2].substr(lines[2].size() - 12), " StopByAdmin");
  // "YYYY-MM-DD HH:MM:SS.mmm 127.0.0.1:port text"
  EXPECT_EQ(lines[1][4], '-');
  // Ten characters of date, a blank and eight of time put the point at index 19.
  EXPECT_EQ(lines[1][19], '.');
  EXPECT_NE(lines[1].find(" 127.0.0.1:"), std::string::npos) << lines[1];
}

TEST(WatchdogListen, TimeRunsOutBeforeTheCount) {
  const ListenPort listen;
  const uint16_t port = listen.Port();
  // The one datagram must arrive in the time the listener has; the time is
  // what this test waits for, so it is ample rather than short.
  Tool t({"listen", "--port", std::to_string(port), "--count", "3", "--seconds", "5"});
  ASSERT_TRUE(t.WaitForOutput("listening")) << t.Err();
  THeartbeat heartbeat(test::TestLoop());
  ASSERT_TRUE(heartbeat.Open(kHeartbeatHost, std::to_string(port)));
  // The escape \x01 ends at 'o', which is no hex digit. The program prints control bytes as \xNN,
  // which keeps a datagram holding a newline on one line.
  heartbeat.Send("\x01odd\n");
  ASSERT_TRUE(t.WaitForOutput("odd")) << t.Out();
  EXPECT_EQ(t.Wait(), 3);
  const auto lines = Lines(t.Out());
  ASSERT_EQ(lines.size(), 2u) << t.Out();
  EXPECT_NE(lines[1].find("\\x01odd\\x0A"), std::string::npos) << lines[1];

  // Without a count the time running out is the normal end.
  const ListenPort quiet;
  EXPECT_EQ(RunTool({"listen", "--port", quiet.Text(), "--seconds", "1"}), 0);
}

TEST(WatchdogListen, PortInUseCannotBeBound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left 0, so the kernel chooses one and getsockname tells which. Bound to every
  // local address, it clashes with whichever address the program takes.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(RunTool({"listen", "--port", std::to_string(ntohs(a.sin_port)), "--seconds", "1"}), 2);
  ::close(fd);
}

// ---------------------------------------------------------------- command line

TEST(WatchdogCommandLine, BadCommandLinesExitWithOne) {
  // Each entry breaks one rule: a missing or unknown command, a missing or empty value, an option
  // of the other command, or a number that is malformed or out of range, such as 65536, one above
  // the highest port.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"bogus"},
      {"start", "--seconds", "0"},
      {"start", "--dir"},
      {"start", "--dir", ""},
      {"start", "--port", "1"},
      {"listen", "--port", "0"},
      {"listen", "--port", "65536"},
      {"listen", "--port", "abc"},
      {"listen", "--count"},
      {"listen", "--count", "0"},
      {"listen", "--seconds", "-1"},
      {"listen", "--seconds", "86401"},
  };
  for (const auto& args : bad) {
    std::string err;
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(RunTool(args, nullptr, &err), 1) << joined;
    EXPECT_NE(err.find("usage:"), std::string::npos) << joined;
  }
  std::string out;
  // Help that was asked for goes to stdout with 0, while the usage after a mistake goes to stderr
  // with 1.
  EXPECT_EQ(RunTool({"--help"}, &out), 0);
  EXPECT_NE(out.find("Exit codes"), std::string::npos);
}

}  // namespace
}  // namespace kelv
