#include "platform/AsyncLink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/AsyncLinkServer.h"
#include "platform/Deployment.h"
#include "platform/LinkCodec.h"
#include "tests/common/Ports.h"

namespace {

using namespace kelv::comm32;
using Server = AsyncLinkServer;
using std::chrono::seconds;

const std::string kSecret = "loopback-link-secret-0123456789";
constexpr auto kWait = seconds(20);

// What the library's routines reported, in order.
struct Ev {
  enum Kind { kConnected, kDisconnected, kData, kSent, kStatus, kBatchEnd } kind;
  int32_t handle = 0;
  std::string data;
  int32_t code = 0;
};

class Recorder {
 public:
  void Add(Ev e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  bool WaitFor(const std::function<bool(const std::vector<Ev>&)>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return done(events_); });
  }
  bool WaitCount(Ev::Kind kind, int32_t handle, size_t n) {
    return WaitFor([&](const std::vector<Ev>& evs) { return Count(evs, kind, handle) >= n; });
  }
  std::vector<Ev> Of(int32_t handle) {
    std::lock_guard lock(mu_);
    std::vector<Ev> out;
    for (const auto& e : events_)
      if (e.handle == handle) out.push_back(e);
    return out;
  }
  std::vector<std::string> DataOf(int32_t handle) {
    std::vector<std::string> out;
    for (const auto& e : Of(handle))
      if (e.kind == Ev::kData) out.push_back(e.data);
    return out;
  }
  static size_t Count(const std::vector<Ev>& evs, Ev::Kind kind, int32_t handle) {
    size_t n = 0;
    for (const auto& e : evs) n += e.kind == kind && e.handle == handle;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ev> events_;
};

// What the server's handlers reported.
class ServerLog {
 public:
  void Event(Server::ConnId id, Server::Event e) {
    std::lock_guard lock(mu_);
    events_.emplace_back(id, e);
    cv_.notify_all();
  }
  void Message(Server::ConnId id, const std::string& m) {
    std::lock_guard lock(mu_);
    messages_[id].push_back(m);
    cv_.notify_all();
  }
  // The connection of the n-th (from 1) event of that kind.
  Server::ConnId WaitEvent(Server::Event kind, size_t n = 1) {
    std::unique_lock lock(mu_);
    Server::ConnId found = 0;
    cv_.wait_for(lock, kWait, [&] {
      size_t seen = 0;
      for (auto& [id, e] : events_)
        if (e == kind && ++seen == n) return found = id, true;
      return false;
    });
    return found;
  }
  bool WaitEventOf(Server::ConnId id, Server::Event kind) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      for (auto& [i, e] : events_)
        if (i == id && e == kind) return true;
      return false;
    });
  }
  std::vector<std::string> WaitMessages(Server::ConnId id, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return messages_[id].size() >= n; });
    return messages_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Server::ConnId, Server::Event>> events_;
  std::map<Server::ConnId, std::vector<std::string>> messages_;
};

// A port on which nothing listens: held, never listening, for the program's life.
int ClosedPort() {
  static const kelv::test::HeldTcpPort held;
  return held.Port();
}

// A listener whose accept queue is full, so that a further connect to it
// stays unanswered.
class StuckListener {
 public:
  StuckListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~StuckListener() {
    ::close(filler_);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, filler_ = -1, port_ = 0;
};

class AsyncLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = std::make_shared<kelv::DeploymentSettings>();
    settings->asyncLinkSecret = kSecret;
    kelv::SetDeployment(settings);

    server_.SetEventHandler([this](Server::ConnId id, Server::Event e) { slog_.Event(id, e); });
    server_.SetMessageHandler(
        [this](Server::ConnId id, const std::string& m) { slog_.Message(id, m); });
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;

