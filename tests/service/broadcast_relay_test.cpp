// The broadcast relay without sockets: datagrams in, the send tick with a
// recording sender, registrations against a login check, the subscription
// datagrams, and the login registry over the connection slots.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "messaging/BroadcastRecords.h"
#include "messaging/SysError.h"
#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "service/Broadcast/LoginHook.h"
#include "service/Broadcast/LoginRegistry.h"
#include "service/Broadcast/Relay.h"
#include "service/Intake/ClientSocket.h"
#include "service/State/ServiceState.h"
#include "tests/common/FakeSocket.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

std::string Msg(char type, const std::string& body) {
  // Zero padding brings the digits to five, so the body starts at byte 6 whatever its size.
  std::string len = std::to_string(body.size());
  return std::string(1, type) + std::string(5 - len.size(), '0') + len + body;
}
// The account sits in field 2, where the relay looks for the target, and n tells the reports
// apart: Order(880012, 7) is "100012|E|880012|7|".
std::string Order(int32_t account, int n) { return Msg('1', "|E|" + std::to_string(account) + "|" + std::to_string(n) + "|"); }

struct Sent {
  std::string address;
  uint16_t port;
  std::string bytes;
};

// Keeps the sends in the order they were made, so tests can check the fan-out order as well as the
// bytes.
struct RecordingSender : IDatagramSender {
  void SendTo(const std::string& address, uint16_t port, const std::string& bytes) override {
    sent.push_back({address, port, bytes});
  }
  std::vector<Sent> sent;
};

struct Logins : ILoginQuery {
  bool IsLoggedIn(int32_t account, const std::string& address) override {
    // Account and address have to match as a pair; a login of the same account from elsewhere does
    // not count.
    return in.count({account, address}) > 0;
  }
  std::set<std::pair<int32_t, std::string>> in;
};

struct Log : IRelayLog {
  void WriteLog(int32_t kind, const std::string& text) override { lines.push_back({kind, text}); }
  bool Has(const std::string& utf8Start) const {
    // Log lines are GBK while this source is UTF-8, so the start is converted before the
    // comparison. rfind with position 0 matches at the beginning of a line only.
    for (const auto& l : lines)
      if (l.second.rfind(Gbk(utf8Start), 0) == 0) return true;
    return false;
  }
  std::vector<std::pair<int32_t, std::string>> lines;
};

class Relay : public ::testing::Test {
 protected:
  // The relay works on the tables below, which is why tests can look into queue_ or set
  // subscribed_ directly. It is the last member, so the tables exist before it and outlive it.
  Relay() : relay_(TBroadcastTables{lock_, queue_, clients_, subscribed_}, logins_, log_, clock_) {
    // These blank records have no sender and are free; registrations fill them from record 0 up,
    // so the order of Register calls is the order of the records.
    clients_.resize(1024);
    TRelaySettings s;
    s.UpperAddresses = {"127.0.0.1"};
    s.SubscribeAddress = "127.0.0.1";
    s.BroadcastPort = "17400";
    relay_.Configure(s);
  }
  void Register(RecordingSender& via, int32_t account, uint16_t port, const std::string& address = "127.0.0.1") {
    // The login comes first, as the relay asks for it while handling the registration datagram.
    logins_.in.insert({account, address});
    ASSERT_EQ(relay_.OnRegistrationDatagram(via, "\x01" + std::to_string(account) + "|", address, port),
              TRegistrationOutcome::Registered);
  }

  std::mutex lock_;
  std::deque<std::string> queue_;
  std::deque<TBroadcastClient> clients_;
  uint8_t subscribed_ = 0;
  Logins logins_;
  Log log_;
  ManualClock clock_;
  TBroadcastRelay relay_;
};

