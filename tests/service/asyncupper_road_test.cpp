// The asynchronous link under load: a send queue that is full holds requests
// back without using up a message number or closing the link, and answers are
// formatted and written on the answer threads, in each connection's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "messaging/communication/SendPrepare.h"
#include "platform/Gbk.h"
#include "service/Answers/SendAnswers.h"
#include "tests/service/answers_fakes_test.h"
#include "tests/service/asyncupper_fakes_test.h"

namespace kelv {
namespace {

using test::AnswerMessage;
using test::AnswerPacket;

constexpr int32_t kHandle = 7;

// A send queue of a fixed size, as the link library keeps one: Send refuses
// what does not fit. Every Encode uses up the next message number, as the
// codec's counter does; the numbers of what was queued are kept.
class QueueLibraries : public test::FakeLibraries {
 public:
  int32_t Room(int32_t) override {
    std::lock_guard<std::mutex> g(mu);
    if (closed) return -2;
    return std::max<int32_t>(0, capacity - queuedBytes - 4);
  }
  int Encode(int32_t handle, const char* data, int32_t count, char* out, int32_t& outLen, char* e) override {
    ++lastNumber;
    return FakeLibraries::Encode(handle, data, count, out, outLen, e);
  }
  int32_t Send(int32_t handle, const char* data, int32_t count) override {
    {
      std::lock_guard<std::mutex> g(mu);
      if (closed) return -2;
      if (queuedBytes + count + 4 > capacity) {
        ++refused;
        return -3;
      }
      queuedBytes += count + 4;
      numbers.push_back(lastNumber);
    }
    return FakeLibraries::Send(handle, data, count);
  }
  // The I/O thread wrote everything queued.
  void Drain() {
    std::lock_guard<std::mutex> g(mu);
    queuedBytes = 0;
  }
  int32_t capacity = 0;
  int32_t queuedBytes = 0;
  int refused = 0;
  bool closed = false;
  int lastNumber = 0;
  std::vector<int> numbers;  // the message number of each queued message
};

uint16_t SubIdOf(const std::string& sent) {
  TUpperHead h;
  EXPECT_TRUE(DecodeUpperHead(reinterpret_cast<const uint8_t*>(sent.data()), sent.size(), &h));
  return h.SubId;
}

class BusyLinkTest : public test::ConnectedState {
 protected:
  void SetUp() override {
    ConnectedState::SetUp();
    upper.UpperConnected = 1;
    upper.LoginPending = 0;
    upper.UpperHandle = kHandle;
    upper.LinkGeneration = 1;
    pack.Section(0).WriteHeader(1, 1);
    pack.Section(0).AddName("a");
    pack.Section(0).AddValue("1");
    // Room for three of these requests.
    libs.capacity = 3 * (static_cast<int32_t>(kUpperHeadSize) + pack.DataLen() + 4);
  }
  TProcessData& Request(uint16_t subId) {
    TProcessData& r = Queue("5300", "0|1|A|pw|", 1508);
    r.SubId = subId;
    return r;
  }
  std::vector<uint16_t> SentSubIds() {
    std::vector<uint16_t> ids;
    for (auto& s : libs.sends) ids.push_back(SubIdOf(s.second));
    return ids;
  }
  std::vector<int> Consecutive(size_t n) {
    std::vector<int> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int>(i) + 1;
    return v;
  }