    ASSERT_EQ(lib_.SetCallBack(1, ConnectedRoutine([this](int32_t, int32_t h, int32_t, int32_t) {
                rec_.Add({Ev::kConnected, h, {}, 0});
              })),
              0);
    ASSERT_EQ(lib_.SetCallBack(2, DisconnectedRoutine([this](int32_t h, int32_t) {
                rec_.Add({Ev::kDisconnected, h, {}, 0});
              })),
              0);
    ASSERT_EQ(lib_.SetCallBack(3, DataRoutine([this](int32_t, int32_t h, const char* d, int32_t n) {
                rec_.Add({Ev::kData, h, std::string(d, static_cast<size_t>(n)), 0});
              })),
              0);
    ASSERT_EQ(lib_.SetCallBack(4, EventRoutine([this](int32_t h, int32_t n, int32_t) {
                rec_.Add({Ev::kSent, h, {}, n});
              })),
              0);
    ASSERT_EQ(lib_.SetCallBack(5, StatusRoutine([this](int32_t, int32_t, int32_t h, int32_t code,
                                                       int32_t) {
                rec_.Add({Ev::kStatus, h, {}, code});
              })),
              0);
    ASSERT_EQ(lib_.Startup(), 0);
  }
  void TearDown() override {
    lib_.Cleanup();
    server_.Stop();
    kelv::SetDeployment(nullptr);
  }

  int32_t Connect(int port) {
    int32_t h = lib_.AddConnect(kKindTcpClient, "127.0.0.1", port, 0, 0);
    EXPECT_GE(h, 1);
    EXPECT_LE(h, 0x7FFF);
    return h;
  }
  int32_t ConnectToServer() {
    int32_t h = Connect(server_.Port());
    EXPECT_TRUE(rec_.WaitCount(Ev::kConnected, h, 1));
    return h;
  }
  // Logs in the way the gateway does: request on connect, first message back
  // is the answer. Returns the server's id of the connection.
  Server::ConnId LogIn(int32_t h, bool expectAccepted = true) {
    char buf[kelv::comm32a::kLoginReqBufBytes];
    int32_t len = sizeof buf;
    EXPECT_NE(codec_.GenerateLoginReq(buf, len, errorText_), 0) << errorText_;
    EXPECT_EQ(lib_.Send(h, buf, len), len);
    EXPECT_TRUE(rec_.WaitCount(Ev::kData, h, 1));
    std::string answer = rec_.DataOf(h).at(0);
    int ok = codec_.ProcessLoginAns(h, answer.data(), static_cast<int32_t>(answer.size()),
                                    errorText_);
    EXPECT_EQ(ok != 0, expectAccepted) << errorText_;
    return expectAccepted ? slog_.WaitEvent(Server::Event::kLoggedIn, ++loginsAccepted_)
                          : slog_.WaitEvent(Server::Event::kLoginRefused, ++loginsRefused_);
  }
  std::string Encoded(int32_t h, const std::string& plain) {
    char out[kelv::comm32a::kMaxEncodedBytes];
    int32_t len = sizeof out;
    EXPECT_NE(codec_.Encode(h, plain.data(), static_cast<int32_t>(plain.size()), out, len,
                            errorText_),
              0)
        << errorText_;
    return std::string(out, static_cast<size_t>(len));
  }
  std::string Decoded(int32_t h, const std::string& sealed) {
    std::vector<char> out(kelv::comm32a::kMaxDecodedBytes);
    int32_t len = kelv::comm32a::kMaxDecodedBytes;
    if (!codec_.Decode(h, sealed.data(), static_cast<int32_t>(sealed.size()), out.data(), len,
                       errorText_))
      return "<refused>";
    return std::string(out.data(), static_cast<size_t>(len));
  }

  Recorder rec_;
  ServerLog slog_;
  kelv::comm32a::Codec codec_;
  char errorText_[kelv::comm32a::kCodecErrorTextBytes] = {};
  size_t loginsAccepted_ = 0;
  size_t loginsRefused_ = 0;
  Server server_{Server::Options{kSecret}};
  Library lib_;
};

