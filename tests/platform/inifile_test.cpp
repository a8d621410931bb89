/*
 * Drives the INI file class through real files in temporary folders and compares values, error
 * texts and the exact bytes left on disk. Most tests write a file, open an IniFile on its path,
 * call it and read the file back. Reads fall back to the caller's default when something is
 * missing or does not convert, while writes report failure by their result and LastError. The
 * object holds no lasting copy of the file, so outside changes show up in the next call. Tables of
 * cases pin down odd input: repeated names, quotes, line ends, other encodings and paths that are
 * no file.
 */
#include "platform/IniFile.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/ErrnoText.h"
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
    // A last line without a line end still counts: nl becomes the text's size, start then lies
    // past it and the loop ends.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    // Takes the CR of a CR LF pair off, so the same list fits files with either line end. A lone
    // CR does not split lines here.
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

// The whole value has to be a number in the int32 range, or the default comes back: "12abc" and
// "1.5" give 99, and so does 2147483648, one above the largest value, while -2147483648 just fits.
// Blanks around the number do not count.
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
  // The value is -5, so a number other than 0 and 1 reads as true as well.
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
  // Folding case byte by byte would turn 0x61 into 0x41 and find the other character's key. Only
  // real ASCII letters may be folded, not the second byte of a GBK pair.
  EXPECT_EQ(ini.ReadString("section", lower, "none"), "none");

  ASSERT_TRUE(ini.WriteString("SECTION", "KEY", "3"));
  // The write finds the line whatever the case of the names, and keeps the section and key as the
  // file spells them.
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
  // Looks at each LF in turn and wants a CR right before it, so a changed line written with a bare
  // LF would fail here.
  for (size_t i = 0; (i = after.find('\n', i)) != std::string::npos; ++i) EXPECT_EQ(after[i - 1], '\r');
  // Names come back in file order, not sorted: z stands before a.
  EXPECT_EQ(ini.ReadSection(sec), (std::vector<std::string>{key, "z", "a"}));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{sec, "Other"}));

  // A new key goes to the end of its section, a new section to the end.
  ASSERT_TRUE(ini.WriteString("Other", "y", val));
  ASSERT_TRUE(ini.WriteString(Gbk("登录提示"), Gbk("信息"), ""));
  EXPECT_EQ(ini.ReadSection("Other"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(ini.SectionExists(Gbk("登录提示")));
  // A key that is there with an empty value gives the empty string, not the default.
  EXPECT_EQ(ini.ReadString(Gbk("登录提示"), Gbk("信息"), "d"), "");
  EXPECT_NE(ReadFile(dir / "a.ini").find("; closing remark"), std::string::npos);
}

TEST(IniFile, WriteCreatesTheFileAndDeletesKeysAndSections) {
  TempDir dir;
  IniFile ini((dir / "n.ini").string());
  ASSERT_TRUE(ini.WriteString("A", "k", "v"));
  ASSERT_TRUE(ini.WriteString("A", "j", "w"));
  ASSERT_TRUE(ini.WriteString("B", "k", "v"));
  // A file the class makes gets CR LF line ends, and a new section is set off from the one before
  // by two blank lines.
  EXPECT_EQ(ReadFile(dir / "n.ini"), "[A]\r\nk=v\r\nj=w\r\n\r\n\r\n[B]\r\nk=v\r\n");
  ASSERT_TRUE(ini.DeleteKey("a", "K"));
  EXPECT_TRUE(ini.SectionExists("A"));
  EXPECT_EQ(ini.ReadSection("A"), std::vector<std::string>{"j"});
  ASSERT_TRUE(ini.DeleteKey("A", "j"));
  EXPECT_TRUE(ini.SectionExists("A"));  // an emptied section stays
  ASSERT_TRUE(ini.EraseSection("a"));
  EXPECT_FALSE(ini.SectionExists("A"));
  EXPECT_EQ(ini.ReadString("B", "k", ""), "v");
  // Deleting something that is not there counts as success, as the file is already in the wanted
  // state.
  EXPECT_TRUE(ini.EraseSection("nothing"));
  EXPECT_TRUE(ini.DeleteKey("B", "nothing"));
}

TEST(IniFile, WritesThatWouldBreakTheFileAreRefused) {
  TempDir dir;
  IniFile ini((dir / "n.ini").string());
  ASSERT_TRUE(ini.WriteString("A", "k", "v"));
  // Each of these would read back as something else. A line break in the value starts a new line,
  // "k=x" reads as key k with the value "x=v", "]" ends the section name early, and ";k" turns the
  // line into a comment. The NUL case needs its length given, or the string would stop before it.
  // An empty section name is refused too, although reads accept it for keys ahead of the first
  // section.
  const std::string bad[][3] = {{"A", "k", "two\nlines"}, {"A", "k", "cr\rhere"},
                                {"A", "k=x", "v"},       {"A]", "k", "v"},
                                {"A", ";k", "v"},        {"", "k", "v"},
                                {"A", "", "v"},          {"A", std::string("k\0", 2), "v"}};
  for (const auto& b : bad) {
    EXPECT_FALSE(ini.WriteString(b[0], b[1], b[2])) << b[0] << "/" << b[1] << "/" << b[2];
    EXPECT_FALSE(ini.LastError().empty());
  }
  // None of the refused writes has touched the file: it still holds just what the first write
  // made.
  EXPECT_EQ(ReadFile(dir / "n.ini"), "[A]\r\nk=v\r\n");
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
    // The failed write above left an error text, and a read that succeeds clears it. A caller must
    // fetch the text before the next call.
    EXPECT_TRUE(ini.LastError().empty());
    EXPECT_FALSE(ini.EraseSection("A"));
    EXPECT_EQ(ReadFile(file), "[A]\nk=v\n");
  }

  // A writable file in a read-only folder is rewritten in place; a new file
  // cannot be made there.
  TempDir dir2;
  const auto file2 = dir2 / "w.ini";
  WriteFile(file2, "[A]\nk=v\n");
  // Making or renaming a file needs write permission on its folder, so a write that depended on a
  // new file beside the old one would fail here. Changing the file's own bytes needs only
  // permission on the file.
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
  // Under the common umask of 022 a newly made file would usually have mode 0644, so 0640 shows
  // that the old file's mode was carried over.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A time is hours and minutes with optional seconds. The hour may have one digit, but minutes and
// seconds need two, so "8:30" passes and "12:3" does not. Ranges are checked as well, and nothing
// may follow, neither a colon nor "PM".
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
    // The result is compared only after success; these cases make no promise about ms when the
    // text is refused.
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
  EXPECT_EQ(ReadFile(dir / "t.ini"), "[T]\r\na=09:00:00\r\nd=2008-10-30\r\n");
  EXPECT_EQ(ini.ReadTime("T", "a", 0), TimeOfDayMs(9, 0));
  EXPECT_EQ(ini.ReadTime("T", "missing", 5), 5);
  // WriteString stores any one-line text, so a time out of range can get into the file; it is the
  // read that rejects it and gives the default.
  ASSERT_TRUE(ini.WriteString("T", "bad", "25:00"));
  EXPECT_EQ(ini.ReadTime("T", "bad", 7), 7);
  EXPECT_EQ(ini.ReadDate("T", "d", {}), (IniDate{2008, 10, 30}));
  // In turn: no leap year, the wrong separator, a two-digit year, a thirteenth month and a
  // one-digit month. Unlike the hour of a time, a month must have both digits.
  for (const char* bad : {"2009-02-29", "2008/10/30", "08-10-30", "2008-13-01", "2008-1-30"}) {
    ASSERT_TRUE(ini.WriteString("T", "bd", bad));
    EXPECT_EQ(ini.ReadDate("T", "bd", IniDate{1, 2, 3}), (IniDate{1, 2, 3})) << bad;
  }
  IniDate leap;
  // 2008 divides by 4 and not by 100, so it has a 29 February, unlike 2009 above.
  EXPECT_TRUE(ParseIniDate("2008-02-29", leap));
}

