/*
 * Exercises both ends of an authenticated, encrypted link: a client-side Codec that works on raw
 * buffers per handle, and the server side through lc::AnswerLogin and lc::Session. A login comes
 * first: the codec builds a request from the installed deployment secret, the server answers it
 * with the secret it is given, and the codec must accept that answer before it will encode or
 * decode. After that each direction counts its own messages, so sealed messages must be opened in
 * the order they were sealed. Refused input must leave that order undisturbed, which many tests
 * check by opening the genuine message straight after a refusal. The last two tests drive two
 * Session objects directly with fixed nonces.
 */
#include "platform/LinkCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Deployment.h"

namespace {

using kelv::comm32a::Codec;
using kelv::comm32a::kCodecErrorTextBytes;
using kelv::comm32a::kLoginReqBufBytes;
using kelv::comm32a::kMaxDecodedBytes;
using kelv::comm32a::kMaxEncodedBytes;
namespace lc = kelv::linkcodec;

// Both secrets have to be long enough for GenerateLoginReq to accept them;
// MissingOrShortSecretFailsClearly shows an eight-character one being turned down.
const std::string kSecret = "test-link-secret-0123456789abcdef";
const std::string kOtherSecret = "another-secret-fedcba9876543210";
constexpr int32_t kHandle = 7;

// The secret lives in shared deployment settings, which the codec consults by itself, whereas
// lc::AnswerLogin takes its secret as an argument. That is how a test can give the two ends
// different secrets.
void InstallSecret(const std::string& secret) {
  auto s = std::make_shared<kelv::DeploymentSettings>();
  s->asyncLinkSecret = secret;
  kelv::SetDeployment(s);
}

// Each test gets a new fixture and so a codec with no session. TearDown clears the shared
// deployment so that no secret carries over into the next test.
class LinkCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallSecret(kSecret);
    // Filled with spaces and no terminator, so the text is a valid C string only once the codec
    // has written to it. The tests stream it on failure paths or after a call that was refused.
    std::memset(errorText, ' ', sizeof errorText);
  }
  void TearDown() override { kelv::SetDeployment(nullptr); }

  std::string LoginRequest() {
    char buf[kLoginReqBufBytes];
    // The length is an in-out argument: it carries the buffer capacity in and the number of bytes
    // written out. Encode and Decode use the same convention.
    int32_t len = kLoginReqBufBytes;
    EXPECT_NE(codec.GenerateLoginReq(buf, len, errorText), 0) << errorText;
    return std::string(buf, static_cast<size_t>(len));
  }

  // Logs the codec in for kHandle against a server holding serverSecret.
  std::unique_ptr<lc::Session> Login(const std::string& serverSecret = kSecret) {
    std::string answer;
    auto server = lc::AnswerLogin(serverSecret, LoginRequest(), answer, nullptr);
    int ok = codec.ProcessLoginAns(kHandle, answer.data(), static_cast<int32_t>(answer.size()),
                                   errorText);
    // Both ends must agree on the outcome: the codec accepts the answer exactly when AnswerLogin
    // returned a session. The caller still has to check the returned pointer before using it.
    EXPECT_EQ(ok != 0, server != nullptr) << errorText;
    return server;
  }

  bool Encode(const std::string& plain, std::string& out, int32_t capacity = kMaxEncodedBytes) {
    // The extra byte keeps data() usable for a capacity of zero. The codec is told only the
    // capacity itself, so the limit under test is unchanged.
    std::vector<char> buf(static_cast<size_t>(capacity) + 1);
    int32_t len = capacity;
    if (!codec.Encode(kHandle, plain.data(), static_cast<int32_t>(plain.size()), buf.data(), len,
                      errorText))
      return false;
    out.assign(buf.data(), static_cast<size_t>(len));
    return true;
  }

  bool Decode(const std::string& sealed, std::string& out, int32_t capacity = kMaxDecodedBytes) {
    std::vector<char> buf(static_cast<size_t>(capacity) + 1);
    int32_t len = capacity;
    if (!codec.Decode(kHandle, sealed.data(), static_cast<int32_t>(sealed.size()), buf.data(), len,
                      errorText))
      return false;
    out.assign(buf.data(), static_cast<size_t>(len));
    return true;
  }

  // Every call takes the next place in the server's sending order, so messages sealed here must be
  // decoded in the order of the calls.
  std::string ServerSeal(lc::Session& server, const std::string& plain) {
    std::string sealed;
    EXPECT_TRUE(server.Seal(plain, sealed, nullptr));
    return sealed;
  }

  Codec codec;
  char errorText[kCodecErrorTextBytes];
};

