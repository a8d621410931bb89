// The link client against a scripted transport, so that every code path of
// the exchange is reached on purpose.
#include "messaging/Comm32CDll.h"

#include <gtest/gtest.h>

#include "platform/Deployment.h"

#include <deque>
#include <string>
#include <vector>

#include "messaging/SysError.h"
#include "messaging/SyncLinkPeer.h"
#include "platform/Gbk.h"
#include "platform/SyncTransport.h"

namespace kelv {
namespace {

namespace st = synctransport;

// Plays the transport from queues that a test fills and records what the client does. Each queue
// is used from the front, and an empty one falls back to its default, so a test scripts just the
// calls it cares about. Send and Recv refuse a negative handle before touching their queues, so
// such a call uses up no scripted result.
class FakeLib : public ISyncLinkLibrary {
 public:
  // With a nonzero code the receive fails with that code and data is ignored; with zero, data is
  // delivered.
  struct Item {
    int code = 0;
    std::string data;
  };
  std::deque<int> connectResults;  // handle, or negative; default: a new handle
  std::deque<int> sendCodes;       // default 0
  std::deque<Item> recvs;          // default: timeout
  // Failed attempts are recorded too, so connects.size() counts attempts and may include negative
  // values.
  std::vector<int> connects, disconnects;
  std::vector<std::string> sent;
  int recvCalls = 0;

  int Connect(uint16_t, const char*, uint16_t) override {
    // The number grows with every attempt: the first gives 100, the second 101. A reopened
    // connection can therefore be told from the old one by its handle.
    int h = 100 + static_cast<int>(connects.size());
    if (!connectResults.empty()) {
      h = connectResults.front();
      connectResults.pop_front();
    }
    connects.push_back(h);
    if (h < 0) last_ = "connect failed";
    return h;
  }
  int Disconnect(int h) override {
    disconnects.push_back(h);
    if (h < 0) {
      last_ = "bad handle";
      return st::kErrBadHandle;
    }
    return 0;
  }
  int Send(int h, const void* b, int32_t len, int) override {
    // Recorded before the outcome is known, so lost and refused frames appear in sent as well, and
    // the number in "send failed #n" counts all sends so far, starting at 1.
    sent.emplace_back(static_cast<const char*>(b), static_cast<size_t>(len));
    // As the transport: no connection behind a negative handle.
    if (h < 0) {
      last_ = "bad handle";
      return st::kErrBadHandle;
    }
    int c = 0;
    if (!sendCodes.empty()) {
      c = sendCodes.front();
      sendCodes.pop_front();
    }
    if (c != 0) last_ = "send failed #" + std::to_string(sent.size());
    return c;
  }
  int Recv(int h, const uint8_t** d, int32_t* l, int) override {
    // Counted before the handle is checked, so a receive on a closed connection counts as an
    // attempt.
    ++recvCalls;
    if (h < 0) {
      last_ = "bad handle";
      return st::kErrBadHandle;
    }
    // A client that receives more often than the test scripted gets a timeout instead of blocking.
    if (recvs.empty()) {
      last_ = "timeout";
      return st::kErrRecvTimeout;
    }
    Item it = recvs.front();
    recvs.pop_front();
    if (it.code != 0) {
      last_ = "recv failed " + std::to_string(it.code);
      return it.code;
    }
    // The caller gets a pointer into this copy, which stays valid until the next successful Recv
    // overwrites it.
    held_ = it.data;
    *d = reinterpret_cast<const uint8_t*>(held_.data());
    *l = static_cast<int32_t>(held_.size());
    return 0;
  }
  std::string GetLastErrorMsg() override { return last_; }

 private:
  // Set on failures and not cleared by a later success, so it is meaningful only right after a
  // failed call.
  std::string last_;
  std::string held_;
};

// Gives each test freshly loaded algorithm lists and no deployment, both of which are global
// state. Clients point at entries of these lists, so they are made inside the test body and are
// gone before TearDown frees the lists.
class Comm32C : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDeployment(nullptr);
    ASSERT_EQ(LoadAlgorismLists(), "");
  }
  void TearDown() override {
    SetDeployment(nullptr);
    FreeAlgorismLists();
  }

