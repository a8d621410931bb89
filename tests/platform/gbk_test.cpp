#include "platform/Gbk.h"

#include <gtest/gtest.h>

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

TEST(Gbk, RoundTripAndLossyDecode) {
  bool ok = false;
  EXPECT_EQ(GbkToUtf8(Utf8ToGbk("警告 abc", &ok)), "警告 abc");
  EXPECT_TRUE(ok);
  // A lone lead byte at the end and an invalid pair are replaced, not fatal.
  EXPECT_EQ(GbkToUtf8("a\x81"), "a\xEF\xBF\xBD");
  EXPECT_EQ(GbkToUtf8("\xFF" "b"), "\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace kelv
