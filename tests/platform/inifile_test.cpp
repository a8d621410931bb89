#include "platform/IniFile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Gbk.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using test::ReadOnly;

// The lines of a file that hold anything, without their line ends.
std::vector<std::string> NonBlankLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    start = nl + 1;
  }
  return out;
}

TEST(IniFile, MissingFileSectionOrKeyGivesTheDefault) {
  TempDir dir;
  IniFile missing((dir / "none.ini").string());
  EXPECT_EQ(missing.ReadString("A", "k", "d"), "d");
  EXPECT_EQ(missing.ReadInteger("A", "k", 7), 7);
  EXPECT_FALSE(missing.SectionExists("A"));
  EXPECT_TRUE(missing.ReadSection("A").empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "none.ini"));  // reading makes nothing

  WriteFile(dir / "a.ini", "[A]\nk=v\n");
  IniFile ini((dir / "a.ini").string());
  EXPECT_EQ(ini.ReadString("B", "k", "d"), "d");
  EXPECT_EQ(ini.ReadString("A", "x", "d"), "d");
  EXPECT_EQ(ini.ReadString("A", "k", "d"), "v");
}

TEST(IniFile, IntegersAndBooleans) {
  TempDir dir;
  WriteFile(dir / "a.ini",
            "[N]\nplain=42\nneg=-5\nplus=+3\nblank=\nword=abc\nmixed=12abc\nspaced= 8 \n"
            "big=2147483647\ntoobig=2147483648\nsmall=-2147483648\nfloat=1.5\nzero=0\n");
  IniFile ini((dir / "a.ini").string());
  struct Case {
    const char* key;
    int32_t expected;
  } cases[] = {{"plain", 42},       {"neg", -5},    {"plus", 3},      {"blank", 99},
               {"word", 99},        {"mixed", 99},  {"spaced", 8},    {"big", 2147483647},
               {"toobig", 99},      {"small", INT32_MIN}, {"float", 99}, {"missing", 99}};
  for (const auto& c : cases) EXPECT_EQ(ini.ReadInteger("N", c.key, 99), c.expected) << c.key;
  EXPECT_FALSE(ini.ReadBool("N", "zero", true));
  EXPECT_TRUE(ini.ReadBool("N", "neg", false));
  EXPECT_TRUE(ini.ReadBool("N", "word", true));   // does not convert: default
  EXPECT_FALSE(ini.ReadBool("N", "word", false));
}

TEST(IniFile, NamesMatchWithoutCaseButGbkTrailBytesStayExact) {
  TempDir dir;
  // 0x81 0x41 and 0x81 0x61 are two different GBK characters whose second
  // bytes are "A" and "a".
  std::string upper = "\x81\x41", lower = "\x81\x61";
  WriteFile(dir / "a.ini", "[Section]\nKey=1\n" + upper + "=2\n");
  IniFile ini((dir / "a.ini").string());
  EXPECT_EQ(ini.ReadString("SECTION", "kEY", ""), "1");
  EXPECT_TRUE(ini.SectionExists("section"));
  EXPECT_EQ(ini.ReadString("section", upper, ""), "2");
  EXPECT_EQ(ini.ReadString("section", lower, "none"), "none");

  ASSERT_TRUE(ini.WriteString("SECTION", "KEY", "3"));
  EXPECT_EQ(ReadFile(dir / "a.ini"), "[Section]\nKey=3\n" + upper + "=2\n");
}

