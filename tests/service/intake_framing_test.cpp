// The request intake over byte streams: framing, header checks, error
// replies, local answers, ciphers and compression, queues and their busy
// rules, the history-query window. Sockets are doubles; the clock is set.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "messaging/NewDesunit.h"
#include "messaging/NewFunction.h"
#include "messaging/Qdes.h"
#include "messaging/ServerDef.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "service/Answers/SendAnswers.h"
#include "service/AsyncUpper/Expiry.h"
#include "service/Intake/ClientSocket.h"
#include "service/Intake/Inflate.h"
#include "service/Intake/Intake.h"
#include "service/State/ServiceState.h"
#include "tests/common/FakeSocket.h"
#include "tests/service/PeImageBuilder.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

using test::InTempFolder;
using test::RecordingView;
using test::ScopedClock;

using test::FakeSocket;

// Steps of the units built elsewhere, recording what the intake asks.
class RecordingSteps : public TIntakeSteps {
 public:
  bool DownloadAllowedNow() override { return allowDownload; }
  std::string ListDownloadFiles() override { return fileList; }
  // The body arrives here already deciphered, and the client and header come with it, so a test
  // can check whose download was asked for and with what.
  void AddDownloadJob(TClientSocket* c, const TClientHead& h, const std::string& body) override {
    jobs.push_back(body);
    jobClient = c;
    jobHead = h;
  }
  void ResumeWorkers() override { ++resumes; }
  // As the builders' step does: a request that cannot be prepared says why.
  bool PrepareRequest(TProcessData& r, TPack&, int32_t& upperFunc, const std::string& check) override {
    // The throw comes before anything is recorded, so a test that uses it finds prepared and
    // checkFields unchanged.
    if (throwInPrepare) throw SysError("builder broke");
    // Only the first BodyLen bytes of Body count as the request, so the copy is cut there. The
    // tests below read Body the same way.
    prepared.push_back(r.Body.substr(0, static_cast<size_t>(r.BodyLen)));
    checkFields.push_back(check);
    if (!prepare) {
      NotSentReason = Gbk("暂不支持该功能");
      return false;
    }
    // The tests look for this number again in sentUpper and in the pending record's UpperFunc,
    // which shows that the intake carried it through.
    upperFunc = 330001;
    return true;
  }
  void SendToUpper(int32_t subId, int32_t upperFunc, TPack& pack, ConnId id) override {
    // Recorded before the base step runs, so the call shows up even when the link then refuses the
    // request. Without UpperSend the base step is not called and the request simply stays pending.
    sentUpper.push_back({upperFunc, id});
    subIds.push_back(subId);
    // With a link's send in place, what it makes of the request counts.
    if (UpperSend) TIntakeSteps::SendToUpper(subId, upperFunc, pack, id);
  }
  // Recorded; handed to the answer sender too where a test puts one in place.
  void SendAnswers(ConnId id) override {
    answersSent.push_back(id);
    if (AnswerSend) AnswerSend(id);
  }

  bool allowDownload = false;
  std::string fileList;
  std::vector<std::string> jobs;
  TClientSocket* jobClient = nullptr;
  TClientHead jobHead;
  int resumes = 0;
  // Requests go up as a rule and wait there for their answers.
  bool prepare = true;
  bool throwInPrepare = false;
  std::vector<std::string> prepared, checkFields;
  std::vector<std::pair<int32_t, ConnId>> sentUpper;
  std::vector<ConnId> answersSent;
  // Filled in step with sentUpper: the entry at one index belongs to the same request in both.
  std::vector<int32_t> subIds;
};

// A request header with every byte the replies keep set to something visible.
std::string Head(const std::string& funcId, const std::string& lengthField, char cipher = '0',
                 char compressed = '0') {
  // The offsets the tests rely on: 0 start byte, 5 compression flag, 15 handheld mark, 19 cipher,
  // 21 to 24 function id, 25 status, 26 to 30 body length, 31 to 35 count, 36 to 67 message, 68 to
  // 79 tail. The whole header is 80 bytes, so a body starts at 80.
  std::string h(80, '?');
  h[0] = '\x01';
  h.replace(1, 4, "abcd");
  h[5] = compressed;
  h[6] = 'R';
  h.replace(7, 8, "ACCT0001");
  h[15] = '0';
  h[16] = 'M';
  h.replace(17, 2, "xy");
  h[19] = cipher;
  h[20] = 'E';
  // Four blanks are appended and the result cut to four, so a short id is filled up on the right
  // and the header keeps its size.
  h.replace(21, 4, (funcId + "    ").substr(0, 4));
  h[25] = 'S';
  // The field must be exactly five bytes. Any other length would shift everything behind it and
  // the header would no longer be 80 bytes.
  h.replace(26, 5, lengthField);
  h.replace(31, 5, "    7");
  h.replace(36, 32, std::string(32, 'm'));
  h.replace(68, 12, "TAILTAILTAIL");
  return h;
}

// Right-aligned in five places: 100 becomes two blanks and "100", 16384 fills the field.
std::string Pad5(size_t n) { return PadLeftWith(std::to_string(n), " ", 5); }

// A whole request: header plus body enciphered (and compressed first) as asked.
std::string Request(const std::string& funcId, const std::string& text, char cipher = '0',
                    bool compress = false) {
  std::string body = text;
  if (compress) {
    // compressBound gives the largest size the stream can take. compress2 then overwrites n with
    // the real size, and the resize below cuts the unused rest, which would otherwise be sent as
    // part of the body.
    uLongf n = compressBound(static_cast<uLong>(body.size()));
    std::string z(n, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(body.data()),
              static_cast<uLong>(body.size()), 9);
    z.resize(n);
    body = z;
  }
  if (cipher == '1') {
    std::string out;
    // The last argument true enciphers and false deciphers. The key comes from the deployment
    // settings, so InstallDeployment must have run before a request with cipher '1' is built.
    DesCrypt(body, ClientCipherKey(), out, true);
    body = out;
  } else if (cipher == '2') {
    // Here 1 enciphers and 0 deciphers. This too needs the deployment installed first.
    body = QdesCryptStr(body, 1);
  }
  // The length field counts the bytes as they travel, after compression and enciphering, not the
  // length of the text passed in.
  return Head(funcId, Pad5(body.size()), cipher, compress ? '1' : '0') + body;
}

// The intake's error reply to a request header.
std::string ErrorReply(std::string head, const std::string& utf8Text) {
  // An error reply is the request's own header sent back with status '1', zero length and zero
  // count, and no body. Bytes not replaced here must come back as the client sent them.
  head[25] = '1';
  head.replace(26, 5, "    0");
  head.replace(31, 5, "    0");
  // The message field is filled up with zero bytes to 32. A text must not exceed 32 bytes in GBK,
  // which is 16 Chinese characters, or the expected header would grow past 80 bytes.
  std::string msg(32, '\0');
  const std::string& text = Gbk(utf8Text);
  msg.replace(0, text.size(), text);
  head.replace(36, 32, msg);
  return head;
}

