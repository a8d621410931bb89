// The client connections' output on the service loop: answers written from
// other threads arrive whole and in order, a client that does not read is
// paused and then closed at the cap while others are served, past the bound
// on all connections the heaviest that take nothing go first while one that
// reads slowly stays, a drained queue gives back its charge, a send that
// races a close reaches nobody, and an idle connection holds no buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/Answers/SendAnswers.h"
#include "service/Intake/ClientListener.h"
#include "service/Intake/OutputBudget.h"
#include "service/Loop/ServiceLoop.h"
#include "service/GetResult/WorkerAdapter.h"
#include "tests/common/TcpInfo.h"
#include "tests/common/TestLoop.h"
#include "tests/common/TestSupport.h"
#include "tests/service/answers_fakes_test.h"

namespace kelv {
namespace {

constexpr int kWaitMs = 20000;

// A plain blocking client of the listener.
class RawClient {
 public:
  explicit RawClient(uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // The gateway's end of this connection gets a small send buffer: what the
  // client takes then shows in the gateway's queue at once, not in a kernel
  // buffer grown to megabytes.
  bool SmallServerBuffer() const {
    const int accepted = test::AcceptedEndOf(fd_);
    const int size = 16 << 10;
    return accepted >= 0 && ::setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
  }
  bool Write(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Reads exactly n bytes; fewer when the connection ends or times out.
  std::string Read(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // What has arrived, at most n bytes, without waiting.
  std::string TakeUpTo(size_t n) {
    std::string out(n, '\0');
    const ssize_t r = ::recv(fd_, out.data(), n, MSG_DONTWAIT);
    out.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return out;
  }
  // Reads until the peer closes; the bytes that came.
  size_t Drain() {
    size_t total = 0;
    char buf[65536];
    for (;;) {
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) return total;
      total += static_cast<size_t>(r);
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A listener on the test's loop that records its clients and their events.
struct Listener {
  explicit Listener(asio::io_context& context, TOutputLimits limits = {},
                    std::shared_ptr<TOutputBudget> budget = nullptr)
      : server(context) {
    server.Limits = limits;
    server.Budget = std::move(budget);
    server.OnClientConnect = [this](TWSocketServer*, TWSocketClient* c, int) {
      clients.push_back(c);
      c->OnDataAvailable = [this](TWSocketClient* s, int) {
        char buf[4096];
        const int64_t n = s->Receive(buf, sizeof buf);
        if (n > 0) received[s].append(buf, static_cast<size_t>(n));
      };
      c->OnOverflow = [this](TWSocketClient* s) { overflowed.push_back(s); };
    };
    server.OnClientDisconnect = [this](TWSocketServer*, TWSocketClient* c, int) { gone.push_back(c); };
  }
  // The records outlive the server, whose end reports its last clients.
  std::vector<TWSocketClient*> clients;
  std::map<TWSocketClient*, std::string> received;
  std::vector<TWSocketClient*> overflowed;
  std::vector<TWSocketClient*> gone;
  TWSocketServer server;
};

// Limits of each connection far above what the tests past the bound queue:
// only the bound on all connections acts.
TOutputLimits OnlyTheBound() {
  TOutputLimits limits;
  limits.HighWater = 64 << 20;
  limits.HardCap = 128 << 20;
  return limits;
}

// Sends Chunk to C until its queue holds UpTo bytes, the loop writing what
// the socket takes meanwhile. False when a send was refused.
bool QueueUpTo(asio::io_context& context, TWSocketClient* c, size_t upTo, const std::string& chunk) {
  while (c->QueuedBytes() < upTo) {
    if (!c->Send(chunk)) return false;
    test::PumpFor(context, 1);
  }
  return true;
}

uint16_t PortOf(const TWSocketServer& s) { return static_cast<uint16_t>(std::stoi(s.ListenPortText())); }

class ClientSlot : public test::ConnectedState {};

TEST(ClientOutput, AClientThatDoesNotReadIsPausedThenClosedWhileAnotherIsServed) {
  asio::io_context context;
  TOutputLimits limits;
  limits.HighWater = 64 << 10;
  limits.LowWater = 16 << 10;
  limits.HardCap = 256 << 10;
  Listener l(context, limits);
  ASSERT_TRUE(l.server.Listen(0));
  RawClient stuck(PortOf(l.server), 4096);
  RawClient reader(PortOf(l.server));
  ASSERT_TRUE(stuck.ok() && reader.ok());
  ASSERT_TRUE(test::WaitFor(context, [&] { return l.clients.size() == 2; }, kWaitMs));
  TWSocketClient* a = l.clients[0];
  TWSocketClient* b = l.clients[1];

  // The stuck client's output piles up past the high-water mark.
  const std::string chunk(8 << 10, 'x');
  while (a->QueuedBytes() <= limits.HighWater) {
    ASSERT_TRUE(a->Send(chunk));
    test::PumpFor(context, 1);
  }
  // What it sends now is not read: it is paused.
  ASSERT_TRUE(stuck.Write("ping"));
  ASSERT_TRUE(test::WaitFor(context, [&] { return a->ReadingPaused(); }, kWaitMs));
  test::PumpFor(context, 50);
  EXPECT_EQ(l.received[a], "");

  // The other client is served meanwhile.
  ASSERT_TRUE(reader.Write("hello"));
  ASSERT_TRUE(test::WaitFor(context, [&] { return l.received[b] == "hello"; }, kWaitMs));
  ASSERT_TRUE(b->Send("answer"));
  EXPECT_EQ(reader.Read(6), "answer");

  // Past the hard cap the stuck client is closed, and told nothing more.
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) refused = !a->Send(chunk);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(test::WaitFor(context, [&] { return l.gone.size() == 1; }, kWaitMs));
  EXPECT_EQ(l.gone[0], a);
  EXPECT_EQ(l.overflowed, std::vector<TWSocketClient*>{a});
  // The client sees the connection end, with less than the cap delivered.
  EXPECT_LT(stuck.Drain(), limits.HardCap + (1u << 20));

  ASSERT_TRUE(reader.Write("again"));
  ASSERT_TRUE(test::WaitFor(context, [&] { return l.received[b] == "helloagain"; }, kWaitMs));
}

TEST(ClientOutput, APausedClientIsReadAgainOnceItsOutputDrains) {
  asio::io_context context;
  TOutputLimits limits;
  limits.HighWater = 64 << 10;
  limits.LowWater = 16 << 10;
  limits.HardCap = 4 << 20;
  Listener l(context, limits);
  ASSERT_TRUE(l.server.Listen(0));
  RawClient c(PortOf(l.server), 4096);
  ASSERT_TRUE(test::WaitFor(context, [&] { return l.clients.size() == 1; }, kWaitMs));
  TWSocketClient* s = l.clients[0];
  const std::string chunk(8 << 10, 'y');
  size_t sent = 0;
  while (s->QueuedBytes() <= limits.HighWater) {
    ASSERT_TRUE(s->Send(chunk));
    sent += chunk.size();
    test::PumpFor(context, 1);
  }
  ASSERT_TRUE(c.Write("first"));
  ASSERT_TRUE(test::WaitFor(context, [&] { return s->ReadingPaused(); }, kWaitMs));

  // The client reads everything on a thread of its own while the loop runs.
  // A failing assertion below leaves the test with the thread still running:
  // it is joined on the way out (its reads end at their timeout), never
  // left joinable to abort the whole binary.
  std::jthread t([&] { EXPECT_EQ(c.Read(sent).size(), sent); });
  ASSERT_TRUE(test::WaitFor(context, [&] { return !s->ReadingPaused() && l.received[s] == "first"; }, kWaitMs));
  t.join();
  EXPECT_EQ(s->QueuedBytes(), 0u);
}

// Three connections over the bound on all of them: the heaviest of those whose
// peer has taken nothing for the stall time goes first, and no more go than
// bring the total back under the bound; a client that reads keeps its
// connection while it reads, however much waits for it.
TEST(ClientOutput, PastTheBoundInAllTheHeaviestThatTakeNothingGoFirst) {
  test::ScopedClock clock;
  asio::io_context context;
  constexpr int64_t kStall = 1000;
  auto budget = std::make_shared<TOutputBudget>(context, 1 << 20, kStall);
  Listener l(context, OnlyTheBound(), budget);
  ASSERT_TRUE(l.server.Listen(0));
  RawClient heavyC(PortOf(l.server), 4096), lightC(PortOf(l.server), 4096), readerC(PortOf(l.server), 4096);
  ASSERT_TRUE(heavyC.ok() && lightC.ok() && readerC.ok());
  ASSERT_TRUE(test::WaitFor(context, [&] { return l.clients.size() == 3; }, kWaitMs));
  TWSocketClient* heavy = l.clients[0];
  TWSocketClient* light = l.clients[1];
  TWSocketClient* reader = l.clients[2];
  ASSERT_TRUE(heavyC.SmallServerBuffer() && lightC.SmallServerBuffer() && readerC.SmallServerBuffer());
  const std::string chunk(16 << 10, 'z');
  auto fill = [&](TWSocketClient* c, size_t upTo) { ASSERT_TRUE(QueueUpTo(context, c, upTo, chunk)); };
  // Heavy alone is twice the bound; the other two together a fraction of it.
  fill(heavy, 2 << 20);
  fill(light, 64 << 10);
  fill(reader, 128 << 10);
  ASSERT_TRUE(budget->Over());
  // Nobody has been quiet for the stall time yet: nobody goes. The budget
  // looks at each meanwhile (every quarter of the stall time while over) and
  // sees what their kernels acknowledged of the fill, which is past by then.
  test::PumpFor(context, static_cast<int>(kStall));
  EXPECT_TRUE(l.gone.empty());

  // Later, the reader takes some of its answers; the other two nothing.
  clock.AdvanceMs(kStall);
  const size_t before = reader->QueuedBytes();
  std::atomic<bool> readDone{false};
  std::jthread t([&] {
    EXPECT_EQ(readerC.Read(96 << 10).size(), 96u << 10);
    readDone = true;
  });
  ASSERT_TRUE(test::WaitFor(context, [&] { return readDone && reader->QueuedBytes() < before; }, kWaitMs));
  t.join();
  ASSERT_TRUE(reader->Send(chunk));  // the next answer finds the total over
  ASSERT_TRUE(test::WaitFor(context, [&] { return !l.gone.empty(); }, kWaitMs));
  test::PumpFor(context, 50);
  EXPECT_EQ(l.gone, std::vector<TWSocketClient*>{heavy});
  EXPECT_FALSE(budget->Over());
  EXPECT_EQ(budget->ShedTotal(), 1);

  // The reader, now the heaviest by far, stops reading: it keeps its
  // connection until the stall time has passed, while the one that took
  // nothing goes at once.
  fill(reader, 3 << 20);
  ASSERT_TRUE(test::WaitFor(context, [&] { return l.gone.size() == 2; }, kWaitMs));
  EXPECT_EQ(l.gone[1], light);
  test::PumpFor(context, 50);
  EXPECT_EQ(l.gone.size(), 2u);
  EXPECT_TRUE(budget->Over());
  clock.AdvanceMs(kStall);
  ASSERT_TRUE(test::WaitFor(context, [&] { return l.gone.size() == 3; }, kWaitMs));
  EXPECT_EQ(l.gone[2], reader);
  EXPECT_EQ(budget->Total(), 0u);
  EXPECT_TRUE(l.overflowed.empty());
}

// The output stream of a connection in these tests: byte I of it is I mod 251,
// so a byte lost, doubled or out of place shows where it arrives.
std::string StreamBytes(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) % 251);
  return s;
}

size_t FirstOutOfPlace(const std::string& got, size_t from) {
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != static_cast<char>((from + i) % 251)) return from + i;
  return SIZE_MAX;
}

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Over the bound in all, with the system's own socket buffers: a client that
// reads slowly leaves the gateway's queue still for seconds while the
// kernel's send buffer (grown to megabytes) drains into it, yet its kernel
// acknowledges bytes all the while. It keeps its connection and gets every
// byte in order; a client that reads nothing, on the same budget, goes.
TEST(ClientOutput, PastTheBoundInAllASlowSteadyReaderKeepsItsConnectionAndANonReaderGoes) {
  asio::io_context context;
  constexpr int64_t kStall = kOutputStallMs;  // the service's own
  constexpr size_t kAhead = 3 << 19;          // the reader's queue, over the bound on its own
  constexpr size_t kPace = 128 << 10;         // bytes a second the reader takes
  constexpr size_t kPiece = 1 << 10;          // what one of its reads takes
  auto budget = std::make_shared<TOutputBudget>(context, 1 << 20, kStall);
  Listener l(context, OnlyTheBound(), budget);
  ASSERT_TRUE(l.server.Listen(0));
  RawClient readerC(PortOf(l.server)), idleC(PortOf(l.server));
  ASSERT_TRUE(readerC.ok() && idleC.ok());
  ASSERT_TRUE(test::WaitFor(context, [&] { return l.clients.size() == 2; }, kWaitMs));
  TWSocketClient* reader = l.clients[0];
  TWSocketClient* idle = l.clients[1];
  auto isGone = [&](TWSocketClient* c) { return std::find(l.gone.begin(), l.gone.end(), c) != l.gone.end(); };

  // The idle client's output waits past what its kernel took.
  ASSERT_TRUE(QueueUpTo(context, idle, 256 << 10, std::string(64 << 10, 'i')));

  // The reader takes small pieces at a steady pace until told the end of the
  // stream, then the rest at once.
  std::atomic<size_t> total{SIZE_MAX};
  std::atomic<size_t> got{0};
  std::atomic<size_t> outOfPlace{SIZE_MAX};
  std::jthread readerThread([&](std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    while (!stop.stop_requested() && total.load() == SIZE_MAX) {
      const std::string piece = readerC.Read(kPiece);
      if (outOfPlace == SIZE_MAX) outOfPlace = FirstOutOfPlace(piece, got);
      got += piece.size();
      if (piece.size() < kPiece) return;  // the connection ended
      std::this_thread::sleep_until(start + std::chrono::microseconds(got * 1000000 / kPace));
    }
    while (!stop.stop_requested() && got < total) {
      const std::string piece = readerC.Read(std::min<size_t>(64 << 10, total - got));
      if (outOfPlace == SIZE_MAX) outOfPlace = FirstOutOfPlace(piece, got);
      got += piece.size();
      if (piece.empty()) return;
    }
  });

  // The gateway keeps the reader's queue over the bound for four stall times,
  // and until the idle client has gone.
  size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  while (MsSince(start) < 4 * kStall || (!isGone(idle) && MsSince(start) < kWaitMs)) {
    ASSERT_FALSE(isGone(reader)) << "shed after " << MsSince(start) << " ms, " << got << " bytes read";
    while (reader->QueuedBytes() < kAhead) {
      ASSERT_TRUE(reader->Send(StreamBytes(sent, 64 << 10)));
      sent += 64 << 10;
    }
    test::PumpFor(context, 5);
  }
  EXPECT_TRUE(isGone(idle));
  EXPECT_EQ(budget->ShedTotal(), 1);
  EXPECT_GE(got.load(), kPace * 3 * kStall / 1000 / 2) << "the reader did not keep reading";

  // Everything sent reaches the reader, in order, on the same connection.
  total = sent;
  ASSERT_TRUE(test::WaitFor(context, [&] { return got == sent || isGone(reader); }, kWaitMs));
  readerThread.join();
  EXPECT_EQ(got.load(), sent);
  EXPECT_EQ(outOfPlace.load(), SIZE_MAX);
  EXPECT_FALSE(isGone(reader));
  EXPECT_EQ(l.server.ClientCount(), 1);
  EXPECT_TRUE(l.overflowed.empty());
}

// Reports still sent to a client that reads nothing are queued behind what
// waits: they do not restart its stall time, and it goes past the bound.
TEST(ClientOutput, PastTheBoundInAllReportsSentToANonReaderDoNotKeepItsConnection) {
  asio::io_context context;
  constexpr int64_t kStall = 1000;
  auto budget = std::make_shared<TOutputBudget>(context, 256 << 10, kStall);
  Listener l(context, OnlyTheBound(), budget);
  ASSERT_TRUE(l.server.Listen(0));
  RawClient idleC(PortOf(l.server));
  ASSERT_TRUE(idleC.ok());
  ASSERT_TRUE(test::WaitFor(context, [&] { return l.clients.size() == 1; }, kWaitMs));
  TWSocketClient* idle = l.clients[0];
  ASSERT_TRUE(QueueUpTo(context, idle, 512 << 10, std::string(64 << 10, 'r')));
  ASSERT_TRUE(budget->Over());

  // A small report every 300 ms, for as long as the connection lasts.
  const std::string report(120, 'p');
  auto lastReport = std::chrono::steady_clock::now();
  int reports = 0;
  const bool shed = test::WaitFor(
      context,
      [&] {
        if (!l.gone.empty()) return true;
        if (MsSince(lastReport) >= 300) {
          EXPECT_TRUE(idle->Send(report));
          lastReport = std::chrono::steady_clock::now();
          ++reports;
        }
        return false;
      },
      kWaitMs);
  EXPECT_TRUE(shed) << "still open after " << reports << " reports";
  EXPECT_EQ(budget->ShedTotal(), 1);
  EXPECT_EQ(budget->Total(), 0u);
}

// A connection whose client reads all it was sent gives back what its queue
// held: the total falls back under the bound with the connection still open.
TEST(ClientOutput, AQueueThatDrainsGivesItsChargeBack) {
  asio::io_context context;
  // Nobody is shed here: what is looked at is the charge alone.
  auto budget = std::make_shared<TOutputBudget>(context, 256 << 10, 600000);
  Listener l(context, OnlyTheBound(), budget);
  ASSERT_TRUE(l.server.Listen(0));
  RawClient c(PortOf(l.server));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(test::WaitFor(context, [&] { return l.clients.size() == 1; }, kWaitMs));
  TWSocketClient* s = l.clients[0];
  size_t sent = 0;
  while (s->QueuedBytes() < (1u << 20)) {
    ASSERT_TRUE(s->Send(StreamBytes(sent, 64 << 10)));
    sent += 64 << 10;
    test::PumpFor(context, 1);
  }
  ASSERT_TRUE(budget->Over());

  std::atomic<bool> allRead{false};
  std::jthread t([&] {
    const std::string got = c.Read(sent);
    EXPECT_EQ(got.size(), sent);
    EXPECT_EQ(FirstOutOfPlace(got, 0), SIZE_MAX);
    allRead = true;
  });
  ASSERT_TRUE(test::WaitFor(context, [&] { return allRead && s->QueuedBytes() == 0; }, kWaitMs));
  t.join();
  // No later send brings the charge up to date: the drain itself did.
  test::PumpFor(context, 50);
  EXPECT_EQ(budget->Total(), 0u);
  EXPECT_FALSE(budget->Over());
  EXPECT_TRUE(l.gone.empty());
}

// A client that reads, but is always behind, never has its queue drained to
// nothing: what it has been sent must still leave the buffer, or the buffer
// holds every byte of the connection's life.
TEST(ClientOutput, AClientAlwaysBehindDoesNotKeepWhatItWasSent) {
  asio::io_context context;
  auto budget = std::make_shared<TOutputBudget>(context, size_t{1} << 40);
  Listener l(context, {}, budget);
  ASSERT_TRUE(l.server.Listen(0));
  RawClient c(PortOf(l.server), 16 << 10);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(test::WaitFor(context, [&] { return l.clients.size() == 1; }, kWaitMs));
  TWSocketClient* s = l.clients[0];
  ASSERT_TRUE(c.SmallServerBuffer());
  const std::string chunk(64 << 10, 'w');
  size_t sent = 0, read = 0;
  constexpr size_t kThrough = 48 << 20;
  while (sent < kThrough) {
    // Topped up before each read, so something always waits.
    while (s->QueuedBytes() < (256 << 10)) {
      ASSERT_TRUE(s->Send(chunk));
      sent += chunk.size();
    }
    context.poll();
    read += c.TakeUpTo(32 << 10).size();
    ASSERT_GT(s->QueuedBytes(), 0u);
  }
  EXPECT_LT(budget->Peak(), size_t{4} << 20);
  EXPECT_GE(read, sent - s->QueuedBytes() - (4 << 20));
}

TEST(ClientOutput, AnswersWrittenFromOtherThreadsArriveWholeAndInOrder) {
  TServiceLoop loop;
  std::unique_ptr<Listener> l;
  loop.RunSync([&] {
    l = std::make_unique<Listener>(loop.Context());
    ASSERT_TRUE(l->server.Listen(0));
  });
  loop.Start();
  constexpr int kClients = 8;
  constexpr int kMessages = 2000;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(PortOf(l->server)));
  std::vector<TWSocketClient*> sockets;
  for (int i = 0; i < 2000 && sockets.size() < kClients; ++i) {
    loop.RunSync([&] { sockets = l->clients; });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(sockets.size(), static_cast<size_t>(kClients));
  // Each connection's answers are numbered messages of varied sizes; two
  // threads write them to every connection at once, each message whole,
  // under a lock per connection that stands for the pending list's.
  auto message = [](int conn, int n) {
    std::string body = std::to_string(conn) + ":" + std::to_string(n) + ":";
    body.append(static_cast<size_t>((n * 7919) % 3000), static_cast<char>('a' + n % 26));
    return std::to_string(body.size() + 100000).substr(1) + body;  // 5-digit length first
  };
  std::vector<std::mutex> locks(kClients);
  std::vector<int> next(kClients, 0);
  auto writer = [&] {
    for (int round = 0; round < kMessages; ++round) {
      for (int c = 0; c < kClients; ++c) {
        std::lock_guard<std::mutex> g(locks[static_cast<size_t>(c)]);
        int& n = next[static_cast<size_t>(c)];
        if (n >= kMessages) continue;
        ASSERT_TRUE(sockets[static_cast<size_t>(c)]->Send(message(c, n)));
        ++n;
      }
    }
  };
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int c = 0; c < kClients; ++c) {
    readers.emplace_back([&, c] {
      for (int n = 0; n < kMessages; ++n) {
        const std::string len = clients[static_cast<size_t>(c)]->Read(5);
        if (len.size() != 5) return;
        const std::string body = clients[static_cast<size_t>(c)]->Read(static_cast<size_t>(std::stoi(len)));
        if (len + body != message(c, n)) return;
      }
      ++good;
    });
  }
  std::thread w1(writer), w2(writer);
  w1.join();
  w2.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(good.load(), kClients);
  loop.Stop();
  l.reset();
}

// A link thread's answers for a connection that closed, whose slot a new
// client took meanwhile, reach nobody; nor does the worker's reply.
TEST_F(ClientSlot, AnAnswerRacingACloseNeverReachesTheSlotsNextClient) {
  Answer(Queue("5300", "A|"), "a");
  const ConnId old = Id();
  intake.ClientDisconnect(&sock);
  test::FakeSocket next;
  ASSERT_EQ(intake.ClientConnect(&next), 0);
  ASSERT_NE(Id(), old);
  Answer(Queue("5300", "B|"), "b");

  TAnswerSender answers(state);
  std::thread t([&] { answers.SendAnswers(old); });
  t.join();
  EXPECT_TRUE(next.sent.empty());
  EXPECT_TRUE(sock.sent.empty());

  TWorkerAdapter adapter(state);
  EXPECT_FALSE(adapter.SendToClient(0, old, "reply"));
  EXPECT_TRUE(next.sent.empty());
  // Its own answer still goes to the new client.
  answers.SendAnswers(Id());
  ASSERT_EQ(next.sent.size(), 1u);
}

// An idle connection keeps no buffer; one is made only while a partial
// message waits, and given back once the message is whole.
TEST_F(ClientSlot, OnlyAPartialMessageHoldsABuffer) {
  const std::string body = "0|1|F001|pw|";
  std::string request(80, ' ');
  request[0] = '\x01';
  request[5] = '0';
  request[19] = '0';
  request.replace(21, 4, "5999");
  request.replace(26, 5, "   " + std::to_string(body.size()));
  request += body;
  EXPECT_EQ(Conn().Buffer, nullptr);
  intake.HandleRead(0, request.data(), static_cast<int64_t>(request.size()));
  EXPECT_EQ(Conn().Buffer, nullptr);
  EXPECT_EQ(Conn().Fill, 0);
  intake.HandleRead(0, request.data(), 50);
  EXPECT_NE(Conn().Buffer, nullptr);
  EXPECT_EQ(Conn().Fill, 50);
  intake.HandleRead(0, request.data() + 50, static_cast<int64_t>(request.size()) - 50);
  EXPECT_EQ(Conn().Buffer, nullptr);
  EXPECT_EQ(Conn().Fill, 0);
  // Two whole answers, one per request.
  EXPECT_EQ(sock.sent.size(), 2u);
}

}  // namespace
}  // namespace kelv
