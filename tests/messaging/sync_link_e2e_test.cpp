// The link client against the link peer on loopback, through the real
// transport and algorithm library.
#include <gtest/gtest.h>

#include "platform/Deployment.h"

#include <memory>
#include <string>

#include "messaging/Comm32CDll.h"
#include "messaging/SyncLinkPeer.h"
#include "messaging/SysError.h"
#include "platform/Gbk.h"
#include "platform/SyncTransport.h"

namespace kelv {
namespace {

namespace st = synctransport;

// Runs a real client and peer in one process. Clients are locals of the test bodies, so they are
// gone before TearDown compares the handle count with the one taken in SetUp; a connection left
// open by either side fails the test there.
class SyncLinkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDeployment(nullptr);
    ASSERT_EQ(LoadAlgorismLists(), "");
    // Taken after the algorithm lists are loaded, so the baseline covers whatever loading them
    // leaves open.
    baseHandles_ = st::OpenHandleCount();
  }
  void TearDown() override {
    // The peer goes first, so that handles it holds are not counted as leaks.
    peer_.reset();
    EXPECT_EQ(st::OpenHandleCount(), baseHandles_);
    SetDeployment(nullptr);
    FreeAlgorismLists();
  }
  // The returned reference lasts until the next StartPeer or until peer_ is reset. A failed start
  // is recorded with EXPECT, since gtest's ASSERT macros need a function returning void.
  SyncLinkPeer& StartPeer(SyncLinkPeer::Options o = {}, SyncLinkPeer::Handler h = {}) {
    peer_ = std::make_unique<SyncLinkPeer>(o, h);
    std::string err;
    EXPECT_TRUE(peer_->Start(&err)) << err;
    return *peer_;
  }
  // The port is read from the running peer, so StartPeer has to come before this.
  void Params(TCommClient& c) { c.SetParams(st::kProtocolTcp, "127.0.0.1", peer_->Port(), 0, nullptr, 0); }
  // func is passed twice, which makes the packet id equal to the function number; the tests rely
  // on this when they compare AnsPacketId.
  static void Send(TCommClient& c, int16_t func, const std::string& body, int timeout = 2) {
    c.SendFrame(0, func, func, reinterpret_cast<const uint8_t*>(body.data()), static_cast<int32_t>(body.size()),
                timeout);
  }
  static std::string Body(const TCommClient& c) {
    return std::string(reinterpret_cast<const char*>(c.Payload), static_cast<size_t>(c.PayloadLen));
  }
  // Turns the outcome into text that can be compared: the SysError message, or "<no error>" if f
  // returns. Other exception types pass through and fail the test.
  static std::string Raise(const std::function<void()>& f) {
    try {
      f();
    } catch (const SysError& e) {
      return e.Message();
    }
    return "<no error>";
  }

  std::unique_ptr<SyncLinkPeer> peer_;
  int baseHandles_ = 0;
};

TEST_F(SyncLinkE2E, ExchangesThroughEveryAlgorithmAndPreset) {
  struct Case {
    int hash, cipher, preset;
  } cases[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 1}, {1, 1, 1}, {1, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hash << "/" << c.cipher << "/" << c.preset);
    // The preset cipher and key are given to both ends: through the deployment settings for the
    // client and through Options for the peer. They have to agree, or Open fails as in the
    // mismatch test below.
    auto dep = std::make_shared<DeploymentSettings>();
    dep->syncPresetCipher = c.preset;
    if (c.preset == 1) dep->syncPresetKey = std::string(32, '\x5c');
    SetDeployment(dep);
    SyncLinkPeer::Options o;
    o.hashIndex = c.hash;
    o.cipherIndex = c.cipher;
    o.presetCipher = c.preset;
    o.presetKey = dep->syncPresetKey;
    // Function 13 is answered with return code -1 and a body, to show that a negative code reaches
    // the caller with its data instead of raising.
    StartPeer(o, [](const TUpperHead& h, const std::string& body) {
      return SyncPeerAnswer{h.UpperFunc == 13 ? -1 : 0, "re:" + body};
    });
    TCommClient cl;
    Params(cl);
    cl.Open();
    Send(cl, 12, "hello");
    cl.RecvFrame(2);
    EXPECT_EQ(cl.AnsPacketId, 12);
    EXPECT_EQ(cl.ReturnCode, 0);
    EXPECT_EQ(Body(cl), "re:hello");
    Send(cl, 13, std::string(5000, 'z'));
    cl.RecvFrame(2);
    EXPECT_EQ(cl.ReturnCode, -1);
    EXPECT_EQ(Body(cl), "re:" + std::string(5000, 'z'));
    cl.Close();
    // Ends this combination's peer before the next one is started with other options.
    peer_.reset();
  }
}