// A local answer's header: status, length and count changed.
std::string AnswerHead(std::string head, size_t bodyLen, char status = '0') {
  head[25] = status;
  head.replace(26, 5, Pad5(bodyLen));
  // The message field at 36 is left alone, so a local answer still carries the 32 'm' bytes of the
  // request there.
  head.replace(31, 5, "    1");
  return head;
}

// Sets the process-wide settings the ciphers read. The table maps 0 to 255, 1 to 254 and so on
// down to 255 to 0, so each byte value occurs exactly once and the mapping can be undone.
void InstallDeployment() {
  auto d = std::make_shared<DeploymentSettings>();
  d->clientCipherKey = "Tk8#q2Lz";
  for (int i = 0; i < 256; ++i) d->substitutionTable[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - i);
  SetDeployment(d);
}

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order counts: the listener must be in place before ClientConnect, because a client whose
    // port has no listener is turned away. The port has to match the one FakeSocket reports by
    // default. The first client must get slot 0, which the slot counting in the accept test builds
    // on.
    state.FormCreate();
    auto l = std::make_unique<TListenerConfig>();
    std::memcpy(l->ListenPort, "7000", 4);
    state.Listeners.push_back(std::move(l));
    intake.SetSteps(&steps);
    clock.Set(2024, 3, 13, 10, 0, 0);  // a Wednesday
    slot = intake.ClientConnect(&sock);
    ASSERT_EQ(slot, 0);
    // Tests start without a deployment; those that need the ciphers call InstallDeployment
    // themselves.
    SetDeployment(nullptr);
  }
  // The deployment outlives the fixture, so it is cleared here or the next test to run would see
  // it.
  void TearDown() override { SetDeployment(nullptr); }

  // In reads of at most one body area, as the data event takes them.
  void Feed(const std::string& bytes) {
    // An empty string makes no read at all. A message longer than one body area is split: 80
    // header bytes and a body of 16484 go in as two reads.
    for (size_t at = 0; at < bytes.size(); at += kMaxClientBody) {
      const size_t n = std::min(bytes.size() - at, static_cast<size_t>(kMaxClientBody));
      intake.HandleRead(slot, bytes.data() + at, static_cast<int64_t>(n));
    }
  }
  // Looked up anew at each call rather than kept as a reference, since ConnList grows when slots
  // are appended.
  TClientConn& Conn() { return state.ConnList[static_cast<size_t>(slot)]; }
  std::deque<std::unique_ptr<TProcessData>>& Pending() { return Conn().Pending->Items; }

  // Members are built in the order written: state needs view, and pump and intake need state, so
  // these must stay in this order.
  InTempFolder folder;
  ScopedClock clock;
  RecordingView view;
  TServiceState state{view};
  test::PumpLoop pump{state.Loop};
  TIntake intake{state};
  RecordingSteps steps;
  FakeSocket sock;
  int32_t slot = -1;
};

TEST_F(IntakeTest, MessageSplitOverThreeReadsIsAnsweredOnceComplete) {
  // The body is 6 + 60 + 1 = 67 bytes and the whole message 147. The first read ends inside the
  // header, the second at byte 100, 20 bytes into the body, so the intake has to hold partial data
  // in both places.
  const std::string req = Request("5999", "hello|" + std::string(60, 'x') + "|");
  Feed(req.substr(0, 40));
  Feed(req.substr(40, 60));
  EXPECT_TRUE(sock.sent.empty());
  EXPECT_EQ(Conn().Fill, 100);
  Feed(req.substr(100));
  ASSERT_EQ(sock.sent.size(), 1u);
  // The answer to 5999 is the first field of the request, the number of clients on the listener
  // and the maximum of 500.
  const std::string body = "hello|1|500|";
  EXPECT_EQ(sock.sent[0], AnswerHead(req.substr(0, 80), body.size()) + body);
  EXPECT_EQ(Conn().Fill, 0);
}

TEST_F(IntakeTest, TwoMessagesInOneReadAreAnsweredInOrder) {
  Feed(Request("5999", "first|") + Request("5999", "second|"));
  ASSERT_EQ(sock.sent.size(), 2u);
  EXPECT_EQ(sock.sent[0].substr(80), "first|1|500|");
  EXPECT_EQ(sock.sent[1].substr(80), "second|1|500|");
}

TEST_F(IntakeTest, KeepAliveAloneAndInFrontOfAHeader) {
  // The keep-alive is the four bytes "Test". It gets no reply and must leave nothing in the
  // buffer, or the next header would be read from the wrong offset.
  Feed("Test");
  EXPECT_EQ(Conn().Fill, 0);
  EXPECT_TRUE(sock.sent.empty());
  Feed("Test" + Request("5999", "k|"));
  ASSERT_EQ(sock.sent.size(), 1u);
  EXPECT_EQ(sock.sent[0].substr(80), "k|1|500|");
  // Behind a message, in the same read.
  Feed(Request("5999", "a|") + "Test" + Request("5999", "b|"));
  ASSERT_EQ(sock.sent.size(), 3u);
  EXPECT_EQ(sock.sent[2].substr(80), "b|1|500|");
  EXPECT_EQ(Conn().Fill, 0);
  // Two the network joined, in front of a header and alone.
  Feed("TestTest" + Request("5999", "j|"));
  ASSERT_EQ(sock.sent.size(), 4u);
  EXPECT_EQ(sock.sent[3].substr(80), "j|1|500|");
  Feed("TestTest");
  EXPECT_EQ(Conn().Fill, 0);
  // One it cut, the rest of it in front of a header.
  Feed("Te");
  // The "Te" before it is not a valid start byte, yet it must be held rather than refused, because
  // it may be the front of a cut keep-alive.
  Feed("st" + Request("5999", "c|"));
  ASSERT_EQ(sock.sent.size(), 5u);
  EXPECT_EQ(sock.sent[4].substr(80), "c|1|500|");
  EXPECT_EQ(Conn().Fill, 0);
  // A connection with nothing left to read holds no buffer either.
  EXPECT_FALSE(Conn().Buffer);
}