TEST_F(Relay, OneTickRelaysAtMostOneHundred) {
  RecordingSender sender;
  Register(sender, 880012, 5001);
  std::string datagram;
  for (int i = 0; i < 250; ++i) {
    datagram += Order(880012, i);
    // Fifty reports of at most 20 bytes make 1000, which stays below the 1024-byte limit named in
    // the log lines for oversized datagrams.
    if (i % 50 == 49) {
      relay_.OnReceiverDatagram(datagram, "127.0.0.1");
      datagram.clear();
    }
  }
  EXPECT_EQ(queue_.size(), 250u);
  // The result is the number of messages taken from the queue, not of sends. Here the two agree
  // because one client is registered; 250 messages take ticks of 100, 100 and 50.
  EXPECT_EQ(relay_.SendTick(), 100);
  EXPECT_EQ(sender.sent.size(), 100u);
  EXPECT_EQ(relay_.SendTick(), 100);
  EXPECT_EQ(sender.sent.size(), 200u);
  EXPECT_EQ(relay_.SendTick(), 50);
  EXPECT_EQ(sender.sent.size(), 250u);
  EXPECT_EQ(relay_.SendTick(), 0);
  for (int i = 0; i < 250; ++i) {
    EXPECT_EQ(sender.sent[i].bytes, Order(880012, i)) << i;
    EXPECT_EQ(sender.sent[i].address, "127.0.0.1");
    EXPECT_EQ(sender.sent[i].port, 5001);
  }
}

TEST_F(Relay, AFanOutInSlicesSendsWhatOneTickWouldInTheSameOrder) {
  // Two relays with the same records and reports: one sends each tick at
  // once, the other a slice at a time.
  std::mutex lock;
  std::deque<std::string> queue;
  std::deque<TBroadcastClient> clients;
  uint8_t subscribed = 0;
  Log log;
  // Logins and clock are shared, while queue, records and log are its own, so the two relays
  // differ only in how the sends are cut up.
  TBroadcastRelay sliced(TBroadcastTables{lock, queue, clients, subscribed}, logins_, log, clock_);
  sliced.Configure(relay_.Settings());
  RecordingSender whole, parts;
  // The 600 records give each of 40 accounts 15 clients and each of 200 addresses three. Both
  // relays see them in the same order, which the comparison of the sends depends on.
  for (int r = 0; r < 600; ++r) {
    const int32_t account = 880000 + r % 40;
    const std::string address = "127.0.1." + std::to_string(r % 200);
    const uint16_t port = static_cast<uint16_t>(6000 + r);
    logins_.in.insert({account, address});
    const std::string reg = "\x01" + std::to_string(account) + "|";
    ASSERT_EQ(relay_.OnRegistrationDatagram(whole, reg, address, port), TRegistrationOutcome::Registered);
    ASSERT_EQ(sliced.OnRegistrationDatagram(parts, reg, address, port), TRegistrationOutcome::Registered);
  }
  std::string datagram;
  // Of the 150 reports 15 are of type 8 and go to all 600 records, 9000 sends. Accounts 880040 to
  // 880049 have no client, so 27 reports go nowhere; the other 108 reach 15 clients each, 1620
  // more.
  for (int i = 0; i < 150; ++i) datagram += i % 10 == 0 ? Msg('8', "n" + std::to_string(i)) : Order(880000 + i % 50, i);
  relay_.OnReceiverDatagram(datagram, "127.0.0.1");
  sliced.OnReceiverDatagram(datagram, "127.0.0.1");

  while (relay_.SendTick() > 0) {
  }
  struct Budget {
    int sends;
  } budgets[] = {{1}, {7}, {kRelaySendsPerSlice}};
  // Where the sends of the current budget begin. Both senders keep their earlier ones, so each
  // round compares only the new part.
  size_t before = 0;
  for (const Budget& b : budgets) {
    // The first budget works on the reports queued before the loop; the later ones find an empty
    // queue and need new reports in both relays.
    if (b.sends != 1) {
      // Fresh reports for the next budget.
      sliced.OnReceiverDatagram(datagram, "127.0.0.1");
      relay_.OnReceiverDatagram(datagram, "127.0.0.1");
      while (relay_.SendTick() > 0) {
      }
    }
    int slices = 0;
    int taken = 0;
    for (;;) {
      const size_t at = parts.sent.size();
      // An unfinished fan-out goes on with SendMore; a new tick may start only once it is done.
      // SendMore adds 0 to the messages taken, since SendTick counted them when it took them from
      // the queue.
      const int got = sliced.Sending() ? (sliced.SendMore(b.sends), 0) : sliced.SendTick(b.sends);
      taken += got;
      ++slices;
      // A slice never sends more than its budget.
      ASSERT_LE(parts.sent.size() - at, static_cast<size_t>(b.sends)) << b.sends;
      // An empty queue alone is not the end: the last messages taken may still have recipients
      // waiting.
      if (!sliced.Sending() && queue.empty()) break;
      // Turns a relay that makes no progress into a failure instead of an endless loop.
      ASSERT_LT(slices, 1000000);
    }
    EXPECT_EQ(taken, 150) << b.sends;
    // Two ticks, of 100 and 50 messages, would do without slices, so more than two shows that the
    // budget did split the work.
    EXPECT_GT(slices, 2) << b.sends;
    ASSERT_EQ(parts.sent.size(), whole.sent.size()) << b.sends;
    for (size_t i = before; i < whole.sent.size(); ++i) {
      ASSERT_EQ(parts.sent[i].bytes, whole.sent[i].bytes) << b.sends << " at " << i;
      ASSERT_EQ(parts.sent[i].address, whole.sent[i].address) << b.sends << " at " << i;
      ASSERT_EQ(parts.sent[i].port, whole.sent[i].port) << b.sends << " at " << i;
    }
    before = whole.sent.size();
  }
  EXPECT_EQ(sliced.Counts().Relayed, relay_.Counts().Relayed);
}