TEST_F(AsyncLinkTest, LoginThenMessagesBothWays) {
  int32_t h = ConnectToServer();
  Server::ConnId conn = LogIn(h);
  ASSERT_NE(conn, 0u);

  std::string header(19, '\0');
  const std::vector<std::string> requests = {header + "one", header + "two",
                                             std::string(1008, 'r')};
  for (const auto& r : requests) {
    std::string sealed = Encoded(h, r);
    EXPECT_EQ(lib_.Send(h, sealed.data(), static_cast<int32_t>(sealed.size())),
              static_cast<int32_t>(sealed.size()));
  }
  EXPECT_EQ(slog_.WaitMessages(conn, 3), requests);

  const std::vector<std::string> answers = {header, header + "answer",
                                            std::string(32768, 'a')};
  for (const auto& a : answers) EXPECT_TRUE(server_.Send(conn, a));
  ASSERT_TRUE(rec_.WaitCount(Ev::kData, h, 1 + answers.size()));
  auto data = rec_.DataOf(h);
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(Decoded(h, data[i + 1]), answers[i]);
  // Everything queued was handed to the network and said so.
  EXPECT_TRUE(rec_.WaitCount(Ev::kSent, h, 1));
}

// The batch end follows the data calls of one read, so what a caller
// gathered frame by frame can leave together; it never comes without data
// before it. Room says what a Send would take, and nothing once closed.
TEST_F(AsyncLinkTest, BatchEndsFollowTheirFramesAndRoomFollowsTheQueue) {
  lib_.SetBatchEnd([this](int32_t h) { rec_.Add({Ev::kBatchEnd, h, {}, 0}); });
  EXPECT_LT(lib_.Room(12345), 0);
  int32_t h = ConnectToServer();
  Server::ConnId conn = LogIn(h);
  ASSERT_NE(conn, 0u);
  EXPECT_EQ(lib_.Room(h), static_cast<int32_t>(kMaxFrameBytes));

  std::string header(19, '\0');
  constexpr size_t kAnswers = 200;
  for (size_t i = 0; i < kAnswers; ++i) ASSERT_TRUE(server_.Send(conn, header + std::to_string(i)));
  ASSERT_TRUE(rec_.WaitCount(Ev::kData, h, 1 + kAnswers));
  ASSERT_TRUE(rec_.WaitFor([&](const std::vector<Ev>& evs) {
    return !evs.empty() && evs.back().kind == Ev::kBatchEnd;
  }));
  size_t batches = 0, sinceBatch = 0;
  for (const auto& e : rec_.Of(h)) {
    if (e.kind == Ev::kData) ++sinceBatch;
    if (e.kind != Ev::kBatchEnd) continue;
    EXPECT_GT(sinceBatch, 0u) << "a batch end with no frame before it";
    sinceBatch = 0;
    ++batches;
  }
  EXPECT_EQ(sinceBatch, 0u);  // the last frames were closed by a batch end too
  EXPECT_GE(batches, 1u);
  EXPECT_LE(batches, 1 + kAnswers);

  lib_.DelConnect(h);
  ASSERT_TRUE(rec_.WaitCount(Ev::kDisconnected, h, 1));
  EXPECT_LT(lib_.Room(h), 0);
}