TEST_F(IntakeTest, LengthFieldChecks) {
  // Blanks may stand in front of the digits, and blanks or zero bytes behind them, but a digit
  // after an inner blank, a sign or a letter is refused. The largest length admitted is 16484, so
  // 16485 is the first one too long; zero is allowed.
  struct Case {
    std::string field;
    bool accepted;
  } cases[] = {{"1 0  ", false}, {"16485", false}, {"   -1", false}, {"  abc", false},
               {"  100", true},  {"16484", true},  {"0    ", true},  {std::string("5\0\0\0\0", 5), true}};
  for (const Case& c : cases) {
    sock.sent.clear();
    const std::string head = Head("5404", c.field);
    // For accepted fields the body has just the length announced: the text up to the first zero
    // byte is parsed, so "5" with four zero bytes gives 5. Refused fields get 10 bytes, which must
    // be thrown away with the header.
    const std::string body(
        c.accepted ? static_cast<size_t>(std::stoi(c.field.substr(0, c.field.find('\0')))) : 10, 'b');
    Feed(head + body);
    ASSERT_EQ(sock.sent.size(), 1u) << c.field;
    if (c.accepted) {
      // 5404 is answered locally with an empty body, so even 16484 bytes pass here. A request kept
      // in a pending record has the lower limit of 16384.
      EXPECT_EQ(sock.sent[0], AnswerHead(head, 0)) << c.field;
    } else {
      EXPECT_EQ(sock.sent[0], ErrorReply(head, "数据长度字段非法")) << c.field;
    }
    // A refusal must also leave the buffer empty, otherwise the leftover bytes would spoil the
    // next case on this connection.
    EXPECT_EQ(Conn().Fill, 0) << c.field;
  }
}

TEST_F(IntakeTest, BadStartByteBehindAGoodRequestDropsEverythingBehindIt) {
  std::string bad = Request("5999", "two|");
  // Once the start byte is wrong, the header's length cannot be relied on to find the next
  // message. The request in front is still answered, the bad one gets an error reply, and "three"
  // gets nothing.
  bad[0] = '\x02';
  Feed(Request("5999", "one|") + bad + Request("5999", "three|"));
  ASSERT_EQ(sock.sent.size(), 2u);
  EXPECT_EQ(sock.sent[0].substr(80), "one|1|500|");
  EXPECT_EQ(sock.sent[1], ErrorReply(bad.substr(0, 80), "发送数据非法"));
  EXPECT_EQ(Conn().Fill, 0);
}

TEST_F(IntakeTest, CipherAndCompressionCombinations) {
  // Without the deployment, '1' and '2' cannot be served; '0' still is.
  for (char cipher : {'1', '2', '3', ' '}) {
    sock.sent.clear();
    // '3' and the blank are no known ciphers. All four cases get the same reply, and its header is
    // plain whatever cipher the request named.
    const std::string head = Head("5999", Pad5(8), cipher);
    Feed(head + "abcdefgh");
    ASSERT_EQ(sock.sent.size(), 1u);
    EXPECT_EQ(sock.sent[0], ErrorReply(head, "暂不支持该加密算法")) << cipher;
  }
  InstallDeployment();
  for (char cipher : {'1', '2'}) {
    sock.sent.clear();
    Feed(Request("5999", "ciph|", cipher));
    ASSERT_EQ(sock.sent.size(), 1u);
    // Just the body of a reply is enciphered; the header travels in the clear and names the cipher
    // of the request.
    const std::string body = sock.sent[0].substr(80);
    std::string plain;
    if (cipher == '1')
      DesCrypt(body, ClientCipherKey(), plain, false);
    else
      plain = QdesCryptStr(body, 0);
    // DES fills the last block with blanks.
    EXPECT_EQ(plain.substr(0, 11), "ciph|1|500|") << cipher;
    // The field counts enciphered bytes. Under '1' the 11 bytes of "ciph|1|500|" take two DES
    // blocks of 8, so it says 16 rather than 11.
    EXPECT_EQ(sock.sent[0].substr(26, 5), Pad5(body.size()));
    EXPECT_EQ(sock.sent[0][19], cipher);
  }
  // Compressed under '1' is refused, under '2' and '0' deciphered then inflated.
  sock.sent.clear();
  // 5300 is not answered locally. Had it been accepted it would sit in Pending, so the empty list
  // below shows the refusal came before queuing.
  const std::string refused = Request("5300", "0|1|F001|pw|", '1', true);
  Feed(refused);
  ASSERT_EQ(sock.sent.size(), 1u);
  EXPECT_EQ(sock.sent[0], ErrorReply(refused.substr(0, 80), "此种加密算法不允许压缩！"));
  EXPECT_TRUE(Pending().empty());
  Feed(Request("5300", "0|1|F002|pw|", '2', true));
  Feed(Request("5300", "0|1|F003|pw|", '0', true));
  ASSERT_EQ(Pending().size(), 2u);
  EXPECT_EQ(Pending()[0]->Body.substr(0, static_cast<size_t>(Pending()[0]->BodyLen)), "0|1|F002|pw|");
  EXPECT_EQ(Pending()[1]->Body.substr(0, static_cast<size_t>(Pending()[1]->BodyLen)), "0|1|F003|pw|");
  // Still the one refusal: the two accepted requests wait for their answers.
  EXPECT_EQ(sock.sent.size(), 1u);
}

TEST_F(IntakeTest, InflateIsCappedAtTheStoredBodySize) {
  // 16384 is the most a record stores, and exactly that much must still pass. The compressed body
  // is far shorter, so the length field is no obstacle and the cap applies to the inflated size
  // alone.
  const std::string fits(16384, 'a');
  Feed(Request("5300", fits, '0', true));
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_EQ(Pending()[0]->BodyLen, 16384);
  EXPECT_TRUE(sock.sent.empty());

  const std::string tooLong = Request("5300", std::string(16385, 'a'), '0', true);
  Feed(tooLong);
  ASSERT_EQ(sock.sent.size(), 1u);
  EXPECT_EQ(sock.sent[0], ErrorReply(tooLong.substr(0, 80), "数据长度字段非法"));
  // A bomb far past the cap is refused the same way.
  sock.sent.clear();
  // One mebibyte of a single letter shrinks to about a kilobyte, so it passes the length check and
  // has to be stopped while inflating.
  Feed(Request("5300", std::string(1 << 20, 'z'), '0', true));
  ASSERT_EQ(sock.sent.size(), 1u);
  // The text is eight characters, 16 bytes in GBK. The list still holds just the first request, so
  // neither refusal left a record behind.
  EXPECT_EQ(sock.sent[0].substr(36, 16), Gbk("数据长度字段非法"));
  EXPECT_EQ(Pending().size(), 1u);

  // A plain body the length field admits but no record can hold.
  sock.sent.clear();
  // 16385 lies between the two limits: below the 16484 of the length field, one above the 16384 of
  // the record.
  const std::string plainLong = Request("5300", std::string(16385, 'p'));
  Feed(plainLong);
  ASSERT_EQ(sock.sent.size(), 1u);
  EXPECT_EQ(sock.sent[0], ErrorReply(plainLong.substr(0, 80), "数据长度字段非法"));

  // A body marked compressed that is no zlib stream goes on as it came.
  sock.sent.clear();
  // Sets the compression flag at offset 5 after the request is built, so the header claims a
  // stream the body is not. The 12 body bytes must reach the record unchanged.
  Feed(Request("5300", "not|zlib|F9|").replace(5, 1, "1"));
  ASSERT_EQ(Pending().size(), 2u);
  EXPECT_EQ(Pending()[1]->Body.substr(0, 12), "not|zlib|F9|");
  EXPECT_TRUE(sock.sent.empty());
}

