// The ".Zzip" twins: one zlib stream at the best compression of the whole
// file, made for the plain files of three levels, written whole or not at
// all, never through a link, stale ones dropped, made on their own thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "service/Downloads/DownloadPath.h"
#include "service/Downloads/FileList.h"
#include "service/Downloads/ZzipTwins.h"
#include "tests/service/downloads_fakes_test.h"

namespace kelv {
namespace {

namespace fs = std::filesystem;

// The whole stream inflated; nullopt unless it is one complete zlib stream
// and nothing follows it.
std::optional<std::string> Inflate(const std::string& z) {
  // The zeroed struct gives zlib null allocator hooks, which make it use its own, and no input yet
  // when inflateInit looks at it.
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return std::nullopt;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Each pass offers a fresh 64 KiB buffer and keeps only the part inflate filled. A stream cut
  // short does not spin here: once inflate can make no progress it returns Z_BUF_ERROR, and
  // damaged data gives Z_DATA_ERROR, so both leave the loop.
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  }
  // Z_STREAM_END is given only after the checksum at the end has matched. Input still unread at
  // that point means bytes follow the stream, such as the tail of a longer, older twin.
  const bool whole = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  if (!whole) return std::nullopt;
  return out;
}

std::string CompressBest(const std::string& plain) {
  // compressBound is the worst case, so compress2 cannot run out of room. n goes in as the
  // capacity and comes back as the length written, which the resize then cuts to.
  uLongf n = compressBound(static_cast<uLong>(plain.size()));
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(plain.data()),
            static_cast<uLong>(plain.size()), Z_BEST_COMPRESSION);
  z.resize(n);
  return z;
}

// symlink_status looks at the entry itself, so a link counts as existing even when its target is
// gone.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::vector<std::string> TempsIn(const std::string& folder) {
  std::vector<std::string> temps;
  // Goes through all levels. rfind with position 0 can match only at the start of the name, so a
  // ".~" further in does not count.
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().filename().string().rfind(".~", 0) == 0) temps.push_back(e.path().string());
  return temps;
}

TEST(ZzipCompress, WholeFileAsOneStreamAtTheBestCompression) {
  test::TempDir dir;
  // The sizes sit on both sides of the chunk limit, where a loop that reads by chunks could drop
  // or repeat a byte, besides the empty file and one of several thousand bytes.
  for (size_t size : {size_t{0}, size_t{1}, kZzipChunk - 1, kZzipChunk, kZzipChunk + 1, size_t{100000}}) {
    // Half of it repeats, so that compression has something to find.
    std::string plain = test::Pattern(size / 2, static_cast<unsigned>(size));
    // Halving an odd size rounds down, so the resize fills the missing last byte: for size 1 the
    // half is 0 and the text is just "x".
    plain += plain;
    plain.resize(size, 'x');
    test::WriteFile(dir / "src", plain);
    const int src = ::open((dir / "src").c_str(), O_RDONLY);
    const int dst = ::open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(src, 0);
    ASSERT_GE(dst, 0);
    // Read from the start whatever the descriptor's position.
    ::lseek(src, static_cast<off_t>(size / 3), SEEK_SET);
    // With 100000 bytes the position stands at 33333; a run that began there would lose the first
    // third and fail the comparison below.
    EXPECT_TRUE(CompressStream(src, dst)) << size;
    ::close(src);
    ::close(dst);
    const std::string z = test::ReadFile(dir / "dst");
    ASSERT_GE(z.size(), 2u);
    // The first byte names deflate with a 32 KiB window. The second has the highest compression
    // level in its top two bits and makes the pair a multiple of 31, as zlib headers require:
    // 0x78DA is 30938, or 31 * 998.
    EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78) << size;
    EXPECT_EQ(static_cast<unsigned char>(z[1]), 0xDA) << size;  // level 9
    EXPECT_EQ(Inflate(z), plain) << size;
    // Stricter than inflating: a flush between chunks would still give back the same text but
    // would change the compressed bytes.
    EXPECT_EQ(z, CompressBest(plain)) << size;
  }
}