  QueueLibraries libs;
  test::RecordingEvents events;
  TAsyncUpper upper{state, events, libs};
  TPack pack;
};

TEST_F(BusyLinkTest, AFullQueueHoldsRequestsBackAndSendsThemAsRoomFrees) {
  std::vector<TProcessData*> r;
  for (uint16_t id = 1; id <= 6; ++id) r.push_back(&Request(id));
  // A busy link is neither "not ready" nor a loss: every request is taken.
  for (uint16_t id = 1; id <= 6; ++id) EXPECT_EQ(upper.SendToUpper(id, 1508, pack, Id()), TUpperSendResult::Sent) << id;
  EXPECT_EQ(SentSubIds(), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(upper.WaitingSends(), 3u);
  EXPECT_EQ(r[2]->SentLink, 1u);
  EXPECT_EQ(r[3]->SentLink, 0u);  // not up yet: a loss now would not make it unknown
  for (auto* p : r) EXPECT_EQ(p->Answered, 0);

  // One waiting request left its list meanwhile (expired): its turn passes.
  Pending().erase(Pending().begin() + 4);
  r.erase(r.begin() + 4);

  // Room for two: the oldest waiting go first; a new request queues behind the rest.
  libs.queuedBytes -= 2 * (static_cast<int32_t>(kUpperHeadSize) + pack.DataLen() + 4);
  TProcessData& late = Request(7);
  EXPECT_EQ(upper.SendToUpper(7, 1508, pack, Id()), TUpperSendResult::Sent);
  EXPECT_EQ(SentSubIds(), (std::vector<uint16_t>{1, 2, 3, 4, 6}));
  EXPECT_EQ(upper.WaitingSends(), 1u);

  // The link says it wrote what it had: the rest goes up, in order.
  libs.Drain();
  upper.OnUpperSent(kHandle);
  EXPECT_EQ(SentSubIds(), (std::vector<uint16_t>{1, 2, 3, 4, 6, 7}));
  EXPECT_EQ(upper.WaitingSends(), 0u);
  EXPECT_EQ(late.SentLink, 1u);

  // Nothing was sealed that did not go: the numbers the upper side sees run
  // on without a gap, and the link was never closed over it.
  EXPECT_EQ(libs.refused, 0);
  EXPECT_EQ(libs.numbers, Consecutive(6));
  EXPECT_EQ(libs.lastNumber, 6);
  EXPECT_TRUE(libs.deleted.empty());
  for (auto* p : r) EXPECT_EQ(p->Answered, 0);
}

TEST_F(BusyLinkTest, WaitingRequestsOfAClosedConnectionAreAnsweredAsNotSent) {
  std::vector<TProcessData*> r;
  for (uint16_t id = 1; id <= 5; ++id) r.push_back(&Request(id));
  for (uint16_t id = 1; id <= 5; ++id) ASSERT_EQ(upper.SendToUpper(id, 1508, pack, Id()), TUpperSendResult::Sent);
  ASSERT_EQ(upper.WaitingSends(), 2u);
  // One waiting request expired and left its list meanwhile: its turn is skipped.
  Pending().erase(Pending().begin() + 3);

  libs.closed = true;
  upper.OnUpperDisconnected(kHandle, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[static_cast<size_t>(i)]->Answered, 1);
    EXPECT_EQ(r[static_cast<size_t>(i)]->ErrorText, Gbk("上级连接中断，结果未知请先查询"));
  }
  // Never left: the client may send it again without querying first.
  EXPECT_EQ(r[4]->Answered, 1);
  EXPECT_EQ(r[4]->ErrorCode, -1);
  EXPECT_EQ(r[4]->ErrorText, Gbk("上级连接未就绪，请稍候再试！"));
  EXPECT_EQ(upper.WaitingSends(), 0u);
  EXPECT_EQ(libs.sends.size(), 3u);

  // A request that finds the link closed is not held: it is not ready now.
  upper.UpperConnected = 1;
  upper.LoginPending = 0;
  TProcessData& after = Request(9);
  EXPECT_EQ(upper.SendToUpper(9, 1508, pack, Id()), TUpperSendResult::NotReady);
  EXPECT_EQ(after.Answered, 0);  // the intake answers what it was told is not sent
  EXPECT_EQ(upper.WaitingSends(), 0u);
}

// The answer threads write through the real sender.
class WritingEvents : public TUpperLinkEvents {
 public:
  explicit WritingEvents(TAnswerSender& answers) : answers_(answers) {}
  void PostUpperMessage(TUpperMessage, int32_t) override {}
  void SendAnswers(ConnId id) override {
    answers_.SendAnswers(id);
  }

