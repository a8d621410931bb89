// The worker's host in the service: which login-queue entries it hands to the
// worker, the check and the send that keep a reply on its own connection, and
// the worker over it with the intake queuing its requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "messaging/SysError.h"
#include "platform/Gbk.h"
#include "service/GetResult/GetResult.h"
#include "service/Answers/ReplyRules.h"
#include "service/GetResult/WorkerAdapter.h"
#include "tests/service/answers_fakes_test.h"
#include "tests/service/getresult_fakes_test.h"

namespace kelv {
namespace {

using test::FakeLink;
using test::Ok;
using test::SentRequest;

// A login-type request as the intake queues it, on slot 0's connection.
std::unique_ptr<TLoginRequest> LoginEntry(const std::string& funcId, const std::string& body, ConnId id,
                                          TClientSocket* socket) {
  auto r = std::make_unique<TLoginRequest>();
  r->ClientSocket = socket;
  r->Slot = 0;
  r->ConnId = id;
  r->Station = "10.1.2.3";
  std::memcpy(r->ListenPort, "7000", 4);
  std::memcpy(r->Account, "880123", 6);
  r->Head = test::MakeHead(funcId, '0', "    3");
  r->Body = body;
  r->BodyLen = static_cast<int32_t>(body.size());
  r->RecvTime = 36000000;
  return r;
}

// The whole request of a client: header (count 3, no cipher, not compressed)
// and body.
std::string ClientRequest(const std::string& funcId, const std::string& body) {
  const auto h = test::MakeHead(funcId, '0', '1', "    3");
  std::string head(h.data(), h.size());
  head[5] = '0';
  head.replace(26, 5, PadLeftWith(std::to_string(body.size()), " ", 5));
  return head + body;
}

class WorkerHostTest : public test::ConnectedState {
 protected:
  void Put(std::unique_ptr<TLoginRequest> r) {
    std::lock_guard<std::mutex> g(state.LoginQueue.Lock);
    state.LoginQueue.Items.push_back(std::move(r));
  }
  std::vector<std::string> QueuedIds() {
    std::lock_guard<std::mutex> g(state.LoginQueue.Lock);
    std::vector<std::string> ids;
    for (const auto& r : state.LoginQueue.Items) ids.push_back(r ? r->Head.FuncId() : "null");
    return ids;
  }