TEST(IniFile, TwoObjectsOnOneFileSeeEachOthersWrites) {
  TempDir dir;
  IniFile a((dir / "s.ini").string()), b((dir / "s.ini").string());
  ASSERT_TRUE(a.WriteString("A", "k", "1"));
  ASSERT_TRUE(b.WriteString("B", "k", "2"));
  // The first object wrote before section B existed. Were it to write from what it knew then, B
  // would be lost, so each write has to start from the file as it is now.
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
  // Only one digit changes and the size stays the same, so a check by size alone would miss it.
  WriteFile(path, "[A]\nk=2\nj=x\n");
  EXPECT_EQ(ini.ReadString("A", "k", ""), "2");
  EXPECT_TRUE(ini.SectionExists("A"));
  std::filesystem::remove(path);
  EXPECT_EQ(ini.ReadString("A", "k", "gone"), "gone");
  EXPECT_FALSE(ini.SectionExists("A"));
  // A file that is not there counts as readable: it has no values, but nothing stands in the way
  // of making it. Readable() is false only for something that exists and cannot be used.
  EXPECT_TRUE(ini.Readable());
  WriteFile(path, "[B]\nk=3\n");
  EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"B"});
  EXPECT_EQ(ini.ReadInteger("B", "k", 0), 3);
}