TEST_F(Relay, ARecordFreedMidFanOutGetsNothingMore) {
  RecordingSender a, b;
  Register(a, 880012, 5001, "127.0.0.2");
  Register(b, 880012, 5002, "127.0.0.3");
  relay_.OnReceiverDatagram(Order(880012, 1) + Order(880012, 2), "127.0.0.1");
  // From the last record to the first: b has the first report, then a slice ends.
  EXPECT_EQ(relay_.SendTick(1), 2);
  while (b.sent.empty()) ASSERT_TRUE(relay_.SendMore(1));
  // Both clients are due both reports and b holds the later record, so after one send a is still
  // waiting for the first report.
  ASSERT_EQ(b.sent.size(), 1u);
  EXPECT_TRUE(a.sent.empty());
  EXPECT_TRUE(relay_.Sending());
  // This comes between two slices of the same fan-out. The remaining sends have to look at the
  // record again, or they would go through a sender already given up.
  relay_.ForgetSenders(&a);
  while (relay_.SendMore(1)) {
  }
  EXPECT_TRUE(a.sent.empty());
  // Freeing one record does not end the fan-out: b still gets the second report.
  ASSERT_EQ(b.sent.size(), 2u);
  EXPECT_EQ(b.sent[1].bytes, Order(880012, 2));
}

TEST_F(Relay, EachMessageGoesToItsAccountsClientsThroughTheirSender) {
  RecordingSender s1, s2;
  Register(s1, 880012, 5001);
  Register(s2, 880013, 5002);
  // Records are now 0 for s1, and 1 and 2 for s2. Account 880012 holds 2 and 0, so its report
  // leaves through s2 first.
  Register(s2, 880012, 5003, "127.0.0.3");
  const std::string eight = Msg('8', "notice");
  // The empty text before the first comma belongs to field 0 with the lead bytes, which puts
  // 880013 in field 10, where type 3 has its target.
  const std::string fill = Msg('3', ",1,2,3,4,5,6,7,8,9,880013,x,");
  relay_.OnReceiverDatagram(Order(880012, 1) + eight + fill + Order(880014, 2) + Order(0, 3), "127.0.0.1");
  relay_.SendTick();
  ASSERT_EQ(s1.sent.size(), 2u);
  EXPECT_EQ(s1.sent[0].bytes, Order(880012, 1));
  EXPECT_EQ(s1.sent[1].bytes, eight);
  ASSERT_EQ(s2.sent.size(), 4u);
  // From the last record to the first, message by message.
  EXPECT_EQ(s2.sent[0].bytes, Order(880012, 1));
  EXPECT_EQ(s2.sent[0].address, "127.0.0.3");
  EXPECT_EQ(s2.sent[1].bytes, eight);
  EXPECT_EQ(s2.sent[1].address, "127.0.0.3");
  EXPECT_EQ(s2.sent[2].bytes, eight);
  EXPECT_EQ(s2.sent[2].port, 5002);
  EXPECT_EQ(s2.sent[3].bytes, fill);
  // Counts sends, not messages: two for the order, three for the notice and one for the fill. The
  // orders for 880014 and for id 0 reach nobody.
  EXPECT_EQ(relay_.Counts().Relayed, 6);
}

