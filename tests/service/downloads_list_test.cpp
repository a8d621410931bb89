// The 9002 file list over a folder made for the test: plain files or twins,
// three levels and not the fourth, each folder's entries in GBK byte order,
// sizes and last-write times, and what the list passes over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "platform/Gbk.h"
#include "service/Downloads/FileList.h"
#include "tests/service/downloads_fakes_test.h"

namespace kelv {
namespace {

namespace fs = std::filesystem;

// Reads the fields as local time. struct tm counts years from 1900 and months from 0, so 2024, 3,
// 13 goes in as 124, 2, 13; tm_isdst = -1 leaves it to mktime to find out whether daylight saving
// applies.
std::time_t LocalTimeOf(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Sets access and write time alike, with no fraction of a second. A link would get the time
// itself, not its target. The ASSERT leaves only this helper, so a caller goes on after a failure.
void SetModified(const fs::path& p, std::time_t t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class DownloadList : public ::testing::Test {
 protected:
  void SetUp() override {
    // The odd second of t1 shows the rounding in the lists, 31 becoming 30; the even 58 of t2
    // stays.
    const std::time_t t1 = LocalTimeOf(2024, 3, 13, 10, 20, 31);
    const std::time_t t2 = LocalTimeOf(2023, 12, 31, 23, 59, 58);
    struct F {
      const char* rel;
      size_t size;
      std::time_t t;
    };
    const F files[] = {
        {"a.exe", 10, t1},
        {"a.exe.Zzip", 5, t2},
        {"A.exe", 1, t1},
        {"b.zzip", 7, t2},
        {"z.txt", 0, t1},
        {".hidden", 3, t2},
        {"\xE6\x96\x87\xE4\xBB\xB6.txt", 12, t1},  // 文件.txt
        {"sub/c.dat", 20000, t2},
        {"sub/c.dat.Zzip", 300, t1},
        {"sub/deep/d.txt", 4, t1},
        {"sub/deep/deeper/e.txt", 9, t1},
        {"sub/deep/deeper/e.txt.Zzip", 9, t1},
        {"bad|name", 1, t1},
        {"back\\slash", 1, t1},
        {"col:on", 1, t1},
        {"\xFF\xFE", 1, t1},
        {".~a.exe.Zzip.tmp", 1, t1},
    };
    // The time is set after Put, since writing the file would move it again.
    for (const F& f : files) {
      rig.Put(f.rel, test::Pattern(f.size));
      SetModified(rig.File(f.rel), f.t);
    }
    // None of these four may show up in either list. The two links point at listed files, so
    // following them would add a line each.
    fs::create_directories(rig.File("empty"));
    fs::create_symlink(rig.File("a.exe"), rig.File("lnk"));
    fs::create_symlink(rig.File("a.exe.Zzip"), rig.File("lnk.Zzip"));
    ASSERT_EQ(::mkfifo(rig.File("fifo").c_str(), 0600), 0);
  }

  test::DownloadsRig rig;
};

TEST_F(DownloadList, PlainFilesOfThreeLevelsInOrder) {
  // Bytes decide the order: "." (2E), "A" (41), "a" (61), and the Chinese name last with its lead
  // byte CE. A folder's files stand where its name sorts. b.zzip counts as a plain file,
  // a.exe.Zzip does not.
  const std::string expected = std::string() +
                               ".hidden|3|20231231 23:59:58|\r\n"
                               "A.exe|1|20240313 10:20:30|\r\n"
                               "a.exe|10|20240313 10:20:30|\r\n"
                               "b.zzip|7|20231231 23:59:58|\r\n"
                               "sub\\c.dat|20000|20231231 23:59:58|\r\n"
                               "sub\\deep\\d.txt|4|20240313 10:20:30|\r\n"
                               "z.txt|0|20240313 10:20:30|\r\n" +
                               Gbk("文件.txt") + "|12|20240313 10:20:30|\r\n";
  rig.host.settings.ListPlainFiles = true;
  EXPECT_EQ(rig.downloads->ListDownloadFiles(), expected);
  EXPECT_EQ(ListDownloadFiles(rig.folder, true), expected);
}

TEST_F(DownloadList, TwinsOnlyWhenPlainFilesAreNotListed) {
  rig.host.settings.ListPlainFiles = false;
  // A twin is listed under its own name, size and time: 5 bytes and t2, not the 10 bytes and t1 of
  // a.exe. The twin of e.txt lies on the fourth level and is left out.
  EXPECT_EQ(rig.downloads->ListDownloadFiles(),
            "a.exe.Zzip|5|20231231 23:59:58|\r\n"
            "sub\\c.dat.Zzip|300|20240313 10:20:30|\r\n");
}

TEST_F(DownloadList, AFolderThatCannotBeReadGivesTheEmptyList) {
  EXPECT_EQ(ListDownloadFiles(rig.folder + "/missing", true), "");
  EXPECT_EQ(ListDownloadFiles(rig.File("a.exe").string(), true), "");
}

// Odd seconds go down, never up: 5 gives 04, 6 stays, and 23:59:59 becomes 23:59:58 instead of
// running into the next year.
TEST(DownloadListTime, TwoSecondResolution) {
  EXPECT_EQ(ListTimeText(LocalTimeOf(2024, 1, 2, 3, 4, 5)), "20240102 03:04:04");
  EXPECT_EQ(ListTimeText(LocalTimeOf(2024, 1, 2, 3, 4, 6)), "20240102 03:04:06");
  EXPECT_EQ(ListTimeText(LocalTimeOf(1999, 12, 31, 23, 59, 59)), "19991231 23:59:58");
}

}  // namespace
}  // namespace kelv