TEST_F(SyncLinkE2E, PresetMismatchLeavesTheKeysUnreadable) {
  auto dep = std::make_shared<DeploymentSettings>();
  dep->syncPresetCipher = 1;
  // Both ends use preset cipher 1 but with different 32-byte keys, so the failure comes from the
  // key alone.
  dep->syncPresetKey = std::string(32, 'a');
  SetDeployment(dep);
  SyncLinkPeer::Options o;
  o.presetCipher = 1;
  o.presetKey = std::string(32, 'b');
  StartPeer(o);
  TCommClient cl;
  Params(cl);
  EXPECT_EQ(Raise([&] { cl.Open(); }), Gbk("校验加密算法不匹配"));
  EXPECT_FALSE(cl.GetConnected());
}

TEST_F(SyncLinkE2E, BadRegistrationsFromThePeer) {
  struct Case {
    RegFault fault;
    const char* text;
  } cases[] = {{RegFault::Short42, "无效的注册应答"},
               {RegFault::OneKeyByte2, "校验加密算法不匹配"},
               {RegFault::NegativeCipherIndex, "校验加密算法不匹配"},
               {RegFault::OversizeKeyLen1, "无效的注册应答"}};
  // One peer serves all the cases; its faults are replaced before each new client opens, so a
  // refused registration must not spoil the next.
  SyncLinkPeer& peer = StartPeer();
  for (const auto& c : cases) {
    SyncPeerFaults f;
    f.registration = c.fault;
    peer.SetFaults(f);
    TCommClient cl;
    Params(cl);
    EXPECT_EQ(Raise([&] { cl.Open(); }), Gbk(c.text));
    EXPECT_EQ(cl.Handle, -1);
  }
}

TEST_F(SyncLinkE2E, PeerThatResetsEveryConnectionGivesAnErrorNotALoop) {
  SyncLinkPeer& peer = StartPeer();
  SyncPeerFaults f;
  // With zero registrations, Open can end only by giving up, so a client that retried without
  // limit would hang here.
  f.resetEveryConnection = true;
  peer.SetFaults(f);
  TCommClient cl;
  Params(cl);
  std::string err = Raise([&] { cl.Open(); });
  EXPECT_NE(err, "<no error>");
  EXPECT_FALSE(cl.GetConnected());
  EXPECT_EQ(peer.Registrations(), 0);
  // Handles of the dropped connections are all released (checked at tear-down).
}

TEST_F(SyncLinkE2E, ChangedDigestIsRefusedAndTheNextRequestGetsAFreshLink) {
  SyncLinkPeer& peer = StartPeer();
  SyncPeerFaults f;
  // One answer is spoiled. The client drops that link after the digest error, and the second
  // request registers again, which accounts for the two registrations.
  f.corruptDigests = 1;
  peer.SetFaults(f);
  TCommClient cl;
  Params(cl);
  cl.Open();
  Send(cl, 20, "one");
  EXPECT_EQ(Raise([&] { cl.RecvFrame(2); }), Gbk("校验错误"));
  Send(cl, 20, "two");
  cl.RecvFrame(2);
  EXPECT_EQ(Body(cl), "two");
  EXPECT_EQ(peer.Registrations(), 2);
}

