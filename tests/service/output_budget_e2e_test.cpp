// The intake behind a real listener, with a small bound on the output queued
// for all its clients: a crowd of clients that pipeline pings and never read
// keeps the gateway's queues near the bound, loses its connections once it
// has taken nothing for a while, and a client that reads is answered all the
// time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messaging/NewFunction.h"
#include "service/Intake/ClientListener.h"
#include "service/Intake/Intake.h"
#include "service/Intake/IntakeWiring.h"
#include "service/Intake/OutputBudget.h"
#include "service/State/ServiceState.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

constexpr size_t kBound = 1 << 20;
constexpr int64_t kStallMs = 300;
constexpr int kCrowd = 16;

std::string Ping(const std::string& first) {
  const std::string body = first + "|";
  std::string h(80, ' ');
  h[0] = '\x01';
  h[5] = '0';
  h[19] = '0';
  h.replace(21, 4, "5999");
  h.replace(26, 5, PadLeftWith(std::to_string(body.size()), " ", 5));
  return h + body;
}

// A loopback client whose writes never wait: the test's own thread runs the
// gateway's loop between them.
class Client {
 public:
  explicit Client(uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return ok_; }

  // Sends what the socket takes of an endless run of Request, whole requests
  // after whole requests; false once the gateway has closed the connection.
  bool Pipeline(const std::string& request) {
    for (int i = 0; i < 64; ++i) {
      const ssize_t n = ::send(fd_, request.data() + at_, request.size() - at_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      at_ = (at_ + static_cast<size_t>(n)) % request.size();
    }
    return true;
  }
  bool Write(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What has arrived, without waiting.
  std::string Take() {
    std::string got;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  size_t at_ = 0;
};

class OutputBudgetLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    state.FormCreate();
    intake.Settings.MaxClientCount = 100;
    budget->OnShedLine = [this](TWSocketClient*, size_t, int64_t n) { lines.push_back(n); };
    server.Budget = budget;
    server.Limits.HighWater = 256 << 10;
    server.Limits.LowWater = 64 << 10;
    server.Limits.HardCap = 8 << 20;
    ASSERT_TRUE(server.Listen(0));
    auto l = std::make_unique<TListenerConfig>();
    const std::string port = server.ListenPortText();
    std::memcpy(l->ListenPort, port.data(), std::min(port.size(), sizeof l->ListenPort));
    l->Server = &server;
    state.Listeners.push_back(std::move(l));
    AttachListener(server, intake);
  }
  uint16_t Port() const { return static_cast<uint16_t>(std::stoi(server.ListenPortText())); }

  // One ping of the honest client, answered while the crowd keeps sending.
  std::string Ask(Client& honest, const std::function<void()>& meanwhile) {
    if (!honest.Write(Ping("honest"))) return "write failed";
    std::string got;
    const std::string body = "honest|";
    test::WaitFor(
        [&] {
          meanwhile();
          got += honest.Take();
          return got.size() >= 80 + body.size() + 6;
        },
        20000, [] { test::PumpService(5); });
    return got.size() > 80 ? got.substr(80, body.size()) : std::string();
  }

  test::InTempFolder folder;
  test::RecordingView view;
  TServiceState state{view};
  test::PumpLoop pump{state.Loop};
  TIntake intake{state};
  std::shared_ptr<TOutputBudget> budget = std::make_shared<TOutputBudget>(state.Loop.Context(), kBound, kStallMs);
  TWSocketServer server{state.Loop.Context()};
  std::vector<int64_t> lines;
};

TEST_F(OutputBudgetLoopback, NeverReadingClientsStayNearTheBoundWhileAReaderIsServed) {
  const std::string ping = Ping(std::string(4000, 'N'));
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(std::make_unique<Client>(Port(), 4096));
    ASSERT_TRUE(crowd.back()->ok());
  }
  Client honest(Port());
  ASSERT_TRUE(honest.ok());
  ASSERT_TRUE(test::WaitFor([&] { return server.ClientCount() == kCrowd + 1; }, 20000,
                            [] { test::PumpService(5); }));
  auto push = [&] {
    for (auto& c : crowd) c->Pipeline(ping);
  };

  // The crowd's answers pile up until all queues together pass the bound.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        push();
        return budget->Over();
      },
      20000, [] { test::PumpService(2); }));
  EXPECT_EQ(Ask(honest, push), "honest|");

  // Having taken nothing for a while, the heaviest go until the rest fit.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        push();
        return budget->ShedTotal() > 0 && !budget->Over();
      },
      20000, [] { test::PumpService(5); }));
  EXPECT_EQ(Ask(honest, push), "honest|");
  EXPECT_LT(server.ClientCount(), kCrowd + 1);
  EXPECT_EQ(server.ClientCount() + budget->ShedTotal(), kCrowd + 1);

  // Each connection passes the bound by what one read of it answers at most,
  // in a buffer that may have doubled; a crowd without a bound in all holds
  // its high-water mark each, four times as much here.
  const size_t slack = kCrowd * 2 * static_cast<size_t>(kMaxClientBody + 2 * kHeadSize);
  EXPECT_LE(budget->Peak(), kBound + slack);
  // The closes are counted, and written as one line for the burst.
  ASSERT_FALSE(lines.empty());
  EXPECT_GE(lines.front(), 1);
  int64_t logged = 0;
  for (int64_t n : lines) logged += n;
  EXPECT_LE(logged, budget->ShedTotal());
}

}  // namespace
}  // namespace kelv