 private:
  TAnswerSender& answers_;
};

class BatchLibraries : public test::FakeLibraries {
 public:
  bool SetBatchEnd(comm32::BatchEndRoutine) override { return true; }
};

class AnswerThreadsTest : public test::ConnectedState {
 protected:
  void SetUp() override {
    ConnectedState::SetUp();
    upper.SetAnswerThreads(2);
    // Opened as the service does, so the routines (batch end among them)
    // are registered; then logged in.
    upper.SetActiveUpper(std::make_shared<TUpperConfig>());
    upper.ConnectUpper();
    upper.UpperConnected = 1;
    upper.LoginPending = 0;
    upper.UpperHandle = kHandle;
    upper.Format = [this](TSendPrepare& p, int32_t) {
      if (gate.valid()) gate.wait();
      std::lock_guard<std::mutex> g(mu);
      formatThreads.push_back(std::this_thread::get_id());
      return "ans-" + p.Account;
    };
  }
  void TearDown() override { upper.Cleanup(); }
  void Feed(uint16_t subId) {
    const std::string m = AnswerMessage(1508, Id(), AnswerPacket({"a"}, {{"1"}}), 0, 0, subId);
    upper.OnUpperData(0, kHandle, m.data(), static_cast<int32_t>(m.size()));
  }
  TProcessData& Request(uint16_t subId) {
    TProcessData& r = Queue("5300", "0|1|A|pw|", 1508, "A" + std::to_string(subId));
    r.SubId = subId;
    r.SentLink = upper.LinkGeneration.load();
    return r;
  }
  // Where each answer text stands in what the client received, in request order.
  std::vector<size_t> Positions(const std::string& all, int n) {
    std::vector<size_t> at;
    for (int i = 1; i <= n; ++i) at.push_back(all.find("ans-A" + std::to_string(i)));
    return at;
  }

  TAnswerSender answers{state};
  WritingEvents events{answers};
  BatchLibraries libs;
  TAsyncUpper upper{state, events, libs};
  std::mutex mu;
  std::vector<std::thread::id> formatThreads;
  std::shared_future<void> gate;
};

TEST_F(AnswerThreadsTest, ABatchIsFormattedOffTheLinkThreadAndLeavesInOneWriteInRequestOrder) {
  for (uint16_t id = 1; id <= 5; ++id) Request(id);
  // Answers come in another order than the requests went.
  for (uint16_t id : {3, 1, 2, 5, 4}) Feed(id);
  upper.OnUpperBatchEnd(kHandle);
  upper.Cleanup();  // what was handed over is finished first
  ASSERT_EQ(sock.sent.size(), 1u);
  const auto at = Positions(sock.sent[0], 5);
  for (size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << i;
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_TRUE(Pending().empty());
  ASSERT_EQ(formatThreads.size(), 5u);
  for (auto id : formatThreads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(AnswerThreadsTest, TheLinksLossAnswersQueueBehindAnAnswerBeingFormatted) {
  Request(1);
  Request(2);
  std::promise<void> open;
  gate = open.get_future().share();
  Feed(1);
  upper.OnUpperBatchEnd(kHandle);
  // While the first answer is formatted the link goes: the second can never
  // be answered by the upper side now.
  upper.OnUpperDisconnected(kHandle, 0);
  open.set_value();
  upper.Cleanup();
  std::string all;
  for (auto& s : sock.sent) all += s;
  const size_t first = all.find("ans-A1");
  // The reply header's message holds the start of the loss's text.
  const size_t loss = all.find(Gbk("上级连接中断"));
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(loss, std::string::npos);
  EXPECT_LT(first, loss);
  EXPECT_TRUE(Pending().empty());
}

}  // namespace
}  // namespace kelv
