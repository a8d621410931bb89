#include "platform/Gbk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelv {
namespace {

TEST(Gbk, SystemTextsBecomeGbkBytes) {
  struct Case {
    const char* utf8;
    std::string gbk;
  } cases[] = {
      {"程序启动", "\xB3\xCC\xD0\xF2\xC6\xF4\xB6\xAF"},
      {"提示", "\xCC\xE1\xCA\xBE"},
      {"abc|123", "abc|123"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Gbk(c.utf8), c.gbk) << c.utf8;
}

TEST(Gbk, CachedReferenceIsStable) {
  const std::string& a = Gbk("错误");
  const std::string& b = Gbk("错误");
  EXPECT_EQ(&a, &b);
}

TEST(Gbk, TextWithoutGbkFormIsAFault) { EXPECT_THROW(Gbk("\xF0\x9F\x98\x80"), std::runtime_error); }

// Bytes that are no UTF-8 (a file name from another system) each become one
// "?", and the characters around them are kept.
TEST(Gbk, BytesThatAreNoUtf8AreReplacedOneByOne) {
  struct Case {
    std::string utf8, gbk;
  } cases[] = {
      {"a\xFF\xFE" "b.ini", "a??b.ini"},
      {"\xF0" "abc", "?abc"},
      {"\xE9\xA2" "x", "?x"},
      {"\xC3", "?"},
      {"\x80" "题", "?" "\xCC\xE2"},
      {"\xF0\x9F\x98\x80" "a", "?a"},  // a character with no GBK form goes whole
  };
  for (const auto& c : cases) {
    bool ok = true;
    EXPECT_EQ(Utf8ToGbk(c.utf8, &ok), c.gbk) << c.utf8;
    EXPECT_FALSE(ok) << c.utf8;
  }
}

TEST(Gbk, RoundTripAndLossyDecode) {
  bool ok = false;
  EXPECT_EQ(GbkToUtf8(Utf8ToGbk("警告 abc", &ok)), "警告 abc");
  EXPECT_TRUE(ok);
  // A lone lead byte at the end and an invalid pair are replaced, not fatal.
  EXPECT_EQ(GbkToUtf8("a\x81"), "a\xEF\xBF\xBD");
  EXPECT_EQ(GbkToUtf8("\xFF" "b"), "\xEF\xBF\xBD" "b");
}

// Threads convert at once, each way, and a conversion cut short by a bad
// byte leaves nothing behind for the next one on the same thread.
TEST(Gbk, ConversionsOnManyThreadsAtOnce) {
  const std::string gbk = Utf8ToGbk("警告 abc 实时回报");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (Utf8ToGbk("警告 abc 实时回报") != gbk) ++wrong;
        if (GbkToUtf8(gbk) != "警告 abc 实时回报") ++wrong;
        if (GbkToUtf8("a\x81") != "a\xEF\xBF\xBD") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kelv