TEST_F(IntakeTest, InflateBodyResults) {
  std::string out;
  EXPECT_EQ(InflateBody("junk", 100, out), TInflateResult::Failed);
  uLongf n = 64;
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>("0123456789"), 10, 9);
  z.resize(n);
  // The limit is inclusive: ten bytes fit a limit of 10 and are too long for 9.
  EXPECT_EQ(InflateBody(z, 10, out), TInflateResult::Ok);
  EXPECT_EQ(out, "0123456789");
  EXPECT_EQ(InflateBody(z, 9, out), TInflateResult::TooLong);
  // A zlib stream ends in a four-byte checksum. With three bytes cut off it is incomplete, which
  // must count as a failure even though the limit of 100 is ample.
  EXPECT_EQ(InflateBody(z.substr(0, z.size() - 3), 100, out), TInflateResult::Failed);
}

TEST_F(IntakeTest, LocalAnswers) {
  intake.Settings.CodeTemplates = "IF|a|\r\nIC|b|";
  struct Case {
    // 5308 returns the code templates from the settings as they stand. The other four answer with
    // a bare header, so the client still learns that its request was taken.
    const char* funcId;
    std::string body;
  } cases[] = {{"5308", "IF|a|\r\nIC|b|"}, {"5404", ""}, {"5440", ""}, {"5438", ""}, {"5453", ""}};
  for (const Case& c : cases) {
    sock.sent.clear();
    const std::string req = Request(c.funcId, "x|y|");
    Feed(req);
    ASSERT_EQ(sock.sent.size(), 1u) << c.funcId;
    EXPECT_EQ(sock.sent[0], AnswerHead(req.substr(0, 80), c.body.size()) + c.body) << c.funcId;
  }
  // 5999 with three clients on the listener and a maximum of 500.
  FakeSocket third;
  // The count in the answer comes from what the client's socket reports for its listener, not from
  // the slots in use, which number two here.
  third.serverClients = 3;
  const int32_t s3 = intake.ClientConnect(&third);
  const std::string req = Request("5999", "F0|F1|");
  // Called directly because Feed writes to the fixture's own slot. Just the first field, "F0", is
  // echoed; "F1" is left out, which makes the body 9 bytes.
  intake.HandleRead(s3, req.data(), static_cast<int64_t>(req.size()));
  ASSERT_EQ(third.sent.size(), 1u);
  EXPECT_EQ(third.sent[0], AnswerHead(req.substr(0, 80), 9) + "F0|3|500|");
  EXPECT_TRUE(Pending().empty());
}

TEST_F(IntakeTest, LongLocalAnswerIsCutToTheBodySize) {
  // The templates exceed the body size, so the answer is cut to 16384 bytes, and the length field
  // must state the cut size rather than 20000.
  intake.Settings.CodeTemplates = std::string(20000, 'T');
  Feed(Request("5308", ""));
  ASSERT_EQ(sock.sent.size(), 1u);
  EXPECT_EQ(sock.sent[0].size(), 80u + 16384u);
  EXPECT_EQ(sock.sent[0].substr(26, 5), "16384");
}

TEST_F(IntakeTest, VersionQueryReadsTheDownloadFolderEachTime) {
  // With no program in the download folder the version is empty: a successful answer of 80 bytes
  // with length 0, not an error.
  Feed(Request("9001", ""));
  ASSERT_EQ(sock.sent.size(), 1u);
  EXPECT_EQ(sock.sent[0].size(), 80u);
  EXPECT_EQ(sock.sent[0].substr(26, 5), "    0");

  test::PeOptions o;
  o.versionBlock = test::VersionInfo(u"080404B0", {test::StringNode(u"FileVersion", u"3.0.7.1227")});
  const test::Bytes pe = test::BuildPe(o);
  // Placed after the first query, so the second can find it only by reading the folder again. The
  // version found is also kept in state.ClientExeVersion.
  test::WriteFile(state.AppDir + "/Download/Brevandil.exe", std::string(pe.begin(), pe.end()));
  const std::string req = Request("9001", "");
  Feed(req);
  ASSERT_EQ(sock.sent.size(), 2u);
  EXPECT_EQ(sock.sent[1], AnswerHead(req.substr(0, 80), 10) + "3.0.7.1227");
  EXPECT_EQ(state.ClientExeVersion, "3.0.7.1227");
}

TEST_F(IntakeTest, FileListRefusedOutsideTheDownloadHoursAndListedInside) {
  const std::string req = Request("9002", "");
  Feed(req);
  ASSERT_EQ(sock.sent.size(), 1u);
  std::string expected = AnswerHead(req.substr(0, 80), 0, '1');
  // The text is 9 characters, 18 bytes, plus one zero byte, so offsets 36 to 54 change and the
  // last 13 bytes of the field keep the request's 'm'. This refusal also keeps a count of 1,
  // unlike ErrorReply, which clears the whole field and the count.
  expected.replace(36, 19, Gbk("此时间段不允许下载") + '\0');
  EXPECT_EQ(sock.sent[0], expected);
  EXPECT_EQ(sock.sent[0].substr(55, 13), std::string(13, 'm'));

  steps.allowDownload = true;
  steps.fileList = "a.exe|10|20240313 10:00:00|\r\n";
  Feed(req);
  ASSERT_EQ(sock.sent.size(), 2u);
  EXPECT_EQ(sock.sent[1], AnswerHead(req.substr(0, 80), steps.fileList.size()) + steps.fileList);
}

TEST_F(IntakeTest, DownloadRequestStartsAJobWithTheDecipheredBodyAndNoReply) {
  InstallDeployment();
  // The reply to a download request is left to the job, so the intake sends nothing itself. It
  // must still take the message out of the buffer.
  Feed(Request("9003", "0|1|2|3|a.exe|", '2'));
  EXPECT_TRUE(sock.sent.empty());
  ASSERT_EQ(steps.jobs.size(), 1u);
  EXPECT_EQ(steps.jobs[0], "0|1|2|3|a.exe|");
  EXPECT_EQ(steps.jobClient, &sock);
  EXPECT_EQ(Conn().Fill, 0);
}

TEST_F(IntakeTest, Id9004IsConsumedWithoutReplyAndBadIdsAreRefused) {
  // 9004 is swallowed without a word, but its bytes are removed properly, so the request behind it
  // is served.
  Feed(Request("9004", "whatever|") + Request("5999", "after|"));
  ASSERT_EQ(sock.sent.size(), 1u);
  EXPECT_EQ(sock.sent[0].substr(80), "after|1|500|");
  EXPECT_EQ(Conn().Fill, 0);
  for (const char* id : {"ABCD", "0000", "    ", "12x4"}) {
    sock.sent.clear();
    const std::string req = Request(id, "0|1|F|");
    // A bad id is treated like a bad start byte: one error reply, and what follows in the same
    // read is discarded. The ids tried are letters, zero, blanks and a mix of digits and a letter.
    Feed(req + Request("5999", "dropped|"));
    ASSERT_EQ(sock.sent.size(), 1u) << id;
    EXPECT_EQ(sock.sent[0], ErrorReply(req.substr(0, 80), "发送数据非法")) << id;
    EXPECT_TRUE(Pending().empty()) << id;
    EXPECT_EQ(Conn().Fill, 0) << id;
  }
}

