// The watchdog endpoint on a real socket: who may ask, what is a request,
// how peers that send too much or nothing are bounded, and what the socket
// file may replace.
#include "platform/WatchdogEndpoint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/ChildProcess.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// An upper bound and no fixed delay: a send or a poll returns as soon as it is done.
constexpr int kWaitMs = 10000;

struct Recorder {
  int starts = 0;
  std::vector<std::string> logs;
  // The callbacks hold a pointer to this Recorder, so it must stay alive and in place for as long
  // as the endpoint is polled.
  void Attach(WatchdogEndpoint& e) {
    e.OnStart = [this] { ++starts; };
    e.OnLog = [this](const std::string& line) { logs.push_back(line); };
  }
};

// Sends bytes from another thread while this one drives the endpoint.
WatchdogSendResult SendWhilePolling(WatchdogEndpoint& e, const std::string& bytes,
                                    int timeoutMs = kWaitMs) {
  // The sender waits until the endpoint has dealt with its bytes, which happens only inside
  // PollOnce, so the two need separate threads. The flag ends the polling; result is a plain
  // variable because it is read after join.
  std::atomic<bool> done{false};
  WatchdogSendResult result = WatchdogSendResult::Failed;
  std::thread client([&] {
    result = SendWatchdogRequest(e.Path(), bytes, timeoutMs, nullptr);
    done = true;
  });
  while (!done) e.PollOnce(20);
  client.join();
  return result;
}

// Connects and sends nothing, for a peer that stays silent or hangs up. The caller must close the
// descriptor; -1 means that no connection was made.
int ConnectRaw(const std::string& path) {
  // A SOCK_SEQPACKET socket keeps message boundaries, so one send arrives as one request and is
  // not joined with the next.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address is zeroed and the last byte is never written, so the path ends in a NUL even if it
  // is cut.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Leaves a socket file with nothing behind it, as a killed gateway does.
void MakeDeadSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // Binding creates the file, and closing the descriptor does not remove it. As nothing listens
  // behind it, a connect is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // Looks at the entry itself and does not follow a link, so a symlink cannot pass for the socket
  // it points to.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

class WatchdogEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only works out the path. Nothing is opened here, so a test can put something else in its
    // place first.
    ASSERT_TRUE(WatchdogSocketPath(dir.str(), "Kelvanor", path, nullptr));
  }
  test::TempDir dir;
  std::string path;
};

TEST_F(WatchdogEndpointTest, SocketIsNamedAfterTheWindowClassAndOwnerOnly) {
  EXPECT_EQ(fs::path(path).filename(), "Kelvanor.sock");
  // The path comes back with links in the folder resolved, so it is compared with the canonical
  // form.
  EXPECT_EQ(fs::path(path).parent_path(), fs::canonical(dir.path()));

  WatchdogEndpoint e;
  std::string error;
  ASSERT_TRUE(e.Open(path, &error)) << error;
  const mode_t mode = ModeOf(path);
  EXPECT_TRUE(S_ISSOCK(mode));
  // The mask also covers the setuid, setgid and sticky bits, which must be off.
  EXPECT_EQ(mode & 07777, 0600u);

  e.Close();
  // Asks about the entry itself; a plain exists would follow a link and report a dangling one as
  // absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(WatchdogEndpointTest, ExactRequestFromOurUserStarts) {
  WatchdogEndpoint e;
  Recorder r;
  r.Attach(e);
  ASSERT_TRUE(e.Open(path, nullptr));
  EXPECT_EQ(SendWhilePolling(e, std::string(kWatchdogStartRequest)), WatchdogSendResult::Delivered);
  EXPECT_EQ(r.starts, 1);
  EXPECT_TRUE(r.logs.empty());
  // The connection is dropped after its one request, which frees the place for the next peer.
  EXPECT_FALSE(e.HasPeer());
  // The endpoint stays for the next request.
  EXPECT_EQ(SendWhilePolling(e, "Moniter\0"s), WatchdogSendResult::Delivered);
  EXPECT_EQ(r.starts, 2);
}