  TWorkerAdapter adapter{state};
};

TEST_F(WorkerHostTest, TakesTheOldestRequestOfTheWorkersIdsAndLeavesTheRest) {
  const ConnId id = Id();
  Put(LoginEntry("5101", "keep|", id, &sock));
  Put(nullptr);
  Put(LoginEntry("5306", "0|1|880123|pw|first|", id, &sock));
  Put(LoginEntry("530", "short id|", id, &sock));
  Put(LoginEntry("5430", "0|1|880123|pw|second|", id, &sock));
  Put(LoginEntry("5299", "keep too|", id, &sock));

  TWorkerRequest first;
  ASSERT_TRUE(adapter.TakeRequest(first));
  EXPECT_EQ(std::string(first.Head.data() + 21, 4), "5306");
  EXPECT_EQ(first.Body, "0|1|880123|pw|first|");
  EXPECT_EQ(first.ConnId, id);
  EXPECT_EQ(first.Slot, 0);
  EXPECT_EQ(first.Station, "10.1.2.3");
  EXPECT_EQ(first.ListenPort, "7000");
  EXPECT_EQ(first.Account, "880123");
  EXPECT_EQ(first.RecvTime, 36000000);
  TWorkerRequest second;
  ASSERT_TRUE(adapter.TakeRequest(second));
  EXPECT_EQ(second.Body, "0|1|880123|pw|second|");
  TWorkerRequest none;
  EXPECT_FALSE(adapter.TakeRequest(none));
  EXPECT_EQ(QueuedIds(), (std::vector<std::string>{"5101", "null", "530", "5299"}));

  // Every worker id, and no more than the stored body's length.
  for (const char* workerId : {"5100", "5306", "5424", "5429", "5430"}) {
    auto r = LoginEntry(workerId, "0|1|880123|pw|tail beyond the length", id, &sock);
    r->BodyLen = 14;
    Put(std::move(r));
    TWorkerRequest taken;
    ASSERT_TRUE(adapter.TakeRequest(taken)) << workerId;
    EXPECT_EQ(taken.Body, "0|1|880123|pw|") << workerId;
  }
  EXPECT_EQ(QueuedIds().size(), 4u);
}

TEST_F(WorkerHostTest, TheQueuedCopyOfThePasswordGoesOnceHandedOn) {
  auto r = LoginEntry("5100", "0|1|880123|s3cr3t|", Id(), &sock);
  const TWorkerRequest w = WorkerRequestOf(*r);
  EXPECT_EQ(w.Body, "0|1|880123|s3cr3t|");
  EXPECT_EQ(r->Body, "");
  EXPECT_EQ(r->BodyLen, 0);
}

// The slot's connection decides: once it closed and a new client took the
// slot, the old request's reply reaches nobody, while the new client's does.
TEST_F(WorkerHostTest, AReplyGoesOnlyToTheConnectionThatAsked) {
  const ConnId old = Id();
  EXPECT_TRUE(adapter.ConnectionAlive(0, old));
  for (const auto& [slot, id] : std::vector<std::pair<int32_t, ConnId>>{
           {0, 0}, {0, old + 1}, {1, old}, {-1, old}, {kMaxConnSlots, old}})
    EXPECT_FALSE(adapter.ConnectionAlive(slot, id)) << slot << " " << id;

  // What the send writes: the bytes as they are, on the asking connection.
  const std::string reply = std::string("head\0of\x01reply", 13) + Gbk("应答");
  EXPECT_TRUE(adapter.SendToClient(0, old, reply));
  EXPECT_EQ(sock.sent, std::vector<std::string>{reply});
  EXPECT_FALSE(adapter.SendToClient(0, old + 1, "other"));
  EXPECT_FALSE(adapter.SendToClient(1, old, "other slot"));
  EXPECT_EQ(sock.sent.size(), 1u);

  intake.ClientDisconnect(&sock);
  EXPECT_FALSE(adapter.ConnectionAlive(0, old));
  EXPECT_FALSE(adapter.SendToClient(0, old, "late"));
  test::FakeSocket next;
  ASSERT_EQ(intake.ClientConnect(&next), 0);
  ASSERT_NE(Id(), old);
  EXPECT_FALSE(adapter.ConnectionAlive(0, old));
  EXPECT_FALSE(adapter.SendToClient(0, old, "late"));
  EXPECT_TRUE(next.sent.empty());
  EXPECT_EQ(sock.sent.size(), 1u);
  EXPECT_TRUE(adapter.ConnectionAlive(0, Id()));
  EXPECT_TRUE(adapter.SendToClient(0, Id(), "own"));
  EXPECT_EQ(next.sent, std::vector<std::string>{"own"});

  // A socket that refuses the bytes is the worker's error to log.
  next.sendOk = false;
  try {
    adapter.SendToClient(0, Id(), "refused");
    ADD_FAILURE() << "no error";
  } catch (const SysError& e) {
    EXPECT_EQ(e.Message(), ClientSendErrorText());
  }
}

// The worker on the service's own host: requests come from the intake.
class WorkerOnTheService : public WorkerHostTest {
 protected:
  void SetUp() override {
    WorkerHostTest::SetUp();
    SetDeployment(test::TestDeployment());
    state.DateToken = "123";
    adapter.RefreshEnv();
    auto l = std::make_unique<FakeLink>(
        [](const SentRequest& r) { return Ok({"vc_frame"}, {{"row of " + r.Get("fund_account")}}); });
    link = l.get();
    worker = std::make_unique<TServerGetResult>(adapter, std::move(l));
    intake.Steps().WakeWorkers = [this] { worker->Wake(); };
  }
  void TearDown() override {
    intake.Steps().WakeWorkers = nullptr;
    worker.reset();
    SetDeployment(nullptr);
  }
  static bool Eventually(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }
  size_t Sent(test::FakeSocket& s) {
    std::lock_guard<std::mutex> g(Conn().Pending->Lock);
    return s.sent.size();
  }

  FakeLink* link = nullptr;
  std::unique_ptr<TServerGetResult> worker;
};

TEST_F(WorkerOnTheService, TheRequestOfAClosedConnectionIsNotAnsweredToTheSlotsNextClient) {
  // Queued by the old client; the worker starts only after the slot changed hands.
  const std::string gone = ClientRequest("5306", "0|1|880123|pw|x|0|0|20240310||");
  intake.HandleRead(0, gone.data(), static_cast<int64_t>(gone.size()));
  ASSERT_EQ(QueuedIds(), std::vector<std::string>{"5306"});
  intake.ClientDisconnect(&sock);
  test::FakeSocket next;
  ASSERT_EQ(intake.ClientConnect(&next), 0);

  ASSERT_TRUE(worker->Start());
  const std::string own = ClientRequest("5306", "0|1|880124|pw|x|0|0|20240310||");
  intake.HandleRead(0, own.data(), static_cast<int64_t>(own.size()));
  ASSERT_TRUE(Eventually([&] { return Sent(next) == 1; }));
  worker->Stop();
  EXPECT_TRUE(QueuedIds().empty());
  EXPECT_TRUE(sock.sent.empty());
  ASSERT_EQ(next.sent.size(), 1u);
  EXPECT_EQ(next.sent[0].substr(80), "0|e|20240310|0|row of 880124\r\n");
  // Only the new client's request reached the upper system.
  ASSERT_EQ(link->Sent().size(), 1u);
  EXPECT_EQ(link->Sent()[0].Get("fund_account"), "880124");
}

}  // namespace
}  // namespace kelv
