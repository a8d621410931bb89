// The monitoring-centre token library: known answers worked out apart from
// the code under test, with
//   printf '%s\0%s\0%s' KEYNO ACCOUNT COMPANY | openssl dgst -sha256 -hmac KEY -binary | head -c 15 | base64
// (and checked again with Python's hmac module), then the refusals.
#include "platform/CfmmcEncrypt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

namespace kelv::cfmmc {
namespace {

struct Result {
  int32_t code = 0;
  std::string token;
  char raw[32];
};

Result Call(int32_t keyNo, const char* key, const char* account, const char* company, int32_t size = kTokenSize) {
  Result r;
  std::memset(r.raw, '#', sizeof r.raw);
  r.code = CFMMCEncrypt(keyNo, key, account, company, r.raw, size);
  r.token.assign(r.raw, strnlen(r.raw, sizeof r.raw));
  return r;
}

TEST(CfmmcEncrypt, KnownAnswers) {
  struct Case {
    int32_t keyNo;
    std::string key, account, company, token;
  } cases[] = {
      {4, "k", "8001", "0001", "5XD3SS40bOCXsipB5SLr"},
      {0, "0123456789ABCDEFGHIJ", "880012", "123456789", "S9Yj4m6CXxs/+y+XNZKN"},
      // A key of GBK bytes, an empty account, the largest key number a
      // shifted key_id gives.
      {1073741823, "\xd6\xd0\xce\xc4key", "", "C", "pD1zCQAkTXFoziYR/KAg"},
      {-5, "secret", "880012", "0001", "GCh9Qr4tNL3i4ygaeRaF"},
      // Where the account ends and the company starts counts.
      {7, "key", "ab", "c", "sorEaK8DPYT4Z2GSsY8m"},
      {7, "key", "a", "bc", "7KyYZE00hF7aYtcC4PhR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const Result r = Call(c.keyNo, c.key.c_str(), c.account.c_str(), c.company.c_str());
    EXPECT_EQ(r.code, kOk);
    EXPECT_EQ(r.token, c.token);
    EXPECT_EQ(r.raw[kTokenSize], '\0');
  }
}

TEST(CfmmcEncrypt, TokenIsTwentyPrintableCharactersWhateverTheSize) {
  const Result exact = Call(4, "k", "8001", "0001", kTokenSize);
  const Result larger = Call(4, "k", "8001", "0001", 64);
  EXPECT_EQ(exact.token, larger.token);
  ASSERT_EQ(larger.token.size(), static_cast<size_t>(kTokenSize));
  for (const char c : larger.token) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << c;
  }
  // Nothing past the NUL is touched.
  EXPECT_EQ(larger.raw[kTokenSize + 1], '#');
}

TEST(CfmmcEncrypt, RefusalsLeaveTheTokenAlone) {
  const std::string longText(static_cast<size_t>(kMaxTextBytes) + 1, 'a');
  const std::string longest(static_cast<size_t>(kMaxTextBytes), 'a');
  struct Case {
    const char* what;
    const char *key, *account, *company;
    int32_t size, code;
  } cases[] = {
      {"no key", nullptr, "8001", "0001", kTokenSize, kBadArgument},
      {"no account", "k", nullptr, "0001", kTokenSize, kBadArgument},
      {"no company", "k", "8001", nullptr, kTokenSize, kBadArgument},
      {"size 19", "k", "8001", "0001", kTokenSize - 1, kBadArgument},
      {"negative size", "k", "8001", "0001", -1, kBadArgument},
      {"empty key", "", "8001", "0001", kTokenSize, kNoKey},
      {"key too long", longText.c_str(), "8001", "0001", kTokenSize, kBadArgument},
      {"account too long", "k", longText.c_str(), "0001", kTokenSize, kBadArgument},
      {"company too long", "k", "8001", longText.c_str(), kTokenSize, kBadArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = Call(4, c.key, c.account, c.company, c.size);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(std::string(r.raw, sizeof r.raw), std::string(sizeof r.raw, '#'));
  }
  EXPECT_EQ(CFMMCEncrypt(4, "k", "8001", "0001", nullptr, kTokenSize), kBadArgument);
  // The longest texts it reads still give a token.
  EXPECT_EQ(Call(4, longest.c_str(), longest.c_str(), longest.c_str()).code, kOk);
}

TEST(CfmmcEncrypt, EveryInputChangesTheToken) {
  const std::string base = Call(4, "k", "8001", "0001").token;
  EXPECT_NE(Call(5, "k", "8001", "0001").token, base);
  EXPECT_NE(Call(4, "K", "8001", "0001").token, base);
  EXPECT_NE(Call(4, "k", "8002", "0001").token, base);
  EXPECT_NE(Call(4, "k", "8001", "0002").token, base);
  EXPECT_EQ(Call(4, "k", "8001", "0001").token, base);
}

}  // namespace
}  // namespace kelv::cfmmc