// A write changes only the line reads take (or adds one line to the first
// section of the name, or one section at the end): every other byte stays,
// including lines that are neither a section nor a key, a key's later
// duplicates and a repeated section that reads never see.
TEST(IniFile, WriteChangesOnlyTheLineItWrites) {
  // Writes go to the line that reads take. With "k" only in the repeated [a], reads do not see it,
  // so k=3 is added to the first [A], behind its last key x=1 and ahead of the comment on B. When
  // the line already reads as the wanted value, as k = 1 with its blanks or a quoted address does,
  // the bytes stay as they are.
  struct Case {
    const char* name;
    std::string before;
    const char *section, *key, *value;
    std::string after;
  } cases[] = {
      {"lines not understood", "[A]\nk=1\njunk line\n  [broken\n[B]\nx=1\n", "A", "k", "2",
       "[A]\nk=2\njunk line\n  [broken\n[B]\nx=1\n"},
      {"new key behind the last key", "[A]\nk=1\njunk line\n; about B\n[B]\nx=1", "A", "n", "v",
       "[A]\nk=1\nn=v\njunk line\n; about B\n[B]\nx=1"},
      {"new key at an unended end", "[A]\nk=1", "A", "n", "v", "[A]\nk=1\nn=v\n"},
      {"repeated section: the first one", "[A]\nk=1\n[B]\n[a]\nK = 2\n", "A", "k", "3",
       "[A]\nk=3\n[B]\n[a]\nK = 2\n"},
      {"duplicate key: the first line", "[XVParam]\r\nPort=1\r\nport=41311\r\n", "XVParam", "Port", "8008",
       "[XVParam]\r\nPort=8008\r\nport=41311\r\n"},
      {"key only in the repeat: added to the first", "[A]\nx=1\n; about B\n[B]\n[a]\nk=2\n", "A", "k", "3",
       "[A]\nx=1\nk=3\n; about B\n[B]\n[a]\nk=2\n"},
      {"quoted value that reads so: no rewrite", "[A]\nAddress = \"1.2.3.4\"\n", "A", "Address", "1.2.3.4",
       "[A]\nAddress = \"1.2.3.4\"\n"},
      {"quoted value replaced", "[A]\nAddress='1.2.3.4'\n", "A", "Address", "5.6.7.8", "[A]\nAddress=5.6.7.8\n"},
      {"same value: no rewrite", "[A]\nk = 1 \n", "A", "k", "1", "[A]\nk = 1 \n"},
      {"lone CR line ends", "[A]\rk=1\r[B]\rj=2\r", "B", "j", "5", "[A]\rk=1\r[B]\rj=5\r"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir / "a.ini";
    WriteFile(path, c.before);
    IniFile ini(path.string());
    // Everything readable is noted down before the write, to be compared with what is readable
    // after it.
    const std::vector<std::string> sections = ini.ReadSections();
    std::vector<std::vector<std::string>> before;
    for (const std::string& s : sections)
      for (const std::string& k : ini.ReadSection(s)) before.push_back({s, k, ini.ReadString(s, k, "\x01")});
    ASSERT_TRUE(ini.WriteString(c.section, c.key, c.value)) << c.name << ": " << ini.LastError();
    EXPECT_EQ(ReadFile(path), c.after) << c.name;
    EXPECT_EQ(ini.ReadString(c.section, c.key, ""), c.value) << c.name;
    // Each case writes into a section that exists, so the list of sections must stay the same.
    EXPECT_EQ(ini.ReadSections(), sections) << c.name;
    for (const auto& b : before) {
      // Passes over the key just written, whose value was meant to change; a key that happens to
      // hold the same value is passed over too. For the others the default "\x02" differs from the
      // noted value, so a key that vanished fails the comparison.
      if (IniFile(path.string()).ReadString(b[0], b[1], "") == c.value) continue;
      EXPECT_EQ(ini.ReadString(b[0], b[1], "\x02"), b[2]) << c.name << ": " << b[0] << "/" << b[1];
    }
  }
}

// Hand-edited files: a key or a section written twice, values in quotes.
// Reads see what the old profile calls saw: the first section of a name, the
// first line of a key in it, a value wholly inside one pair of quotes without
// them.
TEST(IniFile, ReadsAsTheOldProfileCallsRead) {
  // The section and key are bare pointers, some into texts that Gbk() returned. They outlast the
  // initialiser because Gbk() gives a reference to a cached string, not a temporary.
  struct Case {
    const char* what;
    std::string text;
    const char *section, *key;
    const char* value;  // nullptr: the key is not there
  } cases[] = {
      {"first of two keys", "[XVParam]\r\nPort=1\r\nPort=41311\r\n", "XVParam", "Port", "1"},
      {"first of two keys, other case", "[A]\nk=1\nK = 2\n", "a", "K", "1"},
      {"first of two keys, empty first", "[A]\nk=\nk=2\n", "A", "k", ""},
      {"repeated section", "[A]\nk=1\n[B]\nx=1\n[A]\nk=2\nj=3\n", "A", "k", "1"},
      {"repeated section's own key unseen", "[A]\nk=1\n[B]\nx=1\n[A]\nk=2\nj=3\n", "A", "j", nullptr},
      {"repeated section, other case", "[Sec]\nk=1\n[SEC]\nk=2\nj=3\n", "sec", "j", nullptr},
      {"repeat after an empty first", "[A]\n[a]\nk=2\n", "A", "k", nullptr},
      {"GBK section repeated", Gbk("[实时回报]\n接收广播端口=1\n[实时回报]\n接收广播端口=2\n"),
       Gbk("实时回报").c_str(), Gbk("接收广播端口").c_str(), "1"},
      {"keys ahead of any section", "k=1\nk=2\n[A]\nk=3\n", "", "k", "1"},
      {"double quotes", "[XVParam]\nAddress=\"1.2.3.4\"\n", "XVParam", "Address", "1.2.3.4"},
      {"single quotes", "[A]\nk='/srv/a b.ini'\n", "A", "k", "/srv/a b.ini"},
      {"blanks outside the quotes go", "[A]\nk =  \" a \"  \n", "A", "k", " a "},
      {"empty quotes", "[A]\nk=\"\"\n", "A", "k", ""},
      {"mismatched quotes", "[A]\nk=\"a'\n", "A", "k", "\"a'"},
      {"lone quote", "[A]\nk=\"\n", "A", "k", "\""},
      {"opening quote only", "[A]\nk='abc\n", "A", "k", "'abc"},
      {"quotes inside", "[A]\nk=a\"b\"c\n", "A", "k", "a\"b\"c"},
      {"one pair only comes off", "[A]\nk=\"\"a\"\"\n", "A", "k", "\"a\""},
      {"quotes in the first of two keys", "[A]\nk=\"1\"\nk=2\n", "A", "k", "1"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "a.ini", c.text);
    IniFile ini((dir / "a.ini").string());
    // The default "\x01" is in none of the files, so it tells a missing key from one whose value
    // is empty.
    EXPECT_EQ(ini.ReadString(c.section, c.key, "\x01"), c.value ? c.value : "\x01") << c.what;
    EXPECT_EQ(ini.ValueExists(c.section, c.key), c.value != nullptr) << c.what;
  }
  TempDir dir;
  WriteFile(dir / "p.ini", "[XVParam]\nPort=\"41311\"\nBPort=' 8009 '\nPort=1\n");
  IniFile ini((dir / "p.ini").string());
  // The quotes come off before the number is converted, so "41311" in quotes is a number, and '
  // 8009 ' loses its inner blanks as well. The later Port=1 is never reached.
  EXPECT_EQ(ini.ReadInteger("XVParam", "Port", 8008), 41311);
  EXPECT_EQ(ini.ReadInteger("XVParam", "BPort", 8008), 8009);
}

TEST(IniFile, ListsSeeOnlyTheFirstOfARepeatedSection) {
  TempDir dir;
  const auto path = dir / "d.ini";
  WriteFile(path, "; top\n[A]\nk=1\nj=x\nk=9\n[B]\nk=b\n[a]\nk=2\nn=3\nother text\n");
  IniFile ini(path.string());
  // k stands twice in the first [A] but is listed once, and n is left out because it is only in
  // the repeated section.
  EXPECT_EQ(ini.ReadSection("a"), (std::vector<std::string>{"k", "j"}));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(ini.SectionExists("a"));
  EXPECT_FALSE(ini.ValueExists("A", "n"));
  EXPECT_EQ(ini.ReadString("A", "n", "none"), "none");

  // Deletes reach every copy, so none that reads did not see turns up later.
  ASSERT_TRUE(ini.DeleteKey("A", "K"));
  // Had only the line k=1 gone, k=9 would be the first one left and the key would seem to come
  // back with another value. The copy in [a] goes too, while n=3 and the line that is no key stay.
  EXPECT_EQ(ReadFile(path), "; top\n[A]\nj=x\n[B]\nk=b\n[a]\nn=3\nother text\n");
  EXPECT_FALSE(ini.ValueExists("A", "k"));
  ASSERT_TRUE(ini.EraseSection("a"));
  // Both [A] and [a] go with all their lines, the one that is no key included; the comment ahead
  // of the first section belongs to none and stays.
  EXPECT_EQ(ReadFile(path), "; top\n[B]\nk=b\n");
  EXPECT_FALSE(ini.SectionExists("A"));
  EXPECT_EQ(ini.ReadString("A", "n", "none"), "none");
}

// The old platform wrote every file with CR LF; a file that has line ends of
// its own keeps them.
TEST(IniFile, NewFilesGetCrLfAndOldFilesKeepTheirLineEnds) {
  // The new section takes the line ends the file already uses, and CR LF when it has none to go
  // by. An unended last line is ended first, so "[A]" is followed by one line end, two blank lines
  // and then [New].
  struct Case {
    const char* what;
    const char* before;  // nullptr: no file
    std::string after;
  } cases[] = {
      {"missing file", nullptr, "[New]\r\nk=v\r\n"},
      {"empty file", "", "[New]\r\nk=v\r\n"},
      {"one line without an end", "[A]", "[A]\r\n\r\n\r\n[New]\r\nk=v\r\n"},
      {"LF", "[A]\nx=1\n", "[A]\nx=1\n\n\n[New]\nk=v\n"},
      {"CR LF", "[A]\r\nx=1\r\n", "[A]\r\nx=1\r\n\r\n\r\n[New]\r\nk=v\r\n"},
      {"lone CR", "[A]\rx=1\r", "[A]\rx=1\r\r\r[New]\rk=v\r"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir / "e.ini";
    if (c.before) WriteFile(path, c.before);
    IniFile ini(path.string());
    ASSERT_TRUE(ini.WriteString("New", "k", "v")) << c.what << ": " << ini.LastError();
    EXPECT_EQ(ReadFile(path), c.after) << c.what;
  }
  // A key added to a section of a file with LF ends gets LF too.
  TempDir dir;
  WriteFile(dir / "l.ini", "[A]\nx=1\n");
  ASSERT_TRUE(IniFile((dir / "l.ini").string()).WriteString("A", "k", "v"));
  EXPECT_EQ(ReadFile(dir / "l.ini"), "[A]\nx=1\nk=v\n");
}

// A file with a NUL byte, saved as UTF-16, or saved as UTF-8 with its mark is
// not the GBK text the gateway reads: it is refused, named with the reason,
// and no write touches it.
TEST(IniFile, TextThatIsNotGbkIsRefusedAndLeftAsItIs) {
  // Lengths are given because the texts contain NUL bytes. The literals are split ahead of the
  // digit 1, since "\01" would be read as one octal escape instead of a NUL and a "1".
  const std::string utf16le("\xFF\xFE[\0A\0]\0\r\0\n\0k\0=\0""1\0\r\0\n\0", 22);
  const std::string utf16be("\0[\0A\0]\0\n\0k\0=\0""1\0\n", 17);
  const std::string saveAsGbk = Gbk("请将它另存为GBK（ANSI）编码");
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"NUL in the third line", std::string("[A]\nk=1\nj=2\0tail\n[B]\nx=1\n", 25), Gbk("第3行")},
      {"UTF-16 with its mark", utf16le, Gbk("第1行")},
      {"UTF-16 without a mark", utf16be, Gbk("第1行")},
      {"UTF-8 mark", "\xEF\xBB\xBF[A]\nk=1\n[B]\nj=2\n", saveAsGbk},
      {"UTF-8 mark, CR LF, Chinese names", "\xEF\xBB\xBF[A]\r\nk=1\r\n[实时回报]\r\n接收广播端口=1\r\n", saveAsGbk},
      {"UTF-8 mark alone", "\xEF\xBB\xBF", saveAsGbk},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir / "z.ini";
    WriteFile(path, c.bytes);
    IniFile ini(path.string());
    EXPECT_FALSE(ini.Readable()) << c.name;
    const std::string error = ini.LastError();
    EXPECT_NE(error.find(path.string()), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    // In the NUL case this key stands ahead of the bad byte and B behind it, and neither is seen:
    // a refused file is not used in part.
    EXPECT_EQ(ini.ReadString("A", "k", "d"), "d") << c.name;
    EXPECT_EQ(ini.ReadInteger("A", "k", 5), 5) << c.name;
    EXPECT_FALSE(ini.SectionExists("B")) << c.name;
    EXPECT_FALSE(ini.WriteString("A", "k", "2")) << c.name;
    // The failed write gives the same text as the failed read: a write has to read the file first,
    // and stops there.
    EXPECT_EQ(ini.LastError(), error) << c.name;
    EXPECT_FALSE(ini.WriteString("New", "k", "2")) << c.name;
    EXPECT_FALSE(ini.DeleteKey("A", "k")) << c.name;
    EXPECT_FALSE(ini.EraseSection("A")) << c.name;
    EXPECT_EQ(ReadFile(path), c.bytes) << c.name;
  }
}

// A path that is no file is refused for what it is, and nothing waits on it:
// a FIFO without a writer would hold a plain open for ever.
TEST(IniFile, PathsThatAreNoFileAreRefusedWithoutWaiting) {
  TempDir dir;
  const std::string folder = (dir / "folder.ini").string();
  const std::string fifo = (dir / "fifo.ini").string();
  const std::string socket = (dir / "socket.ini").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Binding a Unix socket to a path makes an entry for it in the folder, which serves as the third
  // kind of path that is no file.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address holds the path in an array of fixed size. The path must be shorter than that, as
  // the copy below takes its closing NUL along.
  ASSERT_LT(socket.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {folder, Gbk("：是文件夹，不是配置文件")},
      {fifo, Gbk("：是命名管道（FIFO），不是配置文件")},
      {socket, Gbk("：是套接字，不是配置文件")},
      {"/dev/null", Gbk("：是设备文件，不是配置文件")},
  };
  for (const Case& c : cases) {
    IniFile ini(c.path);
    EXPECT_FALSE(ini.Readable()) << c.path;
    EXPECT_EQ(ini.LastError(), Gbk("读配置文件失败：") + c.path + c.reason);
    EXPECT_EQ(ini.ReadString("A", "k", "d"), "d") << c.path;
    EXPECT_FALSE(ini.SectionExists("A")) << c.path;
    EXPECT_FALSE(ini.WriteString("A", "k", "v")) << c.path;
    // WriteString reports a failed read, because it stops at reading the old content.
    // ReplaceIniFileBytes below needs no old content, so its text speaks of writing.
    EXPECT_EQ(ini.LastError(), Gbk("读配置文件失败：") + c.path + c.reason);
    EXPECT_FALSE(ini.EraseSection("A")) << c.path;
    EXPECT_FALSE(ini.DeleteKey("A", "k")) << c.path;
    std::string data, error;
    EXPECT_FALSE(ReadIniFileBytes(c.path, data, &error)) << c.path;
    EXPECT_EQ(error, Gbk("读配置文件失败：") + c.path + c.reason);
    EXPECT_FALSE(ReplaceIniFileBytes(c.path, "[A]\r\nk=v\r\n", &error)) << c.path;
    EXPECT_EQ(error, Gbk("写配置文件失败：") + c.path + c.reason);
  }
  ::close(sock);
  struct stat st {};
  EXPECT_TRUE(::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  // The refused writes left nothing behind in the folder, and the FIFO and the socket are still
  // what they were; a write that renamed a new file over them would have turned them into plain
  // files.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_TRUE(::stat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  EXPECT_TRUE(::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
}

// The file system's names are UTF-8, the texts GBK: the path in a reason is
// turned into GBK, and a byte that does not convert leaves the rest readable.
TEST(IniFile, ReasonsShowAChinesePathInGbk) {
  TempDir dir;
  const std::string folder = dir.str() + "/题目";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string marked = folder + "/设置.ini";
  WriteFile(marked, "\xEF\xBB\xBF[A]\r\n");
  const std::string gbkMarked = Gbk("读配置文件失败：") + dir.str() + Gbk("/题目/设置.ini");
  IniFile ini(marked);
  EXPECT_FALSE(ini.Readable());
  EXPECT_EQ(ini.LastError(), gbkMarked + Gbk("：文件是UTF-8编码（以EF BB BF开头），不是GBK文本，此文件不读也不改写；"
                                             "请将它另存为GBK（ANSI）编码"));
  // Two complete lines come first, so the NUL opens the third. The same object gives the new
  // reason, as Readable() looks at the file again.
  WriteFile(marked, std::string("[A]\r\nk=1\r\n\0", 11));
  EXPECT_FALSE(ini.Readable());
  EXPECT_EQ(ini.LastError(), gbkMarked + Gbk("：第3行不是GBK文本（空字节或UTF-16），此文件不读也不改写"));

  IniFile fresh(folder + "/新.ini");
  // The "=" in the key makes the write fail before any file exists. The reason then comes from
  // EINVAL, and the path is turned into GBK here as well.
  EXPECT_FALSE(fresh.WriteString("A", "k=", "v"));
  EXPECT_EQ(fresh.LastError(), Gbk("写配置文件失败：") + dir.str() + Gbk("/题目/新.ini") + ": " + ErrnoText(EINVAL));

  const std::string odd = dir.str() + "/a\xFF\xFE" "b.ini";
  ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
  IniFile oddIni(odd);
  EXPECT_FALSE(oddIni.Readable());
  EXPECT_EQ(oddIni.LastError(), Gbk("读配置文件失败：") + dir.str() + "/a??b.ini" + Gbk("：是文件夹，不是配置文件"));
}

TEST(IniFile, OversizedFileIsNeitherReadNorOverwritten) {
  TempDir dir;
  // Eight bytes over the limit, with a good key at the very start. Reading only as much as is
  // allowed would find k=v, so the default below shows that the file is refused whole; writing
  // back such a part would cut off the rest.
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
