// The worker over the real synchronous link against the upper system's end
// on loopback: a customer verification with the right and a wrong password.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../common/TestSupport.h"
#include "getresult_fakes_test.h"
#include "messaging/Cl_crypt32.h"
#include "messaging/Comm32CDll.h"
#include "messaging/NewFunction.h"
#include "messaging/Qdes.h"
#include "messaging/SyncLinkPeer.h"
#include "platform/Gbk.h"
#include "platform/SyncTransport.h"

namespace kelv {
namespace {

using test::AnswerPacket;
using test::FakeHost;
using test::MakeRequest;

std::string Column(const std::string& packet, const std::string& name) {
  TUnpack u;
  u.ParseAnswer(packet);
  return u.Section(0).FieldByName(name).AsString();
}

SyncPeerAnswer Upper(const TUpperHead& h, const std::string& body) {
  switch (h.UpperFunc) {
    case 200:
      if (Column(body, "password") != "right")
        return {112011, AnswerPacket({"error_info"}, {{"[112011][password]"}})};
      return {0, AnswerPacket({"fund_account", "client_name", "client_rights", "last_date", "tabconfirm_flag",
                               "message_flag", "init_date", "last_op_ip", "last_op_station",
                               "last_op_entrust_way", "login_date", "login_time", "branch_no"},
                              {{Column(body, "account_content"), "Li", "8", "20240314", "1", "0", "20230101",
                                "10.0.0.1", "S1", "0", "20240314", "080000", "3"}})};
    case 1016:
      if (UnscramblePassword(Column(body, "combine_password")) != "right")
        return {-1, "combine password"};
      return {0, AnswerPacket({"last_date", "remark"}, {{"20240315", ""}})};
    default:
      return {-1, "unknown function"};
  }
}

TEST(WorkerE2E, CustomerVerificationOverTheSyncLink) {
  SetDeployment(test::TestDeployment());
  ASSERT_EQ(LoadAlgorismLists(), "");
  {
    SyncLinkPeer peer(SyncLinkPeer::Options{}, &Upper);
    std::string err;
    ASSERT_TRUE(peer.Start(&err)) << err;

    test::TempDir dir;
    FakeHost host;
    host.env.AppDir = dir.str();
    host.env.DateToken = "98765";
    auto link = std::make_unique<TCommUpperLink>();
    link->Client.SetParams(synctransport::kProtocolTcp, "127.0.0.1", peer.Port(), 0, nullptr, 0);
    link->Open();
    TServerGetResult worker(host, std::move(link));
    ASSERT_TRUE(worker.Start());

    host.Queue(MakeRequest("5100", "0|1|880123|x|4|right|3.0.8.1227|3|", 1, 11, '2'));
    worker.Wake();
    host.Queue(MakeRequest("5100", "0|1|880123|x|4|wrong|3.0.8.1227|3|", 2, 22, '2'));
    worker.Wake();
    ASSERT_TRUE(host.WaitFor([&] { return host.replies.size() == 2; }));
    worker.Stop();

    const std::string& good = host.replies[0].bytes;
    EXPECT_EQ(host.replies[0].id, 11u);
    EXPECT_EQ(good[25], '0');
    EXPECT_EQ(good.substr(31, 5), "    1");
    const std::string text = QdesCryptStr(good.substr(80), 0);
    EXPECT_EQ(GetField(text, 1, '|'), "880123");
    EXPECT_EQ(GetField(text, 2, '|'), "Li");
    EXPECT_EQ(GetField(text, 11, '|'), "20240315");
    EXPECT_EQ(GetField(text, 15, '|'), "2");

    const std::string& bad = host.replies[1].bytes;
    EXPECT_EQ(host.replies[1].id, 22u);
    EXPECT_EQ(bad[25], '1');
    EXPECT_EQ(bad.size(), 80u);
    EXPECT_EQ(bad.substr(31, 5), "11201");
    const std::string& refused = Gbk("客户交易密码错误！");
    EXPECT_EQ(bad.substr(36, refused.size()), refused);
    // The peer counts a frame after its answer is out.
    for (int i = 0; i < 2000 && peer.FramesAnswered() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(peer.FramesAnswered(), 3);
  }
  FreeAlgorismLists();
  SetDeployment(nullptr);
}

// The upper system's end goes away and comes back on the same port. A login
// queued while the link cannot reopen, behind one that failed with the link,
// is answered once it is back, with no further request to wake the worker.
TEST(WorkerE2E, ALoginQueuedDuringAnOutageIsAnsweredAfterRecovery) {
  SetDeployment(test::TestDeployment());
  ASSERT_EQ(LoadAlgorismLists(), "");
  {
    auto peer = std::make_unique<SyncLinkPeer>(SyncLinkPeer::Options{}, &Upper);
    std::string err;
    ASSERT_TRUE(peer->Start(&err)) << err;
    const uint16_t port = peer->Port();

    test::TempDir dir;
    FakeHost host;
    host.env.AppDir = dir.str();
    host.env.DateToken = "98765";
    auto link = std::make_unique<TCommUpperLink>();
    link->Client.SetParams(synctransport::kProtocolTcp, "127.0.0.1", port, 0, nullptr, 0);
    link->Open();
    TServerGetResult worker(host, std::move(link));
    ASSERT_TRUE(worker.Start());

    // The outage: the first login fails with the link.
    peer.reset();
    host.Queue(MakeRequest("5100", "0|1|880123|x|4|right|3.0.8.1227|3|", 1, 11, '2'));
    worker.Wake();
    ASSERT_TRUE(host.WaitFor([&] { return host.replies.size() == 1; }));
    EXPECT_EQ(host.replies[0].bytes[25], '1');
    // The second queues behind it and waits through more failed reopenings
    // than its own wake gives.
    const size_t logsBefore = host.LogCount();
    host.Queue(MakeRequest("5100", "0|1|880123|x|4|right|3.0.8.1227|3|", 2, 22, '2'));
    worker.Wake();
    ASSERT_TRUE(host.WaitFor([&] { return host.logs.size() >= logsBefore + 3; }));
    EXPECT_EQ(host.ReplyCount(), 1u);

    SyncLinkPeer::Options again;
    again.port = port;
    peer = std::make_unique<SyncLinkPeer>(again, &Upper);
    ASSERT_TRUE(peer->Start(&err)) << err;
    ASSERT_TRUE(host.WaitFor([&] { return host.replies.size() == 2; }));
    worker.Stop();
    EXPECT_EQ(host.replies[1].id, 22u);
    EXPECT_EQ(host.replies[1].bytes[25], '0');
  }
  FreeAlgorismLists();
  SetDeployment(nullptr);
}

}  // namespace
}  // namespace kelv