TEST_F(LinkCodecTest, RoundTripBothWays) {
  auto server = Login();
  ASSERT_TRUE(server);
  std::string header(19, '\0');
  header[0] = 1;
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows;
  // joined up, the digits 12345 would become part of the escape. The last entry is the largest
  // request that still fits once the tag is added.
  const std::vector<std::string> requests = {header, header + "fund_account\x01" "12345\x01",
                                             std::string(kMaxEncodedBytes - lc::kTagBytes, 'r')};
  for (const auto& plain : requests) {
    std::string sealed, opened;
    ASSERT_TRUE(Encode(plain, sealed)) << errorText;
    EXPECT_EQ(sealed.size(), plain.size() + lc::kTagBytes);
    // Only the second request contains this text, so that is the pass in which the check shows the
    // plaintext is not readable in the sealed bytes.
    EXPECT_EQ(sealed.find("fund_account"), std::string::npos);
    ASSERT_TRUE(server->Open(sealed, 65536, opened, nullptr));
    EXPECT_EQ(opened, plain);
  }
  // The decode limit counts plaintext: an answer of kMaxDecodedBytes is accepted although its
  // sealed form is kTagBytes longer. The encode limit above counts sealed bytes instead.
  const std::vector<std::string> answers = {header, header + std::string(1000, 'a'),
                                            std::string(kMaxDecodedBytes, 'z')};
  for (const auto& plain : answers) {
    std::string decoded;
    ASSERT_TRUE(Decode(ServerSeal(*server, plain), decoded)) << errorText;
    EXPECT_EQ(decoded, plain);  // exactly header plus body, nothing around it
  }
}

TEST_F(LinkCodecTest, LoginRequestFitsTheGatewayBufferAndNeverCarriesTheSecret) {
  std::string request = LoginRequest();
  EXPECT_EQ(request.size(), lc::kLoginRequestBytes);
  EXPECT_EQ(request.find(kSecret), std::string::npos);
  // Each login uses a fresh nonce.
  EXPECT_NE(LoginRequest(), request);

  // Too small for a login request, so the call must return 0 and leave an explanation rather than
  // write a partial request.
  char small[16];
  int32_t len = sizeof small;
  EXPECT_EQ(codec.GenerateLoginReq(small, len, errorText), 0);
  EXPECT_GT(std::strlen(errorText), 0u);
}

TEST_F(LinkCodecTest, WrongSecretIsRefusedOnBothSides) {
  // The server refuses a client that holds another secret ...
  std::string request = LoginRequest();
  std::string answer;
  std::string why;
  EXPECT_EQ(lc::AnswerLogin(kOtherSecret, request, answer, &why), nullptr);
  EXPECT_EQ(answer, lc::RefusalAnswer());
  // The server's reason is meant for diagnostics and must not reveal the secret it compared
  // against.
  EXPECT_EQ(why.find(kOtherSecret), std::string::npos);
  EXPECT_EQ(codec.ProcessLoginAns(kHandle, answer.data(), static_cast<int32_t>(answer.size()),
                                  errorText),
            0);
  // A refused login must leave no session behind, so encoding under the same handle fails too.
  std::string sealed;
  EXPECT_FALSE(Encode("x", sealed));

  // ... and the client refuses a server that cannot prove the secret: an
  // answer made for this very request by a server with another secret
  // would need that server to pass our proof, so take a correct answer and
  // let the client hold the other secret instead.
  InstallSecret(kOtherSecret);
  // The request is tied to the secret installed at the moment it is generated. Putting kSecret
  // back afterwards does not change it, so a server holding kSecret still refuses it.
  request = LoginRequest();
  InstallSecret(kSecret);
  EXPECT_EQ(lc::AnswerLogin(kSecret, request, answer, nullptr), nullptr);
  EXPECT_EQ(codec.ProcessLoginAns(kHandle, answer.data(), static_cast<int32_t>(answer.size()),
                                  errorText),
            0);
  EXPECT_EQ(std::string(errorText).find(kSecret), std::string::npos);
  EXPECT_EQ(std::string(errorText).find(kOtherSecret), std::string::npos);
}

