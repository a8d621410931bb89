/*
 * Checks how one key of an INI file is created, read and rewritten on disk. Each test works in a
 * temporary folder of its own and compares whole file contents byte for byte, so a changed line
 * end or a lost neighbouring line fails. The reader gives only a string, and an empty one stands
 * alike for a missing file, a missing key, an empty value and a file it will not take. The writers
 * report success as a bool, so the refusal tests check both the false result and that what was on
 * disk is still there.
 */
#include "service/State/BasicConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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
  // The empty value reads the same as no file at all, so a caller cannot tell the two apart by
  // this result.
  EXPECT_EQ(ReadLastOpenConfigFileName(p), "");
}

// Section and key match in any case, and the search ends with the first matching section: a key
// that stands only in a repeat of it reads as empty. Quotes come off only as a pair, so
// "/srv/c.ini with a single leading quote keeps it.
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
      {"first of two keys", "[ConfigFileName]\r\nLastOpenConfigFileName=/srv/a.ini\r\nlastopenconfigfilename=/srv/b.ini\r\n",
       "/srv/a.ini"},
      {"first of two sections", "[ConfigFileName]\r\nLastOpenConfigFileName=/a\r\n[CONFIGFILENAME]\r\nLastOpenConfigFileName=/b\r\n",
       "/a"},
      {"key only in a repeated section", "[ConfigFileName]\r\n[ConfigFileName]\r\nLastOpenConfigFileName=/b\r\n", ""},
      {"single quotes", "[ConfigFileName]\r\nLastOpenConfigFileName= '/srv/c d.ini' \r\n", "/srv/c d.ini"},
      {"lone quote kept", "[ConfigFileName]\r\nLastOpenConfigFileName=\"/srv/c.ini\r\n", "\"/srv/c.ini"},
      {"saved as UTF-8", "\xEF\xBB\xBF[ConfigFileName]\r\nLastOpenConfigFileName=/srv/a.ini\r\n", ""},
  };
  test::TempDir dir;
  const std::string p = (dir / "BasicConfig.ini").string();
  // This has to come before the loop, whose first pass creates the file.
  EXPECT_EQ(ReadLastOpenConfigFileName(p), "") << "missing file";
  for (const auto& c : cases) {
    WriteFile(p, c.text);
    EXPECT_EQ(ReadLastOpenConfigFileName(p), c.value) << c.what;
  }
}

// Only the value changes: the key keeps its spelling and the line its own ending. A key that is
// missing goes after the last filled line of the section, so with Other=1, a blank line and [B],
// it lands before the blank line. A new section is set off from earlier text by two blank lines.
TEST(BasicConfig, WritingKeepsTheRestOfTheFile) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  } cases[] = {
      {"replaces", "[ConfigFileName]\r\nLastOpenConfigFileName=\r\n",
       "[ConfigFileName]\r\nLastOpenConfigFileName=/srv/a.ini\r\n"},
      {"other sections kept", "[A]\r\nx=1\r\n[configfilename]\r\nlastopenconfigfilename=old\r\n[B]\r\ny=2\r\n",
       "[A]\r\nx=1\r\n[configfilename]\r\nlastopenconfigfilename=/srv/a.ini\r\n[B]\r\ny=2\r\n"},
      {"LF ends kept", "[ConfigFileName]\nLastOpenConfigFileName=old\n", "[ConfigFileName]\nLastOpenConfigFileName=/srv/a.ini\n"},
      {"first of two keys", "[ConfigFileName]\r\nLastOpenConfigFileName=x\r\nLastOpenConfigFileName=y\r\n",
       "[ConfigFileName]\r\nLastOpenConfigFileName=/srv/a.ini\r\nLastOpenConfigFileName=y\r\n"},
      {"key added to the first of two sections", "[ConfigFileName]\r\nA=1\r\n[ConfigFileName]\r\nLastOpenConfigFileName=old\r\n",
       "[ConfigFileName]\r\nA=1\r\nLastOpenConfigFileName=/srv/a.ini\r\n[ConfigFileName]\r\nLastOpenConfigFileName=old\r\n"},
      {"key added to its section", "[ConfigFileName]\r\nOther=1\r\n\r\n[B]\r\n",
       "[ConfigFileName]\r\nOther=1\r\nLastOpenConfigFileName=/srv/a.ini\r\n\r\n[B]\r\n"},
      {"section added", "[B]\r\ny=2\r\n", "[B]\r\ny=2\r\n\r\n\r\n[ConfigFileName]\r\nLastOpenConfigFileName=/srv/a.ini\r\n"},
      {"missing file", "", "[ConfigFileName]\r\nLastOpenConfigFileName=/srv/a.ini\r\n"},
  };
  test::TempDir dir;
  const std::string p = (dir / "BasicConfig.ini").string();
  for (const auto& c : cases) {
    // Starting without a file keeps one case from leaking into the next, and makes an empty
    // "before" mean a missing file rather than an empty one.
    std::filesystem::remove(p);
    if (!c.before.empty()) WriteFile(p, c.before);
    ASSERT_TRUE(WriteLastOpenConfigFileName(p, "/srv/a.ini")) << c.what;
    EXPECT_EQ(ReadFile(p), c.after) << c.what;
    // Reading back shows that the writer and the reader pick the same key when there are
    // duplicates.
    EXPECT_EQ(ReadLastOpenConfigFileName(p), "/srv/a.ini") << c.what;
  }
}