// A connection accepted elsewhere (a front serving several links on one
// port) is served exactly like one the server accepted itself; after Stop an
// adopted descriptor is closed, not leaked.
TEST_F(AsyncLinkTest, AdoptedConnectionIsServedLikeAnAcceptedOne) {
  int front = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(front, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(front, 4), 0);
  ASSERT_EQ(::getsockname(front, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int32_t h = Connect(ntohs(a.sin_port));
  ASSERT_TRUE(rec_.WaitCount(Ev::kConnected, h, 1));
  int fd = ::accept(front, nullptr, nullptr);
  ::close(front);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(server_.Adopt(fd));

  Server::ConnId conn = LogIn(h);
  ASSERT_NE(conn, 0u);
  const std::string request = std::string(19, '\0') + "adopted";
  std::string sealed = Encoded(h, request);
  EXPECT_EQ(lib_.Send(h, sealed.data(), static_cast<int32_t>(sealed.size())),
            static_cast<int32_t>(sealed.size()));
  EXPECT_EQ(slog_.WaitMessages(conn, 1), std::vector<std::string>{request});
  ASSERT_TRUE(server_.Send(conn, "answer"));
  ASSERT_TRUE(rec_.WaitCount(Ev::kData, h, 2));
  EXPECT_EQ(Decoded(h, rec_.DataOf(h).at(1)), "answer");

  server_.Stop();
  EXPECT_TRUE(rec_.WaitCount(Ev::kDisconnected, h, 1));
  int late[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, late), 0);
  EXPECT_FALSE(server_.Adopt(late[0]));
  char b;
  EXPECT_EQ(::read(late[1], &b, 1), 0) << "a refused adoption closes the descriptor";
  ::close(late[1]);
}

TEST_F(AsyncLinkTest, FramesArriveWholeWhetherSplitOrCoalesced) {
  int32_t h = ConnectToServer();
  Server::ConnId conn = slog_.WaitEvent(Server::Event::kAccepted);
  ASSERT_NE(conn, 0u);

  // Several frames in one write.
  std::vector<std::string> expected = {"alpha", "b", std::string(30000, 'x'),
                                       std::string(kMaxFrameBytes, 'm')};
  std::string burst;
  for (const auto& m : expected) burst += MakeFrame(m);
  ASSERT_TRUE(server_.SendRaw(conn, burst));

  // One frame dribbled out: the length alone in two pieces, then the body.
  std::string big(20000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string frame = MakeFrame(big);
  size_t cuts[] = {0, 1, 3, 4, 5, 4096, 9000, 19999, frame.size()};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ASSERT_TRUE(server_.SendRaw(conn, frame.substr(cuts[i], cuts[i + 1] - cuts[i]))) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  expected.push_back(big);
  expected.push_back("tail");
  ASSERT_TRUE(server_.SendRaw(conn, MakeFrame("tail")));

  ASSERT_TRUE(rec_.WaitCount(Ev::kData, h, expected.size()));
  EXPECT_EQ(rec_.DataOf(h), expected);
}

TEST(FrameReader, CutsAnyStream) {
  std::string stream = MakeFrame("first") + MakeFrame(std::string(300, 'z')) + MakeFrame("3");
  for (size_t step : {size_t{1}, size_t{2}, size_t{5}, size_t{64}, stream.size()}) {
    SCOPED_TRACE(step);
    FrameReader reader;
    std::vector<std::string> frames;
    for (size_t i = 0; i < stream.size(); i += step)
      ASSERT_TRUE(reader.Feed(stream.data() + i, std::min(step, stream.size() - i), frames));
    EXPECT_EQ(frames, (std::vector<std::string>{"first", std::string(300, 'z'), "3"}));
    EXPECT_EQ(reader.Buffered(), 0u);
  }
}

TEST_F(AsyncLinkTest, FramesOutOfRangeCloseTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  auto header = [](uint32_t n) {
    std::string h(4, '\0');
    for (int i = 0; i < 4; ++i) h[static_cast<size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
    return h;
  };
  const std::vector<Case> cases = {
      {"one over the limit", header(kMaxFrameBytes + 1) + "xxxx"},
      {"huge", header(0xFFFFFFFFu)},
      {"empty frame", header(0)},
  };
  size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t h = ConnectToServer();
    Server::ConnId conn = slog_.WaitEvent(Server::Event::kAccepted, ++accepted);
    ASSERT_TRUE(server_.SendRaw(conn, MakeFrame("fine") + c.bytes));
    ASSERT_TRUE(rec_.WaitCount(Ev::kDisconnected, h, 1));
    auto evs = rec_.Of(h);
    ASSERT_EQ(evs.size(), 4u);
    EXPECT_EQ(evs[1].kind, Ev::kData);
    EXPECT_EQ(evs[1].data, "fine");
    EXPECT_EQ(evs[2].kind, Ev::kStatus);
    EXPECT_EQ(evs[2].code, kStatusBadFrame);
    EXPECT_EQ(evs[3].kind, Ev::kDisconnected);
    EXPECT_TRUE(slog_.WaitEventOf(conn, Server::Event::kClosed));
  }
}

TEST_F(AsyncLinkTest, DelConnectIsFollowedByOneDisconnect) {
  int32_t h = ConnectToServer();
  Server::ConnId conn = slog_.WaitEvent(Server::Event::kAccepted);
  EXPECT_EQ(lib_.DelConnect(h), 0);
  EXPECT_LT(lib_.Send(h, "x", 1), 0);
  ASSERT_TRUE(rec_.WaitCount(Ev::kDisconnected, h, 1));
  EXPECT_TRUE(slog_.WaitEventOf(conn, Server::Event::kClosed));
  EXPECT_LT(lib_.DelConnect(h), 0);

  // A connection still waiting to connect ends the same way, unconnected.
  StuckListener stuck;
  int32_t pending = Connect(stuck.port());
  EXPECT_EQ(lib_.DelConnect(pending), 0);
  ASSERT_TRUE(rec_.WaitCount(Ev::kDisconnected, pending, 1));

  // Routines run in order, so once a later connection reports, any second
  // disconnect of the earlier ones would have been seen.
  ConnectToServer();
  auto evs = rec_.Of(h);
  EXPECT_EQ(Recorder::Count(evs, Ev::kDisconnected, h), 1u);
  EXPECT_EQ(Recorder::Count(evs, Ev::kStatus, h), 0u);
  auto pevs = rec_.Of(pending);
  ASSERT_EQ(pevs.size(), 1u);
  EXPECT_EQ(pevs[0].kind, Ev::kDisconnected);
}

TEST_F(AsyncLinkTest, RefusedConnectionReportsStatus18005ThenDisconnect) {
  int32_t h = Connect(ClosedPort());
  ASSERT_TRUE(rec_.WaitCount(Ev::kDisconnected, h, 1));
  auto evs = rec_.Of(h);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].kind, Ev::kStatus);
  EXPECT_EQ(evs[0].code, kStatusConnectError);
  EXPECT_EQ(evs[0].code, 18005);
  EXPECT_EQ(evs[1].kind, Ev::kDisconnected);
}

