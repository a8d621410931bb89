#include "messaging/Cl_crypt32.h"

#include <gtest/gtest.h>

#include "messaging/SysError.h"
#include "platform/Deployment.h"

namespace kelv {
namespace {

constexpr uint32_t kC1 = 0x0001ABCD;  // placeholders: the real ones are the upper system's
constexpr uint32_t kC2 = 0x00F00D17;
const std::string kFallback = "PLACEHOLDER-fallback-27char";

class Scrambler : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = std::make_shared<DeploymentSettings>();
    d->clientCipherKey = "12345678";
    d->scramblerC1 = kC1;
    d->scramblerC2 = kC2;
    d->scramblerFallback = kFallback;
    SetDeployment(d);
  }
  void TearDown() override { SetDeployment(nullptr); }
};

bool AllDigits(const std::string& s) {
  return s.find_first_not_of("0123456789") == std::string::npos;
}

TEST(ScrambleBytes, KeystreamByHand) {
  // S = 0x1234: first byte 'A' ^ 0x12 = 0x53; then
  // S = ((0x1234 + 0x53) * 3 + 5) mod 65536 = 0x379A: 'B' ^ 0x37 = 0x75.
  EXPECT_EQ(ScrambleBytes("AB", 0x1234, 3, 5), "\x53\x75");
  // Only the low 16 bits of each constant count.
  EXPECT_EQ(ScrambleBytes("AB", 0x51234, 0x20003, 0x70005), "\x53\x75");
  EXPECT_EQ(UnscrambleBytes("\x53\x75", 0x1234, 3, 5), "AB");
  EXPECT_EQ(ScrambleBytes("", 1, 2, 3), "");
}

TEST(Codes, BytesAsThreeDigitsAndBack) {
  EXPECT_EQ(BytesToCodes(std::string("\x00\x07\xff\x64", 4)), "000007255100");
  EXPECT_EQ(CodesToBytes("000007255100"), std::string("\x00\x07\xff\x64", 4));
  EXPECT_EQ(CodesToBytes("999256"), std::string("\xE7\x00", 2));  // above 255: modulo 256
  EXPECT_EQ(CodesToBytes("0000"), "");
  EXPECT_EQ(CodesToBytes(""), "");
  EXPECT_THROW(CodesToBytes("12a"), SysError);
  EXPECT_THROW(CodesToBytes("-12"), SysError);
}

TEST_F(Scrambler, EmptyPasswordIsJustN) {
  const std::string s = ScramblePassword("");
  ASSERT_EQ(s.size(), 6u);
  ASSERT_TRUE(AllDigits(s));
  const int n = std::stoi(s);
  EXPECT_GE(n, 100000);
  EXPECT_LE(n, 999998);
  EXPECT_EQ(UnscramblePassword(s), "");
}

TEST_F(Scrambler, PasswordRoundTripsWithFreshN) {
  const std::string pw = "a1b2c3";
  const std::string first = ScramblePassword(pw);
  ASSERT_EQ(first.size(), 24u);
  ASSERT_TRUE(AllDigits(first));
  EXPECT_EQ(UnscramblePassword(first), pw);
  // N is drawn anew each time: a few tries must give another text.
  std::string other = first;
  for (int i = 0; i < 5 && other == first; ++i) other = ScramblePassword(pw);
  EXPECT_NE(other, first);
  EXPECT_EQ(UnscramblePassword(other), pw);
}

// Texts worked out apart from this code, from the scheme as the header
// describes it, with the constants above.
struct Vector {
  uint32_t n;
  std::string plain, text;
};
const Vector kVectors[] = {
    {424242, "secret", "424242010090022029044178"},
    {424242, "0123456789", "424242073107135025203172034164221198"},
    {100000, "a1b2c3", "100000231046115120054095"},
    {999998, std::string("\x00\xff", 2), "999998066023"},
    {523417, "", "523417"},
};

TEST_F(Scrambler, UsesTheDeploymentConstants) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(UnscramblePassword(v.text), v.plain) << v.text;
    EXPECT_EQ(std::to_string(v.n) + BytesToCodes(ScrambleBytes(v.plain, v.n, v.n + kC1, kC2)), v.text) << v.text;
  }
  // N is drawn anew, so the scrambled text has no fixed form; it reads back
  // through the unscrambling the vectors fix.
  const std::string s = ScramblePassword("secret");
  EXPECT_EQ(UnscramblePassword(s), "secret");
}

