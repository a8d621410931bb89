// The worker thread's life: waking, taking every queued request, the lost
// link, and stops that must end while the worker waits.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "../common/TestSupport.h"
#include "getresult_fakes_test.h"
#include "messaging/FuncTables.h"
#include "platform/Gbk.h"
#include "service/GetResult/WorkerAdapter.h"
#include "tests/service/answers_fakes_test.h"

namespace kelv {
namespace {

using test::FakeHost;
using test::FakeLink;
using test::MakeRequest;
using test::Ok;
using test::SentRequest;
using test::UpperReply;

// Polls until pred holds; the bound only keeps a broken worker from hanging
// the run.
bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Holds the worker inside its upper request until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

const std::string kBill = "0|1|880123|pw|x|0|0|20240310||";

class WorkerThread : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDeployment(test::TestDeployment());
    host.env.AppDir = dir.str();
    host.env.DateToken = "123";
    auto l = std::make_unique<FakeLink>([this](const SentRequest& r) {
      return script ? script(r) : Ok({"vc_frame"}, {{"row of " + r.Get("fund_account")}});
    });
    link = l.get();
    worker = std::make_unique<TServerGetResult>(host, std::move(l));
  }
  void TearDown() override {
    worker.reset();
    SetDeployment(nullptr);
  }
  void Queue(TWorkerRequest r, bool connected = true) {
    host.Queue(std::move(r), connected);
    worker->Wake();
  }

  test::TempDir dir;
  FakeHost host;
  FakeLink* link = nullptr;
  std::function<UpperReply(const SentRequest&)> script;
  std::unique_ptr<TServerGetResult> worker;
};

TEST_F(WorkerThread, RequestsQueuedWhileBusyAreAllTakenInOrder) {
  Gate gate;
  std::atomic<int> seen{0};
  link->beforeAnswer = [&](const SentRequest&) {
    if (seen++ == 0) gate.Wait();
  };
  ASSERT_TRUE(worker->Start());
  Queue(MakeRequest("5306", "0|1|1001|pw|x|0|0|20240310||", 1, 101));
  ASSERT_TRUE(Eventually([&] { return seen.load() == 1; }));
  for (int i = 2; i <= 5; ++i)
    Queue(MakeRequest("5306", "0|1|100" + std::to_string(i) + "|pw|x|0|0|20240310||", i, 100 + i));
  gate.Open();
  ASSERT_TRUE(host.WaitFor([&] { return host.replies.size() == 5; }));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(host.replies[i].id, static_cast<ConnId>(101 + i));
    EXPECT_EQ(host.replies[i].bytes.substr(80),
              "0|e|20240310|0|row of 100" + std::to_string(i + 1) + "\r\n");
  }
  worker->Stop();
  EXPECT_FALSE(worker->Running());
  EXPECT_EQ(host.processed, 5);
}

// The service's own host, counting the worker's looks into its queue: which
// entries the worker may take is the host's choice, so a stand-in's would
// prove nothing here.
class CountingHost : public IWorkerHost {
 public:
  explicit CountingHost(TWorkerAdapter& real) : real_(real) {}
  bool TakeRequest(TWorkerRequest& out) override {
    const bool taken = real_.TakeRequest(out);
    ++looks;
    return taken;
  }
  bool RequestWaiting() override { return real_.RequestWaiting(); }
  bool ConnectionAlive(int32_t slot, ConnId id) override { return real_.ConnectionAlive(slot, id); }
  bool SendToClient(int32_t slot, ConnId id, const std::string& bytes) override {
    return real_.SendToClient(slot, id, bytes);
  }
  void WriteLog(int32_t kind, const std::string& text) override { real_.WriteLog(kind, text); }
  void AppendLogLine(const std::string& file, const std::string& text) override { real_.AppendLogLine(file, text); }
  void AddProcessedCount() override { real_.AddProcessedCount(); }
  TWorkerEnv Env() override { return real_.Env(); }
  std::string LocalAddress() override { return real_.LocalAddress(); }
  std::atomic<int> looks{0};

 private:
  TWorkerAdapter& real_;
};

class WorkerOnTheServiceHost : public test::ConnectedState {};

TEST_F(WorkerOnTheServiceHost, AnIdleWorkerSendsNothingAndStops) {
  SetDeployment(test::TestDeployment());
  TWorkerAdapter adapter(state);
  adapter.RefreshEnv();
  CountingHost host(adapter);
  auto l = std::make_unique<FakeLink>();
  FakeLink* link = l.get();
  TServerGetResult worker(host, std::move(l));
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(Eventually([&] { return host.looks.load() >= 1; }));
  // A wake without a request, and a request of another id, each looked at.
  int looks = host.looks.load();
  worker.Wake();
  ASSERT_TRUE(Eventually([&] { return host.looks.load() > looks; }));
  {
    std::lock_guard<std::mutex> g(state.LoginQueue.Lock);
    auto other = std::make_unique<TLoginRequest>();
    other->Head = test::MakeHead("5101", '0', "    3");
    other->ConnId = Id();
    other->Body = "0|1|880123|pw|";
    other->BodyLen = static_cast<int32_t>(other->Body.size());
    state.LoginQueue.Items.push_back(std::move(other));
  }
  looks = host.looks.load();
  worker.Wake();
  ASSERT_TRUE(Eventually([&] { return host.looks.load() > looks; }));
  worker.Stop();
  EXPECT_FALSE(worker.Running());
  EXPECT_TRUE(link->Sent().empty());
  EXPECT_TRUE(sock.sent.empty());
  std::lock_guard<std::mutex> g(state.LoginQueue.Lock);
  ASSERT_EQ(state.LoginQueue.Items.size(), 1u);
  EXPECT_EQ(state.LoginQueue.Items[0]->Body, "0|1|880123|pw|");
  SetDeployment(nullptr);
}