TEST_F(IntakeTest, PendingRequestsKeepTheirOwnAccount) {
  // The account is the third field of the body. Twelve characters are cut to ten, and the two of
  // "XY" are filled up with zero bytes, so nothing of the longer account before it may show
  // through. The connection keeps the latest account, the records their own.
  Feed(Request("5300", "0|1|ABCDEFGHIJKL|pw|") + Request("5301", "0|1|XY|pw|"));
  ASSERT_EQ(Pending().size(), 2u);
  EXPECT_EQ(std::string(Pending()[0]->Account, 10), "ABCDEFGHIJ");
  EXPECT_EQ(std::string(Pending()[1]->Account, 10), std::string("XY\0\0\0\0\0\0\0\0", 10));
  EXPECT_EQ(std::string(Conn().Account, 10), std::string("XY\0\0\0\0\0\0\0\0", 10));
  EXPECT_EQ(Pending()[0]->Station, "10.1.2.3");
  EXPECT_EQ(Pending()[0]->ClientSocket, &sock);
  // Receive times are milliseconds since midnight: 10:00 is 36,000,000.
  EXPECT_EQ(Pending()[0]->RecvTime, 10 * 3600000);
  EXPECT_EQ(Pending()[1]->Head.FuncId(), "5301");
}

TEST_F(IntakeTest, PreparedRequestsGoUpperWithTheSlotsConnId) {
  steps.prepare = true;
  intake.Settings.DateToken = "20240313X";
  Feed(Request("5202", "0|1|F|pw|"));
  ASSERT_EQ(steps.sentUpper.size(), 1u);
  EXPECT_EQ(steps.sentUpper[0].first, 330001);
  EXPECT_EQ(steps.sentUpper[0].second, Conn().ConnId);
  // The date token from the settings is handed to the prepare step as the check field.
  EXPECT_EQ(steps.checkFields[0], "20240313X");
  EXPECT_EQ(Pending().size(), 1u);
  EXPECT_EQ(Pending()[0]->UpperFunc, 330001);
  // A request that went up stays in the list with Answered 0 until its answer comes.
  EXPECT_EQ(Pending()[0]->Answered, 0);
  EXPECT_TRUE(steps.answersSent.empty());
  // Not prepared: nothing goes up; the request is answered with the reason
  // at once, in its turn behind the one that waits.
  steps.prepare = false;
  Feed(Request("5202", "0|1|F|pw|"));
  EXPECT_EQ(steps.sentUpper.size(), 1u);
  ASSERT_EQ(Pending().size(), 2u);
  EXPECT_EQ(Pending()[1]->Answered, 1);
  // An error code of -1 marks a failure of the service's own. The record stays in the list here
  // because RecordingSteps notes the SendAnswers call without passing it on.
  EXPECT_EQ(Pending()[1]->ErrorCode, -1);
  EXPECT_EQ(Pending()[1]->ErrorText, Gbk("暂不支持该功能"));
  EXPECT_EQ(steps.answersSent, std::vector<ConnId>{Conn().ConnId});
}

// The intake's own steps with the answer sender behind them: a function no
// builder serves is refused on the spot, and the request behind it is not
// held up.
TEST_F(IntakeTest, RequestNoBuilderServesIsRefusedAtOnce) {
  TIntakeSteps real;
  TAnswerSender answers(state);
  real.AnswerSend = [&](ConnId id) { answers.SendAnswers(id); };
  intake.SetSteps(&real);
  const std::string unknown = Request("1234", "0|1|F|pw|");
  Feed(unknown + Request("5999", "next|"));
  ASSERT_EQ(sock.sent.size(), 2u);
  std::string refused = unknown.substr(0, 80);
  // The answer sender builds this reply, not the intake, so it differs from ErrorReply: byte 6
  // becomes '0', the count field keeps the request's value, and one zero byte ends the text with
  // the rest of the message field untouched.
  refused[6] = '0';
  refused[25] = '1';
  refused.replace(26, 5, "    0");
  const std::string& text = Gbk("暂不支持该功能");
  refused.replace(36, text.size() + 1, text + '\0');
  EXPECT_EQ(sock.sent[0], refused);
  EXPECT_EQ(sock.sent[1].substr(80), "next|1|500|");
  EXPECT_TRUE(Pending().empty());
  // The local steps end with this test while the intake lives on, so the fixture's steps are put
  // back.
  intake.SetSteps(&steps);
}