TEST(IniFile, WriteKeepsBytesCommentsOrderAndOtherSections) {
  TempDir dir;
  const std::string sec = Gbk("杂项设置"), key = Gbk("客户端最大连接数"), val = Gbk("中文值");
  const std::string before =
      "; head comment\r\n\r\n[" + sec + "]\r\n; about the key\r\n" + key + "=500\r\nz=" + val +
      "\r\na=1\r\n\r\n[Other]\r\nx=" + val + "\r\n; closing remark\r\n";
  WriteFile(dir / "a.ini", before);
  IniFile ini((dir / "a.ini").string());
  EXPECT_EQ(ini.ReadString(sec, "z", ""), val);
  ASSERT_TRUE(ini.WriteInteger(sec, key, 300));
  // The library lays out blank lines its own way; every other line stays,
  // byte for byte and in order, and so do the file's CR LF line ends.
  const std::string after = ReadFile(dir / "a.ini");
  EXPECT_EQ(NonBlankLines(after),
            (std::vector<std::string>{"; head comment", "[" + sec + "]", "; about the key",
                                      key + "=300", "z=" + val, "a=1", "[Other]", "x=" + val,
                                      "; closing remark"}));
  EXPECT_EQ(after.find("\n"), after.find("\r\n") + 1);
  for (size_t i = 0; (i = after.find('\n', i)) != std::string::npos; ++i) EXPECT_EQ(after[i - 1], '\r');
  EXPECT_EQ(ini.ReadSection(sec), (std::vector<std::string>{key, "z", "a"}));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{sec, "Other"}));

  // A new key goes to the end of its section, a new section to the end.
  ASSERT_TRUE(ini.WriteString("Other", "y", val));
  ASSERT_TRUE(ini.WriteString(Gbk("登录提示"), Gbk("信息"), ""));
  EXPECT_EQ(ini.ReadSection("Other"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(ini.SectionExists(Gbk("登录提示")));
  EXPECT_EQ(ini.ReadString(Gbk("登录提示"), Gbk("信息"), "d"), "");
  EXPECT_NE(ReadFile(dir / "a.ini").find("; closing remark"), std::string::npos);
}

TEST(IniFile, WriteCreatesTheFileAndDeletesKeysAndSections) {
  TempDir dir;
  IniFile ini((dir / "n.ini").string());
  ASSERT_TRUE(ini.WriteString("A", "k", "v"));
  ASSERT_TRUE(ini.WriteString("A", "j", "w"));
  ASSERT_TRUE(ini.WriteString("B", "k", "v"));
  EXPECT_EQ(ReadFile(dir / "n.ini"), "[A]\nk=v\nj=w\n\n\n[B]\nk=v\n");
  ASSERT_TRUE(ini.DeleteKey("a", "K"));
  EXPECT_TRUE(ini.SectionExists("A"));
  EXPECT_EQ(ini.ReadSection("A"), std::vector<std::string>{"j"});
  ASSERT_TRUE(ini.DeleteKey("A", "j"));
  EXPECT_TRUE(ini.SectionExists("A"));  // an emptied section stays
  ASSERT_TRUE(ini.EraseSection("a"));
  EXPECT_FALSE(ini.SectionExists("A"));
  EXPECT_EQ(ini.ReadString("B", "k", ""), "v");
  EXPECT_TRUE(ini.EraseSection("nothing"));
  EXPECT_TRUE(ini.DeleteKey("B", "nothing"));
}

TEST(IniFile, WritesThatWouldBreakTheFileAreRefused) {
  TempDir dir;
  IniFile ini((dir / "n.ini").string());
  ASSERT_TRUE(ini.WriteString("A", "k", "v"));
  const std::string bad[][3] = {{"A", "k", "two\nlines"}, {"A", "k", "cr\rhere"},
                                {"A", "k=x", "v"},       {"A]", "k", "v"},
                                {"A", ";k", "v"},        {"", "k", "v"},
                                {"A", "", "v"},          {"A", std::string("k\0", 2), "v"}};
  for (const auto& b : bad) {
    EXPECT_FALSE(ini.WriteString(b[0], b[1], b[2])) << b[0] << "/" << b[1] << "/" << b[2];
    EXPECT_FALSE(ini.LastError().empty());
  }
  EXPECT_EQ(ReadFile(dir / "n.ini"), "[A]\nk=v\n");
}

TEST(IniFile, ReadOnlyFileOrFolderReportsTheFailure) {
  TempDir dir;
  const auto file = dir / "ro.ini";
  WriteFile(file, "[A]\nk=v\n");
  {
    ReadOnly ro(file);
    if (!ro.ok()) GTEST_SKIP() << "cannot make a file read-only here";
    IniFile ini(file.string());
    EXPECT_FALSE(ini.WriteString("A", "k", "w"));
    EXPECT_NE(ini.LastError().find(file.string()), std::string::npos);
    EXPECT_EQ(ini.ReadString("A", "k", ""), "v");
    EXPECT_TRUE(ini.LastError().empty());
    EXPECT_FALSE(ini.EraseSection("A"));
    EXPECT_EQ(ReadFile(file), "[A]\nk=v\n");
  }

  // A writable file in a read-only folder is rewritten in place; a new file
  // cannot be made there.
  TempDir dir2;
  const auto file2 = dir2 / "w.ini";
  WriteFile(file2, "[A]\nk=v\n");
  ReadOnly ro(dir2.path());
  ASSERT_TRUE(ro.ok());
  IniFile ini2(file2.string());
  EXPECT_TRUE(ini2.WriteString("A", "k", "w")) << ini2.LastError();
  EXPECT_EQ(ini2.ReadString("A", "k", ""), "w");
  IniFile fresh((dir2 / "new.ini").string());
  EXPECT_FALSE(fresh.WriteString("A", "k", "v"));
  EXPECT_FALSE(fresh.LastError().empty());
}

TEST(IniFile, WriteKeepsTheFileMode) {
  TempDir dir;
  const auto file = dir / "m.ini";
  WriteFile(file, "[A]\nk=v\n");
  ::chmod(file.c_str(), 0640);
  IniFile ini(file.string());
  ASSERT_TRUE(ini.WriteString("A", "k", "w"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(IniFile, TimesAndDates) {
  struct Case {
    const char* text;
    bool ok;
    int32_t ms;
  } cases[] = {{"08:30:00", true, TimeOfDayMs(8, 30)}, {"8:30", true, TimeOfDayMs(8, 30)},
               {"08:30", true, TimeOfDayMs(8, 30)},    {"8:30:15", true, TimeOfDayMs(8, 30, 15)},
               {"23:59:59", true, TimeOfDayMs(23, 59, 59)},
               {"24:00:00", false, 0},                 {"12:60", false, 0},
               {"12:30:60", false, 0},                 {"123:00", false, 0},
               {"12:3", false, 0},                     {"12:30:", false, 0},
               {"", false, 0},                         {"noon", false, 0},
               {"12:30 PM", false, 0}};
  for (const auto& c : cases) {
    int32_t ms = -1;
    EXPECT_EQ(ParseIniTime(c.text, ms), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
  EXPECT_EQ(FormatIniTime(TimeOfDayMs(8, 5, 3)), "08:05:03");
  EXPECT_EQ(FormatIniTime(TimeOfDayMs(15, 2)), "15:02:00");

  TempDir dir;
  IniFile ini((dir / "t.ini").string());
  ASSERT_TRUE(ini.WriteTime("T", "a", TimeOfDayMs(9, 0)));
  ASSERT_TRUE(ini.WriteDate("T", "d", IniDate{2008, 10, 30}));
  EXPECT_EQ(ReadFile(dir / "t.ini"), "[T]\na=09:00:00\nd=2008-10-30\n");
  EXPECT_EQ(ini.ReadTime("T", "a", 0), TimeOfDayMs(9, 0));
  EXPECT_EQ(ini.ReadTime("T", "missing", 5), 5);
  ASSERT_TRUE(ini.WriteString("T", "bad", "25:00"));
  EXPECT_EQ(ini.ReadTime("T", "bad", 7), 7);
  EXPECT_EQ(ini.ReadDate("T", "d", {}), (IniDate{2008, 10, 30}));
  for (const char* bad : {"2009-02-29", "2008/10/30", "08-10-30", "2008-13-01", "2008-1-30"}) {
    ASSERT_TRUE(ini.WriteString("T", "bd", bad));
    EXPECT_EQ(ini.ReadDate("T", "bd", IniDate{1, 2, 3}), (IniDate{1, 2, 3})) << bad;
  }
  IniDate leap;
  EXPECT_TRUE(ParseIniDate("2008-02-29", leap));
}

TEST(IniFile, TwoObjectsOnOneFileSeeEachOthersWrites) {
  TempDir dir;
  IniFile a((dir / "s.ini").string()), b((dir / "s.ini").string());
  ASSERT_TRUE(a.WriteString("A", "k", "1"));
  ASSERT_TRUE(b.WriteString("B", "k", "2"));
  ASSERT_TRUE(a.WriteString("A", "j", "3"));
  EXPECT_EQ(b.ReadString("B", "k", ""), "2");
  EXPECT_EQ(b.ReadString("A", "j", ""), "3");
}

// Every read reads the file: a change made behind the object's back is seen
// at once, even one that keeps the file's size, and so are a file that goes
// and one that comes back.
TEST(IniFile, ReadsSeeEveryChangeOfTheFile) {
  TempDir dir;
  const auto path = dir / "s.ini";
  WriteFile(path, "[A]\nk=1\nj=x\n");
  IniFile ini(path.string());
  EXPECT_EQ(ini.ReadString("A", "k", ""), "1");
  EXPECT_EQ(ini.ReadString("A", "j", ""), "x");
  WriteFile(path, "[A]\nk=2\nj=x\n");
  EXPECT_EQ(ini.ReadString("A", "k", ""), "2");
  EXPECT_TRUE(ini.SectionExists("A"));
  std::filesystem::remove(path);
  EXPECT_EQ(ini.ReadString("A", "k", "gone"), "gone");
  EXPECT_FALSE(ini.SectionExists("A"));
  EXPECT_TRUE(ini.Readable());
  WriteFile(path, "[B]\nk=3\n");
  EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"B"});
  EXPECT_EQ(ini.ReadInteger("B", "k", 0), 3);
}

// A write changes only the line of the key it writes (or adds one line, or
// one section at the end): every other byte stays, including a first line
// that starts with EF BB BF (valid GBK text too), lines that are neither a
// section nor a key, and a key's earlier duplicates.
TEST(IniFile, WriteChangesOnlyTheLineItWrites) {
  struct Case {
    const char* name;
    std::string before;
    const char *section, *key, *value;
    std::string after;
  } cases[] = {
      {"leading EF BB BF", "\xEF\xBB\xBF[A]\nk=1\n[B]\nj=2\n", "B", "j", "3",
       "\xEF\xBB\xBF[A]\nk=1\n[B]\nj=3\n"},
      {"leading EF BB BF, new key", "\xEF\xBB\xBFx=0\r\n[B]\r\nj=2\r\n", "B", "n", "4",
       "\xEF\xBB\xBFx=0\r\n[B]\r\nj=2\r\nn=4\r\n"},
      {"lines not understood", "[A]\nk=1\njunk line\n  [broken\n[B]\nx=1\n", "A", "k", "2",
       "[A]\nk=2\njunk line\n  [broken\n[B]\nx=1\n"},
      {"new key behind the last key", "[A]\nk=1\njunk line\n; about B\n[B]\nx=1", "A", "n", "v",
       "[A]\nk=1\nn=v\njunk line\n; about B\n[B]\nx=1"},
      {"new key at an unended end", "[A]\nk=1", "A", "n", "v", "[A]\nk=1\nn=v\n"},
      {"duplicate key: the one read", "[A]\nk=1\n[B]\n[a]\nK = 2\n", "A", "k", "3",
       "[A]\nk=1\n[B]\n[a]\nK=3\n"},
      {"same value: no rewrite", "[A]\nk = 1 \n", "A", "k", "1", "[A]\nk = 1 \n"},
      {"lone CR line ends", "[A]\rk=1\r[B]\rj=2\r", "B", "j", "5", "[A]\rk=1\r[B]\rj=5\r"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir / "a.ini";
    WriteFile(path, c.before);
    IniFile ini(path.string());
    const std::vector<std::string> sections = ini.ReadSections();
    std::vector<std::vector<std::string>> before;
    for (const std::string& s : sections)
      for (const std::string& k : ini.ReadSection(s)) before.push_back({s, k, ini.ReadString(s, k, "\x01")});
    ASSERT_TRUE(ini.WriteString(c.section, c.key, c.value)) << c.name << ": " << ini.LastError();
    EXPECT_EQ(ReadFile(path), c.after) << c.name;
    EXPECT_EQ(ini.ReadString(c.section, c.key, ""), c.value) << c.name;
    EXPECT_EQ(ini.ReadSections(), sections) << c.name;
    for (const auto& b : before) {
      if (IniFile(path.string()).ReadString(b[0], b[1], "") == c.value) continue;
      EXPECT_EQ(ini.ReadString(b[0], b[1], "\x02"), b[2]) << c.name << ": " << b[0] << "/" << b[1];
    }
  }
}

TEST(IniFile, DuplicatesReadTheLastLineAndDeletesDropEveryOne) {
  TempDir dir;
  const auto path = dir / "d.ini";
  WriteFile(path, "; top\n[A]\nk=1\nj=x\n[B]\nk=b\n[a]\nk=2\nother text\n");
  IniFile ini(path.string());
  EXPECT_EQ(ini.ReadString("A", "k", ""), "2");
  EXPECT_EQ(ini.ReadSection("a"), (std::vector<std::string>{"k", "j"}));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"A", "B"}));
  ASSERT_TRUE(ini.DeleteKey("A", "K"));
  EXPECT_EQ(ReadFile(path), "; top\n[A]\nj=x\n[B]\nk=b\n[a]\nother text\n");
  ASSERT_TRUE(ini.EraseSection("a"));
  EXPECT_EQ(ReadFile(path), "; top\n[B]\nk=b\n");
}

// A file with a NUL byte or saved as UTF-16 is not GBK text: it is refused,
// named with the line, and no write touches it.
TEST(IniFile, NulOrUtf16FileIsRefusedAndLeftAsItIs) {
  const std::string utf16le("\xFF\xFE[\0A\0]\0\r\0\n\0k\0=\0""1\0\r\0\n\0", 22);
  const std::string utf16be("\0[\0A\0]\0\n\0k\0=\0""1\0\n", 17);
  struct Case {
    const char* name;
    std::string bytes;
    int line;
  } cases[] = {
      {"NUL in the third line", std::string("[A]\nk=1\nj=2\0tail\n[B]\nx=1\n", 25), 3},
      {"UTF-16 with its mark", utf16le, 1},
      {"UTF-16 without a mark", utf16be, 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir / "z.ini";
    WriteFile(path, c.bytes);
    IniFile ini(path.string());
    EXPECT_FALSE(ini.Readable()) << c.name;
    const std::string error = ini.LastError();
    EXPECT_NE(error.find(path.string()), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(Gbk("第") + std::to_string(c.line) + Gbk("行")), std::string::npos)
        << c.name << ": " << error;
    EXPECT_EQ(ini.ReadString("A", "k", "d"), "d") << c.name;
    EXPECT_FALSE(ini.WriteString("A", "k", "2")) << c.name;
    EXPECT_EQ(ini.LastError(), error) << c.name;
    EXPECT_FALSE(ini.WriteString("New", "k", "2")) << c.name;
    EXPECT_FALSE(ini.DeleteKey("A", "k")) << c.name;
    EXPECT_FALSE(ini.EraseSection("A")) << c.name;
    EXPECT_EQ(ReadFile(path), c.bytes) << c.name;
  }
}

TEST(IniFile, OversizedFileIsNeitherReadNorOverwritten) {
  TempDir dir;
  std::string big = "[A]\nk=v\n" + std::string(kIniMaxFileSize, ';');
  WriteFile(dir / "big.ini", big);
  IniFile ini((dir / "big.ini").string());
  EXPECT_EQ(ini.ReadString("A", "k", "d"), "d");
  EXPECT_FALSE(ini.LastError().empty());
  EXPECT_FALSE(ini.WriteString("A", "k", "w"));
  EXPECT_EQ(ReadFile(dir / "big.ini").size(), big.size());
}

}  // namespace
}  // namespace kelv