// It names the configuration in use: the gateway's user alone reads it, also
// after a write over a file that others could read.
TEST(BasicConfig, TheFileIsTheOwnersOnly) {
  // A umask of 077 would turn a file created as 0666 into 0600, and the mode checks would pass for
  // the wrong reason.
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
  // Checked again because the leftover was not created by the writer, and its mode must not end up
  // on the result.
  EXPECT_EQ(test::ModeOf(p), 0600u);
}

// The file is only ever replaced whole: where the folder takes no new file,
// the write fails and the file stays as it was.
TEST(BasicConfig, AFolderThatTakesNoNewFileLeavesTheFileAsItWas) {
  test::TempDir dir;
  const std::string p = (dir / "BasicConfig.ini").string();
  ASSERT_TRUE(WriteNewBasicConfig(p));
  // The file itself stays writable for its owner, so only the folder can make the write fail;
  // writing in place would succeed and show up in the comparison below.
  std::filesystem::permissions(p, std::filesystem::perms(0600));
  test::ReadOnly ro(dir.path());
  if (!ro.ok()) GTEST_SKIP() << "cannot make a folder read-only here";
  // Root passes permission checks whatever the mode bits say, so the write would succeed and prove
  // nothing.
  if (::access(dir.str().c_str(), W_OK) == 0) GTEST_SKIP() << "the read-only folder still takes files here";
  EXPECT_FALSE(WriteLastOpenConfigFileName(p, "/srv/a.ini"));
  EXPECT_EQ(ReadFile(p), "[ConfigFileName]\r\nLastOpenConfigFileName=\r\n");
}

// A file that is not GBK text, or a path that is no file, is left alone: it
// reads as empty and no write changes it.
TEST(BasicConfig, WhatIsNoGbkFileIsLeftAlone) {
  test::TempDir dir;
  const std::string marked = (dir / "BasicConfig.ini").string();
  // Apart from the three leading bytes of the UTF-8 mark this is a valid file, so the mark alone
  // causes the refusals.
  const std::string text = "\xEF\xBB\xBF[ConfigFileName]\r\nLastOpenConfigFileName=/srv/a.ini\r\n";
  WriteFile(marked, text);
  EXPECT_EQ(ReadLastOpenConfigFileName(marked), "");
  EXPECT_FALSE(WriteLastOpenConfigFileName(marked, "/srv/b.ini"));
  EXPECT_FALSE(WriteNewBasicConfig(marked));
  EXPECT_EQ(ReadFile(marked), text);

  const std::string fifo = (dir / "fifo.ini").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody holds the other end of the pipe, so a plain blocking open would hang here instead of
  // returning.
  EXPECT_EQ(ReadLastOpenConfigFileName(fifo), "");
  EXPECT_FALSE(WriteNewBasicConfig(fifo));
  EXPECT_FALSE(WriteLastOpenConfigFileName(fifo, "/srv/b.ini"));
  struct stat st {};
  // A write that renamed a new file over the path would leave a regular file here.
  EXPECT_TRUE(::stat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

// Written as it is, this value would end its line early and add a section [X] to the file. The
// unchanged content shows that it is refused before anything is replaced.
TEST(BasicConfig, ValueWithLineBreakIsRefused) {
  test::TempDir dir;
  const std::string p = (dir / "BasicConfig.ini").string();
  ASSERT_TRUE(WriteNewBasicConfig(p));
  EXPECT_FALSE(WriteLastOpenConfigFileName(p, "/a.ini\r\n[X]"));
  EXPECT_EQ(ReadFile(p), "[ConfigFileName]\r\nLastOpenConfigFileName=\r\n");
}

}  // namespace
}  // namespace kelv