TEST_F(WorkerThread, ARequestOfAGoneClientIsDroppedUnanswered) {
  ASSERT_TRUE(worker->Start());
  Queue(MakeRequest("5100", "0|1|5|pw|4|pw|3.0.8.1227|3|", 7, 70), false);
  Queue(MakeRequest("5306", kBill, 8, 80));
  ASSERT_TRUE(host.WaitFor([&] { return host.replies.size() == 1; }));
  worker->Stop();
  EXPECT_EQ(host.replies[0].id, 80u);
  ASSERT_EQ(link->Sent().size(), 1u);
  EXPECT_EQ(link->Sent()[0].func, 1521);
}

TEST_F(WorkerThread, ALostLinkIsReopenedOnceThenWaitsForTheNextRequest) {
  link->SetConnected(false);
  link->openError = "connect refused";
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(host.WaitFor([&] { return host.logs.size() == 1; }));
  EXPECT_EQ(host.logs[0], std::make_pair(1, Gbk("取线程处理业务异常:") + "connect refused"));
  EXPECT_EQ(link->opens, 1);

  // The next request wakes it for one more attempt; the request waits.
  Queue(MakeRequest("5306", kBill, 2, 20));
  ASSERT_TRUE(host.WaitFor([&] { return host.logs.size() == 2; }));
  EXPECT_EQ(link->opens, 2);
  EXPECT_EQ(host.queue.size(), 1u);
  EXPECT_TRUE(host.replies.empty());

  link->openError.clear();
  worker->Wake();
  ASSERT_TRUE(host.WaitFor([&] { return host.replies.size() == 1; }));
  EXPECT_EQ(link->opens, 3);
  EXPECT_EQ(host.replies[0].id, 20u);
  worker->Stop();
}

// The link drops while a login is being served and a second one queues
// behind it; the link stays unreachable for a while. Once it is back the
// queued login is answered, with no other request coming to wake the worker.
TEST_F(WorkerThread, ALoginQueuedDuringAnOutageIsAnsweredOnceTheLinkIsBack) {
  std::atomic<int> served{0};
  link->beforeAnswer = [&](const SentRequest&) {
    if (served++ != 0) return;
    Queue(MakeRequest("5306", kBill, 2, 20));
    link->refused = true;
    link->SetConnected(false);
  };
  ASSERT_TRUE(worker->Start());
  Queue(MakeRequest("5306", kBill, 1, 10));
  ASSERT_TRUE(host.WaitFor([&] { return host.replies.size() == 1; }));
  EXPECT_EQ(host.replies[0].id, 10u);
  // More attempts than the two wakes alone would give: the waiting login
  // keeps the worker trying.
  ASSERT_TRUE(Eventually([&] { return link->opens.load() >= 3; }));
  EXPECT_EQ(host.ReplyCount(), 1u);
  link->refused = false;
  ASSERT_TRUE(host.WaitFor([&] { return host.replies.size() == 2; }));
  EXPECT_EQ(host.replies[1].id, 20u);
  EXPECT_EQ(served.load(), 2);
  worker->Stop();
}

TEST_F(WorkerThread, TheReplyIsWrittenOnTheWorkersOwnThread) {
  // No other thread takes part: a stop, whatever thread runs it, never waits
  // on a worker that waits for someone else to send its reply.
  ASSERT_TRUE(worker->Start());
  Queue(MakeRequest("5306", kBill));
  ASSERT_TRUE(host.WaitFor([&] { return host.replies.size() == 1; }));
  {
    std::lock_guard<std::mutex> lock(host.mu_);
    ASSERT_EQ(host.sendThreads.size(), 1u);
    EXPECT_NE(host.sendThreads[0], std::this_thread::get_id());
  }
  worker->Stop();
  EXPECT_FALSE(worker->Running());
}

TEST_F(WorkerThread, StopWhileTheUpperSystemNeverAnswers) {
  script = [](const SentRequest&) {
    UpperReply r;
    r.foreignFramesBefore = -1;
    return r;
  };
  ASSERT_TRUE(worker->Start());
  Queue(MakeRequest("5306", kBill));
  ASSERT_TRUE(Eventually([&] { return link->Sent().size() == 1; }));
  worker->Stop();
  EXPECT_FALSE(worker->Running());
  EXPECT_TRUE(host.replies.empty());
}

TEST_F(WorkerThread, AnErrorWhileServingIsLoggedAndTheWorkerGoesOn) {
  // Cipher '1' without a deployment cannot be enciphered.
  SetDeployment(nullptr);
  ASSERT_TRUE(worker->Start());
  Queue(MakeRequest("5306", kBill, 1, 10, '1'));
  ASSERT_TRUE(host.WaitFor([&] { return host.logs.size() == 1; }));
  EXPECT_EQ(host.logs[0].first, 1);
  const std::string expectedStart = Gbk("线程处理异常[") + GetFuncName(5306) + Gbk(",版本:") + "35]:";
  EXPECT_EQ(host.logs[0].second.substr(0, expectedStart.size()), expectedStart);
  Queue(MakeRequest("5306", kBill, 2, 20, '0'));
  ASSERT_TRUE(host.WaitFor([&] { return host.replies.size() == 1; }));
  EXPECT_EQ(host.replies[0].id, 20u);
  worker->Stop();
}

TEST_F(WorkerThread, StartsOnceAndStopsTwice) {
  ASSERT_TRUE(worker->Start());
  EXPECT_FALSE(worker->Start());
  worker->Stop();
  worker->Stop();
  EXPECT_FALSE(worker->Running());
}

}  // namespace
}  // namespace kelv
