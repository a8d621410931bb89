// The broadcast record helpers: the descrambling of scrambled broadcast
// datagrams and the status re-coding of 2.5 trade reports.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "messaging/BroadcastRecords.h"
#include "messaging/NewFunction.h"
#include "platform/Deployment.h"

namespace kelv {
namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// With all three constants 0 the register stays 0, so the keystream adds
// nothing and the pairs' bytes come out as they are.
TEST(UnscrambleBroadcast, LetterPairsGiveTheLowEightBitsOfTheirValue) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"A", ""},
      {"AA", Bytes({0})},
      {"AZ", Bytes({25})},
      {"BA", Bytes({26})},
      {"JV", Bytes({255})},
      {"KA", Bytes({4})},            // 260 wraps to 4
      {"ZZ", Bytes({675 & 0xFF})},
      {"AABAJ", Bytes({0, 26})},     // a last single letter is ignored
      {"DBDC", "OP"},                // 3*26+1 = 'O', 3*26+2 = 'P'
      {"aa", Bytes({(32 * 26 + 32) & 0xFF})},  // any byte counts from 'A'
  };
  for (const Case& c : cases) EXPECT_EQ(UnscrambleBroadcast(c.in, 0, 0, 0), c.out) << c.in;
}

TEST(UnscrambleBroadcast, KeystreamFeedsBackTheEncipheredByte) {
  // Start key 0x1234: the first byte is XORed with 0x12.
  EXPECT_EQ(UnscrambleBroadcast("CN", 0x1234, 3, 5), Bytes({0x41 ^ 0x12}));  // CN = 65
  // Next register: (0x41 + 0x1234) * 3 + 5 = 0x3764, so the second byte is XORed with 0x37.
  EXPECT_EQ(UnscrambleBroadcast("CNCN", 0x1234, 3, 5), Bytes({0x41 ^ 0x12, 0x41 ^ 0x37}));
  // Only the low 16 bits of each constant reach the output.
  EXPECT_EQ(UnscrambleBroadcast("CNCNAB", 0xABCD1234, 0x70003, 0x90005), UnscrambleBroadcast("CNCNAB", 0x1234, 3, 5));
}

TEST(UnscrambleBroadcast, ChangingAPairChangesThatByteAndEveryLaterOne) {
  const uint32_t key = 0x5A17, mult = 0x3F1D, add = 0x0B07;
  const std::string plain = "3    20,1,2,3,hello report";
  const std::string scrambled = ScrambleBroadcast(plain, key, mult, add);
  ASSERT_EQ(scrambled.size(), plain.size() * 2);
  EXPECT_EQ(UnscrambleBroadcast(scrambled, key, mult, add), plain);
  std::string changed = scrambled;
  changed[1] = changed[1] == 'A' ? 'B' : 'A';
  const std::string out = UnscrambleBroadcast(changed, key, mult, add);
  ASSERT_EQ(out.size(), plain.size());
  EXPECT_NE(out[0], plain[0]);
  // The first byte depends on the first pair and the start key only.
  EXPECT_EQ(UnscrambleBroadcast(changed.substr(0, 2), key, mult, add), out.substr(0, 1));
  EXPECT_NE(out.substr(1), plain.substr(1));
}

TEST(UnscrambleBroadcast, UsesTheDeploymentsConstants) {
  SetDeployment(nullptr);
  EXPECT_EQ(UnscrambleBroadcast("CNCN"), "");
  auto d = std::make_shared<DeploymentSettings>();
  d->broadcastStartKey = 0x1234;
  d->broadcastMultiplier = 3;
  d->broadcastAddend = 5;
  SetDeployment(d);
  EXPECT_EQ(UnscrambleBroadcast("CNCN"), UnscrambleBroadcast("CNCN", 0x1234, 3, 5));
  EXPECT_EQ(UnscrambleBroadcast(ScrambleBroadcast("100004abcd", 0x1234, 3, 5)), "100004abcd");
  SetDeployment(nullptr);
}

// A report of 25 fields; field 20 holds code, field 10 the account.
std::string Report(const std::string& code, bool trailingComma = true) {
  std::string r = "300120";
  for (int i = 1; i < 25; ++i) {
    r += ",";
    r += i == 20 ? code : i == 10 ? "880012" : "f" + std::to_string(i);
  }
  if (trailingComma) r += ",";
  return r;
}

TEST(ConvertReportStatus, RecodesFieldTwentyByItsFirstByte) {
  struct Case {
    const char* code;
    const char* now;
  } cases[] = {
      {"1", "3"}, {"2", "3"}, {"3", "5"}, {"4", "6"}, {"5", "0"}, {"6", "1"}, {"7", "C"},
      {"A", "2"}, {"B", "7"}, {"C", "8"}, {"E", "D"}, {"F", "9"}, {"G", "G"},
      {"12", "3"},  // only the first byte counts; the whole field is replaced
      {"C9", "8"}, {"9", ""}, {"D", ""}, {"a", ""}, {" 1", ""}, {"8", ""},
  };
  for (const Case& c : cases) {
    const std::string out = ConvertReportStatus(Report(c.code));
    EXPECT_EQ(out, Report(c.now, false)) << c.code;
    EXPECT_EQ(GetField(out, 20, ','), c.now) << c.code;
  }
}

TEST(ConvertReportStatus, KeepsTheOtherFieldsAndTheLengthDigits) {
  const std::string in = Report("1");
  const std::string out = ConvertReportStatus(in);
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.back(), ',');
  for (int i = 0; i < 25; ++i) {
    if (i == 20) continue;
    EXPECT_EQ(GetField(out, i, ','), GetField(in, i, ',')) << i;
  }
  EXPECT_EQ(out.substr(0, 6), "300120");  // the length is not recomputed
  // A report without the trailing "," comes back in its own shape.
  EXPECT_EQ(ConvertReportStatus(Report("4", false)), Report("6", false));
}

TEST(ConvertReportStatus, NoFieldTwentyOrABlankReportGivesTheEmptyText) {
  std::string twenty = "300050";
  for (int i = 1; i < 20; ++i) twenty += ",x";
  EXPECT_EQ(ConvertReportStatus(twenty), "");             // fields 0..19 only
  EXPECT_EQ(ConvertReportStatus(twenty + ","), "");       // field 20 empty
  EXPECT_EQ(ConvertReportStatus(twenty + ",,7"), "");     // field 20 empty, 21 not
  EXPECT_EQ(ConvertReportStatus(""), "");
  EXPECT_EQ(ConvertReportStatus(" \r\n\t "), "");
  // A field 20 right at the end, without a comma behind it.
  EXPECT_EQ(ConvertReportStatus(twenty + ",B"), twenty + ",7");
}

}  // namespace
}  // namespace kelv