TEST_F(Relay, DatagramsFromAnyOtherSourceAreDroppedCountedAndLoggedSparingly) {
  RecordingSender s;
  Register(s, 880012, 5001);
  for (int i = 0; i < 5; ++i) relay_.OnReceiverDatagram(Order(880012, i), "127.0.0.2");
  relay_.OnReceiverDatagram(Order(880012, 9), "127.0.0.10");
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ(relay_.Counts().ForeignDropped, 6);
  relay_.SendTick();
  EXPECT_TRUE(s.sent.empty());
  // Each source's first drop is told at once.
  ASSERT_EQ(log_.lines.size(), 2u);
  EXPECT_EQ(log_.lines[0].second, Gbk("丢弃非上级系统发来的广播，来源：") + "127.0.0.2");
  EXPECT_EQ(log_.lines[1].second, Gbk("丢弃非上级系统发来的广播，来源：") + "127.0.0.10");
  // A source's drops since are summed up once its minute has passed, and not before.
  clock_.AdvanceMs(kSourceDropSpanMs - 1);
  relay_.SendTick();
  EXPECT_EQ(log_.lines.size(), 2u);
  clock_.AdvanceMs(1);
  relay_.SendTick();
  ASSERT_EQ(log_.lines.size(), 3u);
  // Five drops less the one told at once make 4. The other source had a single drop, so it has
  // nothing to sum up and gets no second line.
  EXPECT_EQ(log_.lines[2].second,
            Gbk("丢弃非上级系统发来的广播，来源：") + "127.0.0.2" + Gbk("（同类共") + "4" + Gbk("次）"));
  relay_.SendTick();
  EXPECT_EQ(log_.lines.size(), 3u);
  // The upper system's own datagram still goes through.
  relay_.OnReceiverDatagram(Order(880012, 1), "127.0.0.1");
  relay_.SendTick();
  EXPECT_EQ(s.sent.size(), 1u);
}

// The source is looked at before the size: an oversized datagram from a foreign address counts as
// foreign and not as oversized. The registration port takes clients from other addresses, so there
// the size alone decides.
TEST_F(Relay, OversizedDatagramsAreDroppedByTheirSourceFirst) {
  struct Case {
    const char* name;
    const char* source;
    bool registration;
    const char* line;  // the start of the line logged
    int64_t foreign, oversized;
  } cases[] = {
      {"receiver, forged", "127.0.0.2", false, "丢弃非上级系统发来的广播，来源：127.0.0.2", 1, 0},
      {"receiver, upper", "127.0.0.1", false, "丢弃超长的广播数据报（1500字节，上限1024字节），来源：127.0.0.1", 0, 1},
      {"registration port", "127.0.0.3", true, "丢弃超长的广播登记数据报（1500字节，上限1024字节），来源：127.0.0.3", 0, 1},
  };
  for (const Case& c : cases) {
    // Each case has a relay of its own, so counts and log lines start from nothing even though the
    // clock runs on from the case before.
    std::mutex lock;
    std::deque<std::string> queue;
    std::deque<TBroadcastClient> clients;
    uint8_t subscribed = 0;
    Log log;
    TBroadcastRelay relay(TBroadcastTables{lock, queue, clients, subscribed}, logins_, log, clock_);
    relay.Configure(relay_.Settings());
    for (int i = 0; i < 1000; ++i) relay.OnOversizedDatagram(c.source, 1500, c.registration);
    relay.SendTick();
    // The table holds 1 or 0 for the counter that has to move; all 1000 datagrams land in that
    // one.
    EXPECT_EQ(relay.Counts().ForeignDropped, c.foreign * 1000) << c.name;
    EXPECT_EQ(relay.Counts().OversizedDropped, c.oversized * 1000) << c.name;
    EXPECT_TRUE(queue.empty()) << c.name;
    ASSERT_EQ(log.lines.size(), 1u) << c.name;
    EXPECT_EQ(log.lines[0].first, 2) << c.name;
    EXPECT_EQ(log.lines[0].second, Gbk(c.line)) << c.name;
    clock_.AdvanceMs(kSourceDropSpanMs);
    relay.SendTick();
    ASSERT_EQ(log.lines.size(), 2u) << c.name;
    // The first datagram had its line at once, which leaves 999 for the summing-up.
    EXPECT_EQ(log.lines[1].second, Gbk(c.line) + Gbk("（同类共") + "999" + Gbk("次）")) << c.name;
  }
}