TEST_F(SyncLinkE2E, LateAnswerIsNeverTakenForTheNextRequest) {
  SyncLinkPeer& peer = StartPeer();
  SyncPeerFaults f;
  f.lateAnswers = 1;
  // The first receive gives up after 1 second and the second waits up to 4, so an answer delayed
  // by 2.5 seconds would fall inside the second wait if the old connection were still in use.
  f.lateAnswerMs = 2500;
  peer.SetFaults(f);
  TCommClient cl;
  Params(cl);
  cl.Open();
  // Makes a timeout raise at once instead of asking the operator.
  cl.AskOnTimeout = false;
  Send(cl, 30, "first");
  EXPECT_EQ(Raise([&] { cl.RecvFrame(1); }), Gbk("接收超时") + "(18031)");
  // Same function, so the same PacketId: only a fresh connection tells the
  // answers apart.
  Send(cl, 30, "second");
  cl.RecvFrame(4);
  EXPECT_EQ(cl.AnsPacketId, 30);
  EXPECT_EQ(Body(cl), "second");
}

TEST_F(SyncLinkE2E, OperatorMayWaitForALateAnswer) {
  SyncLinkPeer& peer = StartPeer();
  SyncPeerFaults f;
  f.lateAnswers = 1;
  // The answer is later than the 1-second wait, so at least one prompt is needed. The exact number
  // depends on timing, hence EXPECT_GE.
  f.lateAnswerMs = 1500;
  peer.SetFaults(f);
  TCommClient cl;
  Params(cl);
  cl.Open();
  int asked = 0;
  cl.OperatorPrompt = [&](const std::string&) {
    ++asked;
    return true;
  };
  Send(cl, 31, "slow");
  cl.RecvFrame(1);
  EXPECT_GE(asked, 1);
  EXPECT_EQ(Body(cl), "slow");

  // And may stop waiting.
  f.lateAnswerMs = 3000;
  // Arms one more late answer, now 3 seconds away. The prompt refuses at the first question, so it
  // is asked exactly once and the receive raises.
  peer.SetFaults(f);
  asked = 0;
  cl.OperatorPrompt = [&](const std::string&) {
    ++asked;
    return false;
  };
  Send(cl, 31, "slower");
  EXPECT_NE(Raise([&] { cl.RecvFrame(1); }), "<no error>");
  EXPECT_EQ(asked, 1);
}

TEST_F(SyncLinkE2E, ForeignPacketIdIsReportedAsReceived) {
  SyncLinkPeer& peer = StartPeer();
  SyncPeerFaults f;
  // The peer answers with id 1040 instead of 40. The client raises nothing and passes the id on,
  // so comparing it with the request is left to the caller.
  f.foreignPacketIds = 1;
  peer.SetFaults(f);
  TCommClient cl;
  Params(cl);
  cl.Open();
  Send(cl, 40, "x");
  cl.RecvFrame(2);
  EXPECT_EQ(cl.AnsPacketId, 1040);
  EXPECT_EQ(cl.AnsFunc, 40);
}

TEST_F(SyncLinkE2E, ConnectionDroppedAfterRegistrationIsReopened) {
  SyncLinkPeer& peer = StartPeer();
  SyncPeerFaults f;
  f.resetAfterRegistration = 1;
  peer.SetFaults(f);
  TCommClient cl;
  Params(cl);
  cl.Open();
  cl.AskOnTimeout = false;
  // Whether the loss shows on sending or on receiving, the link reopens and
  // the exchange after it works.
  std::string first = Raise([&] {
    Send(cl, 50, "a");
    cl.RecvFrame(1);
  });
  if (first != "<no error>") {
    Send(cl, 50, "b");
    cl.RecvFrame(2);
    EXPECT_EQ(Body(cl), "b");
  } else {
    EXPECT_EQ(Body(cl), "a");
  }
  // Holds on both branches: one registration from Open and one from the reopened link.
  EXPECT_EQ(peer.Registrations(), 2);
}

}  // namespace
}  // namespace kelv