TEST_F(IntakeTest, RequestsGoUpNumberedAndWhatTheLinkCannotCarryIsToldWhy) {
  steps.prepare = true;
  TUpperSendResult result = TUpperSendResult::Sent;
  // The lambda captures result by reference, so the cases below change what the link returns
  // without installing it again.
  steps.UpperSend = [&](uint16_t, int32_t, const TPack&, ConnId) { return result; };
  TAnswerSender answers{state};
  steps.AnswerSend = [&](ConnId id) { answers.SendAnswersNow(id); };

  // Each request sent up carries its own number, never 0.
  Feed(Request("5300", "0|1|A|pw|") + Request("5300", "0|1|B|pw|"));
  EXPECT_EQ(steps.subIds, (std::vector<int32_t>{1, 2}));
  ASSERT_EQ(Pending().size(), 2u);
  EXPECT_EQ(Pending()[0]->SubId, 1);
  EXPECT_EQ(Pending()[1]->SubId, 2);
  EXPECT_TRUE(sock.sent.empty());
  // Emptied by hand, since no answers come in here and the records would otherwise stay in the
  // list.
  Pending().clear();
  // The number wraps past 0.
  Conn().Pending->LastSubId = 65535;
  Feed(Request("5300", "0|1|C|pw|"));
  // The link takes the number as 16 bits, where 65535 plus one would be 0. That value is skipped,
  // so the next number is 1.
  EXPECT_EQ(steps.subIds.back(), 1);
  Pending().clear();

  struct Case {
    TUpperSendResult result;
    const char* text;
  } cases[] = {
      {TUpperSendResult::TooLong, "请求数据过长"},
      {TUpperSendResult::Invalid, "请求数据非法"},
      {TUpperSendResult::NotReady, "上级连接未就绪，请稍候再试！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sock.sent.clear();
    result = c.result;
    Feed(Request("5300", "0|1|D|pw|"));
    ASSERT_EQ(sock.sent.size(), 1u);
    const std::string& reply = sock.sent[0];
    ASSERT_EQ(reply.size(), 80u);
    EXPECT_EQ(reply[25], '1');
    const std::string& text = Gbk(c.text);
    EXPECT_EQ(reply.substr(36, text.size()), text);
    // The refused request is answered and taken out at once through AnswerSend, so a link that is
    // down does not fill the list.
    EXPECT_TRUE(Pending().empty());
  }
}

TEST_F(IntakeTest, WithoutAWorkerLoginRequestsAreRefusedAtOnce) {
  // With no worker nothing would take a login off the queue, so 5100 and 5306 are refused instead
  // of queued and no worker is resumed.
  steps.NoWorker = true;
  const std::string login = Request("5100", "0|1|F|pw|x|pw2|");
  // What comes behind the refused request in the same read is still served.
  Feed(login + Request("5306", "0|1|F|pw|") + Request("5999", "k|"));
  ASSERT_EQ(sock.sent.size(), 3u);
  EXPECT_EQ(sock.sent[0], ErrorReply(login.substr(0, 80), "交易服务暂不可用，请稍候再试！"));
  EXPECT_EQ(sock.sent[1].substr(21, 4), "5306");
  EXPECT_EQ(sock.sent[1][25], '1');
  EXPECT_EQ(sock.sent[2].substr(80), "k|1|500|");
  EXPECT_EQ(steps.resumes, 0);
  {
    // The inner block gives the lock back before the next Feed, which works on the same queue from
    // this thread.
    std::lock_guard<std::mutex> g(state.LoginQueue.Lock);
    EXPECT_TRUE(state.LoginQueue.Items.empty());
  }
  // With a worker again they are queued for it.
  steps.NoWorker = false;
  Feed(login);
  EXPECT_EQ(sock.sent.size(), 3u);
  EXPECT_EQ(steps.resumes, 1);
  std::lock_guard<std::mutex> g(state.LoginQueue.Lock);
  EXPECT_EQ(state.LoginQueue.Items.size(), 1u);
}

TEST_F(IntakeTest, PendingBusyRuleAndTheAgeAcrossMidnight) {
  struct Case {
    int queuedH, queuedM, queuedS, nowH, nowM, nowS;
    bool oldestExpired;
  } cases[] = {
      {10, 0, 0, 10, 0, 8, false},   // exactly 8 s: not older than 8 s
      {10, 0, 0, 10, 0, 9, true},    //
      {23, 59, 58, 0, 0, 7, true},   // 9 s across midnight
      {23, 59, 58, 0, 0, 5, false},  // 7 s across midnight
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.queuedH << ":" << c.queuedM << ":" << c.queuedS << " -> " << c.nowH
                                    << ":" << c.nowM << ":" << c.nowS);
    // Each case starts from an empty list: ten waiting requests are the most a connection may
    // have, and the eleventh is refused whatever the age of the others.
    Pending().clear();
    sock.sent.clear();
    steps.answersSent.clear();
    clock.SetTimeOfDay(c.queuedH, c.queuedM, c.queuedS);
    for (int i = 0; i < 10; ++i) Feed(Request("5300", "0|1|F" + std::to_string(i) + "|pw|"));
    ASSERT_EQ(Pending().size(), 10u);
    ASSERT_TRUE(sock.sent.empty());
    clock.SetTimeOfDay(c.nowH, c.nowM, c.nowS);
    const std::string eleventh = Request("5300", "0|1|F10|pw|");
    Feed(eleventh);
    ASSERT_EQ(sock.sent.size(), 1u);
    EXPECT_EQ(sock.sent[0], ErrorReply(eleventh.substr(0, 80), "服务器请求繁忙，请稍候再试！"));
    // The oldest, when it has waited too long, is answered that its outcome
    // is unknown and handed to the answer sender, which takes it out.
    ASSERT_EQ(Pending().size(), 10u);
    EXPECT_EQ(std::string(Pending()[0]->Account, 2), "F0");
    EXPECT_EQ(Pending()[0]->Answered, c.oldestExpired ? 1 : 0);
    EXPECT_EQ(Pending()[0]->ErrorText, c.oldestExpired ? UpperTimeoutText() : "");
    // All ten are equally old, yet just the first is expired by one refused request.
    EXPECT_EQ(Pending()[1]->Answered, 0);
    EXPECT_EQ(steps.answersSent, c.oldestExpired ? std::vector<ConnId>{Conn().ConnId} : std::vector<ConnId>{});
  }
  // 86399000 is 23:59:59. The current time is smaller, so a day is added: 500 + 86400000 -
  // 86399000 = 1500 ms.
  EXPECT_EQ(PendingAgeMs(86399000, 500), 1500);
  EXPECT_EQ(PendingAgeMs(1000, 9000), 8000);
}

// An old request whose answer is in, or is being formatted on an answer
// thread, is on its way to its client: the busy rule does not drop it.
TEST_F(IntakeTest, PendingBusyRuleKeepsAnAnswerOnItsWay) {
  for (uint8_t answered : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(testing::Message() << "Answered " << int{answered});
    Pending().clear();
    sock.sent.clear();
    clock.SetTimeOfDay(10, 0, 0);
    for (int i = 0; i < 10; ++i) Feed(Request("5300", "0|1|F" + std::to_string(i) + "|pw|"));
    ASSERT_EQ(Pending().size(), 10u);
    Pending()[0]->Answered = answered;
    // Nine seconds is past the limit of eight, so by age alone the first record would be expired.
    // Only its Answered value protects it.
    clock.SetTimeOfDay(10, 0, 9);
    const std::string eleventh = Request("5300", "0|1|F10|pw|");
    Feed(eleventh);
    ASSERT_EQ(sock.sent.size(), 1u);
    EXPECT_EQ(sock.sent[0], ErrorReply(eleventh.substr(0, 80), "服务器请求繁忙，请稍候再试！"));
    ASSERT_EQ(Pending().size(), 10u);
    EXPECT_EQ(std::string(Pending()[0]->Account, 2), "F0");
  }
}