TEST_F(Relay, AFloodFromManySourcesCostsTheLogAFewLines) {
  // More sources than are remembered: the rest share one line.
  const int sources = static_cast<int>(kMaxDropSources) + 500;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < sources; ++i)
      relay_.OnReceiverDatagram(Order(880012, i), "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  relay_.SendTick();
  EXPECT_EQ(relay_.Counts().ForeignDropped, 3 * sources);
  // One line for each source remembered and one for the shared rest; rounds two and three fall
  // within the same minute and add none.
  EXPECT_EQ(log_.lines.size(), kMaxDropSources + 1);
  // A minute on, one summing-up line each, then quiet sources make room.
  clock_.AdvanceMs(kSourceDropSpanMs);
  relay_.SendTick();
  EXPECT_EQ(log_.lines.size(), 2 * (kMaxDropSources + 1));
  // The expected address is tied to kMaxDropSources being 64: the last of 564 sources has index
  // 563 = 2 * 250 + 63. The shared entry saw 3 * 500 drops, and one was told at once, so the count
  // is 1499. A changed limit needs a changed address here.
  EXPECT_EQ(log_.lines.back().second, Gbk("丢弃非上级系统发来的广播，来源：") + "10.0.2.63" + Gbk("（同类共") +
                                          std::to_string(3 * (sources - kMaxDropSources) - 1) + Gbk("次）"));
  clock_.AdvanceMs(kSourceDropSpanMs);
  // No tick runs between, so the room for a new source is made while its datagram is handled, and
  // its first drop is told at once without a count.
  relay_.OnReceiverDatagram(Order(880012, 1), "192.168.0.9");
  EXPECT_EQ(log_.lines.back().second, Gbk("丢弃非上级系统发来的广播，来源：") + "192.168.0.9");
}

TEST_F(Relay, TheNulRuleBelongsToSubscriptionMode) {
  RecordingSender s;
  Register(s, 880012, 5001);
  // Read from the NUL on, the type is the NUL and the next five bytes are "10001", a length far
  // beyond the 18 bytes left.
  const std::string withNul = Order(880012, 1) + std::string("\0", 1) + Order(880012, 2);
  relay_.OnReceiverDatagram(withNul, "127.0.0.1");
  EXPECT_EQ(queue_.size(), 1u);  // the NUL byte starts no message; the rest is too short to hold one
  queue_.clear();
  const std::string nulInBody = Msg('1', std::string("|E|880012|\0|", 12)) + Order(880012, 2);
  relay_.OnReceiverDatagram(nulInBody, "127.0.0.1");
  // Outside subscription mode the NUL is an ordinary byte of the body and counts towards its
  // length of 12.
  EXPECT_EQ(queue_.size(), 2u);
  queue_.clear();
  TRelaySettings sub = relay_.Settings();
  // Turning UdpMode off selects subscription mode, where the text ends at the first NUL before it
  // is split into messages.
  sub.UdpMode = false;
  relay_.Configure(sub);
  relay_.OnReceiverDatagram(nulInBody, "127.0.0.1");
  // Of the 12 bytes promised, the ten of "|E|880012|" are left, so the message is incomplete, and
  // the one behind it was cut off with the NUL.
  EXPECT_TRUE(queue_.empty());  // cut at the NUL, the first message is short of its length
  relay_.OnReceiverDatagram(Order(880012, 3) + std::string("\0", 1) + Order(880012, 4), "127.0.0.1");
  ASSERT_EQ(queue_.size(), 1u);
  EXPECT_EQ(queue_.front(), Order(880012, 3));
}

