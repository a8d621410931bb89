// The shares of the registration table: an account and an address each hold
// a bounded number of records, so one logged-in client cannot take the table
// from every other account; refusals at a share are logged once a minute per
// account, with the number since.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "service/Broadcast/Registrations.h"
#include "service/Broadcast/Relay.h"
#include "service/Config/Settings.h"

namespace kelv {
namespace {

using O = TRegistrationOutcome;

// Only the records matter here. An instance still has to be passed, since a record with a null
// sender would count as free.
struct NullSender : IDatagramSender {
  void SendTo(const std::string&, uint16_t, const std::string&) override {}
};

// Kind keeps its default; the shares are counted by account and address.
TRegistration Reg(int32_t id, bool leave = false) {
  TRegistration r;
  r.Id = id;
  r.Leave = leave;
  return r;
}

// Records already in the table: Count of them for Account from Address, on
// ports from FirstPort on.
struct Held {
  int32_t account;
  std::string address;
  int count;
  // The Count records take consecutive ports from here, which makes each a client of its own. Port
  // 1003 in the table of cases is therefore the fourth record already held.
  uint16_t firstPort = 1000;
};

// The account's share is counted over all addresses and the address's share over all accounts. A
// refresh needs no new record, so it passes even with the account at its share.
TEST(RegistrationShares, WhoMayTakeANewRecord) {
  struct Case {
    const char* what;
    std::vector<Held> held;
    int32_t account;
    std::string address;
    uint16_t port;
    O want;
    size_t grows;  // records the table gains: none for a refresh of one's own
  };
  const int perAccount = static_cast<int>(kMaxRegistrationsPerAccount);
  // The rows with accounts 1 to 4 count on an address share above three and at most four account
  // shares. Accounts 1 to 3 are then full, 4 takes the rest, and only the address can refuse
  // account 5.
  const int perAddress = static_cast<int>(kMaxRegistrationsPerAddress);
  const Case cases[] = {
      {"an empty table", {}, 880012, "10.0.0.1", 5000, O::Registered, 1},
      {"one below the account's share", {{880012, "10.0.0.1", perAccount - 1}}, 880012, "10.0.0.1", 5000,
       O::Registered, 1},
      {"the account's share, same address", {{880012, "10.0.0.1", perAccount}}, 880012, "10.0.0.1", 5000,
       O::RefusedAccount, 0},
      {"the account's share over two addresses",
       {{880012, "10.0.0.1", perAccount / 2}, {880012, "10.0.0.2", perAccount - perAccount / 2}}, 880012,
       "10.0.0.3", 5000, O::RefusedAccount, 0},
      {"another account at the same address", {{880012, "10.0.0.1", perAccount}}, 880013, "10.0.0.1", 5000,
       O::Registered, 1},
      {"the account's own record again", {{880012, "10.0.0.1", perAccount}}, 880012, "10.0.0.1", 1003,
       O::Registered, 0},
      {"the address's share over several accounts",
       {{1, "10.0.0.1", perAccount}, {2, "10.0.0.1", perAccount}, {3, "10.0.0.1", perAccount},
        {4, "10.0.0.1", perAddress - 3 * perAccount}},
       5, "10.0.0.1", 5000, O::RefusedAddress, 0},
      {"the same account from another address",
       {{1, "10.0.0.1", perAccount}, {2, "10.0.0.1", perAccount}, {3, "10.0.0.1", perAccount},
        {4, "10.0.0.1", perAddress - 3 * perAccount}},
       5, "10.0.0.2", 5000, O::Registered, 1},
      {"an address one below its share",
       {{1, "10.0.0.1", perAccount}, {2, "10.0.0.1", perAccount}, {3, "10.0.0.1", perAccount},
        {4, "10.0.0.1", perAddress - 3 * perAccount - 1}},
       5, "10.0.0.1", 5000, O::Registered, 1},
  };
  for (const Case& c : cases) {
    NullSender s;
    std::deque<TBroadcastClient> clients;
    // The table is filled through ApplyRegistration itself, and an unexpected refusal stops the
    // test there, since the case would otherwise start from too few records.
    for (const Held& h : c.held)
      for (int i = 0; i < h.count; ++i)
        ASSERT_EQ(ApplyRegistration(clients, Reg(h.account), h.address, static_cast<uint16_t>(h.firstPort + i), &s,
                                    true),
                  O::Registered)
            << c.what;
    const size_t before = clients.size();
    EXPECT_EQ(ApplyRegistration(clients, Reg(c.account), c.address, c.port, &s, true), c.want) << c.what;
    // No record was freed beforehand, so an accepted new client has to lengthen the table by one.
    EXPECT_EQ(clients.size(), before + c.grows) << c.what;
  }
}

TEST(RegistrationShares, ARecordLeavingFreesItsAddressShareForAnotherAccount) {
  NullSender s;
  std::deque<TBroadcastClient> clients;
  // The address at its share over several accounts, each at its own.
  const int perAccount = static_cast<int>(kMaxRegistrationsPerAccount);
  // With shares of 4 and 16, say, n / perAccount puts accounts 1 to 4 on ports 1000 to 1015 and
  // the newcomer is account 5. The port that leaves is 1000 + 4 + 3 = 1007, where n / perAccount
  // is 1, so it belongs to account 2.
  const int perAddress = static_cast<int>(kMaxRegistrationsPerAddress);
  for (int n = 0; n < perAddress; ++n)
    ASSERT_EQ(ApplyRegistration(clients, Reg(1 + n / perAccount), "10.0.0.1", static_cast<uint16_t>(1000 + n), &s,
                                true),
              O::Registered);
  const int32_t newcomer = 1 + perAddress / perAccount, after = newcomer + 1;
  ASSERT_EQ(ApplyRegistration(clients, Reg(newcomer), "10.0.0.1", 5000, &s, true), O::RefusedAddress);
  // One record of the second account leaves; its room is the address's again.
  const uint16_t leaving = static_cast<uint16_t>(1000 + perAccount + 3);
  EXPECT_EQ(ApplyRegistration(clients, Reg(2, true), "10.0.0.1", leaving, &s, false), O::Left);
  // Measured after the leave: a freed record stays in the table, so the newcomer must fit without
  // the size changing.
  const size_t size = clients.size();
  EXPECT_EQ(ApplyRegistration(clients, Reg(newcomer), "10.0.0.1", 5000, &s, true), O::Registered);
  EXPECT_EQ(clients.size(), size);
  // The newcomer used up the one freed place, so the address is full again.
  EXPECT_EQ(ApplyRegistration(clients, Reg(after), "10.0.0.1", 5001, &s, true), O::RefusedAddress);
  EXPECT_EQ(clients.size(), size);
}

TEST(RegistrationShares, FreedRecordsCountForNobody) {
  NullSender s;
  std::deque<TBroadcastClient> clients;
  for (uint16_t p = 1; p <= kMaxRegistrationsPerAccount; ++p)
    ASSERT_EQ(ApplyRegistration(clients, Reg(880012), "10.0.0.1", p, &s, true), O::Registered);
  EXPECT_EQ(ApplyRegistration(clients, Reg(880012), "10.0.0.1", 900, &s, true), O::RefusedAccount);
  // A client that leaves makes room for the next one of its account.
  EXPECT_EQ(ApplyRegistration(clients, Reg(880012, true), "10.0.0.1", 3, &s, false), O::Left);
  EXPECT_EQ(ApplyRegistration(clients, Reg(880012), "10.0.0.1", 900, &s, true), O::Registered);
  EXPECT_EQ(ApplyRegistration(clients, Reg(880012), "10.0.0.1", 901, &s, true), O::RefusedAccount);
  // So does a listener's sender that goes with its records.
  NullSender other;
  ASSERT_EQ(ApplyRegistration(clients, Reg(880013), "10.0.0.1", 950, &other, true), O::Registered);
  // Frees the records registered through s in one go; the one held through the other sender stays.
  ForgetSender(clients, &s);
  // The same port 901 was refused above. It passes now only because the account's records no
  // longer count.
  EXPECT_EQ(ApplyRegistration(clients, Reg(880012), "10.0.0.1", 901, &s, true), O::Registered);
}

// Each account has its own minute, counted from its last line, and exactly 60000 ms is enough to
// end it. The count covers the refusals since that line, the present one included: 880012 at 10,
// 59999 and 60000 makes 3, then 60001 and 300000 makes 2.
TEST(RegistrationShares, RefusalLinesOncePerAccountAndMinute) {
  TRegistrationRefusals r;
  int64_t count = 0;
  struct Step {
    int32_t account;
    int64_t at;
    bool line;
    int64_t count;  // read only when a line is due
  };
  const Step steps[] = {
      {880012, 0, true, 1},        {880012, 10, false, 0},           {880012, 59999, false, 0},
      {880013, 100, true, 1},      {880012, 60000, true, 3},         {880013, 60099, false, 0},
      {880013, 60100, true, 2},    {880012, 60001, false, 0},        {880012, 300000, true, 2},
  };
  for (const Step& s : steps) {
    // Reset to a value no line can carry, so a count left from an earlier step cannot pass.
    count = -1;
    EXPECT_EQ(r.Note(s.account, s.at, count), s.line) << s.account << " at " << s.at;
    if (s.line) {
      EXPECT_EQ(count, s.count) << s.account << " at " << s.at;
    }
  }
}

TEST(RegistrationShares, RefusalLinesStayBoundedWhateverTheAccounts) {
  TRegistrationRefusals r;
  int64_t count = 0;
  int lines = 0;
  // Three times as many accounts as are kept, so two thirds of them end up sharing one line.
  const int accounts = static_cast<int>(kMaxRefusalAccounts) * 3;
  // The round doubles as the time in ms; 0 to 4 all lie within one minute.
  for (int round = 0; round < 5; ++round)
    for (int a = 1; a <= accounts; ++a)
      if (r.Note(a, round, count)) ++lines;
  EXPECT_LE(r.Tracked(), kMaxRefusalAccounts);
  // One line for each account kept, and one the others share.
  EXPECT_LE(lines, static_cast<int>(kMaxRefusalAccounts) + 1);
  // A minute on, the accounts start afresh.
  EXPECT_TRUE(r.Note(1, 60000 + 10, count));
}

class RelayShares : public ::testing::Test {
 protected:
  struct Logins : ILoginQuery {
    // Everybody is logged in, so a refusal in these tests comes from the shares.
    bool IsLoggedIn(int32_t, const std::string&) override { return true; }
  };
  struct Log : IRelayLog {
    void WriteLog(int32_t kind, const std::string& text) override { lines.push_back({kind, text}); }
    std::vector<std::pair<int32_t, std::string>> lines;
  };