TEST(ZzipCompress, ACancelledRunStops) {
  test::TempDir dir;
  test::WriteFile(dir / "src", test::Pattern(100000));
  const int src = ::open((dir / "src").c_str(), O_RDONLY);
  const int dst = ::open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Set before the call, so the outcome does not hang on timing.
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(CompressStream(src, dst, &cancel));
  ::close(src);
  ::close(dst);
}

class ZzipTwin : public ::testing::Test {
 protected:
  // The suffix goes after the whole name and replaces no extension: "a.exe" has the twin
  // "a.exe.Zzip".
  std::string Twin(const std::string& rel) { return test::ReadFile(rig.File(rel + ".Zzip")); }
  test::DownloadsRig rig;
};

TEST_F(ZzipTwin, MadeBesideThePlainFileAndRemade) {
  rig.Put("a.exe", test::Pattern(50000, 1));
  MakeZzipTwin(rig.File("a.exe").string());
  EXPECT_EQ(Inflate(Twin("a.exe")), test::Pattern(50000, 1));
  // The second content is far shorter than the first, so a twin overwritten in place without being
  // cut would keep old bytes at its end and Inflate would give nullopt.
  rig.Put("a.exe", test::Pattern(7, 2));
  MakeZzipTwin(rig.File("a.exe").string());
  EXPECT_EQ(Inflate(Twin("a.exe")), test::Pattern(7, 2));
  EXPECT_TRUE(TempsIn(rig.folder).empty());
}

TEST_F(ZzipTwin, OnlyForRegularPlainFiles) {
  rig.Put("x.Zzip", "already a twin");
  rig.Put("b.zzip", "lower case: a plain file");
  fs::create_directories(rig.File("dir"));
  // The link leads to a regular file, so a check that followed links would take it for one and
  // make a twin.
  fs::create_symlink(rig.File("b.zzip"), rig.File("lnk"));
  for (const char* name : {"x.Zzip", "b.zzip", "dir", "lnk", "missing"}) MakeZzipTwin(rig.File(name).string());
  EXPECT_FALSE(Exists(rig.File("x.Zzip.Zzip")));
  EXPECT_EQ(Inflate(Twin("b.zzip")), "lower case: a plain file");
  EXPECT_FALSE(Exists(rig.File("dir.Zzip")));
  EXPECT_FALSE(Exists(rig.File("lnk.Zzip")));
  EXPECT_FALSE(Exists(rig.File("missing.Zzip")));
}

TEST_F(ZzipTwin, AFailedCompressionLeavesNoTwin) {
  rig.Put("a.exe", "new content");
  // A sound twin of the old content: if it outlived the failure, it would stand beside a file it
  // no longer matches.
  rig.Put("a.exe.Zzip", CompressBest("old content"));
  // The name the twin is written under is taken by a folder: the write fails.
  fs::create_directories(rig.File(TwinTempName("a.exe")));
  MakeZzipTwin(rig.File("a.exe").string());
  EXPECT_FALSE(Exists(rig.File("a.exe.Zzip")));
  EXPECT_TRUE(fs::is_directory(rig.File(TwinTempName("a.exe"))));
  // a.exe is still in the folder, so the empty list also shows that this mode leaves out plain
  // files, as well as the folder under the temporary name.
  EXPECT_EQ(ListDownloadFiles(rig.folder, false), "");
}

TEST_F(ZzipTwin, NeverWrittenThroughALink) {
  test::WriteFile(rig.dir / "outside", "keep me");
  rig.Put("a.exe", "content");
  // The link sits at the temporary name, where the writing begins; an open that followed it would
  // overwrite the file outside the downloads.
  fs::create_symlink(rig.dir / "outside", rig.File(TwinTempName("a.exe")));
  MakeZzipTwin(rig.File("a.exe").string());
  EXPECT_EQ(test::ReadFile(rig.dir / "outside"), "keep me");
  EXPECT_FALSE(Exists(rig.File("a.exe.Zzip")));
}