  // Queues a registration answer for the given algorithms.
  SyncPeerSession QueueRegistration(FakeLib& lib, int hash, int cipher, RegFault fault = RegFault::None) {
    // Must be called before the Open or reopening that will read it. The returned session has the
    // keys from the client's side: sendKey opens what the client sends, recvKey seals what it is
    // to receive. Each registration has its own session, so use the latest one.
    SyncLinkPeer::Options o;
    o.hashIndex = hash;
    o.cipherIndex = cipher;
    SyncPeerSession s;
    lib.recvs.push_back({0, SyncLinkPeer::BuildRegistrationAnswer(o, fault, &s)});
    return s;
  }
  // Queues an answer frame as the peer would send it.
  static void QueueAnswer(FakeLib& lib, const SyncPeerSession& s, int hash, int cipher, int32_t packetId,
                          int32_t ret, const std::string& body, bool corrupt = false) {
    TUpperHead h;
    h.IsAnswer = 1;
    h.UpperFunc = static_cast<int16_t>(packetId);
    h.PacketId = packetId;
    h.RetCode = ret;
    // Hash and cipher must be those of the registration in force, or the client cannot verify the
    // frame; corrupt asks for a frame that fails its check.
    lib.recvs.push_back({0, SyncLinkPeer::SealFrame(hash, cipher, s.recvKey, h, body, corrupt)});
  }
  // Cipher 0 with an empty key is the built-in preset, which a deployment may replace.
  static void Params(TCommClient& c) { c.SetParams(st::kProtocolTcp, "127.0.0.1", 8008, 0, nullptr, 0); }
  // Returns the error's text, or a marker no real text equals, so that one comparison covers both
  // outcomes. Exceptions of other types pass through and fail the test.
  static std::string Raise(const std::function<void()>& f) {
    try {
      f();
    } catch (const SysError& e) {
      return e.Message();
    }
    return "<no error>";
  }
};

// --- the lists -------------------------------------------------------------

int32_t NoCiphers(int32_t, char*, int32_t*, int32_t*, int32_t*, algorism::CipherFn*, algorism::CipherFn*) {
  // Reports zero entries and leaves the outputs alone, which the loader treats as an empty list.
  return 0;
}
int32_t NoHashes(int32_t, char*, int32_t*, algorism::HashFn*) { return 0; }

TEST_F(Comm32C, EmptyListsStopTheProgramWithTheirText) {
  EXPECT_EQ(LoadAlgorismLists(&NoCiphers, &algorism::QueryHash), Gbk("没有加密算法"));
  // A failed load leaves no partly usable list behind.
  EXPECT_EQ(CipherList, nullptr);
  EXPECT_EQ(LoadAlgorismLists(&algorism::QueryCipher, &NoHashes), Gbk("没有校验算法"));
  // The check algorithms are loaded first.
  EXPECT_EQ(LoadAlgorismLists(&NoCiphers, &NoHashes), Gbk("没有校验算法"));
  EXPECT_EQ(HashList, nullptr);
  // Loading again after a failure works without freeing anything first.
  ASSERT_EQ(LoadAlgorismLists(), "");
  ASSERT_EQ(CipherList->Count(), 3);
  ASSERT_EQ(HashList->Count(), 2);
  EXPECT_TRUE(CipherList->Items(0)->OneKey);
  EXPECT_FALSE(CipherList->Items(2)->OneKey);
  EXPECT_EQ(CipherList->Items(2)->Key2Size, 32);
  EXPECT_EQ(CipherList->Items(1)->Key2Size, 0);
  // An index outside the list gives null rather than an error, so callers have to test the result.
  EXPECT_EQ(CipherList->Items(3), nullptr);
  EXPECT_EQ(CipherList->Items(-1), nullptr);
}

// A library whose first cipher needs a key (one-key of 8 bytes, or two-key
// whose deciphering key is 8 bytes).
int32_t FirstNeedsOneKey(int32_t i, char* n, int32_t* f, int32_t* k, int32_t* k2, algorism::CipherFn* e,
                         algorism::CipherFn* d) {
  // The real query goes first because it fills the outputs; setting the key size before it would
  // be overwritten.
  int32_t r = algorism::QueryCipher(i, n, f, k, k2, e, d);
  if (i == 0) *k = 8;
  return r;
}
int32_t FirstTwoKeyNoSecond(int32_t i, char* n, int32_t* f, int32_t* k, int32_t* k2, algorism::CipherFn* e,
                            algorism::CipherFn* d) {
  // Entry 0 becomes a two-key cipher with a 16-byte first key and an empty second one. SetParams
  // accepts an empty preset key for it, which shows that a two-key cipher's preset is measured
  // against the second size.
  int32_t r = algorism::QueryCipher(i, n, f, k, k2, e, d);
  if (i == 0) {
    *f = 0;
    *k = 16;
    *k2 = 0;
  }
  return r;
}

