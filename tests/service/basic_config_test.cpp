#include "service/State/BasicConfig.h"

#include <gtest/gtest.h>

#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

using test::ReadFile;
using test::WriteFile;

TEST(BasicConfig, NewFileHoldsExactlyItsTwoLines) {
  test::TempDir dir;
  const std::string p = (dir / "BasicConfig.ini").string();
  ASSERT_TRUE(WriteNewBasicConfig(p));
  EXPECT_EQ(ReadFile(p), "[ConfigFileName]\r\nLastOpenConfigFileName=\r\n");
  EXPECT_EQ(ReadLastOpenConfigFileName(p), "");
}

TEST(BasicConfig, ReadsTheKeyAsProfileFilesDo) {
  struct Case {
    const char* what;
    std::string text;
    std::string value;
  } cases[] = {
      {"plain", "[ConfigFileName]\r\nLastOpenConfigFileName=/srv/a.ini\r\n", "/srv/a.ini"},
      {"any case, blanks, LF", "[configfilename]\n  lastopenconfigfilename = /srv/b.ini  \n", "/srv/b.ini"},
      {"quoted", "[ConfigFileName]\r\nLastOpenConfigFileName=\"/srv/c d.ini\"\r\n", "/srv/c d.ini"},
      {"key of another section", "[Other]\r\nLastOpenConfigFileName=/x\r\n[ConfigFileName]\r\n", ""},
      {"GBK bytes kept", "[ConfigFileName]\r\nLastOpenConfigFileName=/srv/\xC5\xE4\xD6\xC3.ini\r\n",
       "/srv/\xC5\xE4\xD6\xC3.ini"},
      {"no key", "[ConfigFileName]\r\n", ""},
  };
  test::TempDir dir;
  const std::string p = (dir / "BasicConfig.ini").string();
  EXPECT_EQ(ReadLastOpenConfigFileName(p), "") << "missing file";
  for (const auto& c : cases) {
    WriteFile(p, c.text);
    EXPECT_EQ(ReadLastOpenConfigFileName(p), c.value) << c.what;
  }
}

TEST(BasicConfig, WritingKeepsTheRestOfTheFile) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  } cases[] = {
      {"replaces", "[ConfigFileName]\r\nLastOpenConfigFileName=\r\n",
       "[ConfigFileName]\r\nLastOpenConfigFileName=/srv/a.ini\r\n"},
      {"other sections kept", "[A]\r\nx=1\r\n[configfilename]\r\nlastopenconfigfilename=old\r\n[B]\r\ny=2\r\n",
       "[A]\r\nx=1\r\n[configfilename]\r\nLastOpenConfigFileName=/srv/a.ini\r\n[B]\r\ny=2\r\n"},
      {"key added to its section", "[ConfigFileName]\r\nOther=1\r\n\r\n[B]\r\n",
       "[ConfigFileName]\r\nOther=1\r\nLastOpenConfigFileName=/srv/a.ini\r\n\r\n[B]\r\n"},
      {"section added", "[B]\r\ny=2\r\n", "[B]\r\ny=2\r\n[ConfigFileName]\r\nLastOpenConfigFileName=/srv/a.ini\r\n"},
      {"missing file", "", "[ConfigFileName]\r\nLastOpenConfigFileName=/srv/a.ini\r\n"},
  };
  test::TempDir dir;
  const std::string p = (dir / "BasicConfig.ini").string();
  for (const auto& c : cases) {
    std::filesystem::remove(p);
    if (!c.before.empty()) WriteFile(p, c.before);
    ASSERT_TRUE(WriteLastOpenConfigFileName(p, "/srv/a.ini")) << c.what;
    EXPECT_EQ(ReadFile(p), c.after) << c.what;
    EXPECT_EQ(ReadLastOpenConfigFileName(p), "/srv/a.ini") << c.what;
  }
}

// It names the configuration in use: the gateway's user alone reads it, also
// after a write over a file that others could read.
TEST(BasicConfig, TheFileIsTheOwnersOnly) {
  test::NoUmask noUmask;
  test::TempDir dir;
  const std::string p = (dir / "BasicConfig.ini").string();
  ASSERT_TRUE(WriteNewBasicConfig(p));
  EXPECT_EQ(test::ModeOf(p), 0600u);
  std::filesystem::permissions(p, std::filesystem::perms(0644));
  ASSERT_TRUE(WriteLastOpenConfigFileName(p, "/srv/a.ini"));
  EXPECT_EQ(test::ModeOf(p), 0600u);
  EXPECT_EQ(ReadLastOpenConfigFileName(p), "/srv/a.ini");
  // A file left aside by a write that died is no obstacle.
  WriteFile(p + ".tmp", "half");
  ASSERT_TRUE(WriteLastOpenConfigFileName(p, "/srv/b.ini"));
  EXPECT_EQ(ReadLastOpenConfigFileName(p), "/srv/b.ini");
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
}

TEST(BasicConfig, ValueWithLineBreakIsRefused) {
  test::TempDir dir;
  const std::string p = (dir / "BasicConfig.ini").string();
  ASSERT_TRUE(WriteNewBasicConfig(p));
  EXPECT_FALSE(WriteLastOpenConfigFileName(p, "/a.ini\r\n[X]"));
  EXPECT_EQ(ReadFile(p), "[ConfigFileName]\r\nLastOpenConfigFileName=\r\n");
}

}  // namespace
}  // namespace kelv