TEST_F(LinkCodecTest, ForgedOrStaleLoginAnswersAreRefused) {
  // A genuine answer to an earlier login, to replay.
  std::string earlierAnswer;
  // The session returned here is dropped at once; only the answer bytes matter. They belong to
  // this request's nonce, so they cannot satisfy the later requests made in the loop.
  ASSERT_TRUE(lc::AnswerLogin(kSecret, LoginRequest(), earlierAnswer, nullptr));

  struct Case {
    const char* name;
    size_t flip;  // byte of a genuine answer to change; npos: none
    size_t cut;   // length to cut the answer to; npos: keep
    bool stale;   // send the earlier login's answer instead
  };
  const size_t none = std::string::npos;
  // Each row changes one thing only, so a refusal can be put down to that field. The flips hit
  // offsets 0, 4, 5 and 6 and the last byte of the answer; the cuts leave it one byte short or
  // empty.
  const std::vector<Case> cases = {
      {"magic", 0, none, false},          {"version", 4, none, false},
      {"status", 5, none, false},         {"server nonce", 6, none, false},
      {"proof", lc::kLoginAnswerBytes - 1, none, false},
      {"truncated", none, lc::kLoginAnswerBytes - 1, false},
      {"empty", none, 0, false},          {"replayed answer", none, none, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request and a genuine answer for every case, so that without the change below the
    // login would succeed.
    std::string request = LoginRequest();
    std::string answer;
    ASSERT_TRUE(lc::AnswerLogin(kSecret, request, answer, nullptr));
    if (c.stale) answer = earlierAnswer;
    // Flipping a single bit is the smallest possible change. The cast is needed because the XOR
    // promotes its operands to int.
    if (c.flip != none) answer[c.flip] = static_cast<char>(answer[c.flip] ^ 0x01);
    if (c.cut != none) answer.resize(c.cut);
    EXPECT_EQ(codec.ProcessLoginAns(kHandle, answer.data(), static_cast<int32_t>(answer.size()),
                                    errorText),
              0);
    std::string sealed;
    EXPECT_FALSE(Encode("x", sealed));
  }
}

TEST_F(LinkCodecTest, LoginAnswerIsTakenOnceAndOnlyAfterARequest) {
  std::string answer;
  auto server = lc::AnswerLogin(kSecret, LoginRequest(), answer, nullptr);
  ASSERT_TRUE(server);
  EXPECT_NE(codec.ProcessLoginAns(kHandle, answer.data(), static_cast<int32_t>(answer.size()),
                                  errorText),
            0);
  // The first acceptance used up the pending request, so the same valid answer cannot open a
  // second session under another handle.
  EXPECT_EQ(codec.ProcessLoginAns(kHandle + 1, answer.data(),
                                  static_cast<int32_t>(answer.size()), errorText),
            0);
  // This codec never generated a request, so it has nothing to match the answer against, however
  // genuine the answer is.
  Codec fresh;
  EXPECT_EQ(fresh.ProcessLoginAns(kHandle, answer.data(), static_cast<int32_t>(answer.size()),
                                  errorText),
            0);
}

TEST_F(LinkCodecTest, MissingOrShortSecretFailsClearly) {
  kelv::SetDeployment(nullptr);
  char buf[kLoginReqBufBytes];
  int32_t len = kLoginReqBufBytes;
  EXPECT_EQ(codec.GenerateLoginReq(buf, len, errorText), 0);
  EXPECT_GT(std::strlen(errorText), 0u);

  InstallSecret("s3cr3t-7");
  EXPECT_EQ(codec.GenerateLoginReq(buf, len, errorText), 0);
  // The message should say that the secret is unusable without quoting it.
  EXPECT_EQ(std::string(errorText).find("s3cr3t-7"), std::string::npos);
  std::string answer;
  EXPECT_EQ(lc::AnswerLogin("s3cr3t-7", std::string(lc::kLoginRequestBytes, 'x'), answer, nullptr),
            nullptr);
}

TEST_F(LinkCodecTest, TamperedMessagesAreRefused) {
  auto server = Login();
  ASSERT_TRUE(server);
  std::string plain = std::string(19, '\1') + "body of the answer";
  std::string sealed = ServerSeal(*server, plain);
  // The plaintext is 19 + 18 = 37 bytes and the sealed form 53, so the positions are 0, 10, 36, 37
  // and 52: the start, the middle, both sides of the boundary kTagBytes from the end, and the last
  // byte.
  for (size_t pos : {size_t{0}, size_t{10}, sealed.size() - lc::kTagBytes - 1,
                     sealed.size() - lc::kTagBytes, sealed.size() - 1}) {
    SCOPED_TRACE(pos);
    std::string bad = sealed;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x80);
    std::string out;
    EXPECT_FALSE(Decode(bad, out));
  }
  std::string out;
  EXPECT_FALSE(Decode(sealed.substr(0, sealed.size() - 1), out));
  // Shorter than a tag, so there is no complete tag to check. The length must be refused before
  // any subtraction of kTagBytes could wrap.
  EXPECT_FALSE(Decode(sealed.substr(0, lc::kTagBytes - 1), out));
  // The refusals consumed nothing: the genuine message still opens.
  ASSERT_TRUE(Decode(sealed, out)) << errorText;
  EXPECT_EQ(out, plain);
}