TEST_F(Scrambler, EveryByteValueAndTheLongestText) {
  std::string all;
  for (int i = 0; i < 255; ++i) all.push_back(static_cast<char>(i + 1));
  const std::string s = ScramblePassword(all);
  EXPECT_EQ(s.size(), 6u + 3 * 255);
  EXPECT_EQ(UnscramblePassword(s), all);
  EXPECT_EQ(UnscramblePassword(ScramblePassword(std::string("\x00\xff", 2))),
            std::string("\x00\xff", 2));
}

TEST_F(Scrambler, TooLongTextIsRefused) {
  EXPECT_THROW(ScramblePassword(std::string(256, 'p')), SysError);
  // A code part of more than 255 bytes is not the scheme's either.
  EXPECT_EQ(UnscramblePassword("123456" + std::string(3 * 256, '1')), kFallback);
}

TEST_F(Scrambler, UndecodableTexts) {
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {"", kFallback},          {"12345", kFallback},
      {"12345a6", kFallback},    // the first six characters are not a number
      {" 12345000", kFallback},  // nor with a blank in them
      {"1234561234", ""},        // code part of 4 characters
      {"123456abc", kFallback},  // a group that is not a number
      {"12345600-", kFallback}, {"123456", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnscramblePassword(c.text), c.expected) << c.text;
    // The form without the fallback tells the fallback apart from a text
    // that unscrambles.
    std::string plain = "stale";
    const bool decoded = TryUnscramblePassword(c.text, plain);
    EXPECT_EQ(decoded, c.expected != kFallback) << c.text;
    EXPECT_EQ(plain, decoded ? c.expected : std::string()) << c.text;
  }
  std::string plain;
  EXPECT_TRUE(TryUnscramblePassword(ScramblePassword("k3y"), plain));
  EXPECT_EQ(plain, "k3y");
  EXPECT_FALSE(TryUnscramblePassword("123456" + std::string(3 * 256, '1'), plain));
  EXPECT_EQ(plain, "");
}

// The plain key is built in the caller's own storage, which its owner wipes,
// and a key the text held before is wiped where it lay, not just cut off.
TEST_F(Scrambler, PlainTextLivesOnlyInTheCallersStorage) {
  for (const char* key : {"short key", "a key longer than any inline text"}) {
    SCOPED_TRACE(key);
    std::string plain;
    plain.reserve(64);
    const char* storage = plain.data();
    ASSERT_TRUE(TryUnscramblePassword(ScramblePassword(key), plain));
    EXPECT_EQ(plain, key);
    EXPECT_EQ(plain.data(), storage);

    const std::size_t held = plain.size();
    EXPECT_FALSE(TryUnscramblePassword("12345", plain));
    EXPECT_EQ(plain, "");
    ASSERT_EQ(plain.data(), storage);
    EXPECT_EQ(std::string(storage, held), std::string(held, '\0'));
  }
}

TEST_F(Scrambler, ChangedGroupChangesThatByteAndTheRest) {
  const std::string plain = "0123456789";
  std::string text = "424242073107135025203172034164221198";  // its scrambled form with N 424242
  ASSERT_EQ(UnscramblePassword(text), plain);
  const size_t changed = 3;  // the fourth byte
  text[6 + 3 * changed + 2] = text[6 + 3 * changed + 2] == '0' ? '1' : '0';
  const std::string out = UnscramblePassword(text);
  ASSERT_EQ(out.size(), plain.size());
  EXPECT_EQ(out.substr(0, changed), plain.substr(0, changed));
  EXPECT_NE(out[changed], plain[changed]);
  size_t differing = 0;
  for (size_t i = changed + 1; i < plain.size(); ++i) differing += out[i] != plain[i];
  EXPECT_GT(differing, 0u);
}

TEST(ScramblerWithoutDeployment, RefusesAndFallsBackToEmpty) {
  SetDeployment(nullptr);
  EXPECT_THROW(ScramblePassword("pw"), SysError);
  EXPECT_EQ(UnscramblePassword("123456065"), "");
  std::string plain = "stale";
  EXPECT_FALSE(TryUnscramblePassword("123456065", plain));
  EXPECT_EQ(plain, "");
}

}  // namespace
}  // namespace kelv
