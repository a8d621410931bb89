// The broadcast relay's datagrams as plain functions: trade-report datagrams
// to queued messages, the target of a message, the subscription datagrams,
// the registrations and the choice of recipients.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "messaging/BroadcastRecords.h"
#include "messaging/NewFunction.h"
#include "platform/Deployment.h"
#include "service/Broadcast/Datagram.h"
#include "service/Broadcast/Registrations.h"
#include "service/Config/Settings.h"

namespace kelv {
namespace {

using Strings = std::vector<std::string>;

// A message of the given type with its length digits right for the body.
std::string Msg(char type, const std::string& body) {
  // Six lead bytes come first: the type, then the body's size padded with zeros to five digits.
  // The 12-byte body "|x|880012|A|" of type '1' gives "100012|x|880012|A|". A body has to stay
  // below 100000 bytes, as 5 - len.size() is unsigned and would wrap.
  std::string len = std::to_string(body.size());
  return std::string(1, type) + std::string(5 - len.size(), '0') + len + body;
}

// Blanks pass only in front of the digits: "   12" reads 12, while "12   " reads 0. A sign, a hex
// prefix or a stray letter turns the whole field into 0 instead of giving the digits before it, so
// "12a45" is 0 and not 12.
TEST(BroadcastDatagram, LengthDigitsAreDigitsOnly) {
  struct Case {
    const char* five;
    int32_t n;
  } cases[] = {
      {"00012", 12}, {"   12", 12}, {"12   ", 0}, {" 1 2 ", 0}, {"-0006", 0}, {"+0006", 0},
      {"     ", 0},  {"00000", 0},  {"99999", 99999}, {"12a45", 0}, {"0x1F0", 0}, {"$1F00", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadLengthDigits(c.five), c.n) << c.five;
  // The literal is broken after \0 because "\012" would be one octal escape, and the length 5
  // keeps the constructor from stopping at the NUL.
  EXPECT_EQ(ReadLengthDigits(std::string("00\0" "12", 5)), 0);
}

// A message is six lead bytes plus as many body bytes as its digits say, and the next one starts
// right behind it. Unreadable digits count as 0, so "1-0006" is complete by itself and the text
// after it is read as a new message. A promised length beyond the end, such as 99 with five bytes
// left, ends the datagram but keeps the messages before it.
TEST(BroadcastDatagram, SplitsPlainDatagramsIntoTheirMessages) {
  const std::string a = Msg('1', "|x|880012|A|"), b = Msg('1', "|y|880013|B|"), c = Msg('3', ",1,2");
  const std::string eight = Msg('8', "notice");
  struct Case {
    const char* name;
    // Held as std::string because one case has a NUL inside its text, which a const char* would
    // end at.
    std::string datagram;
    Strings messages;
  } cases[] = {
      {"two complete", a + b, {a, b}},
      {"third cut short", a + b + "100099short", {a, b}},
      {"shorter than six", "10000", {}},
      {"exactly the lead", "100000", {"100000"}},
      {"type 5 skipped, the next read", Msg('5', "abc") + a, {a}},
      {"all three relayed types", a + c + eight, {a, c, eight}},
      {"signed length takes six bytes", "1-0006" + a, {"1-0006", a}},
      {"garbage length takes six bytes", "3  a12" + b, {"3  a12", b}},
      {"blank rest ends", a + "        ", {a}},
      {"blank length reads 0", "1     " + a, {"1     ", a}},
      {"NUL kept in the text", Msg('1', std::string("|a\0b|5|", 7)) + a,
       {Msg('1', std::string("|a\0b|5|", 7)), a}},
      {"a longer length than the rest", "199999" + std::string(200, 'x'), {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    // With the mode flag false, type 3 reports pass unchanged, so the count of emptied reports has
    // to stay 0 here.
    const TDatagramMessages got = SplitBroadcastDatagram(c.datagram, false);
    EXPECT_EQ(got.Messages, c.messages) << c.name;
    EXPECT_EQ(got.Emptied, 0) << c.name;
  }
}

// Splitting takes no keys as arguments, so the fixture installs them through SetDeployment and
// scrambles its datagrams with the same three values. What a test hands to Scramble is then
// readable for SplitBroadcastDatagram.
class ScrambledDatagram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = std::make_shared<DeploymentSettings>();
    d->broadcastStartKey = 0x3A91;
    d->broadcastMultiplier = 0x2C4F;
    d->broadcastAddend = 0x11D3;
    SetDeployment(d);
    // Kept for Scramble, so that a value changed in SetUp reaches both the scrambling and the
    // splitting side.
    deployment_ = d;
  }
  // The installed deployment outlives the test object; without this a later test in the same
  // process would run with these keys.
  void TearDown() override { SetDeployment(nullptr); }
  std::string Scramble(const std::string& plain) const {
    // Only the leading "2" stays readable. The types and length digits of the messages inside are
    // scrambled along with their bodies.
    return "2" + ScrambleBroadcast(plain, deployment_->broadcastStartKey, deployment_->broadcastMultiplier,
                                   deployment_->broadcastAddend);
  }
  std::shared_ptr<DeploymentSettings> deployment_;
};

// As a plain datagram a + b would give two messages; behind the "2" only the first comes out,
// though b is complete and of a relayed type. Nor is a relayable one searched for: with type 7 in
// front, the complete message behind it is not reached.
TEST_F(ScrambledDatagram, GivesOnlyItsFirstMessage) {
  const std::string a = Msg('1', "|x|880012|A|"), b = Msg('3', ",1,2,3");
  EXPECT_EQ(SplitBroadcastDatagram(Scramble(a + b), false).Messages, Strings{a});
  EXPECT_EQ(SplitBroadcastDatagram(Scramble(a), false).Messages, Strings{a});
  // A scrambled message of a type that is not relayed gives nothing.
  EXPECT_EQ(SplitBroadcastDatagram(Scramble(Msg('7', "abc") + a), false).Messages, Strings{});
}

TEST_F(ScrambledDatagram, AShortPassEndsTheDatagram) {
  // Six scrambled bytes unscramble to two: the pass is too short to hold a
  // length and the datagram ends there, without reading past it.
  EXPECT_EQ(SplitBroadcastDatagram(Scramble("10") + "A", false).Messages, Strings{});
  // These five letters were not made by Scramble. The datagram has its six bytes, so it is not the
  // plain length check that has to stop it.
  EXPECT_EQ(SplitBroadcastDatagram("2ABCDE", false).Messages, Strings{});
  // Letters that unscramble to a blank text end it too.
  EXPECT_EQ(SplitBroadcastDatagram(Scramble("        "), false).Messages, Strings{});
}

TEST(BroadcastDatagram, BackEnd25ModeRecodesTypeThreeReports) {
  std::string body;
  // Each turn starts with a comma, so the six lead bytes before the first one are field 0 and turn
  // i writes field i: the id in field 10, the status in field 20.
  for (int i = 1; i <= 21; ++i) body += "," + std::string(i == 20 ? "1" : i == 10 ? "880012" : "f");
  const std::string report = Msg('3', body + ",");
  const std::string noTwenty = Msg('3', ",a,b");
  const std::string one = Msg('1', "|x|880012|");
  // Three complete messages go in and two come out: the report re-coded, noTwenty dropped because
  // it ends at field 2, and the type 1 message untouched by the mode.
  const TDatagramMessages got = SplitBroadcastDatagram(report + noTwenty + one, true);
  ASSERT_EQ(got.Messages.size(), 2u);
  EXPECT_EQ(got.Messages[0], ConvertReportStatus(report));
  // The comparison above would follow a change in ConvertReportStatus; this one pins the result, a
  // status "1" becoming "3".
  EXPECT_EQ(GetField(got.Messages[0], 20, ','), "3");
  EXPECT_EQ(got.Messages[1], one);
  EXPECT_EQ(got.Emptied, 1);  // the report without field 20 is dropped, not queued empty
  // With the mode off the same report comes out byte for byte, its status still "1".
  EXPECT_EQ(SplitBroadcastDatagram(report, false).Messages, Strings{report});
}

TEST(BroadcastDatagram, SubscriptionTextEndsAtTheFirstNulOfTheBytesRead) {
  // Eight bytes, the NUL and eight more make the 17. The literal is split because "\010" would be
  // read as one octal escape.
  EXPECT_EQ(SubscriptionText(std::string("100002ab\0" "100002cd", 17)), "100002ab");
  EXPECT_EQ(SubscriptionText("100002ab"), "100002ab");
  EXPECT_EQ(SubscriptionText(std::string("\0abc", 4)), "");
  // The view ends at the bytes read; nothing behind them is looked at.
  const char buffer[] = "100002abXXXX";
  EXPECT_EQ(SubscriptionText(std::string_view(buffer, 8)), "100002ab");
}

// Type 1 takes its id from field 2 split at "|", type 3 from field 10 split at ",", and type 8
// goes to all. Text that is no number or does not fit 32 bits gives id 0. In "100020|E&|123|" the
// cut at "&" comes before the split, so no field 2 is left. A negative id is passed on as read; it
// is RelayRecipients that finds nobody for one.
TEST(BroadcastDatagram, TargetOfEachMessageType) {
  struct Case {
    std::string message;
    bool all;
    int32_t id;
  } cases[] = {
      {"100020|E|123|x|", false, 123},
      {"100020|E| 123|x|", false, 123},
      {"100020|E|123", false, 123},
      {"100020|E|abc|", false, 0},
      {"100020|E|", false, 0},
      {"100020|E|12&3|", false, 12},            // the part before the first "&"
      {"100020|E&|123|", false, 0},
      {"1000201|x|2|", false, 2},               // the six leading bytes belong to field 0
      {"100020|E|-5|", false, -5},
      {"100020|E|99999999999|", false, 0},
      {"300020,1,2,3,4,5,6,7,8,9,777,11", false, 777},
      {"300020,1,2,3,4,5,6,7,8,9,777", false, 777},
      {"300020,1,2,3,4,5,6,7,8,9", false, 0},
      {"300020,1,2,3,4,5,6,7,8,9,,11", false, 0},
      {"300020|1|2|3|4|5|6|7|8|9|777|", false, 0},
      {"800003abc", true, 0},
      {"500003|x|5|", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    const TRelayTarget t = RelayTargetOf(c.message);
    EXPECT_EQ(t.All, c.all) << c.message;
    EXPECT_EQ(t.Id, c.id) << c.message;
  }
}

TEST(BroadcastDatagram, SubscriptionDatagramsByteForByte) {
  const std::string login = SubscriptionDatagram(true);
  const std::string keep = SubscriptionDatagram(false);
  EXPECT_EQ(login, std::string("\x01,32767|Login||3|"));
  // One byte 0x01, a comma, "32767", "|", "Login", "||", "3" and "|" add up to 17; "KeepConnect"
  // is six letters longer, hence 23.
  EXPECT_EQ(login.size(), 17u);
  EXPECT_EQ(keep, std::string("\x01,32767|KeepConnect||3|"));
  EXPECT_EQ(keep.size(), 23u);
  // The first byte is the value 1, not the digit '1'.
  EXPECT_EQ(login[0], '\x01');
}

// The first byte less one is the kind, so 0x01 to 0x03 give 0 to 2, and another first byte gives
// no registration. An id that cannot be read becomes -1 but still counts as read; the refusal
// follows in ApplyRegistration.
TEST(BroadcastDatagram, RegistrationDatagrams) {
  struct Case {
    // In the rows the code byte has a literal of its own, since a hex escape takes in the hex
    // digits that follow: "\x01880012" would be a single character.
    std::string datagram;
    bool read;
    int32_t kind, id;
    bool leave;
  } cases[] = {
      {std::string("\x01") + "880012|", true, 0, 880012, false},
      {std::string("\x02") + "880012", true, 1, 880012, false},
      {std::string("\x03") + "880012|x|", true, 2, 880012, false},
      {std::string("\x01") + "880012|LogOut|", true, 0, 880012, true},
      {std::string("\x01") + "880012|LoginOut", true, 0, 880012, true},
      {std::string("\x01") + "880012|logout|", true, 0, 880012, false},  // case-sensitive
      {std::string("\x01") + "abc|LogOut|", true, 0, -1, true},
      {std::string("\x01") + "|", true, 0, -1, false},
      {std::string("\x01", 1), true, 0, -1, false},
      {std::string("\x01" "880012\0|LogOut|", 15), true, 0, 880012, false},  // the NUL ends the text
      {std::string("\x01" "12\0" "34", 6), true, 0, 12, false},
      {std::string("\x00" "880012|", 8), false, 0, 0, false},
      {std::string("\x04") + "880012|", false, 0, 0, false},
      {"1880012|", false, 0, 0, false},
      {"", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    const auto r = ParseRegistration(c.datagram);
    ASSERT_EQ(r.has_value(), c.read) << c.datagram;
    // Rows that read nothing have no kind or id to compare, and an empty optional must not be
    // dereferenced.
    if (!r) continue;
    EXPECT_EQ(r->Kind, c.kind) << c.datagram;
    EXPECT_EQ(r->Id, c.id) << c.datagram;
    EXPECT_EQ(r->Leave, c.leave) << c.datagram;
  }
}

// The table tests compare senders by address only, so sending does nothing.
struct NamedSender : IDatagramSender {
  void SendTo(const std::string&, uint16_t, const std::string&) override {}
};

// Builds what ParseRegistration would return, so the table rules are tested apart from the
// datagram text.
TRegistration Reg(int32_t id, bool leave = false, int32_t kind = 0) {
  TRegistration r;
  r.Kind = kind;
  r.Id = id;
  r.Leave = leave;
  return r;
}

TEST(BroadcastRegistrations, FillRefreshLeaveAndRefuse) {
  NamedSender s1, s2;
  // Three blank records. A null Sender marks a record as free, and a registration takes the first
  // free one before the table grows.
  std::deque<TBroadcastClient> clients(3);
  using O = TRegistrationOutcome;

  EXPECT_EQ(ApplyRegistration(clients, Reg(880012), "127.0.0.1", 5001, &s1, true), O::Registered);
  EXPECT_EQ(clients[0].Sender, &s1);
  EXPECT_EQ(clients[0].ClientId, 880012);
  EXPECT_EQ(FixedText(clients[0].ClientAddress), "127.0.0.1");
  EXPECT_EQ(FixedText(clients[0].ClientPort), "5001");

  // The same client again refreshes its own record (through another sender).
  EXPECT_EQ(ApplyRegistration(clients, Reg(880012, false, 1), "127.0.0.1", 5001, &s2, true), O::Registered);
  EXPECT_EQ(clients[0].Sender, &s2);
  EXPECT_EQ(clients[0].Kind, 1);
  // Still free: the refresh found its record by id, address and port and replaced sender and kind
  // there instead of taking a second one.
  EXPECT_EQ(clients[1].Sender, nullptr);

  // Another port is another client.
  EXPECT_EQ(ApplyRegistration(clients, Reg(880012), "127.0.0.1", 5002, &s1, true), O::Registered);
  EXPECT_EQ(clients[1].Sender, &s1);
  // A leave from a third port touches neither.
  EXPECT_EQ(ApplyRegistration(clients, Reg(880012, true), "127.0.0.1", 5003, &s1, false), O::Left);
  // Left is the answer even when no record matched, and the false login flag does not matter for a
  // leave.
  EXPECT_NE(clients[0].Sender, nullptr);
  EXPECT_NE(clients[1].Sender, nullptr);
  // Leaving frees only the client's own record; the next one reuses it.
  EXPECT_EQ(ApplyRegistration(clients, Reg(880012, true), "127.0.0.1", 5001, &s1, false), O::Left);
  EXPECT_EQ(clients[0].Sender, nullptr);
  EXPECT_EQ(ApplyRegistration(clients, Reg(880013), "127.0.0.1", 6000, &s1, true), O::Registered);
  // Records 0 and 2 were both free; the lower one is taken.
  EXPECT_EQ(clients[0].ClientId, 880013);
  EXPECT_EQ(FixedText(clients[0].ClientPort), "6000");

  // Refusals: id 0 or below, or not logged in; the table is unchanged.
  const std::deque<TBroadcastClient> before = clients;
  // The login flag is true here, so only the id can be the reason for the refusal. The -1 below is
  // what ParseRegistration gives for an unreadable id.
  EXPECT_EQ(ApplyRegistration(clients, Reg(0), "127.0.0.1", 7000, &s1, true), O::RefusedId);
  EXPECT_EQ(ApplyRegistration(clients, Reg(-1), "127.0.0.1", 7000, &s1, true), O::RefusedId);
  EXPECT_EQ(ApplyRegistration(clients, Reg(880014), "127.0.0.1", 7000, &s1, false), O::RefusedLogin);
  ASSERT_EQ(clients.size(), before.size());
  for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(clients[i].Sender, before[i].Sender) << i;

  // A client whose login is gone loses its own record when it registers again.
  EXPECT_EQ(ApplyRegistration(clients, Reg(880013), "127.0.0.1", 6000, &s1, false), O::RefusedLogin);
  EXPECT_EQ(clients[0].Sender, nullptr);
}

TEST(BroadcastRegistrations, TheTableGrowsToItsCapThenRefuses) {
  // The last argument sets the cap to 4. Ports 1 and 2 fill the two blank records, 3 and 4 add new
  // ones, and port 5 finds neither a free record nor room to grow.
  NamedSender s;
  std::deque<TBroadcastClient> clients(2);
  for (uint16_t p = 1; p <= 4; ++p)
    EXPECT_EQ(ApplyRegistration(clients, Reg(880012), "127.0.0.1", p, &s, true, 4), TRegistrationOutcome::Registered);
  EXPECT_EQ(clients.size(), 4u);
  EXPECT_EQ(ApplyRegistration(clients, Reg(880012), "127.0.0.1", 5, &s, true, 4), TRegistrationOutcome::RefusedFull);
  EXPECT_EQ(clients.size(), 4u);
  // A free record is reused before the cap matters.
  EXPECT_EQ(ApplyRegistration(clients, Reg(880012, true), "127.0.0.1", 2, &s, false, 4), TRegistrationOutcome::Left);
  EXPECT_EQ(ApplyRegistration(clients, Reg(880012), "127.0.0.1", 5, &s, true, 4), TRegistrationOutcome::Registered);
  // Port 2 had held record 1, so that is where port 5 lands.
  EXPECT_EQ(FixedText(clients[1].ClientPort), "5");
}

TEST(BroadcastRegistrations, RecipientsOfAMessage) {
  NamedSender s;
  std::deque<TBroadcastClient> clients(6);
  auto set = [&](size_t i, int32_t kind, int32_t id, bool sender) {
    clients[i].Kind = kind;
    clients[i].ClientId = id;
    clients[i].Sender = sender ? &s : nullptr;
  };
  set(0, 0, 123, true);
  set(1, 1, 123, true);
  set(2, 2, 123, true);   // kind 2: recorded, never relayed to
  set(3, 0, 456, true);
  set(4, 0, 123, false);  // free
  set(5, 0, 0, true);     // an id-0 record never takes a message without a target
  // The expected indexes run from the last record to the first, the order in which messages are
  // sent. Id 123 matches records 0 to 4, but 2 has the wrong kind and 4 has no sender, which
  // leaves 1 and 0.
  struct Case {
    TRelayTarget target;
    std::vector<size_t> to;
  } cases[] = {
      {{false, 123}, {1, 0}},
      {{false, 456}, {3}},
      {{false, 0}, {}},
      {{false, -1}, {}},
      {{false, 789}, {}},
      {{true, 0}, {5, 3, 1, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RelayRecipients(clients, c.target), c.to) << c.target.All << " " << c.target.Id;
}

TEST(BroadcastRegistrations, PortTextAndForgottenSenders) {
  TBroadcastClient c;
  SetFixed(c.ClientPort, "5001");
  EXPECT_EQ(ClientPortOf(c), 5001);
  SetFixed(c.ClientPort, "abc");
  EXPECT_EQ(ClientPortOf(c), kDefaultClientPort);
  SetFixed(c.ClientPort, "");
  // Written as a number to pin the constant itself; the "70000" below falls back to it too because
  // it exceeds 65535.
  EXPECT_EQ(ClientPortOf(c), 2845);
  SetFixed(c.ClientPort, "70000");
  EXPECT_EQ(ClientPortOf(c), 2845);

  NamedSender a, b;
  std::deque<TBroadcastClient> clients(3);
  clients[0].Sender = &a;
  clients[1].Sender = &b;
  // Records hold plain pointers they do not own, so a sender has to be forgotten before it is
  // destroyed.
  ForgetSender(clients, &a);
  EXPECT_EQ(clients[0].Sender, nullptr);
  EXPECT_EQ(clients[1].Sender, &b);
  // Null stands for no particular sender: the record still held through b is freed as well.
  ForgetSender(clients, nullptr);
  EXPECT_EQ(clients[1].Sender, nullptr);
}

}  // namespace
}  // namespace kelv
