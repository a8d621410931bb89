/*
 * Checks the gwclient tool from the bytes of its 80-byte header up to whole runs of the built
 * program. The first tests call the header, framing, body and tag routines directly. The later
 * ones start an EchoServer on a loopback port, run the client as a child process through
 * RunClient, and judge it by exit code, stdout, stderr and often the bytes the server received.
 * Ciphers '1' and '2' need a deployment set through SetDeployment, which the server's threads use
 * as well, so it must be in place before they run and is cleared afterwards.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "messaging/NewDesunit.h"
#include "messaging/Qdes.h"
#include "messaging/SysError.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestSupport.h"
#include "tools/gwclient/ClientBody.h"
#include "tools/gwclient/ClientFrame.h"
#include "tools/gwclient/Tags.h"

namespace kelv::gwclient {
namespace {

using namespace std::string_literals;

std::string Nuls(size_t n) { return std::string(n, '\0'); }
std::string Blanks(size_t n) { return std::string(n, ' '); }

// ---------------------------------------------------------------- header writer

TEST(GwClientHead, WriterGivesExactBytes) {
  // The expected strings spell out the layout by offset: start byte 0, compressed 5, reply flag 6,
  // account 7 to 14, handheld 15, cipher 19, entry way 20, function id 21 to 24, status 25, length
  // 26 to 30, count 31 to 35, message 36 to 67, then 12 blanks. EchoServer and the program tests
  // use the same offsets as bare numbers.
  struct Case {
    const char* name;
    HeadFields fields;
    std::string expected;
  };
  HeadFields plain;
  plain.funcId = "5999";
  plain.length = 8;

  HeadFields full;
  full.compressed = '1';
  full.replyFlag = '1';
  full.account = "12345678";
  full.handheld = '1';
  full.cipher = '2';
  full.entryWay = '5';
  full.funcId = "5100";
  full.status = '1';
  full.length = 16484;
  full.count = 3;
  full.message = "Hi";

  // The two short texts are padded on opposite sides: account "88" gets six blanks behind it,
  // function id "99" two blanks in front. The message is 8 bytes in GBK, so 24 NULs follow it.
  HeadFields shortOnes;
  shortOnes.account = "88";
  shortOnes.funcId = "99";
  shortOnes.length = 0;
  shortOnes.count = 99999;
  shortOnes.message = Gbk("处理成功");

  // A 32-byte message fills its field and leaves no NUL at the end. The length 99999 is the
  // largest five digits can hold; the writer takes it, though ParseHead refuses anything above
  // 16484.
  HeadFields longMessage;
  longMessage.funcId = "5300";
  longMessage.length = 99999;
  longMessage.message = std::string(32, 'm');

  const std::vector<Case> cases = {
      {"plain 5999", plain,
       "\x01"s + Blanks(4) + "0" + "0" + Blanks(8) + "0" + Blanks(3) + "0" + "3" + "5999" + "0" +
           "    8" + "    0" + Nuls(32) + Blanks(12)},
      {"every field", full,
       "\x01"s + Blanks(4) + "1" + "1" + "12345678" + "1" + Blanks(3) + "2" + "5" + "5100" + "1" +
           "16484" + "    3" + "Hi" + Nuls(30) + Blanks(12)},
      {"short fields", shortOnes,
       "\x01"s + Blanks(4) + "0" + "0" + "88" + Blanks(6) + "0" + Blanks(3) + "0" + "3" + "  99" +
           "0" + "    0" + "99999" + Gbk("处理成功") + Nuls(24) + Blanks(12)},
      {"full message", longMessage,
       "\x01"s + Blanks(4) + "0" + "0" + Blanks(8) + "0" + Blanks(3) + "0" + "3" + "5300" + "0" +
           "99999" + "    0" + std::string(32, 'm') + Blanks(12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the hand-written expectation first, so that a miscounted blank shows up here and not
    // as a puzzling difference from BuildHead.
    ASSERT_EQ(c.expected.size(), kHeadSize);
    std::string why;
    auto head = BuildHead(c.fields, &why);
    ASSERT_TRUE(head) << why;
    EXPECT_EQ(*head, c.expected);
  }
}

// Each case spoils one field of a header that is otherwise accepted, one step past its limit where
// it has one: 9 bytes for an account of 8, 33 for a message of 32, 100000 for a number of five
// digits.
TEST(GwClientHead, WriterRefusesFieldsThatDoNotFit) {
  struct Case {
    const char* name;
    void (*change)(HeadFields&);
  };
  const std::vector<Case> cases = {
      {"account of 9 bytes", [](HeadFields& f) { f.account = "123456789"; }},
      {"empty function id", [](HeadFields& f) { f.funcId = ""; }},
      {"function id of 5", [](HeadFields& f) { f.funcId = "59990"; }},
      {"message of 33 bytes", [](HeadFields& f) { f.message = std::string(33, 'm'); }},
      {"length 100000", [](HeadFields& f) { f.length = 100000; }},
      {"count 100000", [](HeadFields& f) { f.count = 100000; }},
      {"count below 0", [](HeadFields& f) { f.count = -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadFields f;
    // An empty function id is itself refused, so it has to be filled in or every case would fail
    // for that reason alone.
    f.funcId = "5999";
    c.change(f);
    std::string why;
    EXPECT_FALSE(BuildHead(f, &why));
    EXPECT_FALSE(why.empty());
  }
}

// ---------------------------------------------------------------- header reader

// A reply header as the gateway would send it, with chosen length, count and
// message fields.
std::string ReplyHeadBytes(const std::string& length5, const std::string& count5,
                           const std::string& message, char status = '0', const std::string& func = "5999") {
  // The caller must pass exactly 5 bytes each for length and count and 4 for the function id, or
  // every later field shifts. Nothing is checked here, so that tests can put unreadable text into
  // the fields.
  std::string h = "\x01"s + Blanks(4) + "0" + "0" + "12      " + "0" + " " + "  " + "0" + "3" + func +
                  std::string(1, status) + length5 + count5;
  // The message may have at most 32 bytes: the subtraction is unsigned and would wrap round to a
  // huge count for a longer one.
  std::string msg = message + Nuls(32 - message.size());
  h += msg + Blanks(12);
  return h;
}

TEST(GwClientHead, ReaderTakesFields) {
  // The s suffix keeps the NUL inside the literal, so the message field holds the 8 GBK bytes, a
  // NUL and "tail"; a plain literal would end before the tail.
  const std::string raw = ReplyHeadBytes("  100", "   12", Gbk("处理成功") + "\0tail"s, '0', "5300");
  ASSERT_EQ(raw.size(), kHeadSize);
  ReplyHead h;
  std::string why;
  ASSERT_TRUE(ParseHead(raw, h, &why)) << why;
  EXPECT_EQ(h.start, 0x01);
  EXPECT_EQ(h.status, '0');
  EXPECT_EQ(h.funcId, "5300");
  EXPECT_EQ(h.length, 100u);
  // The count stays text with its blanks stripped, while the length becomes a number. The account
  // loses its padding too: "12      " is read as "12".
  EXPECT_EQ(h.count, "12");
  EXPECT_EQ(h.account, "12");
  EXPECT_EQ(h.cipher, '0');
  EXPECT_EQ(h.message, Gbk("处理成功"));  // up to the first NUL only
  EXPECT_EQ(h.raw, raw);
}

TEST(GwClientHead, ReaderLengthField) {
  struct Case {
    std::string field;
    bool ok;
    size_t value;
  };
  // Blanks may stand before or after the digits but not between them, and at least one digit must
  // be there, so five blanks or five NULs are refused. The range ends at 16484: 16485 has only
  // digits and still fails.
  const std::vector<Case> cases = {
      {"    0", true, 0},     {"  100", true, 100},  {"100  ", true, 100}, {" 100 ", true, 100},
      {"16484", true, 16484}, {"00008", true, 8},    {"1 0  ", false, 0},  {"  1 0", false, 0},
      {"     ", false, 0},    {"-   1", false, 0},   {"+   1", false, 0},  {"16485", false, 0},
      {"99999", false, 0},    {"  0x1", false, 0},   {"\0\0\0\0\0"s, false, 0},
      {"8\0 9 "s, true, 8},  // a NUL ends the field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("length field [" + c.field + "]");
    ReplyHead h;
    std::string why;
    EXPECT_EQ(ParseHead(ReplyHeadBytes(c.field, "    1", ""), h, &why), c.ok) << why;
    if (c.ok) { EXPECT_EQ(h.length, c.value); }
  }
}

TEST(GwClientHead, ReaderWantsExactly80Bytes) {
  ReplyHead h;
  const std::string raw = ReplyHeadBytes("    0", "    0", "");
  EXPECT_FALSE(ParseHead(raw.substr(0, 79), h));
  EXPECT_FALSE(ParseHead(raw + " ", h));
}

// ---------------------------------------------------------------- framing

std::string ReplyBytes(const std::string& body, const std::string& message, const std::string& func = "5999") {
  // The length field is worked out from the body, so header and body agree: "x|3|500|" gives 8.
  // Tests that need a wrong length build the header with ReplyHeadBytes instead.
  return ReplyHeadBytes(PadNumber(body.size(), 5), "    1", message, '0', func) + body;
}

// Takes replies until the reader has no whole one left or reports an error. The flag tells only
// how the last call to Next ended, and it is overwritten on each call, so a caller that drains
// repeatedly must look at it each time.
std::vector<Reply> DrainAll(FrameReader& r, bool* error = nullptr) {
  std::vector<Reply> out;
  Reply one;
  for (;;) {
    const auto res = r.Next(one);
    if (res == FrameReader::Result::kReply) {
      out.push_back(one);
      continue;
    }
    if (error) *error = res == FrameReader::Result::kError;
    return out;
  }
}

TEST(GwClientFrame, TwoRepliesInOneChunk) {
  const std::string a = ReplyBytes("x|3|500|", "");
  const std::string b = ReplyBytes("", Gbk("此时间段不允许下载"), "9002");
  FrameReader r;
  r.Feed(a + b);
  // Starts as true so that the check for false also proves that DrainAll set it.
  bool error = true;
  auto replies = DrainAll(r, &error);
  EXPECT_FALSE(error);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].body, "x|3|500|");
  EXPECT_EQ(replies[0].head.funcId, "5999");
  EXPECT_EQ(replies[1].body, "");
  EXPECT_EQ(replies[1].head.funcId, "9002");
  EXPECT_EQ(replies[1].head.message, Gbk("此时间段不允许下载"));
  EXPECT_EQ(r.Buffered(), 0u);
}

TEST(GwClientFrame, StreamSplitAnywhere) {
  // Bodies that look like headers and hold NULs must not confuse the framing.
  const std::string b1 = "abc\0def"s + ReplyHeadBytes("    3", "    1", "");
  const std::string b2 = "\x01    00";
  // The stream has 334 bytes: 80 + 87 for the first reply, 80 for the second, 80 + 7 for the
  // third. The cuts therefore fall inside headers, inside bodies and on the borders at 167 and
  // 247.
  const std::string stream = ReplyBytes(b1, "one") + ReplyBytes("", "two") + ReplyBytes(b2, "three");
  for (size_t i = 0; i <= stream.size(); ++i) {
    // The second cut moves in steps of 7 to keep the number of runs down. With i = 0 or j = i a
    // part is empty, so feeding nothing is covered as well.
    for (size_t j = i; j <= stream.size(); j += 7) {
      FrameReader r;
      std::vector<Reply> got;
      bool error = false;
      for (auto part : {stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)}) {
        r.Feed(part);
        // Draining after each part makes the reader carry an unfinished header or body over to the
        // next Feed; draining only at the end would hide a reader that loses its place.
        for (auto& rep : DrainAll(r, &error)) got.push_back(std::move(rep));
        ASSERT_FALSE(error) << "cut at " << i << "," << j;
      }
      ASSERT_EQ(got.size(), 3u) << "cut at " << i << "," << j;
      EXPECT_EQ(got[0].body, b1);
      EXPECT_EQ(got[0].head.message, "one");
      EXPECT_EQ(got[1].body, "");
      EXPECT_EQ(got[1].head.message, "two");
      EXPECT_EQ(got[2].body, b2);
      EXPECT_EQ(got[2].head.message, "three");
      EXPECT_EQ(r.Buffered(), 0u);
    }
  }
}

TEST(GwClientFrame, PartialReplyWaitsForItsBody) {
  const std::string one = ReplyBytes("0123456789", "");
  FrameReader r;
  // 85 bytes are the header and 5 of the 10 body bytes. The reader still counts all 85 as
  // buffered, so the header is not taken out before its body is complete.
  r.Feed(one.substr(0, 85));
  EXPECT_TRUE(DrainAll(r).empty());
  EXPECT_EQ(r.Buffered(), 85u);
  r.Feed(one.substr(85));
  auto got = DrainAll(r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "0123456789");
}

TEST(GwClientFrame, UnreadableLengthStopsTheStream) {
  FrameReader r;
  // The reply before the bad header is still delivered. "later" is well formed but never comes
  // out, because without a length the reader cannot tell where the next header begins.
  r.Feed(ReplyBytes("ok", "") + ReplyHeadBytes("1 0  ", "    0", "") + ReplyBytes("later", ""));
  bool error = false;
  auto got = DrainAll(r, &error);
  EXPECT_TRUE(error);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "ok");
  // Once lost, the stream stays lost: nothing behind it can be trusted.
  r.Feed(ReplyBytes("more", ""));
  Reply x;
  EXPECT_EQ(r.Next(x), FrameReader::Result::kError);
}

// ---------------------------------------------------------------- raw header text

TEST(GwClientRawHeader, HexAndEscapes) {
  struct Case {
    std::string text;
    bool hex;
    std::optional<std::string> bytes;
  };
  // Hex pairs may be separated by blanks or colons and use either case, but a single digit is
  // refused. In escaped text \x takes exactly two digits, so \x01abc is byte 1 and then the
  // letters abc; the expected literal is split in two because C++ would read abc as more hex
  // digits.
  const std::vector<Case> cases = {
      {"01 30 ff", true, "\x01\x30\xff"s},
      {"01:AB:cd", true, "\x01\xab\xcd"s},
      {"", true, ""s},
      {"0", true, std::nullopt},
      {"0g", true, std::nullopt},
      {"\\x01abc", false, "\x01" "abc"s},
      {"1 0\\0\\\\\\n\\r\\t", false, "1 0\0\\\n\r\t"s},
      {"\\xFf", false, "\xff"s},
      {"\\x1", false, std::nullopt},
      {"\\x1g", false, std::nullopt},
      {"\\q", false, std::nullopt},
      {"end\\", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.hex ? "hex " : "escaped ") + c.text);
    std::string why;
    auto got = c.hex ? DecodeHex(c.text, &why) : DecodeEscaped(c.text, &why);
    EXPECT_EQ(got, c.bytes);
    if (!c.bytes) { EXPECT_FALSE(why.empty()); }
  }
}

// ---------------------------------------------------------------- bodies

// Placeholder settings: a key and a self-inverse table from a fixed seed.
std::shared_ptr<DeploymentSettings> PlaceholderDeployment() {
  auto d = std::make_shared<DeploymentSettings>();
  d->clientCipherKey = "gW7!c1Nt";
  std::array<uint8_t, 256> order;
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  // Takes the shuffled bytes two at a time and maps each to its partner: if the pair is a and b, a
  // becomes b and b becomes a. Each byte occurs once in the order, so no entry is written twice,
  // and applying the table twice gives the first byte back.
  for (size_t i = 0; i < 256; i += 2) {
    d->substitutionTable[order[i]] = order[i + 1];
    d->substitutionTable[order[i + 1]] = order[i];
  }
  d->scramblerFallback = std::string(27, 'x');
  return d;
}

// Clears the deployment on leaving the test, also when an ASSERT returns early, so that the next
// test does not inherit its key. It does not put back a deployment that was set before.
struct ScopedDeployment {
  explicit ScopedDeployment(std::shared_ptr<const DeploymentSettings> d) { SetDeployment(std::move(d)); }
  ~ScopedDeployment() { SetDeployment(nullptr); }
};

// What the gateway does with a request body: decipher, then inflate when the
// header says compressed. Written here from zlib and the cipher routines.
std::string GatewayView(const std::string& sent, char cipher, bool compressed) {
  // Undoes the client's steps in reverse order. A cipher digit other than '1' and '2' leaves the
  // bytes alone, which is why '7' in the round trip below gives the same result as '0'.
  std::string deciphered;
  if (cipher == '1') DesCrypt(sent, ClientCipherKey(), deciphered, false);
  else if (cipher == '2') deciphered = QdesCryptStr(sent, 0);
  else deciphered = sent;
  if (!compressed) return deciphered;
  // One MiB is the most this can inflate; a longer text makes zlib report an error. The largest
  // text used here has 3000 bytes.
  std::string out(1 << 20, '\0');
  uLongf outLen = out.size();
  uLong inLen = deciphered.size();
  const int rc = uncompress2(reinterpret_cast<Bytef*>(out.data()), &outLen,
                             reinterpret_cast<const Bytef*>(deciphered.data()), &inLen);
  // Returns a marker instead of failing here, so the caller's comparison fails and shows it.
  if (rc != Z_OK) return "<inflate failed>";
  out.resize(outLen);
  return out;
}

TEST(GwClientBody, RequestBodiesRoundTrip) {
  ScopedDeployment dep(PlaceholderDeployment());
  std::mt19937 rng(5);
  std::string big;
  // The literal has 14 characters, so the remainder 0 to 13 never picks its terminating NUL.
  for (int i = 0; i < 3000; ++i) big += static_cast<char>("0123456789|abc"[rng() % 14]);
  // The sizes are 0, 1, 8, 13, 15 and 3000 bytes, to meet the 8-byte blocks of cipher '1' empty,
  // exactly full and partly full.
  const std::vector<std::string> texts = {"", "x", "12345678", "1234567890123",
                                          Gbk("买入|卖出|中文|"), big};
  for (char cipher : {'0', '1', '2', '7'}) {
    for (bool compress : {false, true}) {
      for (const std::string& text : texts) {
        SCOPED_TRACE(std::string("cipher ") + cipher + (compress ? " compressed " : " plain ") +
                     std::to_string(text.size()) + " bytes");
        auto sent = EncodeRequestBody(text, cipher, compress);
        ASSERT_TRUE(sent);
        if (cipher == '2' && !compress) { EXPECT_EQ(sent->size(), text.size()); }
        if (cipher == '1') { EXPECT_EQ(sent->size() % 8, 0u); }
        // An empty text looks the same enciphered or not, and a compressed one differs from the
        // text without any cipher, so neither would show that the cipher did something.
        if ((cipher == '1' || cipher == '2') && text.size() >= 8 && !compress) {
          EXPECT_NE(*sent, text);
        }

        // Thirteen bytes under cipher '1' come back as 16: 13 % 8 is 5, so 3 blanks are added.
        // Texts of 0, 8 and 3000 bytes fill their blocks and get none.
        std::string expected = text;
        // Cipher '1' fills the last block with blanks; an inflater stops at the
        // end of the zlib stream, so only an uncompressed body keeps them.
        if (cipher == '1' && !compress && expected.size() % 8 != 0)
          expected += Blanks(8 - expected.size() % 8);
        EXPECT_EQ(GatewayView(*sent, cipher, compress), expected);

        if (compress) {
          // Compressed first, enciphered second: deciphering alone shows a zlib stream.
          const std::string zs = GatewayView(*sent, cipher, false);
          ASSERT_GE(zs.size(), 2u);
          EXPECT_EQ(static_cast<uint8_t>(zs[0]), 0x78);
          // The first two bytes of a zlib stream, read as one big-endian number, are a multiple of
          // 31: 0x789C, for example, is 30876 = 31 * 996.
          EXPECT_EQ(((static_cast<uint8_t>(zs[0]) << 8) | static_cast<uint8_t>(zs[1])) % 31, 0);
        }
      }
    }
  }
}

TEST(GwClientBody, ReplyBodiesDecipherWithTheRequestCipher) {
  ScopedDeployment dep(PlaceholderDeployment());
  const std::string answer = Gbk("成交|100|") + "\r\n";
  std::string des;
  DesCrypt(answer, ClientCipherKey(), des, true);
  // The blanks that fill the last block stay in the decoded body, since the reply does not say how
  // long the text was: 11 bytes are enciphered as 16 and come back with 5 blanks.
  EXPECT_EQ(DecodeReplyBody(des, '1'), answer + Blanks(des.size() - answer.size()));
  EXPECT_EQ(DecodeReplyBody(QdesCryptStr(answer, 1), '2'), answer);
  EXPECT_EQ(DecodeReplyBody(answer, '0'), answer);
  EXPECT_EQ(DecodeReplyBody("", '1'), "");
  EXPECT_EQ(DecodeReplyBody("", '2'), "");
}

TEST(GwClientBody, CipherWithoutDeploymentIsAnError) {
  // Drops whatever deployment is set, so the result does not depend on the order of the tests.
  // Cipher '0' needs no key and must go on working without one.
  SetDeployment(nullptr);
  EXPECT_THROW(EncodeRequestBody("abc", '1', false), SysError);
  EXPECT_THROW(EncodeRequestBody("abc", '2', false), SysError);
  EXPECT_EQ(EncodeRequestBody("abc", '0', false), "abc");
}

// ---------------------------------------------------------------- tagged runs

TEST(GwClientTags, TagsInBodiesAndExpectations) {
  EXPECT_EQ(WithTag("0|1|{tag}|pw|{tag}|", 7000123), "0|1|7000123|pw|7000123|");
  EXPECT_EQ(WithTag("no mark", 5), "no mark");
  TagExpect e;
  // An expectation needs exactly one {tag}: with none there is nothing to compare, with two it
  // would be unclear which number counts.
  EXPECT_FALSE(SplitExpect("none", &e));
  EXPECT_FALSE(SplitExpect("{tag}|{tag}", &e));
  ASSERT_TRUE(SplitExpect("|{tag}.00|", &e));
  EXPECT_EQ(e.prefix, "|");
  EXPECT_EQ(e.suffix, ".00|");
  // In the first text "|x" has no digits after the prefix and "|70001" is followed by ".25|", so
  // the search goes on to "|70002.00|". In the second, "|.00|" has no digits and 70002 is followed
  // by ".01|", so nothing matches.
  uint64_t tag = 0;
  // The first place where prefix, digits and suffix follow each other.
  EXPECT_TRUE(FindTag("1.5|x|70001.25|70002.00|", e, &tag));
  EXPECT_EQ(tag, 70002u);
  EXPECT_FALSE(FindTag("|.00|70002.01|", e, &tag));
}

TEST(GwClientTags, LedgerTellsEveryKindOfAnswerApart) {
  TagExpect e;
  ASSERT_TRUE(SplitExpect("|{tag}.00|", &e));
  // Hands out the tags 100 to 106. The order of the answers matters: tag 105 counts as another's
  // while request 105 is still open, and tag 100 as a duplicate because request 100 already has
  // its answer.
  TagLedger l(100, e);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(l.Next(), 100u + static_cast<uint64_t>(i));
  l.Answer(100, true, "a|100.00|", "");                 // its own
  l.Answer(101, true, "a|105.00|", "");                 // another's, not answered yet: wrong
  l.Answer(102, true, "a|100.00|", "");                 // one answered already: duplicate
  l.Answer(103, false, "", "upper said no");            // an error
  l.Answer(104, false, "", "upper said no");
  l.Answer(105, true, "no tag here", "");               // unreadable
  l.Unasked();
  l.GivenUp(1);                                         // 106
  EXPECT_EQ(l.sent, 7u);
  // The six answered requests divide into 1 right, 1 wrong, 1 duplicate, 1 unreadable and 2
  // errors; with the 1 unanswered they make up the 7 sent. The unasked reply belongs to no request
  // and is counted apart.
  EXPECT_EQ(l.answeredOnce, 6u);
  EXPECT_EQ(l.right, 1u);
  EXPECT_EQ(l.wrong, 1u);
  EXPECT_EQ(l.duplicate, 1u);
  EXPECT_EQ(l.unreadable, 1u);
  EXPECT_EQ(l.unasked, 1u);
  EXPECT_EQ(l.unanswered, 1u);
  EXPECT_EQ(l.errors.at("upper said no"), 2u);
  EXPECT_FALSE(l.Clean());
  const std::string summary = FormatTagSummary(l);
  EXPECT_NE(summary.find("sent 7, answered once 6 (own data 1, error replies 2), to the wrong request 1, "
                         "duplicates 1, unasked replies 1, without a tag 1, unanswered 1"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("  error \"upper said no\": 2"), std::string::npos) << summary;

  // An error reply does not spoil a clean run: it came to the request that asked, which is all the
  // ledger judges.
  TagLedger clean(1, e);
  clean.Answer(clean.Next(), true, "|1.00|", "");
  clean.Answer(clean.Next(), false, "", "busy");
  EXPECT_TRUE(clean.Clean());
}

// ---------------------------------------------------------------- the program

// A tiny stand-in for the gateway on loopback. It frames requests with its own
// few lines, answers 5999 with "<field 0>|3|500|" enciphered the request's
// way, stays silent on 5100, answers 5998 with a length field no one can read,
// and refuses an unreadable length field as the gateway does.
class EchoServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the constructor returns, so a client started right afterwards can
  // connect even if the acceptor has not run yet.
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 64), 0);
    // Started in the body and not in the initialiser list, so that the members declared after
    // acceptor_, which the thread uses, are already constructed.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // The acceptor is joined first because it alone adds to workers_; only then can the list be
  // walked without it changing. Every loop polls for at most 50 ms at a time, so each thread
  // notices stop_ soon.
  ~EchoServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Holds the bytes of all connections in the order they were read, so comparing the whole text
  // makes sense only when a single connection was used.
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  int Connections() const { return connections_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::string buf;
    char chunk[4096];
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      // Zero means that the client closed its side, a negative value an error; both end this
      // connection only.
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      {
        // The bytes are recorded before any answer to them goes out, so a test whose client has
        // seen its reply finds the request in Received().
        std::lock_guard<std::mutex> lock(mu_);
        received_.append(chunk, static_cast<size_t>(n));
      }
      // One read may bring several requests or a part of one. The loop answers each complete
      // request and leaves the rest in buf for the next read.
      for (;;) {
        // A keep-alive is the bare word "Test" without a header and gets no answer. A header
        // begins with byte 1, so it cannot be mistaken for one.
        if (buf.compare(0, 4, "Test") == 0) buf.erase(0, 4);
        if (buf.size() < 80) break;
        std::string h = buf.substr(0, 80);
        const std::string lenField = h.substr(26, 5);
        const size_t first = lenField.find_first_not_of(' ');
        // Blanks are allowed only in front of the digits. For "  1 0" the first character found is
        // at 2, and the blank at 3 is not a digit, so the field is refused.
        if (first == std::string::npos || lenField.find_first_not_of("0123456789", first) != std::string::npos) {
          // Overwrites status, length and count in one go: "1", then "    0" twice, 11 bytes from
          // offset 25.
          h.replace(25, 11, "1    0    0");
          const std::string msg = Gbk("数据长度字段非法");
          h.replace(36, 32, msg + Nuls(32 - msg.size()));
          Send(c, h);
          // Without a length the start of the next request is unknown, so everything read so far
          // is dropped; the connection stays open.
          buf.clear();
          break;
        }
        const size_t len = std::stoul(lenField);
        // Header and partial body stay in buf, and the header is read again when more bytes have
        // come.
        if (buf.size() < 80 + len) break;
        std::string body = buf.substr(80, len);
        buf.erase(0, 80 + len);
        const std::string func = h.substr(21, 4);
        const char cipher = h[19];
        if (func == "5100") continue;
        if (func == "5998") {
          // The request's own header goes back with letters in the length field and no body, which
          // the client must report as an unreadable reply.
          h.replace(26, 5, "abcde");
          Send(c, h);
          continue;
        }
        const std::string plain = GatewayView(body, cipher, h[5] == '1');
        // With no '|' in the text, find gives npos and substr takes all of it, so "x" is answered
        // with "x|3|500|".
        std::string answer = plain.substr(0, plain.find('|')) + "|3|500|";
        // The answer is enciphered but never compressed, even though byte 5 of the returned header
        // still holds the request's compressed flag. Function id, cipher and message also go back
        // as they came.
        answer = Encipher(answer, cipher);
        h[25] = '0';
        // The length counts the enciphered bytes, as those are what the client has to frame: 15
        // bytes under cipher '1' are announced as 16.
        h.replace(26, 5, PadNumber(answer.size(), 5));
        h.replace(31, 5, "    1");
        Send(c, h + answer);
      }
    }
    ::close(c);
  }

  // MSG_NOSIGNAL turns a write to a client that has gone into an error return; the SIGPIPE it
  // would raise otherwise ends the whole test process.
  static void Send(int c, const std::string& bytes) {
    ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  // Written by the thread that destroys the server and read by the acceptor and all workers, hence
  // atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  // Guards received_, which the workers append to while a test may be reading it.
  std::mutex mu_;
  std::string received_;
};

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// The child's streams are files, not pipes, so it cannot block on a full pipe while the parent
// sits in waitpid, and the parent can read everything once the child has ended.
RunResult RunClient(const std::vector<std::string>& args, const std::string& stdinBytes = "") {
  const std::string exe = std::string(KELV_BINARY_DIR) + "/tools/gwclient/gwclient";
  EXPECT_TRUE(std::filesystem::exists(exe)) << exe;
  test::TempDir dir;
  const std::string in = (dir / "stdin").string();
  const std::string out = (dir / "stdout").string();
  const std::string err = (dir / "stderr").string();
  test::WriteFile(in, stdinBytes);

  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers refer into the strings of all, so that vector must be complete before they are
  // taken: adding to it later could move the strings. It is all done before the fork, because
  // another thread may hold the heap lock at that moment and the child would then wait for it for
  // ever.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Taken before the fork: in the child, getppid() would already name another process if the
  // parent had ended meanwhile.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    test::EndWithParent(parent);
    const int i = ::open(in.c_str(), O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit leaves out the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise be written twice. 127 is also the code for a failed exec, and no test expects it.
    if (i < 0 || o < 0 || e < 0) ::_exit(127);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  RunResult r;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // A client killed by a signal gives -1, so a crash cannot pass for one of the exit codes 0, 1
  // and 2 that the tests expect.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = test::ReadFile(out);
  r.err = test::ReadFile(err);
  return r;
}

// A newline at the end does not add an empty line, and a last line without one is still returned:
// "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

TEST(GwClientProgram, Answers5999) {
  EchoServer server;
  const auto r = RunClient({"--port", std::to_string(server.port()), "--func", "5999", "--body", "x",
                            "--json", "--timeout", "5"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"conn\":0,\"seq\":0,\"status\":\"0\",\"func\":\"5999\",\"length\":8,\"count\":\"1\","
            "\"message\":\"\",\"body\":\"x|3|500|\"}\n");
  HeadFields f;
  f.funcId = "5999";
  f.length = 1;
  // Comparing everything the server received also proves that the client sent nothing besides this
  // one request, such as a keep-alive.
  EXPECT_EQ(server.Received(), *BuildHead(f) + "x");
}

TEST(GwClientProgram, HumanOutput) {
  EchoServer server;
  const auto r = RunClient({"--port", std::to_string(server.port()), "--func", "5999", "--body", "中文"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Length counts the GBK bytes on the wire, 4 + 7 = 11, although the body is printed as UTF-8,
  // where the same text takes 13.
  EXPECT_EQ(r.out, "[conn 0 #0] Status=0 FuncId=5999 Length=11 Count=1 Message=\n中文|3|500|\n");
}

TEST(GwClientProgram, EnciphersAndCompressesWithTheDeploymentFile) {
  test::TempDir dir;
  const std::string deploy = (dir / "Deployment.conf").string();
  std::string why;
  ASSERT_TRUE(WriteRandomDeployment(deploy, &why)) << GbkToUtf8(why);
  // The server runs in this process and deciphers with the key loaded here, while the client reads
  // the same file through --deploy; both sides must have the same settings.
  ASSERT_TRUE(LoadDeployment(deploy, &why)) << GbkToUtf8(why);
  struct Guard {
    ~Guard() { SetDeployment(nullptr); }
  } guard;

  struct Case {
    const char* cipher;
    bool compress;
    std::string expectedBody;
  };
  const std::vector<Case> cases = {
      // The server deciphers "中文" (4 bytes) to a padded block, so field 0
      // keeps 4 blanks; its 15-byte answer is padded to 16 on the way back.
      {"1", false, "中文" + Blanks(4) + "|3|500|" + Blanks(1)},
      {"2", false, "中文|3|500|"},
      {"2", true, "中文|3|500|"},
      {"0", true, "中文|3|500|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("cipher ") + c.cipher + (c.compress ? " compressed" : ""));
    // A new server for each case, so that Received() holds this case's request and nothing else.
    EchoServer server;
    std::vector<std::string> args{"--port", std::to_string(server.port()), "--func", "5999", "--cipher",
                                  c.cipher, "--deploy", deploy, "--json", "--timeout", "5"};
    if (c.compress) args.push_back("--compress");
    const auto r = RunClient(args, "中文");  // body from stdin
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_NE(lines[0].find("\"body\":\"" + c.expectedBody + "\"}"), std::string::npos) << lines[0];

    const std::string got = server.Received();
    ASSERT_GT(got.size(), kHeadSize);
    EXPECT_EQ(got[19], c.cipher[0]);
    EXPECT_EQ(got[5], c.compress ? '1' : '0');
    const std::string sentBody = got.substr(kHeadSize);
    EXPECT_EQ(got.substr(26, 5), PadNumber(sentBody.size(), 5));
    // Cipher '0' is left out, as nothing enciphers its bytes.
    if (std::string(c.cipher) != "0") {
      EXPECT_EQ(sentBody.find(Gbk("中文")), std::string::npos);
    }
  }
}

TEST(GwClientProgram, ManyRequestsOverManyConnections) {
  EchoServer server;
  const auto r = RunClient({"--port", std::to_string(server.port()), "--func", "5999", "--body", "p",
                            "--count", "7", "--connections", "3", "--inflight", "4", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  int perConn[3] = {0, 0, 0};
  for (const auto& l : lines) {
    EXPECT_NE(l.find("\"body\":\"p|3|500|\""), std::string::npos) << l;
    for (int c = 0; c < 3; ++c)
      if (l.find("{\"conn\":" + std::to_string(c) + ",") == 0) ++perConn[c];
  }
  // Seven requests over three connections are two each and one left over, which goes to connection
  // 0.
  EXPECT_EQ(perConn[0], 3);
  EXPECT_EQ(perConn[1], 2);
  EXPECT_EQ(perConn[2], 2);
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_NE(r.err.find("\"received\":7,"), std::string::npos) << r.err;
}

TEST(GwClientProgram, RawHeaderAndKeepAlive) {
  EchoServer server;
  // A length field of "1", a blank and "0" must reach the server byte for byte.
  HeadFields f;
  f.funcId = "5999";
  std::string head = *BuildHead(f);
  // BuildHead writes the length from a number and cannot produce a blank between digits, so the
  // field is overwritten afterwards.
  head.replace(26, 5, "  1 0");
  std::string escaped;
  // The message field holds NULs, which cannot be part of a program argument, so every byte is
  // written as \xNN. The loop variable is unsigned because a negative char would be widened and
  // printed with more than two digits.
  for (unsigned char ch : head) {
    char b[8];
    std::snprintf(b, sizeof b, "\\x%02x", ch);
    escaped += b;
  }
  const auto r = RunClient({"--port", std::to_string(server.port()), "--raw-header", escaped, "--body", "",
                            "--keepalive", "--json", "--timeout", "5"});
  // A reply with status '1' is still a reply, so the run ends with 0; the exit code tells whether
  // replies came, not whether the gateway agreed.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(server.Received(), "Test" + head);
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_NE(lines[0].find("\"status\":\"1\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"message\":\"数据长度字段非法\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"length\":0"), std::string::npos) << lines[0];
}

TEST(GwClientProgram, FailuresGiveTheirExitCodes) {
  EchoServer server;
  const std::string port = std::to_string(server.port());

  // Silent server: the reply is late.
  auto r = RunClient({"--port", port, "--func", "5100", "--body", "a", "--timeout", "0.5"});
  // Code 2 stands for a run that started but did not get its replies; bad arguments give 1.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("no reply"), std::string::npos) << r.err;

  // A reply whose length field cannot be read.
  r = RunClient({"--port", port, "--func", "5998", "--body", "a", "--timeout", "5"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("unreadable reply"), std::string::npos) << r.err;

  // Nobody listening.
  uint16_t closedPort;
  {
    // Its constructor finds a free port and its destructor closes it at the end of the block, so
    // connecting to that port afterwards is refused.
    EchoServer gone;
    closedPort = gone.port();
  }
  r = RunClient({"--port", std::to_string(closedPort), "--func", "5999", "--body", "a"});
  EXPECT_EQ(r.exitCode, 2);

  // Usage errors.
  const std::vector<std::vector<std::string>> usage = {
      {"--func", "5999", "--body", "a"},
      {"--port", port, "--body", "a"},
      {"--port", port, "--func", "59990", "--body", "a"},
      {"--port", port, "--func", "5999", "--cipher", "1", "--deploy", "/nonexistent/Deployment.conf",
       "--body", "a"},
      {"--port", port, "--raw-header-hex", "0g"},
      {"--port", port, "--func", "5999", "--body", "a", "--count", "-1"},
      {"--port", port, "--func", "5999", "--body", "a", "--connections", "0"},
      {"--port", port, "--func", "5999", "--body", "a", "--timeout", "0"},
      {"--port", port, "--func", "5999", "--message", std::string(33, 'm'), "--body", "a"},
      {"--port", port, "--func", "5999", "--bogus"},
  };
  // Every list that names a port names one with a running server, so the code 1 cannot come from a
  // failed connection, which gives 2.
  for (const auto& args : usage) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    r = RunClient(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

TEST(GwClientProgram, TaggedRunChecksEveryReplyAgainstItsRequest) {
  EchoServer server;
  const std::string port = std::to_string(server.port());
  // Request 500 has the body "500|" and is answered with "500|3|500|". Only the first 500 is
  // followed by "|3|500|", so the fixed 500 at the end is not taken for a tag.
  auto r = RunClient({"--port", port, "--func", "5999", "--body", "{tag}|", "--tag", "500", "--expect",
                      "{tag}|3|500|", "--count", "7", "--connections", "3", "--inflight", "2"});
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("tagged: sent 7, answered once 7 (own data 7, error replies 0), to the wrong request 0, "
                       "duplicates 0, unasked replies 0, without a tag 0, unanswered 0"),
            std::string::npos)
      << r.out;
  // Each request carried its own number.
  const std::string received = server.Received();
  for (int tag = 500; tag < 507; ++tag)
    EXPECT_NE(received.find(std::to_string(tag) + "|"), std::string::npos) << tag;

  // An expectation the replies do not meet, and a server that stays silent.
  r = RunClient({"--port", port, "--func", "5999", "--body", "{tag}|", "--tag", "1", "--expect", "{tag}|9|",
                 "--count", "2"});
  // The answer to tag 1 is "1|3|500|", where no number is followed by "|9|", so both replies count
  // as being without a tag.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.out.find("without a tag 2"), std::string::npos) << r.out;
  r = RunClient({"--port", port, "--func", "5100", "--body", "{tag}|", "--tag", "1", "--expect", "{tag}|",
                 "--count", "3", "--inflight", "3", "--timeout", "0.5"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.out.find("answered once 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unanswered 3"), std::string::npos) << r.out;

  // --tag and --expect are accepted only together, and the expectation must contain the mark.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--port", port, "--func", "5999", "--body", "a", "--tag", "1"},
           {"--port", port, "--func", "5999", "--body", "a", "--expect", "{tag}"},
           {"--port", port, "--func", "5999", "--body", "a", "--tag", "1", "--expect", "none"},
       }) {
    r = RunClient(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
  }
}

TEST(GwClientProgram, LoadRunPrintsRateAndPercentiles) {
  EchoServer server;
  const auto r = RunClient({"--port", std::to_string(server.port()), "--func", "5999", "--body", "L",
                            "--load", "0.3", "--connections", "2", "--inflight", "2", "--count", "400"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;  // the summary only
  EXPECT_NE(lines[0].find("errors 0"), std::string::npos) << lines[0];
  for (const char* word : {"replies/s", "p50", "p99", "max"})
    EXPECT_NE(lines[0].find(word), std::string::npos) << lines[0];
  size_t sent = 0, received = 0;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "sent %zu, received %zu", &sent, &received), 2) << lines[0];
  // Every request sent was answered before the summary was printed. Under --load the count of 400
  // is only an upper limit, so the number itself may be lower.
  EXPECT_EQ(sent, received);
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent, 400u);
}

}  // namespace
}  // namespace kelv::gwclient