TEST_F(Comm32C, SetParamsChecksCipherIndexAndKeyLength) {
  // Cipher 0 takes no key and ciphers 1 and 2 take exactly 32 bytes; 3 and -1 lie outside the list
  // of three. The key length must match exactly, so 31 is refused just like 0.
  struct Case {
    int index;
    int keyLen;
    bool ok;
  } cases[] = {{0, 0, true},   {0, 1, false}, {1, 32, true},  {1, 31, false}, {1, 0, false},
               {2, 32, true},  {2, 0, false}, {3, 0, false},  {-1, 0, false}, {1, -1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.index << "/" << c.keyLen);
    TCommClient cl;
    // Sets a known good state first, so that a refused call can be shown to have changed none of
    // it.
    cl.SetParams(st::kProtocolTcp, "10.0.0.1", 1, 0, nullptr, 0);
    // Longer than any length in the table, so the accepted cases read only valid memory.
    std::vector<uint8_t> key(64, 0x11);
    std::string err = Raise([&] {
      cl.SetParams(st::kProtocolTcp, "10.0.0.2", 9, c.index, key.data(), c.keyLen);
    });
    if (c.ok) {
      EXPECT_EQ(err, "<no error>");
      EXPECT_EQ(cl.CipherIndex, c.index);
      EXPECT_EQ(cl.Key.size(), static_cast<size_t>(c.keyLen));
      EXPECT_EQ(cl.Port, 9);
    } else {
      // The text says that the cipher parameters are invalid.
      EXPECT_EQ(err, Gbk("无效的密码参数"));
      EXPECT_EQ(cl.CipherIndex, 0);  // nothing changed
      EXPECT_EQ(std::string(cl.Address), "10.0.0.1");
      EXPECT_EQ(cl.Port, 1);
    }
  }
  TCommClient cl;
  cl.SetParams(2, "a-host-name-longer-than-twenty-one", 1, 0, nullptr, 0);
  // The address is cut to 21 characters without an error.
  EXPECT_EQ(std::string(cl.Address), "a-host-name-longer-th");
  EXPECT_EQ(cl.Protocol, 2);

  // The no-key preset is valid only when the first cipher needs no key.
  ASSERT_EQ(LoadAlgorismLists(&FirstNeedsOneKey, &algorism::QueryHash), "");
  EXPECT_EQ(Raise([] { TCommClient c; Params(c); }), Gbk("无效的密码参数"));
  ASSERT_EQ(LoadAlgorismLists(&FirstTwoKeyNoSecond, &algorism::QueryHash), "");
  EXPECT_EQ(Raise([] { TCommClient c; Params(c); }), "<no error>");
}

TEST_F(Comm32C, TheBuiltInPresetStandsForTheDeploymentsPreset) {
  auto dep = std::make_shared<DeploymentSettings>();
  dep->syncPresetCipher = 1;
  dep->syncPresetKey = std::string(32, 'k');
  SetDeployment(dep);
  TCommClient cl;
  // Passes cipher 0 and no key, yet the client ends up with the deployment's cipher 1 and its
  // 32-byte key.
  Params(cl);
  EXPECT_EQ(cl.CipherIndex, 1);
  EXPECT_EQ(std::string(cl.Key.begin(), cl.Key.end()), dep->syncPresetKey);
  // Named explicitly, the caller's preset is kept.
  std::vector<uint8_t> key(32, 1);
  // The deployment's preset is still installed here; naming a cipher other than the built-in one
  // is enough to keep it out.
  cl.SetParams(1, "h", 1, 1, key.data(), 32);
  EXPECT_EQ(cl.Key, key);

  auto bad = std::make_shared<DeploymentSettings>();
  bad->syncPresetCipher = 1;  // a keyed cipher without its key
  SetDeployment(bad);
  // The deployment's preset goes through the same length check, and a bad one is refused instead
  // of falling back to the keyless preset.
  EXPECT_EQ(Raise([] { TCommClient c; Params(c); }), Gbk("无效的密码参数"));
}