TEST_F(LinkCodecTest, ReplayedReorderedAndReflectedMessagesAreRefused) {
  auto server = Login();
  ASSERT_TRUE(server);
  std::string first = ServerSeal(*server, "first answer");
  std::string second = ServerSeal(*server, "second answer");
  std::string out;
  // Refusing the second message must not move the expected position, otherwise the first one would
  // fail on the next line.
  EXPECT_FALSE(Decode(second, out));  // ahead of its turn
  ASSERT_TRUE(Decode(first, out));
  EXPECT_EQ(out, "first answer");
  EXPECT_FALSE(Decode(first, out));  // replayed
  ASSERT_TRUE(Decode(second, out));
  EXPECT_EQ(out, "second answer");

  // Our own request sent back to us opens under no key of ours.
  std::string request;
  ASSERT_TRUE(Encode("request", request));
  EXPECT_FALSE(Decode(request, out));
  // And the server takes each request once.
  std::string opened;
  // This is the server's first incoming message, since its two answers count only in the other
  // direction.
  ASSERT_TRUE(server->Open(request, 1024, opened, nullptr));
  EXPECT_FALSE(server->Open(request, 1024, opened, nullptr));
}

TEST_F(LinkCodecTest, EncodedRequestsStopAt1024Bytes) {
  auto server = Login();
  ASSERT_TRUE(server);
  const size_t largest = kMaxEncodedBytes - lc::kTagBytes;
  std::string biggest;
  ASSERT_TRUE(Encode(std::string(largest, 'a'), biggest)) << errorText;
  EXPECT_EQ(biggest.size(), static_cast<size_t>(kMaxEncodedBytes));
  // One byte more is refused even with room in the caller's buffer.
  std::string sealed;
  // With a capacity of 4096 the buffer is not the obstacle, so the refusal can come only from the
  // codec's own limit of kMaxEncodedBytes.
  EXPECT_FALSE(Encode(std::string(largest + 1, 'a'), sealed, 4096));
  EXPECT_GT(std::strlen(errorText), 0u);
  // A buffer smaller than the result is refused too.
  EXPECT_FALSE(Encode("0123456789", sealed, 20));
  // The refusals used up no message number: the next request still opens.
  std::string next;
  ASSERT_TRUE(Encode("next", next));
  std::string opened;
  // Opened in sealing order. The two refused Encode calls lie between these messages, so a number
  // spent on either would make the second Open fail.
  ASSERT_TRUE(server->Open(biggest, 4096, opened, nullptr));
  EXPECT_EQ(opened, std::string(largest, 'a'));
  ASSERT_TRUE(server->Open(next, 4096, opened, nullptr));
  EXPECT_EQ(opened, "next");
}

TEST_F(LinkCodecTest, DecodeRespectsTheCallersBuffer) {
  auto server = Login();
  ASSERT_TRUE(server);
  std::string plain(100, 'p');
  std::string sealed = ServerSeal(*server, plain);
  std::string out;
  // The sealed message is 116 bytes but only the 100 plaintext bytes need room: 99 is one too few
  // and 100 is enough. The refusal also leaves the message available for the second try.
  EXPECT_FALSE(Decode(sealed, out, 99));
  ASSERT_TRUE(Decode(sealed, out, 100)) << errorText;
  EXPECT_EQ(out, plain);
}

TEST_F(LinkCodecTest, EndedSessionNoLongerCodes) {
  auto server = Login();
  ASSERT_TRUE(server);
  std::string sealed;
  ASSERT_TRUE(Encode("before", sealed));
  codec.EndSession(kHandle);
  EXPECT_FALSE(Encode("after", sealed));
  std::string out;
  // The server's session is still alive and seals normally; it is the codec that no longer has a
  // session for this handle.
  EXPECT_FALSE(Decode(ServerSeal(*server, "late"), out));
}