TEST_F(Relay, RegistrationsRestOnALoginFromTheSameAddress) {
  RecordingSender s;
  using O = TRegistrationOutcome;
  EXPECT_EQ(relay_.OnRegistrationDatagram(s, "\x01" "880012|", "127.0.0.1", 5001), O::RefusedLogin);
  EXPECT_TRUE(log_.Has("拒绝广播登记：帐号880012未在该地址登录"));
  logins_.in.insert({880012, "127.0.0.2"});
  EXPECT_EQ(relay_.OnRegistrationDatagram(s, "\x01" "880012|", "127.0.0.1", 5001), O::RefusedLogin);
  EXPECT_EQ(relay_.OnRegistrationDatagram(s, "\x01" "0|", "127.0.0.2", 5001), O::RefusedId);
  EXPECT_EQ(relay_.OnRegistrationDatagram(s, "\x01" "abc|", "127.0.0.2", 5001), O::RefusedId);
  // First byte 0x09 is no registration at all, so it is ignored and left out of the refusals: the
  // 4 below are two for the login and two for the id.
  EXPECT_EQ(relay_.OnRegistrationDatagram(s, "\x09" "880012|", "127.0.0.2", 5001), O::Ignored);
  EXPECT_EQ(relay_.Counts().Refused, 4);
  EXPECT_EQ(relay_.OnRegistrationDatagram(s, "\x01" "880012|", "127.0.0.2", 5001), O::Registered);

  // Ids 0 and -1 are no targets, so only the first of these reports is sent.
  relay_.OnReceiverDatagram(Order(880012, 1) + Order(0, 2) + Order(-1, 3), "127.0.0.1");
  relay_.SendTick();
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0].address, "127.0.0.2");
  EXPECT_EQ(s.sent[0].bytes, Order(880012, 1));

  // The login goes with its connection: the registration expires.
  logins_.in.clear();
  // Without this call the relay would not learn that logins have changed; by the next tick the
  // client has lost its record and the report finds nobody.
  relay_.ConnectionClosed();
  relay_.OnReceiverDatagram(Order(880012, 4), "127.0.0.1");
  relay_.SendTick();
  EXPECT_EQ(s.sent.size(), 1u);
}

TEST_F(Relay, AFullTableRefusesAndSaysSo) {
  RecordingSender s;
  // Each account and each address at its share: many of both fill the table.
  for (size_t i = 0; i < kMaxBroadcastClients; ++i) {
    // Dividing by the two shares moves on to a new account and a new address just as the old one
    // is full, so neither share refuses before the whole table is taken. Each record also gets its
    // own port, i + 1.
    const int32_t account = 700000 + static_cast<int32_t>(i / kMaxRegistrationsPerAccount);
    const std::string address = "10.0." + std::to_string(i / kMaxRegistrationsPerAddress) + ".1";
    logins_.in.insert({account, address});
    ASSERT_EQ(relay_.OnRegistrationDatagram(s, "\x01" + std::to_string(account) + "|", address,
                                            static_cast<uint16_t>(i + 1)),
              TRegistrationOutcome::Registered)
        << i;
  }
  EXPECT_EQ(clients_.size(), kMaxBroadcastClients);
  // A logged-in account and an address that hold no record yet, so the full table is the only
  // possible reason for the refusal.
  logins_.in.insert({880012, "127.0.0.1"});
  EXPECT_EQ(relay_.OnRegistrationDatagram(s, "\x01" "880012|", "127.0.0.1", 65000),
            TRegistrationOutcome::RefusedFull);
  EXPECT_TRUE(log_.Has("广播登记已满，拒绝登记，来源：127.0.0.1:65000"));
}