// --- registration ------------------------------------------------------------

TEST_F(Comm32C, RegistrationRequestAndAcceptedAnswer) {
  for (int cipher = 0; cipher < 3; ++cipher) {
    SCOPED_TRACE(cipher);
    FakeLib lib;
    TCommClient cl(&lib);
    Params(cl);
    // Queued before Open, because Open sends the request and reads the answer in a single call.
    SyncPeerSession s = QueueRegistration(lib, 1, cipher);
    cl.Open();
    EXPECT_TRUE(cl.GetConnected());
    ASSERT_EQ(lib.sent.size(), 1u);
    EXPECT_TRUE(SyncLinkPeer::IsRegistrationRequest(reinterpret_cast<const uint8_t*>(lib.sent[0].data()),
                                                   static_cast<int32_t>(lib.sent[0].size())));
    // Compared as raw bytes, so a change of layout or byte order shows even if client and peer
    // change together.
    EXPECT_EQ(lib.sent[0].substr(4, 2), "\xD0\x8A");
    EXPECT_EQ(cl.HashEntry, HashList->Items(1));
    // The preset is cipher 0 in every round, so for ciphers 1 and 2 the entry in use can only have
    // come from the answer.
    EXPECT_EQ(cl.CipherEntry, CipherList->Items(cipher));
    EXPECT_EQ(cl.SendKey, s.sendKey);
    EXPECT_EQ(cl.RecvKey(), s.recvKey);
    // Cipher 2 is the two-key one, so its two directions must not share a key.
    if (cipher == 2) {
      EXPECT_NE(cl.SendKey, cl.RecvKey());
    }
  }
}

// A copy cipher at index 0 that counts its calls, so that a test can see
// whether the link read any key bytes.
int g_presetCalls = 0;
int32_t CountingCopy(const uint8_t* in, int32_t inLen, const uint8_t* key, uint8_t* out, int32_t* outLen) {
  ++g_presetCalls;
  // Fetches the library's own function for entry 0 and passes the call on, so the count is the
  // only difference from the normal behaviour.
  algorism::CipherFn real = nullptr, dummy = nullptr;
  char n[algorism::kCipherNameSize];
  int32_t a, b, c;
  algorism::QueryCipher(0, n, &a, &b, &c, &real, &dummy);
  return real(in, inLen, key, out, outLen);
}
int32_t CountingLibrary(int32_t i, char* n, int32_t* f, int32_t* k, int32_t* k2, algorism::CipherFn* e,
                        algorism::CipherFn* d) {
  int32_t r = algorism::QueryCipher(i, n, f, k, k2, e, d);
  // Replaces only the deciphering side, so enciphering the request is not counted.
  if (i == 0) *d = &CountingCopy;
  return r;
}