TEST_F(IntakeTest, LoginQueueBusyAtMoreThan600) {
  {
    std::lock_guard<std::mutex> g(state.LoginQueue.Lock);
    // With 600 waiting the next login is still taken; with 601 the one after it is refused. The
    // fillers are blank, since just their number matters.
    for (int i = 0; i < 600; ++i) state.LoginQueue.Items.push_back(std::make_unique<TLoginRequest>());
  }
  Feed(Request("5100", "0|1|FUNDACCT12345|pw|"));
  EXPECT_TRUE(sock.sent.empty());
  EXPECT_EQ(steps.resumes, 1);
  {
    std::lock_guard<std::mutex> g(state.LoginQueue.Lock);
    ASSERT_EQ(state.LoginQueue.Items.size(), 601u);
    const TLoginRequest& r = *state.LoginQueue.Items.back();
    EXPECT_EQ(r.ConnId, Conn().ConnId);
    EXPECT_EQ(r.Station, "10.1.2.3");
    EXPECT_EQ(r.Slot, slot);
    // The account is cut to ten characters in a login record too, while the body keeps all
    // thirteen.
    EXPECT_EQ(std::string(r.Account, 10), "FUNDACCT12");
    EXPECT_EQ(std::string(r.ListenPort, 4), "7000");
    EXPECT_EQ(r.Body.substr(0, static_cast<size_t>(r.BodyLen)), "0|1|FUNDACCT12345|pw|");
    EXPECT_EQ(r.RecvTime, 10 * 3600000);
  }
  // 5306 shares the queue with 5100. The refusal must neither resume a worker nor leave the
  // request in the pending list instead.
  const std::string refused = Request("5306", "0|1|F|pw|");
  Feed(refused);
  ASSERT_EQ(sock.sent.size(), 1u);
  EXPECT_EQ(sock.sent[0], ErrorReply(refused.substr(0, 80), "登录请求繁忙，请稍候再试！"));
  EXPECT_EQ(steps.resumes, 1);
  EXPECT_TRUE(Pending().empty());
}

TEST_F(IntakeTest, CountsOnlyTheFunctionsOfTheStatisticsTable) {
  Feed(Request("5300", "0|1|F|") + Request("5999", "x|") + Request("9003", ""));
  // Three requests come in but two are counted: 5999 is not in the table, so it adds nothing to
  // the total and Find gives null for it.
  EXPECT_EQ(state.ReceivedCount, 2);
  EXPECT_EQ(state.ProcessCounts.Find("5300")->Count, 1);
  EXPECT_EQ(state.ProcessCounts.Find("9003")->Count, 1);
  EXPECT_EQ(state.ProcessCounts.Find("5999"), nullptr);
}

TEST_F(IntakeTest, HandheldListenerMarksEveryRequest) {
  // The mark belongs to the connection and overwrites byte 15 of the header, which the request
  // sent as '0'. It shows in the local answer and in the stored record alike.
  Conn().Handheld = 1;
  Feed(Request("5999", "h|"));
  ASSERT_EQ(sock.sent.size(), 1u);
  EXPECT_EQ(sock.sent[0][15], '1');
  Feed(Request("5300", "0|1|F|"));
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_EQ(Pending()[0]->Head[15], '1');
}

TEST_F(IntakeTest, AnErrorInTheRoadIsLoggedAndLeavesTheBytes) {
  steps.throwInPrepare = true;
  const std::string req = Request("5202", "0|1|F|");
  Feed(req);
  EXPECT_TRUE(sock.sent.empty());
  // The exception must not escape from the read. The message is taken out of the buffer only after
  // it has been dealt with, so all 86 bytes are still there.
  EXPECT_EQ(Conn().Fill, static_cast<int32_t>(req.size()));
  ASSERT_FALSE(view.lines.empty());
  // The line names the listener's port, then the error text, then the function id of the request
  // that failed.
  EXPECT_NE(
      view.lines.back().find(Gbk("接收本地请求错误[端口：") + "7000" + Gbk("]：") + "builder broke 5202"),
      std::string::npos);
}

TEST_F(IntakeTest, BufferNeverOverflows) {
  // A stuck message (see the error above) plus reads that would not fit: the
  // stale bytes go first.
  steps.throwInPrepare = true;
  // At 80 + 16000 = 16080 bytes the whole message fits one read and its body fits a record, so it
  // gets as far as the throwing step and stays in the buffer each time.
  const std::string big = Request("5202", std::string(16000, 'q'));
  for (int i = 0; i < 5; ++i) {
    Feed(big.substr(0, 16484));
    EXPECT_LE(Conn().Fill, kConnBufferSize);
  }
}

TEST_F(IntakeTest, HistoryWindowOnTheIntake) {
  // The limit needs both BackEnd25Mode and LimitOn.
  intake.Settings.BackEnd25Mode = true;
  intake.Settings.HistoryLimit.LimitOn = true;
  intake.Settings.HistoryLimit.WeekendFree = true;
  // Windows 11:00 to 13:00 and 15:00 to 09:00 (the defaults).
  const std::string today = "20240313", yesterday = "20240312";
  // For 5301 and 5302 the two dates are the sixth and seventh fields; for 5304 they are the fifth
  // and sixth.
  auto body = [](const std::string& from, const std::string& to) {
    return "0|1|F|pw|x|" + from + "|" + to + "|";
  };
  // Outside the windows a query for today alone passes, and an earlier date at either end is
  // refused. The ends of a window lie outside it: 11:00:00, 13:00:00 and 09:00:00 are refused,
  // 08:59:59 and 15:00:01 allowed. 5300 is not subject to the limit.
  struct Case {
    const char* funcId;
    int h, m, s;
    std::string body;
    bool refused;
  } cases[] = {
      {"5301", 10, 0, 0, body(today, today), false},
      {"5301", 10, 0, 0, body(yesterday, today), true},
      {"5302", 10, 0, 0, body(today, yesterday), true},
      {"5301", 12, 0, 0, body(yesterday, today), false},
      {"5301", 11, 0, 0, body(yesterday, today), true},
      {"5301", 13, 0, 0, body(yesterday, today), true},
      {"5301", 8, 59, 59, body(yesterday, today), false},
      {"5301", 9, 0, 0, body(yesterday, today), true},
      {"5301", 15, 0, 1, body(yesterday, today), false},
      {"5304", 10, 0, 0, "0|1|F|pw|" + today + "|" + today + "|", false},
      {"5304", 10, 0, 0, "0|1|F|pw|" + yesterday + "|" + today + "|", true},
      {"5300", 10, 0, 0, body(yesterday, today), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.funcId << " at " << c.h << ":" << c.m << ":" << c.s);
    sock.sent.clear();
    Pending().clear();
    clock.SetTimeOfDay(c.h, c.m, c.s);
    const std::string req = Request(c.funcId, c.body);
    Feed(req);
    if (c.refused) {
      ASSERT_EQ(sock.sent.size(), 1u);
      EXPECT_EQ(sock.sent[0], ErrorReply(req.substr(0, 80), "当前时间不允许查询历史数据！"));
      EXPECT_TRUE(Pending().empty());
    } else {
      EXPECT_TRUE(sock.sent.empty());
      EXPECT_EQ(Pending().size(), 1u);
    }
  }
  // Either setting off: no limit.
  intake.Settings.BackEnd25Mode = false;
  // The same query was refused at this hour above, so it can pass only because the mode is off.
  clock.SetTimeOfDay(10, 0, 0);
  sock.sent.clear();
  Feed(Request("5301", body(yesterday, today)));
  EXPECT_TRUE(sock.sent.empty());
}