// The loop seals requests while the link thread opens answers: each side
// keeps its own order and nothing of one direction leaks into the other.
TEST_F(LinkCodecTest, BothDirectionsAtOnceKeepTheirOrder) {
  auto server = Login();
  ASSERT_TRUE(server);
  constexpr int kMessages = 2000;
  std::vector<std::string> toOpen;
  // All answers are sealed before the thread starts, so the server session is never used by two
  // threads at once. Only the codec is shared while both loops run.
  for (int i = 0; i < kMessages; ++i) toOpen.push_back(ServerSeal(*server, "answer " + std::to_string(i)));
  std::vector<std::string> sealed(kMessages);
  int encodeFailures = 0;
  std::thread encoder([&] {
    // Each thread has its own error buffer, because both may write to it at the same time; the
    // fixture's errorText would be a data race.
    char error[kCodecErrorTextBytes];
    for (int i = 0; i < kMessages; ++i) {
      const std::string plain = "request " + std::to_string(i);
      char out[kMaxEncodedBytes];
      int32_t len = kMaxEncodedBytes;
      // Failures are counted here and checked on the main thread after the join, which keeps
      // assertions out of the worker.
      if (codec.Encode(kHandle, plain.data(), static_cast<int32_t>(plain.size()), out, len, error) == 0)
        ++encodeFailures;
      else
        sealed[static_cast<size_t>(i)].assign(out, static_cast<size_t>(len));
    }
  });
  int decodeFailures = 0;
  char error[kCodecErrorTextBytes];
  for (int i = 0; i < kMessages; ++i) {
    std::vector<char> out(kMaxDecodedBytes);
    int32_t len = kMaxDecodedBytes;
    const auto& m = toOpen[static_cast<size_t>(i)];
    // The text is compared only when Decode succeeded, because the short circuit skips reading out
    // and len after a failure.
    if (codec.Decode(kHandle, m.data(), static_cast<int32_t>(m.size()), out.data(), len, error) == 0 ||
        std::string(out.data(), static_cast<size_t>(len)) != "answer " + std::to_string(i))
      ++decodeFailures;
  }
  // The join must come before encodeFailures and sealed are read, since the encoder thread writes
  // both without a lock.
  encoder.join();
  EXPECT_EQ(encodeFailures, 0);
  EXPECT_EQ(decodeFailures, 0);
  // The server accepts requests only in the order they were encoded, so opening them by index also
  // proves that the decoding running alongside did not disturb the numbering.
  for (int i = 0; i < kMessages; ++i) {
    std::string opened;
    ASSERT_TRUE(server->Open(sealed[static_cast<size_t>(i)], 65536, opened, nullptr)) << i;
    EXPECT_EQ(opened, "request " + std::to_string(i));
  }
}

TEST_F(LinkCodecTest, ErrorTextStaysInsideItsBuffer) {
  // Sentinels behind the 256 bytes the gateway owns.
  char guarded[kCodecErrorTextBytes + 8];
  std::memset(guarded, '#', sizeof guarded);
  int32_t len = 4;
  char small[4];
  EXPECT_EQ(codec.GenerateLoginReq(small, len, guarded), 0);
  // strnlen stops at the buffer's end even if no terminator was written. As the whole array was
  // filled with '#', a result below kCodecErrorTextBytes proves that the codec ended its text
  // inside the buffer.
  size_t n = strnlen(guarded, kCodecErrorTextBytes);
  EXPECT_LT(n, static_cast<size_t>(kCodecErrorTextBytes));
  for (size_t i = kCodecErrorTextBytes; i < sizeof guarded; ++i) EXPECT_EQ(guarded[i], '#');
}