TEST_F(Comm32C, BadRegistrationAnswersAreRefusedWithTheirText) {
  ASSERT_EQ(LoadAlgorismLists(&CountingLibrary, &algorism::QueryHash), "");
  const std::string invalid = Gbk("无效的注册应答");
  const std::string mismatch = Gbk("校验加密算法不匹配");
  // keysRead tells how far the client got. Header, index and length errors must be found before
  // any key bytes are deciphered; just a wrong session key size shows up afterwards. Both texts
  // are references to the strings above, which outlive the table.
  struct Case {
    RegFault fault;
    int cipher;
    const std::string& text;
    bool keysRead;
  } cases[] = {
      {RegFault::Short42, 0, invalid, false},
      {RegFault::WrongFlag, 1, invalid, false},
      {RegFault::NotAnswer, 1, invalid, false},
      {RegFault::WrongFunc, 1, invalid, false},
      {RegFault::NonZeroReserved, 1, invalid, false},
      {RegFault::NonZeroRetCode, 1, invalid, false},
      {RegFault::OneKeyByte2, 1, mismatch, false},
      {RegFault::OneKeyMismatch, 1, mismatch, false},
      {RegFault::OneKeyMismatch, 2, mismatch, false},
      {RegFault::HashIndexPastEnd, 1, mismatch, false},
      {RegFault::NegativeHashIndex, 1, mismatch, false},
      {RegFault::CipherIndexPastEnd, 1, mismatch, false},
      {RegFault::NegativeCipherIndex, 1, mismatch, false},
      {RegFault::DigestSizeMismatch, 1, mismatch, false},
      {RegFault::NegativeKeyLen1, 1, invalid, false},
      {RegFault::OversizeKeyLen1, 1, invalid, false},
      {RegFault::NegativeKeyLen2, 2, invalid, false},
      {RegFault::OversizeKeyLen2, 2, invalid, false},
      {RegFault::TruncatedKeys, 1, invalid, false},
      {RegFault::TruncatedKeys, 2, invalid, false},
      {RegFault::WrongSessionKeySize, 1, mismatch, true},
      {RegFault::WrongSessionKeySize, 2, mismatch, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fault " << static_cast<int>(c.fault) << " cipher " << c.cipher);
    FakeLib lib;
    TCommClient cl(&lib);
    Params(cl);
    QueueRegistration(lib, 1, c.cipher, c.fault);
    // Reset after the answer is built, so that only calls made inside Open count.
    g_presetCalls = 0;
    EXPECT_EQ(Raise([&] { cl.Open(); }), c.text);
    EXPECT_EQ(g_presetCalls > 0, c.keysRead);
    EXPECT_FALSE(cl.GetConnected());
    // The connection itself succeeded, so a refused registration has to close it, and exactly
    // once.
    EXPECT_EQ(lib.disconnects, std::vector<int>{lib.connects.at(0)});
    // Nothing from the refused answer stays behind: a cipher or key kept here could be taken for a
    // finished registration.
    EXPECT_EQ(cl.CipherEntry, nullptr);
    EXPECT_TRUE(cl.SendKey.empty());
  }
}

TEST_F(Comm32C, OpenWhileConnectedAndFailedConnect) {
  FakeLib lib;
  TCommClient cl(&lib);
  Params(cl);
  QueueRegistration(lib, 0, 0);
  cl.Open();
  const int h = cl.Handle;
  // The text says that the connection already exists. The refusal comes before any new connect, so
  // the open handle is untouched.
  EXPECT_EQ(Raise([&] { cl.Open(); }), Gbk("连接已经存在"));
  EXPECT_EQ(cl.Handle, h);
  EXPECT_EQ(lib.connects.size(), 1u);
  cl.SetConnected(false);
  EXPECT_EQ(cl.Handle, -1);
  EXPECT_EQ(lib.disconnects, std::vector<int>{h});
  // Closing twice is not silent: the transport's own text for the invalid handle is raised.
  EXPECT_EQ(Raise([&] { cl.Close(); }), "bad handle");

  // A negative result stands for a failed connect; the client keeps -1 and raises the transport's
  // text.
  lib.connectResults.push_back(-1);
  EXPECT_EQ(Raise([&] { cl.SetConnected(true); }), "connect failed");
  EXPECT_EQ(cl.Handle, -1);
}

TEST_F(Comm32C, RegistrationThatLosesItsConnectionDoesNotReconnect) {
  FakeLib lib;
  TCommClient cl(&lib);
  Params(cl);
  lib.recvs.push_back({st::kErrConnReset, ""});
  EXPECT_EQ(Raise([&] { cl.Open(); }), "recv failed 10054");
  // Frames reopen a lost connection, but registration must not: reopening registers again, so the
  // two could call each other without end.
  EXPECT_EQ(lib.connects.size(), 1u);
  EXPECT_EQ(lib.disconnects, std::vector<int>{lib.connects[0]});

  lib.sendCodes.push_back(st::kErrConnAborted);
  // Number 2 because the first Open had already sent its registration request.
  EXPECT_EQ(Raise([&] { cl.Open(); }), "send failed #2");
  EXPECT_EQ(lib.connects.size(), 2u);
  EXPECT_EQ(lib.disconnects.size(), 2u);
}

// --- frames ------------------------------------------------------------------

TEST_F(Comm32C, FramesRoundTripThroughEveryCipherAndCheck) {
  for (int hash = 0; hash < 2; ++hash) {
    for (int cipher = 0; cipher < 3; ++cipher) {
      SCOPED_TRACE(::testing::Message() << hash << "/" << cipher);
      FakeLib lib;
      TCommClient cl(&lib);
      Params(cl);
      SyncPeerSession s = QueueRegistration(lib, hash, cipher);
      cl.Open();
      // The literal is split because a hex escape takes every hex digit that follows: written as
      // one, \x01 would swallow the 5100.
      const std::string body = "func_no\x01" "5100\x01";
      cl.SendFrame(7, 301, 301, reinterpret_cast<const uint8_t*>(body.data()), static_cast<int32_t>(body.size()), 60);
      ASSERT_EQ(lib.sent.size(), 2u);
      TUpperHead h;
      std::string got;
      // Opens with the algorithms and key from the registration, not with the preset from Params.
      ASSERT_TRUE(SyncLinkPeer::OpenFrame(hash, cipher, s.sendKey,
                                          reinterpret_cast<const uint8_t*>(lib.sent[1].data()),
                                          static_cast<int32_t>(lib.sent[1].size()), &h, &got));
      EXPECT_EQ(got, body);
      EXPECT_EQ(h.Flag, 1);
      EXPECT_EQ(h.IsAnswer, 0);
      EXPECT_EQ(h.SubId, 7);
      EXPECT_EQ(h.UpperFunc, 301);
      EXPECT_EQ(h.PacketId, 301);
      EXPECT_EQ(h.BodyLen, static_cast<int32_t>(body.size()));
      EXPECT_EQ(h.RetCode, 0);

      // The explicit length keeps the zero byte, so the payload has to be read by PayloadLen. The
      // negative return code is the peer's result and not a link error, so RecvFrame does not
      // throw.
      QueueAnswer(lib, s, hash, cipher, 301, -1, std::string("bad\0tail", 8));
      cl.RecvFrame(60);
      EXPECT_EQ(cl.AnsKind, 1);
      EXPECT_EQ(cl.AnsFunc, 301);
      EXPECT_EQ(cl.AnsPacketId, 301);
      EXPECT_EQ(cl.ReturnCode, -1);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(cl.Payload), cl.PayloadLen), std::string("bad\0tail", 8));

      // A frame without a body is valid and must also reset the length left by the previous
      // answer.
      QueueAnswer(lib, s, hash, cipher, 302, 0, "");
      cl.RecvFrame(60);
      EXPECT_EQ(cl.PayloadLen, 0);
      EXPECT_EQ(cl.AnsPacketId, 302);
    }
  }
}