TEST_F(Relay, TheQueueKeepsTheNewestReportsAtItsCap) {
  std::string datagram;
  for (int i = 0; i < 5; ++i) datagram += Order(880012, i);
  // With a cap that is a multiple of five, this is one datagram more than fits, so five reports
  // have to go.
  for (size_t i = 0; i < kMaxBroadcastQueue / 5 + 1; ++i) relay_.OnReceiverDatagram(datagram, "127.0.0.1");
  EXPECT_EQ(queue_.size(), kMaxBroadcastQueue);
  EXPECT_EQ(relay_.Counts().QueueDropped, 5);
  // The five oldest were the whole first datagram, so the front is report 0 of the second.
  EXPECT_EQ(queue_.front(), Order(880012, 0));
  EXPECT_EQ(queue_.back(), Order(880012, 4));
  ASSERT_EQ(log_.lines.size(), 1u);
  // The five drops come from one datagram and are told in one line with their number.
  EXPECT_EQ(log_.lines[0].second, Gbk("广播队列已满，丢弃最早的回报") + Gbk("（同类共") + "5" + Gbk("次）"));
}

TEST_F(Relay, ReportsTheStatusRecodingEmptiesAreDroppedNotRelayedEmpty) {
  RecordingSender s;
  Register(s, 880012, 5001);
  TRelaySettings settings = relay_.Settings();
  settings.BackEnd25Mode = true;
  relay_.Configure(settings);
  std::string body;
  // Turn i writes field i, as the six lead bytes before the first comma are field 0.
  for (int i = 1; i <= 21; ++i) body += "," + std::string(i == 20 ? "9" : i == 10 ? "880012" : "f");
  // Field 20 "9" is re-coded to an empty field: the report is still one.
  const std::string emptyTwenty = Msg('3', body + ",");
  relay_.OnReceiverDatagram(emptyTwenty, "127.0.0.1");
  ASSERT_EQ(queue_.size(), 1u);
  EXPECT_EQ(queue_.front(), ConvertReportStatus(emptyTwenty));
  // Without a field 20 the report is emptied: dropped and logged, never queued.
  relay_.OnReceiverDatagram(Msg('3', ",no,twenty"), "127.0.0.1");
  EXPECT_EQ(queue_.size(), 1u);
  // Only a report emptied as a whole is counted, not one with an empty status field.
  EXPECT_EQ(relay_.Counts().EmptiedDropped, 1);
  EXPECT_TRUE(log_.Has("成交回报的状态码无法转换，回报已丢弃"));
  relay_.SendTick();
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0].bytes, ConvertReportStatus(emptyTwenty));
}

TEST_F(Relay, SubscriptionDatagramsGoToTheUpperSystem) {
  RecordingSender sub;
  relay_.SendSubscription(sub);
  // The flag is read at each send: 0 gives the login text, 1 the keep-alive text.
  subscribed_ = 1;
  relay_.SendSubscription(sub);
  ASSERT_EQ(sub.sent.size(), 2u);
  EXPECT_EQ(sub.sent[0].bytes, std::string("\x01,32767|Login||3|"));
  EXPECT_EQ(sub.sent[1].bytes, std::string("\x01,32767|KeepConnect||3|"));
  EXPECT_EQ(sub.sent[0].address, "127.0.0.1");
  EXPECT_EQ(sub.sent[0].port, 17400);
  // The port is kept as text and checked only when it is used, so Configure accepts these values
  // and SendSubscription throws.
  for (const char* bad : {"abc", "", "-1", "70000", "1 2"}) {
    TRelaySettings s = relay_.Settings();
    s.BroadcastPort = bad;
    relay_.Configure(s);
    EXPECT_THROW(relay_.SendSubscription(sub), SysError) << bad;
  }
  // The throw comes before anything is sent.
  EXPECT_EQ(sub.sent.size(), 2u);
}