// Sealed bytes for fixed nonces and secret, as the link has always sent
// them: both ends of a running link must keep reading each other.
TEST(LinkSession, WireFormatStaysFixed) {
  unsigned char clientNonce[lc::kNonceBytes], serverNonce[lc::kNonceBytes];
  for (size_t i = 0; i < lc::kNonceBytes; ++i) {
    clientNonce[i] = static_cast<unsigned char>(0x11 + i);
    serverNonce[i] = static_cast<unsigned char>(0xA0 + i);
  }
  const std::string secret = "wire-format-secret-0123456789";
  // Both ends take the nonces in the same order, client first, whatever their role. Only the role
  // argument differs.
  lc::Session client(lc::Role::kClient, secret, clientNonce, serverNonce);
  lc::Session server(lc::Role::kServer, secret, clientNonce, serverNonce);
  // Iterating as unsigned char keeps the shift and the table index non-negative for bytes above
  // 0x7f. A byte 0x97 becomes the characters 9 and 7.
  auto hex = [](const std::string& b) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : b) h += {digits[c >> 4], digits[c & 15]};
    return h;
  };
  struct Case {
    std::string plain, sealed;
  };
  // The rows must stay in this order, because a message's place in the sequence matters as well as
  // its text. Sealing adds 16 bytes: the 13-byte first request gives 29 bytes, or 58 hex digits,
  // and the empty one still gives 16.
  const std::vector<Case> requests = {
      {"first request", "979adb1ba2adb0449472f28611766ebeaee74bac5efaaf8b8749ab24e8"},
      {"", "f78b95864dfb4adc9dea9570fa1b2611"},
      {"second request, a little longer than the first",
       "8b647aa86d2f70ceaad59789df0f3f0b719661a44d18fe7f1c32f81cc1114bf75580b2bc4a1270ff11f005fc3a"
       "32723c7144ea5a6ba99418a0343555735d"},
  };
  for (const auto& c : requests) {
    std::string sealed, opened;
    ASSERT_TRUE(client.Seal(c.plain, sealed, nullptr));
    EXPECT_EQ(hex(sealed), c.sealed);
    ASSERT_TRUE(server.Open(sealed, 1024, opened, nullptr));
    EXPECT_EQ(opened, c.plain);
  }
  std::string answer;
  ASSERT_TRUE(server.Seal("an answer", answer, nullptr));
  // The first message in the server's direction, which has its own count, so the three requests
  // before it do not affect these bytes.
  EXPECT_EQ(hex(answer), "643c027eb958262508ddd89e5b1d1e134dc62366cad57679b9");
  unsigned char buf[64];
  size_t len = 0;
  ASSERT_TRUE(client.Open(answer, buf, sizeof buf, len, nullptr));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "an answer");
}

// One session carries a long run of messages of every size both ways, with
// refused ones in between, each under its own nonce.
TEST(LinkSession, LongRunsBothWaysWithRefusalsBetween) {
  unsigned char clientNonce[lc::kNonceBytes] = {1}, serverNonce[lc::kNonceBytes] = {2};
  const std::string secret = "long-run-secret-0123456789abcdef";
  lc::Session client(lc::Role::kClient, secret, clientNonce, serverNonce);
  lc::Session server(lc::Role::kServer, secret, clientNonce, serverNonce);
  std::vector<unsigned char> buf(kMaxDecodedBytes);
  for (size_t i = 0; i < 500; ++i) {
    SCOPED_TRACE(i);
    // Lengths run from 0 to 998 in steps of two, staying below the limit of 1024 given to Open.
    const std::string request(i * 2, static_cast<char>('a' + i % 26));
    // This overload of Seal gets a bare pointer and no capacity, so the caller must provide room
    // for the plaintext plus the tag.
    std::vector<unsigned char> sealed(request.size() + lc::kTagBytes);
    ASSERT_TRUE(client.Seal(request, sealed.data(), nullptr));
    std::string opened;
    ASSERT_TRUE(server.Open(std::string_view(reinterpret_cast<char*>(sealed.data()), sealed.size()),
                            1024, opened, nullptr));
    EXPECT_EQ(opened, request);

    // The remainder keeps each answer shorter than kMaxDecodedBytes, so it always fits in buf. The
    // fill byte follows i and includes zero, so lengths must not depend on a terminator.
    std::string answer(i * 61 % kMaxDecodedBytes, static_cast<char>(i));
    std::string wire;
    ASSERT_TRUE(server.Seal(answer, wire, nullptr));
    // Every seventh round, starting with i = 3, first offers a damaged copy. There the answer is
    // 183 bytes and the sealed form 199, so byte 99 is altered; the untouched message must still
    // open afterwards.
    if (i % 7 == 3) {
      std::string bad = wire;
      bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 1);
      size_t len = 0;
      EXPECT_FALSE(client.Open(bad, buf.data(), buf.size(), len, nullptr));
    }
    size_t len = 0;
    ASSERT_TRUE(client.Open(wire, buf.data(), buf.size(), len, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), len), answer);
  }
}

}  // namespace