TEST_F(Comm32C, ChangedDigestByteIsACheckErrorAndTheNextRequestReopens) {
  FakeLib lib;
  TCommClient cl(&lib);
  Params(cl);
  SyncPeerSession s = QueueRegistration(lib, 0, 1);
  cl.Open();
  QueueAnswer(lib, s, 0, 0 + 1, 55, 3, "first");
  cl.RecvFrame(5);
  QueueAnswer(lib, s, 0, 1, 66, 9, "second", /*corrupt=*/true);
  EXPECT_EQ(Raise([&] { cl.RecvFrame(5); }), Gbk("校验错误"));
  // The fields still describe the first answer, since those of an unverified frame are not taken
  // over; only the payload is emptied, so that "first" cannot pass for the new answer.
  EXPECT_EQ(cl.AnsPacketId, 55);
  EXPECT_EQ(cl.ReturnCode, 3);
  EXPECT_EQ(cl.PayloadLen, 0);
  EXPECT_TRUE(cl.NeedsReopen());

  // Bytes that do not decipher at all, and a frame too short for its digest.
  lib.recvs.push_back({0, "garbage that is long enough to look like a frame"});
  EXPECT_EQ(Raise([&] { cl.RecvFrame(5); }), Gbk("校验错误"));

  const int old = cl.Handle;
  // Registers with another check and another cipher than before, so the frame below can be opened
  // only if the client seals it after reopening, with the new algorithms and key.
  SyncPeerSession s2 = QueueRegistration(lib, 1, 2);
  cl.SendFrame(0, 10, 10, nullptr, 0, 5);
  // The check error alone did not close the connection; the old handle is given up just when the
  // next request goes out.
  EXPECT_EQ(lib.disconnects, std::vector<int>{old});
  EXPECT_EQ(lib.connects.size(), 2u);
  EXPECT_FALSE(cl.NeedsReopen());
  TUpperHead h;
  std::string body;
  EXPECT_TRUE(SyncLinkPeer::OpenFrame(1, 2, s2.sendKey, reinterpret_cast<const uint8_t*>(lib.sent.back().data()),
                                      static_cast<int32_t>(lib.sent.back().size()), &h, &body));
  EXPECT_EQ(h.PacketId, 10);
}