TEST_F(WatchdogEndpointTest, AnyOtherTextIsIgnoredAndLogged) {
  WatchdogEndpoint e;
  Recorder r;
  r.Attach(e);
  ASSERT_TRUE(e.Open(path, nullptr));
  // The comparison is exact in length, case and position. "Moniter" without its NUL is refused
  // just like the same word with a second NUL, or with a blank or a NUL in front.
  const std::vector<std::string> texts = {
      "Moniter",        "moniter\0"s,  "MONITER\0"s, "Moniter\0\0"s, "Moniter\0x"s,
      "Monite\0"s,      " Moniter\0"s, "X",          "Moniter\n",    std::string(256, 'M'),
      "\0Moniter\0"s,
  };
  for (const auto& t : texts) {
    const size_t before = r.logs.size();
    // Delivered only says that the endpoint took the bytes; the sender does not learn that they
    // were ignored.
    EXPECT_EQ(SendWhilePolling(e, t), WatchdogSendResult::Delivered);
    EXPECT_EQ(r.starts, 0) << t;
    EXPECT_EQ(r.logs.size(), before + 1) << t;
  }
  // Control bytes of the text never reach the log line as they are.
  for (const auto& line : r.logs) EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST_F(WatchdogEndpointTest, OversizedRequestsAreBoundedAndIgnored) {
  WatchdogEndpoint e;
  Recorder r;
  r.Attach(e);
  ASSERT_TRUE(e.Open(path, nullptr));
  // Starts with the smallest size that is too large, one byte over the limit.
  for (size_t n : {kWatchdogMaxRequest + 1, size_t{4096}, size_t{60000}}) {
    std::string big(n, 'x');
    // If the endpoint judged only the first bytes, or took a cut message for a whole one, this
    // would count as a start.
    big.replace(0, kWatchdogStartRequest.size(), kWatchdogStartRequest);  // a request, then more
    EXPECT_EQ(SendWhilePolling(e, big), WatchdogSendResult::Delivered) << n;
    EXPECT_EQ(r.starts, 0) << n;
  }
  EXPECT_EQ(r.logs.size(), 3u);
  EXPECT_EQ(SendWhilePolling(e, std::string(kWatchdogStartRequest)), WatchdogSendResult::Delivered);
  EXPECT_EQ(r.starts, 1);
}

TEST_F(WatchdogEndpointTest, SilentPeerLosesItsTurnAndTheNextOneIsServed) {
  // The silent peer is dropped after 200 ms, far below the 10 seconds that the waiting client
  // allows, so the client cannot run out of time first.
  WatchdogEndpoint e(/*readTimeoutMs=*/200);
  Recorder r;
  r.Attach(e);
  ASSERT_TRUE(e.Open(path, nullptr));

  // Connected before the client thread exists, which puts it first in the queue.
  const int silent = ConnectRaw(path);
  ASSERT_GE(silent, 0);
  // One connection at a time: the request behind the silent peer waits for
  // its turn, then gets through.
  std::atomic<bool> done{false};
  WatchdogSendResult result = WatchdogSendResult::Failed;
  std::thread client([&] {
    result = SendWatchdogRequest(path, kWatchdogStartRequest, kWaitMs, nullptr);
    done = true;
  });
  e.PollOnce(kWaitMs);  // accepts the silent peer (first in the queue)
  ASSERT_TRUE(e.HasPeer());
  while (!done) e.PollOnce(20);
  client.join();
  EXPECT_EQ(result, WatchdogSendResult::Delivered);
  EXPECT_EQ(r.starts, 1);
  ASSERT_EQ(r.logs.size(), 1u);  // the silent peer dropped

  // The silent peer finds its connection ended.
  char byte;
  // A result of 0 is an orderly end of the connection; -1 would be an error.
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  ::close(silent);
}

TEST_F(WatchdogEndpointTest, PeerThatClosesWithoutRequestIsLogged) {
  WatchdogEndpoint e;
  Recorder r;
  r.Attach(e);
  ASSERT_TRUE(e.Open(path, nullptr));
  ::close(ConnectRaw(path));
  // Accepting the peer and noticing that it has gone may take more than one poll. The loop ends at
  // the first log line, or after about 5 seconds at most.
  for (int i = 0; i < 100 && r.logs.empty(); ++i) e.PollOnce(50);
  EXPECT_EQ(r.logs.size(), 1u);
  EXPECT_FALSE(e.HasPeer());
  EXPECT_EQ(r.starts, 0);
}

TEST_F(WatchdogEndpointTest, StaleSocketOfADeadGatewayIsReplaced) {
  MakeDeadSocket(path);
  ASSERT_TRUE(S_ISSOCK(ModeOf(path)));
  ::chmod(path.c_str(), 0644);
  WatchdogEndpoint e;
  Recorder r;
  r.Attach(e);
  std::string error;
  ASSERT_TRUE(e.Open(path, &error)) << error;
  // The dead file was set to 0644 above, so this mode cannot be left over from it.
  EXPECT_EQ(ModeOf(path) & 07777, 0600u);
  EXPECT_EQ(SendWhilePolling(e, std::string(kWatchdogStartRequest)), WatchdogSendResult::Delivered);
  EXPECT_EQ(r.starts, 1);
}

TEST_F(WatchdogEndpointTest, LiveEndpointIsNotTakenOver) {
  WatchdogEndpoint first;
  Recorder r;
  r.Attach(first);
  ASSERT_TRUE(first.Open(path, nullptr));
  WatchdogEndpoint second;
  std::string error;
  // The first endpoint is not being polled at this moment, so the refusal does not depend on its
  // answering.
  EXPECT_FALSE(second.Open(path, &error));
  EXPECT_FALSE(error.empty());
  // The first one still owns and serves the file.
  EXPECT_EQ(SendWhilePolling(first, std::string(kWatchdogStartRequest)), WatchdogSendResult::Delivered);
  EXPECT_EQ(r.starts, 1);
}

TEST_F(WatchdogEndpointTest, NothingButADeadSocketIsReplaced) {
  const std::string target = (dir / "target").string();
  test::WriteFile(target, "keep");
  // A dead socket at path itself may be replaced, so the link to this one shows whether Open
  // judges the entry or what it points to.
  MakeDeadSocket((dir / "dead.sock").string());

  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"symlink to a file", [&] { fs::create_symlink(target, path); }},
      {"symlink to a dead socket", [&] { fs::create_symlink(dir / "dead.sock", path); }},
      {"dangling symlink", [&] { fs::create_symlink(dir / "nowhere", path); }},
      {"regular file", [&] { test::WriteFile(path, "mine"); }},
      {"folder", [&] { fs::create_directory(path); }},
  };
  for (const auto& c : cases) {
    c.make();
    // The type of the entry itself, so a link counts as a link, even one that leads nowhere.
    const auto before = fs::symlink_status(path).type();
    WatchdogEndpoint e;
    std::string error;
    EXPECT_FALSE(e.Open(path, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(fs::symlink_status(path).type(), before) << c.name;
    // Takes away the link and not its target, and clears the path for the next case.
    fs::remove(path);
  }
  // Checked after the loop: neither target was changed or removed through the links.
  EXPECT_EQ(test::ReadFile(target), "keep");
  EXPECT_TRUE(S_ISSOCK(ModeOf((dir / "dead.sock").string())));
}

TEST_F(WatchdogEndpointTest, FolderOpenToOthersIsRefused) {
  WatchdogEndpoint e;
  ASSERT_EQ(::chmod(dir.str().c_str(), 0777), 0);
  std::string error;
  // Whoever may write to the folder could swap the socket file for another, whatever the mode of
  // the file itself. Open therefore refuses before it creates anything.
  EXPECT_FALSE(e.Open(path, &error));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // With the sticky bit others cannot remove or rename our file.
  ASSERT_EQ(::chmod(dir.str().c_str(), 01777), 0);
  // The same object can be opened after a failed attempt.
  EXPECT_TRUE(e.Open(path, &error)) << error;
  e.Close();
  ASSERT_EQ(::chmod(dir.str().c_str(), 0700), 0);
}

TEST_F(WatchdogEndpointTest, CloseLeavesAFileThatIsNoLongerOurs) {
  WatchdogEndpoint e;
  ASSERT_TRUE(e.Open(path, nullptr));
  // The endpoint still holds its socket, but the name now leads to a different file. Close must
  // therefore find out whose file it is and not simply remove the path.
  ASSERT_TRUE(fs::remove(path));
  test::WriteFile(path, "someone else's");
  e.Close();
  EXPECT_EQ(test::ReadFile(path), "someone else's");
}

TEST_F(WatchdogEndpointTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  WatchdogEndpoint e;
  Recorder r;
  r.Attach(e);
  ASSERT_TRUE(e.Open(path, nullptr));
  // Let the other user reach the socket, so that only the peer check stands.
  ASSERT_EQ(::chmod(dir.str().c_str(), 0711), 0);
  // Connecting takes write permission on the socket file and search permission on its folder.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    test::EndWithParent(parent);
    // The group goes first, because after setuid the process may no longer change it. The child
    // leaves through _exit, so it runs neither destructors nor exit handlers copied from the
    // parent. The codes tell where it failed: 10 switching user, 11 connecting, 13 receiving a
    // byte.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(11);
    // The gateway may already have shut the door: the send may fail.
    ::send(fd, kWatchdogStartRequest.data(), kWatchdogStartRequest.size(), MSG_NOSIGNAL);
    // Waits for the endpoint to end the connection. End of stream and an error both count as
    // refused.
    char byte;
    ::_exit(::recv(fd, &byte, 1, 0) <= 0 ? 0 : 13);
  }
  ASSERT_GT(pid, 0);
  // The child connects at its own pace, so the polling goes on until the refusal is logged, for
  // about 10 seconds at most.
  for (int i = 0; i < 200 && r.logs.empty(); ++i) e.PollOnce(50);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(r.starts, 0);
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_NE(r.logs[0].find("65534"), std::string::npos);
  ::chmod(dir.str().c_str(), 0700);
}

