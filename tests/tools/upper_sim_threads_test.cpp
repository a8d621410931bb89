// The simulated upper system answering on several threads, as load runs
// start it: every request answered, each client connection's answers in the
// order of its requests, and no line per request when that log is off.
#include "tests/tools/upper_sim_fixture_test.h"

#include "messaging/FuncTables.h"

namespace kelv {
namespace {

TEST_F(UpperSimTest, AnsweringThreadsKeepEachConnectionsOrder) {
  Start({"--threads", "4", "--request-log", "off"});
  int32_t h = LoggedIn();
  // Every request of a client connection carries its ConnId as PacketId;
  // the requests of eight connections interleave, each numbered in SubId,
  // which the answer carries back.
  constexpr int kSlots = 8, kEach = 40;
  auto connId = [](int slot) { return static_cast<int32_t>(MakeConnId(slot, 1000 + slot)); };
  for (int i = 0; i < kEach; ++i)
    for (int slot = 0; slot < kSlots; ++slot) {
      const std::string body = PackRow(FundsRequest("880012", "123456"));
      TUpperHead head;
      head.UpperFunc = 1508;
      head.PacketId = connId(slot);
      head.SubId = static_cast<uint16_t>(i);
      head.BodyLen = static_cast<int32_t>(body.size());
      std::string m;
      AppendUpperHead(m, head);
      client_.SendPlain(h, m + body);
    }
  std::vector<int> next(kSlots, 0);
  for (int n = 0; n < kSlots * kEach; ++n) {
    Answer a = Split(client_.NextDecoded(h));
    ASSERT_EQ(a.head.RetCode, 0) << n;
    int slot = 0;
    while (slot < kSlots && connId(slot) != a.head.PacketId) ++slot;
    ASSERT_LT(slot, kSlots) << a.head.PacketId;
    EXPECT_EQ(a.head.SubId, next[static_cast<size_t>(slot)]++) << "slot " << slot;
  }
  EXPECT_EQ(next, std::vector<int>(kSlots, kEach));

  // Lines come out in order: once the control line is there, any request
  // line would have come before it.
  ASSERT_EQ(sim_->Control("late-ms 100"), "CONTROL ok late-ms 100");
  const std::string first = sim_->WaitLine([](const std::string& l) {
    return l.rfind("REQUEST", 0) == 0 || l.rfind("CONTROL", 0) == 0;
  });
  EXPECT_EQ(first.rfind("CONTROL", 0), 0u) << first;
}

TEST_F(UpperSimTest, ThreadAndLogOptionsAreChecked) {
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--threads", "0"}, {"--threads", "17"}, {"--threads", "x"}, {"--request-log", "maybe"}}) {
    std::vector<std::string> args{"--deploy", deploy_};
    args.insert(args.end(), bad.begin(), bad.end());
    SimProcess sim(args);
    EXPECT_NE(sim.Wait(), 0) << bad[0] << " " << bad[1];
  }
}

}  // namespace
}  // namespace kelv