TEST_F(AsyncLinkTest, LaterAddConnectCancelsAnEarlierUnconnectedOne) {
  StuckListener stuck;
  int32_t early = Connect(stuck.port());
  int32_t later = ConnectToServer();
  ASSERT_NE(early, later);
  // The cancelled attempt reported its end before the later one connected.
  auto evs = rec_.Of(early);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, Ev::kDisconnected);

  // A connection that is up is left alone by the next AddConnect (the
  // upper end may hang up on it later, as it takes no login here).
  int32_t third = ConnectToServer();
  EXPECT_NE(third, later);
  EXPECT_EQ(Recorder::Count(rec_.Of(later), Ev::kDisconnected, later), 0u);
  EXPECT_EQ(Recorder::Count(rec_.Of(later), Ev::kConnected, later), 1u);
}

TEST_F(AsyncLinkTest, HandlesStayWithinSixteenBitsAndWrap) {
  int port = ClosedPort();
  int32_t previous = 0;
  bool wrapped = false;
  int32_t h = 0;
  for (int i = 0; i < kMaxHandle + 100; ++i) {
    h = lib_.AddConnect(kKindTcpClient, "127.0.0.1", port, 0, 0);
    ASSERT_GE(h, 1);
    ASSERT_LE(h, kMaxHandle);
    ASSERT_NE(h, previous);
    if (h < previous) wrapped = true;
    previous = h;
    // Cancelled attempts hold a place until the link's thread has closed
    // them; pace the loop so that it never meets the connection limit.
    if (i % 100 == 99) {
      ASSERT_TRUE(rec_.WaitCount(Ev::kDisconnected, h, 1));
    }
  }
  EXPECT_TRUE(wrapped);
  EXPECT_TRUE(rec_.WaitCount(Ev::kDisconnected, h, 1));
}