TEST_F(Comm32C, LostSendReopensRegistersAndSendsOnce) {
  FakeLib lib;
  TCommClient cl(&lib);
  Params(cl);
  QueueRegistration(lib, 1, 1);
  cl.Open();
  const int first = cl.Handle;
  // One code per send, in order: the frame is lost, the new registration request goes through, and
  // so does the second try.
  lib.sendCodes = {st::kErrConnReset, 0, 0};
  SyncPeerSession s2 = QueueRegistration(lib, 1, 1);
  cl.SendFrame(0, 5, 5, reinterpret_cast<const uint8_t*>("abc"), 3, 5);
  ASSERT_EQ(lib.sent.size(), 4u);  // registration, lost frame, registration, frame
  EXPECT_TRUE(SyncLinkPeer::IsRegistrationRequest(reinterpret_cast<const uint8_t*>(lib.sent[2].data()), 24));
  EXPECT_EQ(lib.disconnects, std::vector<int>{first});
  EXPECT_NE(cl.Handle, first);
  TUpperHead h;
  std::string body;
  // Opening it with the second session's key shows that the frame was sealed again and not just
  // repeated.
  EXPECT_TRUE(SyncLinkPeer::OpenFrame(1, 1, s2.sendKey, reinterpret_cast<const uint8_t*>(lib.sent[3].data()),
                                      static_cast<int32_t>(lib.sent[3].size()), &h, &body));
  EXPECT_EQ(body, "abc");

  // When the resend fails too, its own text is raised.
  lib.sendCodes = {st::kErrTimedOut, 0, st::kErrConnReset};
  QueueRegistration(lib, 1, 1);
  // Four sends came before; the lost frame is number 5, the registration 6 and the resend 7. There
  // is no further attempt after that.
  EXPECT_EQ(Raise([&] { cl.SendFrame(0, 5, 5, nullptr, 0, 5); }), "send failed #7");
  EXPECT_EQ(lib.connects.size(), 3u);

  // A reopening that fails is not what is raised: the frame goes once more,
  // on whatever handle the reopening left (none), and that send's own error
  // is raised. The frame is not sealed again: there are no new keys.
  lib.sendCodes = {st::kErrConnection};
  lib.connectResults = {-1};
  // Counts from here on are relative, so the cases above can change without upsetting this one.
  const size_t before = lib.sent.size();
  EXPECT_EQ(Raise([&] { cl.SendFrame(0, 5, 5, nullptr, 0, 5); }), "bad handle");
  ASSERT_EQ(lib.sent.size(), before + 2);
  EXPECT_EQ(lib.sent[before + 1], lib.sent[before]);
  EXPECT_EQ(cl.Handle, -1);

  // The same when the new connection is made but its registration fails.
  lib.connectResults.clear();
  QueueRegistration(lib, 1, 1);
  cl.Open();
  lib.sendCodes = {st::kErrConnReset};
  lib.recvs.push_back({0, "not a registration answer"});
  // The refused registration closed the new connection, so the second send finds no handle, and
  // that error is the one raised.
  EXPECT_EQ(Raise([&] { cl.SendFrame(0, 5, 5, nullptr, 0, 5); }), "bad handle");
  EXPECT_EQ(cl.Handle, -1);
}

TEST_F(Comm32C, LostReceiveReopensAndReceivesAgain) {
  FakeLib lib;
  TCommClient cl(&lib);
  Params(cl);
  QueueRegistration(lib, 0, 0);
  cl.Open();
  lib.recvs.push_back({st::kErrConnection, ""});
  // The queue order is the order of the receives: the loss, the registration answer read while
  // reopening, then the frame sealed with the new session's key.
  SyncPeerSession s = QueueRegistration(lib, 0, 0);
  QueueAnswer(lib, s, 0, 0, 8, 0, "late but here");
  cl.RecvFrame(5);
  EXPECT_EQ(cl.AnsPacketId, 8);
  EXPECT_EQ(lib.connects.size(), 2u);
  EXPECT_EQ(lib.disconnects.size(), 1u);
  EXPECT_EQ(lib.sent.size(), 2u);  // two registrations; nothing resent
}