TEST(RelayTexts, SocketErrorLines) {
  // The port and the error text appear in the line just as they were passed in.
  EXPECT_EQ(SubscribeSocketErrorText("3417"), Gbk("启动广播订阅错误：端口：3417"));
  EXPECT_EQ(BroadcastServerErrorText("Message too long", "17100"),
            Gbk("启动接收本地广播错误：Message too long，端口：17100"));
  EXPECT_EQ(BroadcastSenderErrorText("17200"), Gbk("发送广播错误，端口：17200"));
  EXPECT_EQ(ReceiveErrorText("x"), Gbk("处理接收广播错误：x"));
}

// A connection with a fixed peer address.
struct PeerSocket : test::FakeSocket {
  explicit PeerSocket(std::string a) : test::FakeSocket("7000", std::move(a)) {}
};

TEST(LoginRegistry, AnAccountIsLoggedInWhileItsConnectionIsOpen) {
  test::RecordingView view;
  TServiceState state(view);
  state.ConnList.resize(4);
  PeerSocket a("127.0.0.1"), b("127.0.0.7");
  state.ConnList[1].ClientSocket = &a;
  // The connection id combines the slot with a number for this connection, so a later client in
  // the same slot has another id.
  state.ConnList[1].ConnId = MakeConnId(1, 11);
  state.ConnList[2].ClientSocket = &b;
  state.ConnList[2].ConnId = MakeConnId(2, 12);
  // The registry reads the slots of this state at each question, so the changes made further down
  // take effect without telling it. RecordCustomerLogin below takes no registry argument; it
  // reaches this one through the login hook.
  TLoginRegistry registry(state);

  EXPECT_FALSE(registry.IsLoggedIn(880012, "127.0.0.1"));
  // The worker's call on a successful verification.
  RecordCustomerLogin(1, MakeConnId(1, 11), 880012);
  RecordCustomerLogin(2, MakeConnId(2, 12), 880013);
  RecordCustomerLogin(2, MakeConnId(2, 99), 880014);  // a connection the slot no longer holds
  EXPECT_TRUE(registry.IsLoggedIn(880012, "127.0.0.1"));
  EXPECT_FALSE(registry.IsLoggedIn(880012, "127.0.0.7"));
  EXPECT_FALSE(registry.IsLoggedIn(880013, "127.0.0.1"));
  // The record is there, but it names connection 99 while slot 2 holds 12, so it does not count as
  // a login.
  EXPECT_FALSE(registry.IsLoggedIn(880014, "127.0.0.7"));
  EXPECT_FALSE(registry.IsLoggedIn(0, "127.0.0.1"));
  // The record for connection 99 replaced connection 12's: the slot holds one connection.
  EXPECT_FALSE(registry.IsLoggedIn(880013, "127.0.0.7"));
  RecordCustomerLogin(2, MakeConnId(2, 12), 880013);
  EXPECT_TRUE(registry.IsLoggedIn(880013, "127.0.0.7"));

  // The slot is freed, then taken by another client: the login is gone.
  state.ConnList[1].ClientSocket = nullptr;
  state.ConnList[1].ConnId = 0;
  EXPECT_FALSE(registry.IsLoggedIn(880012, "127.0.0.1"));
  state.ConnList[1].ClientSocket = &a;
  state.ConnList[1].ConnId = MakeConnId(1, 13);
  // Same slot, socket and address as at first, but connection 13 instead of 11: a matching address
  // alone does not bring the login back.
  EXPECT_FALSE(registry.IsLoggedIn(880012, "127.0.0.1"));
  // Out-of-range slots and connection 0 are never recorded.
  RecordCustomerLogin(-1, 5, 880012);
  // Slots run from 0 to kMaxConnSlots - 1, so this is the first one outside.
  RecordCustomerLogin(kMaxConnSlots, 5, 880012);
  RecordCustomerLogin(1, 0, 880012);
  EXPECT_FALSE(registry.IsLoggedIn(880012, "127.0.0.1"));
}

}  // namespace
}  // namespace kelv