TEST_F(ZzipTwin, ThreeLevelsAndNotTheFourth) {
  rig.Put("a.exe", "1");
  rig.Put("sub/b.dll", "2");
  rig.Put("sub/deep/c.ini", "3");
  rig.Put("sub/deep/deeper/d.txt", "4");
  // With no "sub/e" beside it this twin has nothing to be made from; it must get no twin of its
  // own and still be listed below.
  rig.Put("sub/e.Zzip", "a twin without a file");
  MakeZzipTwins(rig.folder);
  EXPECT_EQ(Inflate(Twin("a.exe")), "1");
  EXPECT_EQ(Inflate(Twin("sub/b.dll")), "2");
  EXPECT_EQ(Inflate(Twin("sub/deep/c.ini")), "3");
  EXPECT_FALSE(Exists(rig.File("sub/deep/deeper/d.txt.Zzip")));
  EXPECT_FALSE(Exists(rig.File("sub/e.Zzip.Zzip")));
  const std::string list = ListDownloadFiles(rig.folder, false);
  // Rows start with the path relative to the folder, with backslashes, and the bar closes the
  // name, so a longer name cannot match by its beginning.
  for (const char* row : {"a.exe.Zzip|", "sub\\b.dll.Zzip|", "sub\\deep\\c.ini.Zzip|", "sub\\e.Zzip|"})
    EXPECT_NE(list.find(row), std::string::npos) << row << " in " << list;
}

TEST_F(ZzipTwin, TwinsOlderThanTheirFileAreDroppedFirst) {
  rig.Put("old.exe", "changed since its twin was made");
  rig.Put("old.exe.Zzip", CompressBest("what it was"));
  rig.Put("new.exe", "unchanged");
  rig.Put("new.exe.Zzip", CompressBest("unchanged"));
  const std::time_t now = std::time(nullptr);
  // utimensat takes the access time first, then the modification time. A whole hour either way
  // keeps the order clear of the file system's time resolution.
  const timespec past[2] = {{now - 3600, 0}, {now - 3600, 0}};
  const timespec future[2] = {{now + 3600, 0}, {now + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, rig.File("old.exe.Zzip").c_str(), past, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, rig.File("new.exe.Zzip").c_str(), future, 0), 0);
  DropStaleTwins(rig.folder);
  EXPECT_FALSE(Exists(rig.File("old.exe.Zzip")));
  EXPECT_EQ(Inflate(Twin("new.exe")), "unchanged");
}

TEST_F(ZzipTwin, MadeOnTheirOwnThreadFromTheDownloads) {
  rig.Put("a.exe", test::Pattern(300000, 3));
  rig.Put("sub/b.dll", test::Pattern(1000, 4));
  rig.downloads->StartZzipTwins();
  // The twins are made on another thread, so their files can be read only after this wait.
  rig.downloads->WaitZzipTwins();
  EXPECT_FALSE(rig.downloads->ZzipTwinsBusy());
  EXPECT_EQ(Inflate(Twin("a.exe")), test::Pattern(300000, 3));
  EXPECT_EQ(Inflate(Twin("sub/b.dll")), test::Pattern(1000, 4));
  // Each start remakes them.
  rig.Put("a.exe", "smaller");
  rig.downloads->StartZzipTwins();
  rig.downloads->WaitZzipTwins();
  EXPECT_EQ(Inflate(Twin("a.exe")), "smaller");
}

// A run that is ended leaves either a whole twin or none, and nothing half
// written under any name.
TEST_F(ZzipTwin, ARunEndedHalfWayLeavesNothingHalfWritten) {
  // Four files of 2 MB give the run enough work for Stop to land in the middle, though the checks
  // hold wherever it lands.
  for (int i = 0; i < 4; ++i) rig.Put("f" + std::to_string(i), test::Pattern(2'000'000, static_cast<unsigned>(i)));
  TZzipTwinMaker maker;
  maker.Start(rig.folder);
  // Stop has to return only after the run has ended, or the folder could still change while it is
  // looked through.
  maker.Stop();
  EXPECT_FALSE(maker.Busy());
  EXPECT_TRUE(TempsIn(rig.folder).empty());
  for (int i = 0; i < 4; ++i) {
    const fs::path twin = rig.File("f" + std::to_string(i) + ".Zzip");
    // None of the four twins is required: f0 may be finished and the others absent. Whatever
    // stands under a final name must be complete.
    if (Exists(twin)) {
      EXPECT_EQ(Inflate(test::ReadFile(twin)), test::Pattern(2'000'000, static_cast<unsigned>(i)));
    }
  }
}

}  // namespace
}  // namespace kelv