TEST_F(Comm32C, LostReceiveWhoseReopeningFailsRaisesTheSecondReceivesError) {
  FakeLib lib;
  TCommClient cl(&lib);
  Params(cl);
  QueueRegistration(lib, 0, 0);
  cl.Open();
  lib.recvs.push_back({st::kErrConnection, ""});
  lib.connectResults = {-1};
  // Open has already received once for the registration; just the attempts of RecvFrame are to be
  // counted.
  lib.recvCalls = 0;
  EXPECT_EQ(Raise([&] { cl.RecvFrame(5); }), "bad handle");
  // The second attempt is made on handle -1 although reopening failed, and its error replaces the
  // first one.
  EXPECT_EQ(lib.recvCalls, 2);
  EXPECT_EQ(lib.connects.size(), 2u);
  EXPECT_EQ(cl.Handle, -1);
  EXPECT_TRUE(cl.NeedsReopen());
}

TEST_F(Comm32C, ReceiveTimeoutAsksTheOperator) {
  FakeLib lib;
  TCommClient cl(&lib);
  Params(cl);
  SyncPeerSession s = QueueRegistration(lib, 0, 1);
  cl.Open();

  std::vector<std::string> asked;
  // How many times the operator still answers Yes: with 2 the prompt gives Yes, Yes, No. It ends
  // below zero, so each case sets it anew.
  int yes = 0;
  cl.OperatorPrompt = [&](const std::string& q) {
    asked.push_back(q);
    return yes-- > 0;
  };

  // Cleared: no question, raised at once.
  cl.AskOnTimeout = false;
  lib.recvCalls = 0;
  EXPECT_EQ(Raise([&] { cl.RecvFrame(1); }), "timeout");
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(lib.recvCalls, 1);
  // After a timeout the answer may still arrive; without reopening, it could be read as the answer
  // to the next request.
  EXPECT_TRUE(cl.NeedsReopen());

  // Set: each Yes waits once more; No stops.
  cl.AskOnTimeout = true;
  yes = 2;
  lib.recvCalls = 0;
  EXPECT_EQ(Raise([&] { cl.RecvRaw(1); }), "timeout");
  // The first wait and two more after a Yes make three receives, and each of them ends in a
  // question.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], Gbk("等待接收超时，是否继续等待？"));
  EXPECT_EQ(lib.recvCalls, 3);

  // Yes, and the answer comes on the next wait.
  asked.clear();
  yes = 1;
  lib.recvs.push_back({st::kErrRecvTimeout, ""});
  QueueAnswer(lib, s, 0, 1, 4, 0, "ok");
  // The timeouts above marked the connection for reopening, but receiving does not act on that
  // mark: the answer still opens with the original session's key.
  cl.RecvFrame(1);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cl.Payload), cl.PayloadLen), "ok");

  // No prompt installed: the answer is No.
  cl.OperatorPrompt = nullptr;
  lib.recvCalls = 0;
  EXPECT_EQ(Raise([&] { cl.RecvFrame(1); }), "timeout");
  EXPECT_EQ(lib.recvCalls, 1);
}

TEST_F(Comm32C, SendingWithoutARegisteredConnectionIsAnError) {
  FakeLib lib;
  TCommClient cl(&lib);
  Params(cl);
  // The text says that there is no connection. Sending does not make the first one by itself; Open
  // has to come before it.
  EXPECT_EQ(Raise([&] { cl.SendFrame(0, 1, 1, nullptr, 0, 1); }), Gbk("连接不存在"));
  EXPECT_TRUE(lib.sent.empty());
}

TEST_F(Comm32C, DestructorDisconnectsAnOpenConnection) {
  // Declared outside the inner block because the client's destructor still calls it, and its
  // record is read afterwards.
  FakeLib lib;
  {
    TCommClient cl(&lib);
    Params(cl);
    QueueRegistration(lib, 0, 0);
    cl.Open();
  }
  EXPECT_EQ(lib.disconnects, std::vector<int>{lib.connects.at(0)});
}

}  // namespace
}  // namespace kelv