TEST(WatchdogSocketPath, LongFolderMovesToTheRuntimeFolder) {
  test::TempDir base;
  test::TempDir runtime;
  // On Linux sun_path holds 108 bytes, so no socket path inside a folder of 120 characters or more
  // can fit.
  fs::path deep = base.path();
  while (deep.string().size() < 120) deep /= "a-rather-long-folder-name";
  fs::create_directories(deep);
  fs::path other = deep / "b";
  fs::create_directories(other);

  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied before setenv, which may make the old pointer stale; afterwards old only tells whether
  // there was a value.
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
  std::string p1, p2, again;
  EXPECT_TRUE(WatchdogSocketPath(deep.string(), "Kelvanor", p1, nullptr));
  EXPECT_TRUE(WatchdogSocketPath(other.string(), "Kelvanor", p2, nullptr));
  // Another spelling of the first folder, which must give the same path as p1.
  EXPECT_TRUE(WatchdogSocketPath(deep.string() + "/b/..", "Kelvanor", again, nullptr));
  EXPECT_EQ(fs::path(p1).parent_path(), fs::canonical(runtime.path()));
  // With rfind, a start position of 0 tests for a prefix without searching the rest.
  EXPECT_EQ(fs::path(p1).filename().string().rfind("Kelvanor-", 0), 0u);
  // Strictly less, so that there is room for the ending NUL.
  EXPECT_LT(p1.size(), sizeof(sockaddr_un{}.sun_path));
  // Sockets of different folders now share one runtime folder, so the part after the dash has to
  // differ between them.
  EXPECT_NE(p1, p2);
  EXPECT_EQ(p1, again);

  WatchdogEndpoint e;
  std::string error;
  EXPECT_TRUE(e.Open(p1, &error)) << error;
  e.Close();

  ::unsetenv("XDG_RUNTIME_DIR");
  std::string error2;
  // Without a runtime folder there is no shorter place to move to, and the call fails with a
  // message instead of returning a path that is cut.
  EXPECT_FALSE(WatchdogSocketPath(deep.string(), "Kelvanor", p1, &error2));
  EXPECT_FALSE(error2.empty());
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(WatchdogSocketPath, SymlinkedFolderResolvesToTheSameSocket) {
  test::TempDir base;
  fs::create_directory(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  std::string viaReal, viaLink;
  ASSERT_TRUE(WatchdogSocketPath((base / "real").string(), "Kelvanor", viaReal, nullptr));
  ASSERT_TRUE(WatchdogSocketPath((base / "link").string(), "Kelvanor", viaLink, nullptr));
  // Two processes that name the folder in different ways still have to meet at one socket.
  EXPECT_EQ(viaReal, viaLink);
}

TEST(WatchdogSend, ReportsWhyTheRequestDidNotArrive) {
  test::TempDir dir;
  const std::string path = (dir / "Kelvanor.sock").string();
  std::string error;
  EXPECT_EQ(SendWatchdogRequest(path, kWatchdogStartRequest, 1000, &error),
            WatchdogSendResult::NoEndpoint);
  EXPECT_FALSE(error.empty());

  // A file with no listener behind it counts the same as no file at all.
  MakeDeadSocket(path);
  EXPECT_EQ(SendWatchdogRequest(path, kWatchdogStartRequest, 1000, &error),
            WatchdogSendResult::NoEndpoint);
  fs::remove(path);

  // An endpoint that never gets to read: the sender gives up in time.
  WatchdogEndpoint e;
  ASSERT_TRUE(e.Open(path, nullptr));
  // The system accepts the connection into the queue, but nobody polls the endpoint, so the sender
  // waits out its 200 ms.
  EXPECT_EQ(SendWatchdogRequest(path, kWatchdogStartRequest, 200, &error),
            WatchdogSendResult::TimedOut);
}

}  // namespace
}  // namespace kelv