TEST_F(AsyncLinkTest, BadCallsAreRefused) {
  EXPECT_LT(lib_.AddConnect(2, "127.0.0.1", 8000, 0, 0), 0);
  EXPECT_LT(lib_.AddConnect(kKindTcpClient, nullptr, 8000, 0, 0), 0);
  EXPECT_LT(lib_.AddConnect(kKindTcpClient, "", 8000, 0, 0), 0);
  EXPECT_LT(lib_.AddConnect(kKindTcpClient, "1234567890123456789012", 8000, 0, 0), 0);
  EXPECT_LT(lib_.AddConnect(kKindTcpClient, "127.0.0.1", 0, 0, 0), 0);
  EXPECT_LT(lib_.AddConnect(kKindTcpClient, "127.0.0.1", 65536, 0, 0), 0);
  EXPECT_LT(lib_.Send(12345, "x", 1), 0);
  EXPECT_LT(lib_.DelConnect(12345), 0);
  EXPECT_LT(lib_.SetCallBack(2, ConnectedRoutine([](int32_t, int32_t, int32_t, int32_t) {})), 0);

  int32_t h = ConnectToServer();
  EXPECT_LT(lib_.Send(h, "x", 0), 0);
  std::string tooBig(kMaxFrameBytes + 1, 'x');
  EXPECT_LT(lib_.Send(h, tooBig.data(), static_cast<int32_t>(tooBig.size())), 0);

  Library notStarted;
  EXPECT_LT(notStarted.AddConnect(kKindTcpClient, "127.0.0.1", 8000, 0, 0), 0);
}

TEST_F(AsyncLinkTest, SendsFromManyThreadsArriveWholeAndInOrder) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int32_t h = Connect(ntohs(a.sin_port));
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec_.WaitCount(Ev::kConnected, h, 1));
  timeval tv{20, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string m = std::to_string(t) + ":" + std::to_string(i) + ":" +
                        std::string(static_cast<size_t>(i % 50), 'p');
        while (lib_.Send(h, m.data(), static_cast<int32_t>(m.size())) == -3)
          std::this_thread::yield();  // queue full: the reader catches up
      }
    });

  FrameReader reader;
  std::vector<std::string> frames;
  char buf[8192];
  while (frames.size() < static_cast<size_t>(kThreads * kEach)) {
    ssize_t n = ::read(peer, buf, sizeof buf);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(reader.Feed(buf, static_cast<size_t>(n), frames));
  }
  for (auto& s : senders) s.join();
  std::vector<int> next(kThreads, 0);
  for (const auto& f : frames) {
    int t = std::stoi(f.substr(0, f.find(':')));
    int i = std::stoi(f.substr(f.find(':') + 1));
    ASSERT_EQ(i, next[static_cast<size_t>(t)]++);
    EXPECT_EQ(f.size(), f.rfind(':') + 1 + static_cast<size_t>(i % 50));
  }
  ::close(peer);
  ::close(listener);
  EXPECT_TRUE(rec_.WaitCount(Ev::kDisconnected, h, 1));
}

TEST_F(AsyncLinkTest, ServerRefusesWrongSecretAndCanBeToldToRefuse) {
  // A gateway with another secret.
  auto other = std::make_shared<kelv::DeploymentSettings>();
  other->asyncLinkSecret = "a-different-secret-0123456789";
  kelv::SetDeployment(other);
  int32_t h = ConnectToServer();
  LogIn(h, false);
  EXPECT_TRUE(rec_.WaitCount(Ev::kDisconnected, h, 1));

  // The right secret, but the upper system is told to refuse.
  auto right = std::make_shared<kelv::DeploymentSettings>();
  right->asyncLinkSecret = kSecret;
  kelv::SetDeployment(right);
  server_.SetRefuseLogin(true);
  h = ConnectToServer();
  LogIn(h, false);
  EXPECT_TRUE(rec_.WaitCount(Ev::kDisconnected, h, 1));

  server_.SetRefuseLogin(false);
  h = ConnectToServer();
  EXPECT_NE(LogIn(h, true), 0u);
}

