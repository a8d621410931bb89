#include "platform/Gbk.h"
#include "platform/HexText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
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
// "?", and the characters around them are kept. A well-formed character that
// merely has no GBK form is one "?", however many bytes it takes.
TEST(Gbk, BytesThatAreNoUtf8AreReplacedOneByOne) {
  struct Case {
    std::string utf8, gbk;
  } cases[] = {
      {"a\xFF\xFE" "b.ini", "a??b.ini"},
      {"\xF0" "abc", "?abc"},
      {"\xC3", "?"},
      {"\x80" "题", "?" "\xCC\xE2"},
      // A byte that opens no character takes no continuation bytes with it.
      {"a\xFF\x80\x80\x80" "b", "a????b"},
      {"a\xF5\x80\x80\x80" "b", "a????b"},
      {"\xF8\x88\x80\x80\x80", "?????"},
      {"\xFC\x84\x80\x80\x80\x80", "??????"},
      {"\xFE\xBF" "x", "??x"},
      // Lone continuation bytes.
      {"\x80\xBF" "a\xA0", "??a?"},
      // Overlong forms: two, three and four bytes.
      {"a\xC0\xAF" "b", "a??b"},
      {"\xC1\xBF", "??"},
      {"\xE0\x80\xAF", "???"},
      {"\xE0\x9F\xBF", "???"},
      {"\xF0\x80\x80\xAF", "????"},
      {"\xF0\x8F\xBF\xBF", "????"},
      // Surrogates, and code points past U+10FFFF.
      {"\xED\xA0\x80", "???"},
      {"\xED\xBF\xBF" "x", "???x"},
      {"\xF4\x90\x80\x80", "????"},
      // Sequences cut short, at the end and in the middle.
      {"\xE9\xA2" "x", "??x"},
      {"a\xE9\xA2", "a??"},
      {"\xF0\x9F\x98" "x", "???x"},
      {"a\xF0\x9F\x98", "a???"},
      {"\xF0\x9F" "题", "??" "\xCC\xE2"},
      {"\xE9" "题", "?" "\xCC\xE2"},
      // Well-formed characters with no GBK form go whole, the highest ones
      // short of the surrogates and of U+10FFFF included.
      {"\xF0\x9F\x98\x80" "a", "?a"},
      {"\xC3\x80" "a", "?a"},
      {"\xE0\xB8\x81" "a", "?a"},
      {"\xED\x9F\xBF" "a", "?a"},
      {"\xF4\x8F\xBF\xBF" "a", "?a"},
      // Chinese text around the bad bytes is kept.
      {"警\xC0\xAF" "告", "\xBE\xAF" "??" "\xB8\xE6"},
      {"题\xF0\x9F\x98\x80" "题\xE9\xA2", "\xCC\xE2" "?" "\xCC\xE2" "??"},
      {"\xED\xA0\x80" "警告", "???" "\xBE\xAF\xB8\xE6"},
  };
  for (const auto& c : cases) {
    bool ok = true;
    EXPECT_EQ(Utf8ToGbk(c.utf8, &ok), c.gbk) << HexText(c.utf8);
    EXPECT_FALSE(ok) << HexText(c.utf8);
  }
  // Text that ends inside a character whose last byte follows in memory: that
  // byte is none of the text's.
  const std::string whole = "a题";
  bool ok = true;
  EXPECT_EQ(Utf8ToGbk(std::string_view(whole).substr(0, 3), &ok), "a??");
  EXPECT_FALSE(ok);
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