  // The relay works on the fixture's own tables, not on copies. It is declared last so that they
  // are constructed before it and destroyed after it.
  RelayShares() : relay_(TBroadcastTables{lock_, queue_, clients_, subscribed_}, logins_, log_, clock_) {
    TRelaySettings s;
    s.UpperAddresses = {"127.0.0.1"};
    relay_.Configure(s);
  }
  O Register(int32_t account, const std::string& address, uint16_t port) {
    return relay_.OnRegistrationDatagram(sender_, "\x01" + std::to_string(account) + "|", address, port);
  }

  std::mutex lock_;
  std::deque<std::string> queue_;
  std::deque<TBroadcastClient> clients_;
  uint8_t subscribed_ = 0;
  Logins logins_;
  Log log_;
  ManualClock clock_;
  NullSender sender_;
  TBroadcastRelay relay_;
};

TEST_F(RelayShares, AnAccountAtItsShareIsLoggedOnceAMinuteAndDoesNotStopAnother) {
  for (uint16_t p = 1; p <= 200; ++p) Register(880012, "10.0.0.1", p);
  // All 200 come while the clock stands still. The first ones up to the share are taken and the
  // rest refused, with a single line for the first refusal, whose port is the share plus one.
  EXPECT_EQ(relay_.Counts().Refused, 200 - static_cast<int64_t>(kMaxRegistrationsPerAccount));
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0].second,
            Gbk("拒绝广播登记：帐号880012的登记数已达上限，来源：10.0.0.1:") +
                std::to_string(kMaxRegistrationsPerAccount + 1));
  EXPECT_EQ(Register(880013, "10.0.0.1", 5000), O::Registered);
  EXPECT_EQ(Register(880013, "10.0.0.2", 5000), O::Registered);

  clock_.AdvanceMs(kRefusalLogSpanMs);
  EXPECT_EQ(Register(880012, "10.0.0.1", 6000), O::RefusedAccount);
  ASSERT_EQ(log_.lines.size(), 2u);
  // All refusals but the first were held back, and the one just now adds itself: (200 - share - 1)
  // + 1.
  const std::string more = std::to_string(200 - kMaxRegistrationsPerAccount);
  EXPECT_EQ(log_.lines[1].second, Gbk("拒绝广播登记：帐号880012的登记数已达上限，来源：10.0.0.1:6000（同类共") +
                                      more + Gbk("次）"));
  for (const auto& l : log_.lines) EXPECT_EQ(l.first, 2);
}

}  // namespace
}  // namespace kelv