TEST_F(AsyncLinkTest, ServerDropsOnRequestAndOnForgedMessages) {
  int32_t h = ConnectToServer();
  Server::ConnId conn = LogIn(h);
  server_.Drop(conn);
  ASSERT_TRUE(rec_.WaitCount(Ev::kDisconnected, h, 1));
  EXPECT_EQ(Recorder::Count(rec_.Of(h), Ev::kStatus, h), 0u);  // a plain close
  EXPECT_FALSE(server_.Send(conn, "too late"));

  h = ConnectToServer();
  conn = LogIn(h);
  std::string sealed = Encoded(h, "genuine");
  ASSERT_GT(lib_.Send(h, sealed.data(), static_cast<int32_t>(sealed.size())), 0);
  ASSERT_EQ(slog_.WaitMessages(conn, 1).size(), 1u);
  // The same message again is a replay: the upper end hangs up.
  ASSERT_GT(lib_.Send(h, sealed.data(), static_cast<int32_t>(sealed.size())), 0);
  ASSERT_TRUE(rec_.WaitCount(Ev::kDisconnected, h, 1));
  EXPECT_TRUE(slog_.WaitEventOf(conn, Server::Event::kClosed));
  EXPECT_EQ(slog_.WaitMessages(conn, 1).size(), 1u);
}

// An answer for a peer that does not read waits for room instead of being
// lost: refused while the queue stays full, taken once the peer reads again.
TEST_F(AsyncLinkTest, ServerSendWaitsForRoomWhileThePeerIsSlow) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server_.Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  char buf[kelv::comm32a::kLoginReqBufBytes];
  int32_t len = sizeof buf;
  ASSERT_NE(codec_.GenerateLoginReq(buf, len, errorText_), 0);
  const std::string login = MakeFrame(std::string_view(buf, static_cast<size_t>(len)));
  ASSERT_EQ(::write(fd, login.data(), login.size()), static_cast<ssize_t>(login.size()));
  FrameReader reader;
  std::vector<std::string> frames;
  while (frames.empty()) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(reader.Feed(buf, static_cast<size_t>(n), frames));
  }
  ASSERT_NE(codec_.ProcessLoginAns(1, frames[0].data(), static_cast<int32_t>(frames[0].size()), errorText_), 0);
  const Server::ConnId conn = slog_.WaitEvent(Server::Event::kLoggedIn);
  ASSERT_NE(conn, 0u);

  // Nothing is read now: the socket's buffers and then the queue fill up,
  // until even a short wait finds no room.
  const std::string answer(30000, 'a');
  int queued = 0;
  while (queued < 4000 && server_.Send(conn, answer, std::chrono::milliseconds(50))) ++queued;
  ASSERT_LT(queued, 4000) << "the queue never filled";
  EXPECT_FALSE(server_.Send(conn, answer, std::chrono::milliseconds(100)));

  std::atomic<bool> reading{true};
  std::thread drain([&] {
    char sink[65536];
    while (reading && ::read(fd, sink, sizeof sink) > 0) {
    }
  });
  EXPECT_TRUE(server_.Send(conn, answer, std::chrono::seconds(20)));
  reading = false;
  server_.Drop(conn);  // ends the drain's read
  drain.join();
  ::close(fd);
}

// A peer that takes the connection and then says nothing (a frozen upper
// system: its system keeps the connection open). Accepts one connection and
// reads what comes, never answering.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    reader_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (::read(c, buf, sizeof buf) > 0) received_ = true;
      ::close(c);
    });
  }
  ~SilentPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    reader_.join();
  }
  int port() const { return port_; }
  bool received() const { return received_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> received_{false};
  std::thread reader_;
};