TEST(HistoryQueryAllowed, WindowsAndTheWeekendFlag) {
  ScopedClock clock;
  THistoryLimit limit;  // 11:00-13:00 and 15:00-09:00
  // The ends are exclusive to the millisecond: 11:00:00.000 is refused and 11:00:00.001 allowed,
  // 12:59:59.999 allowed and 13:00:00.000 refused. The second window runs over midnight, so 23:00
  // and 00:00 are inside it. With WeekendFree false, Saturday 10:00 and Sunday 14:00 are allowed
  // outside the windows; with it true, Saturday follows them like a weekday.
  struct Case {
    int day;  // March 2024: 13 Wednesday, 16 Saturday, 17 Sunday
    int h, m, s, ms;
    bool weekendFree;
    bool allowed;
  } cases[] = {
      {13, 10, 0, 0, 0, true, false}, {13, 12, 0, 0, 0, true, true},   {13, 11, 0, 0, 0, true, false},
      {13, 11, 0, 0, 1, true, true},  {13, 13, 0, 0, 0, true, false},  {13, 12, 59, 59, 999, true, true},
      {13, 15, 0, 0, 0, true, false}, {13, 23, 0, 0, 0, true, true},   {13, 0, 0, 0, 0, true, true},
      {13, 9, 0, 0, 0, true, false},  {13, 14, 0, 0, 0, false, false}, {16, 10, 0, 0, 0, false, true},
      {17, 14, 0, 0, 0, false, true}, {16, 10, 0, 0, 0, true, false},  {16, 12, 0, 0, 0, true, true},
  };
  for (const Case& c : cases) {
    clock.Set(2024, 3, c.day, c.h, c.m, c.s, c.ms);
    limit.WeekendFree = c.weekendFree;
    EXPECT_EQ(HistoryQueryAllowed(limit), c.allowed)
        << c.day << " " << c.h << ":" << c.m << ":" << c.s << "." << c.ms << " free=" << c.weekendFree;
  }
}

TEST_F(IntakeTest, AcceptNeedsAListenerAndAFreeSlotWithinTheCap) {
  // No listener has this port, so the client gets no slot and its socket is closed.
  FakeSocket stranger("9999");
  EXPECT_EQ(intake.ClientConnect(&stranger), -1);
  EXPECT_EQ(stranger.closes, 1);
  EXPECT_EQ(intake.MaxSlots, 4096);
  EXPECT_EQ(kMaxConnSlots, 4096);

  // The slots made at start are used first, then slots are appended up to
  // the cap. The clients come from addresses of their own: one address may
  // hold only its share.
  intake.MaxSlots = 1026;
  // Held by pointer so the sockets stay where they are while the vector grows, since the intake
  // keeps their addresses.
  std::vector<std::unique_ptr<FakeSocket>> clients;
  // Slot 0 belongs to the fixture's socket, so client i gets slot i, the last being 1025. Client
  // 300 comes from 10.2.1.44.
  for (int i = 1; i < 1026; ++i) {
    clients.push_back(
        std::make_unique<FakeSocket>("7000", "10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
    ASSERT_EQ(intake.ClientConnect(clients.back().get()), i);
  }
  EXPECT_EQ(state.ConnList.size(), 1026u);
  const TClientConn& appended = state.ConnList[1024];
  // The slot can be worked out from the connection id, and an appended slot must have its pending
  // list registered like the first ones.
  EXPECT_EQ(ConnIdToSlot(appended.ConnId), 1024);
  EXPECT_EQ(state.PendingLists.Find(1024), appended.Pending.get());
  FakeSocket over;
  EXPECT_EQ(intake.ClientConnect(&over), -1);
  EXPECT_EQ(over.closes, 1);
  EXPECT_EQ(state.ConnList.size(), 1026u);

  // Answers reach the appended slot.
  const std::string req = Request("5999", "s1024|");
  intake.HandleRead(1024, req.data(), static_cast<int64_t>(req.size()));
  // The clients start at slot 1, so the one in slot 1024 is at index 1023.
  ASSERT_EQ(clients[1023]->sent.size(), 1u);
  EXPECT_EQ(clients[1023]->sent[0].substr(80), "s1024|1|500|");
}

TEST_F(IntakeTest, CloseEmptiesThePendingListAndTheSlotIsReusedUnderANewConnId) {
  Feed(Request("5300", "0|1|F|") + Request("5300", "0|1|G|"));
  // The list belongs to the slot and outlives the connection: closing empties it and sets its
  // owner to 0, and the next client in the slot takes over the same object.
  TPendingList* list = Conn().Pending.get();
  const ConnId first = Conn().ConnId;
  ASSERT_EQ(list->Items.size(), 2u);
  EXPECT_EQ(list->OwnerConnId, first);
  EXPECT_EQ(state.PendingLists.Find(slot), list);

  intake.ClientDisconnect(&sock);
  EXPECT_EQ(sock.shutdowns, 1);
  EXPECT_EQ(Conn().ClientSocket, nullptr);
  EXPECT_EQ(Conn().ConnId, 0u);
  EXPECT_EQ(Conn().Pending.get(), list);
  EXPECT_TRUE(list->Items.empty());
  EXPECT_EQ(list->OwnerConnId, 0u);

  FakeSocket next;
  EXPECT_EQ(intake.ClientConnect(&next), slot);
  // The slot is the same but the id is new, so anything still carrying the first id can be told
  // from the new client's.
  EXPECT_NE(Conn().ConnId, first);
  EXPECT_EQ(list->OwnerConnId, Conn().ConnId);
  EXPECT_EQ(ConnIdToSlot(Conn().ConnId), slot);

  // The error event closes whether or not a slot was found.
  intake.ClientError(&next);
  // With a slot found the error event makes two closes, with none left just one, which brings the
  // count to 3 below.
  EXPECT_EQ(next.closes, 2);
  EXPECT_EQ(Conn().ClientSocket, nullptr);
  intake.ClientError(&next);
  EXPECT_EQ(next.closes, 3);
}

TEST_F(IntakeTest, DataEventReadsAtMostOneBodyAreaAndIgnoresTheKeepAlive) {
  sock.inbox = "Test";
  intake.ClientDataAvailable(&sock, 0);
  EXPECT_EQ(Conn().Fill, 0);
  sock.inbox = Request("5999", "ev|");
  // A nonzero error code makes the event read nothing. The request stays in the socket and is
  // served by the next event without an error.
  intake.ClientDataAvailable(&sock, 10053);
  EXPECT_FALSE(sock.inbox.empty());
  intake.ClientDataAvailable(&sock, 0);
  ASSERT_EQ(sock.sent.size(), 1u);
  EXPECT_EQ(sock.sent[0].substr(80), "ev|1|500|");
  sock.inbox = std::string(20000, 'x');
  intake.ClientDataAvailable(&sock, 0);
  // One event takes 16484 bytes at most, so 3516 of the 20000 wait in the socket for the next one.
  EXPECT_EQ(sock.inbox.size(), 20000u - 16484u);
}

}  // namespace
}  // namespace kelv