// A link that waits for its peer and hears nothing within the silence limit
// is closed as broken, so its owner reconnects; a link that is answered, or
// that waits for nothing, stays however long it is quiet.
TEST_F(AsyncLinkTest, ASilentPeerIsNoticedAndTheLinkClosed) {
  lib_.SetSilenceLimit(200);
  {
    SilentPeer peer;
    const int32_t h = Connect(peer.port());
    ASSERT_TRUE(rec_.WaitCount(Ev::kConnected, h, 1));
    ASSERT_EQ(lib_.Send(h, "request", 7), 7);
    ASSERT_TRUE(rec_.WaitCount(Ev::kDisconnected, h, 1));
    EXPECT_TRUE(peer.received());
    auto evs = rec_.Of(h);
    ASSERT_EQ(evs.size(), 4u);
    EXPECT_EQ(evs[0].kind, Ev::kConnected);
    EXPECT_EQ(evs[1].kind, Ev::kSent);
    EXPECT_EQ(evs[2].kind, Ev::kStatus);
    EXPECT_EQ(evs[2].code, kStatusConnectionReset);
    EXPECT_EQ(evs[3].kind, Ev::kDisconnected);
  }
  {
    // Nothing sent: the silence is no fault.
    SilentPeer idle;
    const int32_t h = Connect(idle.port());
    ASSERT_TRUE(rec_.WaitCount(Ev::kConnected, h, 1));
    // Answered: each answer shows the peer alive.
    const int32_t answered = ConnectToServer();
    const Server::ConnId conn = LogIn(answered);
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const std::string x = Encoded(answered, "x");
      ASSERT_EQ(lib_.Send(answered, x.data(), static_cast<int32_t>(x.size())), static_cast<int32_t>(x.size()));
      // Answered once the peer has it, as an upper system does.
      ASSERT_EQ(slog_.WaitMessages(conn, static_cast<size_t>(i) + 1).size(), static_cast<size_t>(i) + 1);
      ASSERT_TRUE(server_.SendRaw(conn, MakeFrame("y")));
      ASSERT_TRUE(rec_.WaitCount(Ev::kData, answered, static_cast<size_t>(i) + 2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Both still connected: a send is taken.
    EXPECT_EQ(lib_.Send(h, "z", 1), 1);
    EXPECT_EQ(Recorder::Count(rec_.Of(h), Ev::kDisconnected, h), 0u);
    EXPECT_EQ(Recorder::Count(rec_.Of(answered), Ev::kDisconnected, answered), 0u);
  }
}

// The silence runs from the first message nothing has answered, not from the
// latest: a frozen peer that keeps being sent requests, each well within the
// limit of the one before, is closed all the same.
TEST_F(AsyncLinkTest, ASilentPeerKeptBusyWithRequestsIsClosedAllTheSame) {
  constexpr int kLimitMs = 300;
  lib_.SetSilenceLimit(kLimitMs);
  SilentPeer peer;
  const int32_t h = Connect(peer.port());
  ASSERT_TRUE(rec_.WaitCount(Ev::kConnected, h, 1));
  size_t sends = 0;
  // Bounded only so that a link that is never closed fails rather than hangs;
  // a sound link closes after about one limit. The close must come while the
  // requests still go: once they stop, any clock would run out.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (Recorder::Count(rec_.Of(h), Ev::kDisconnected, h) == 0) {
    if (std::chrono::steady_clock::now() >= until) FAIL() << "still open after " << sends << " requests";
    if (lib_.Send(h, "request", 7) != 7) break;  // closed meanwhile
    ++sends;
    // Each written before the next goes, so that every one restarts a clock
    // that restarts on writes; the last may be dropped by the close.
    ASSERT_TRUE(rec_.WaitFor([&](const std::vector<Ev>& evs) {
      return Recorder::Count(evs, Ev::kSent, h) >= sends || Recorder::Count(evs, Ev::kDisconnected, h) > 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(kLimitMs / 10));
  }
  ASSERT_TRUE(rec_.WaitCount(Ev::kDisconnected, h, 1));
  EXPECT_TRUE(peer.received());
  const auto evs = rec_.Of(h);
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[evs.size() - 2].kind, Ev::kStatus);
  EXPECT_EQ(evs[evs.size() - 2].code, kStatusConnectionReset);
  EXPECT_EQ(evs.back().kind, Ev::kDisconnected);
}

}  // namespace
