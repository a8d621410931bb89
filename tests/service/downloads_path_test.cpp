// A 9003 request reaches only regular files inside the download folder: a
// table of paths that try to leave it or name something else, each answered
// with the one empty block, beside paths that are served.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "service/Downloads/DownloadPath.h"
#include "tests/service/downloads_fakes_test.h"

namespace kelv {
namespace {

namespace fs = std::filesystem;
constexpr ConnId kClient = (3u << 20) | 77u;

class DownloadPaths : public ::testing::Test {
 protected:
  // "secret" lies beside the download folder, and lnkdir leads to the folder holding it, so a path
  // that gets out would find a real file. File names on disk are UTF-8, while requests carry GBK.
  void SetUp() override {
    rig.host.open.insert(kClient);
    test::WriteFile(rig.dir / "secret", "outside the folder");
    rig.Put("a.exe", "plain file a");
    rig.Put("sub/b.txt", "second level");
    rig.Put("sub/deep/c.txt", "third level");
    rig.Put("sub/deep/deeper/d.txt", "fourth level");
    rig.Put("\xE4\xB9\x97.txt", "name with a 0x5C trail byte");  // 乗: GBK 81 5C
    rig.Put(".~a.exe.Zzip.tmp", "a twin being written");
    fs::create_symlink(rig.dir / "secret", rig.File("lnk_out"));
    fs::create_directory_symlink(rig.dir.path(), rig.File("lnkdir"));
    fs::create_symlink(rig.File("a.exe"), rig.File("lnk_in"));
    // Opening a pipe for reading blocks until a writer comes, so code that opened it the plain way
    // before checking its kind would hang the test.
    ASSERT_EQ(::mkfifo(rig.File("fifo").c_str(), 0600), 0);
  }

  // The replies to one request, over one block tick.
  std::vector<std::string> Serve(const std::string& body) {
    // Clearing first leaves only this request's replies. One tick sends at most one block for the
    // job, which is enough for the short files here; if nothing was sent, the result is an empty
    // vector.
    rig.host.sent.clear();
    rig.downloads->AddDownloadJob(kClient, "7000", head, body);
    rig.downloads->SendDownloadBlocks();
    return rig.host.sent[kClient];
  }

  test::DownloadsRig rig;
  TClientHead head = test::RequestHead('0');
};

TEST_F(DownloadPaths, EveryRefusedPathGetsOneEmptyBlock) {
  const std::string base = rig.folder + "/";
  struct Attack {
    const char* what;
    std::string body;
  };
  // Several of these name files that do exist (sub/../a.exe, the absolute path, lnk_in,
  // sub//b.txt, the unfinished twin), so it is the form or kind that is refused, not a missing
  // file. Bodies holding a NUL give their length, 28, 14 and 15 bytes, because a string built from
  // the bare literal would end at the NUL.
  const std::vector<Attack> attacks = {
      {"parent by backslash", test::RequestBody("..\\secret")},
      {"parent by slash", test::RequestBody("../secret")},
      {"climbing out through a missing folder", test::RequestBody("a/../../secret")},
      {"climbing out through a real folder", test::RequestBody("sub\\..\\..\\secret")},
      {"a dot-dot part that stays inside", test::RequestBody("sub/../a.exe")},
      {"dot-dot alone", test::RequestBody("..")},
      {"absolute path", test::RequestBody("/etc/passwd")},
      {"absolute by backslash", test::RequestBody("\\etc\\passwd")},
      {"absolute path of the folder itself", test::RequestBody(base + "a.exe")},
      {"drive", test::RequestBody("C:x")},
      {"drive and root", test::RequestBody("C:\\Windows\\win.ini")},
      {"colon inside", test::RequestBody("a.exe:stream")},
      {"NUL inside the path", std::string("0|1|2|3|a.exe\0/../../secret|", 28)},
      {"NUL closing the path", std::string("0|1|2|3|a.exe\0", 14)},
      {"NUL before the path", std::string("0|1|2\0|3|a.exe|", 15)},
      {"symbolic link to a file outside", test::RequestBody("lnk_out")},
      {"through a symbolic link to a folder outside", test::RequestBody("lnkdir/secret")},
      {"symbolic link to a file inside", test::RequestBody("lnk_in")},
      {"a folder", test::RequestBody("sub")},
      {"a folder with a closing separator", test::RequestBody("sub\\")},
      {"the folder itself", test::RequestBody(".")},
      {"a doubled separator", test::RequestBody("sub//b.txt")},
      {"a named pipe", test::RequestBody("fifo")},
      {"no path", test::RequestBody("")},
      {"no field 4 at all", "0|1|2|"},
      {"a missing file", test::RequestBody("missing.exe")},
      {"a lone GBK lead byte", test::RequestBody("a\x81")},
      {"a GBK lead byte before a blank", test::RequestBody("\x81 .txt")},
      {"a GBK lead byte before a slash", test::RequestBody("\x81/a.exe")},
      {"a twin still being written", test::RequestBody(".~a.exe.Zzip.tmp")},
      {"a control byte", test::RequestBody("a.exe\n")},
      {"1024 bytes", test::RequestBody(std::string(1024, 'a'))},
  };
  for (const Attack& a : attacks) {
    const auto replies = Serve(a.body);
    ASSERT_EQ(replies.size(), 1u) << a.what;
    // The same answer for each case, status blank and size 0, so a refused path looks just like a
    // missing file. The job must be gone after it as well.
    EXPECT_EQ(replies[0], test::ExpectedBlockHead(head, ' ', 0)) << a.what;
    EXPECT_EQ(rig.downloads->JobCount(), 0u) << a.what;
  }
  EXPECT_EQ(test::ReadFile(rig.dir / "secret"), "outside the folder");
}

// Both separators may be mixed in one path, and a leading "./" does no harm although "." alone is
// refused. The fourth level is served even though the list stops at the third. In 81 5C the second
// byte equals a backslash but belongs to the character, so it must not split the name.
TEST_F(DownloadPaths, FilesInsideAreServedWhateverTheSeparator) {
  struct Ok {
    std::string path;
    std::string content;
  };
  const Ok files[] = {
      {"a.exe", "plain file a"},
      {"sub\\b.txt", "second level"},
      {"sub/b.txt", "second level"},
      {"sub\\deep\\c.txt", "third level"},
      {"sub/deep\\deeper/d.txt", "fourth level"},
      {"\x81\x5C.txt", "name with a 0x5C trail byte"},
      {"./a.exe", "plain file a"},
  };
  for (const Ok& f : files) {
    const auto replies = Serve(test::RequestBody(f.path));
    ASSERT_EQ(replies.size(), 1u) << f.path;
    EXPECT_EQ(replies[0], test::ExpectedBlockHead(head, ' ', f.content.size()) + f.content) << f.path;
  }
}

// The full path must stay below 1024 bytes: one byte less is served, the
// same length as 1024 is refused although the file is there.
TEST_F(DownloadPaths, FullPathLengthBoundary) {
  const std::string base = rig.folder + "/";
  // Builds a relative path that brings the full path to exactly total bytes, in folders of 199
  // characters so that no name passes the file system's usual limit of 255. With a base of 43
  // bytes and a total of 1023, left starts at 980, four rounds use 800, and a name of 180 closes
  // it. The last name has 1 to 200 characters. The total must be larger than the base, or the
  // unsigned subtraction wraps.
  auto pathOfLength = [&](size_t total, char fill) {
    std::string rel;
    size_t left = total - base.size();
    while (left > 200) {
      rel += std::string(199, fill) + "/";
      left -= 200;
    }
    return rel + std::string(left, fill);
  };
  const std::string fits = pathOfLength(1023, 'f');
  const std::string over = pathOfLength(1024, 'o');
  // The limit counts the folder and its separator too, not only the requested part.
  ASSERT_EQ(base.size() + fits.size(), 1023u);
  rig.Put(fits, "fits");
  rig.Put(over, "over");
  auto replies = Serve(test::RequestBody(fits));
  ASSERT_EQ(replies.size(), 1u);
  // The content starts after the 80 bytes of the head.
  EXPECT_EQ(replies[0].substr(80), "fits");
  replies = Serve(test::RequestBody(over));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], test::ExpectedBlockHead(head, ' ', 0));
}

// Fields count from 0 and the closing "|" may be missing. A NUL in field 5 comes after the path
// has ended and changes nothing; one inside field 4 leaves no path at all, rather than a shortened
// one.
TEST(DownloadPathRules, RequestedPathIsField4UnlessANulCutsIntoIt) {
  EXPECT_EQ(RequestedPath("0|1|2|3|a.exe|"), "a.exe");
  EXPECT_EQ(RequestedPath("0|1|2|3|a.exe"), "a.exe");
  EXPECT_EQ(RequestedPath(std::string("0|1|2|3|a.exe|5\0x", 17)), "a.exe");
  EXPECT_FALSE(RequestedPath(std::string("0|1|2|3|a.exe\0x|", 16)));
  // "|" as the trail byte of a GBK character separates nothing.
  EXPECT_EQ(RequestedPath("0|1|2|3|\x81|.txt|"), "\x81|.txt");
}

TEST(DownloadPathRules, PartsInTheFileSystemsEncoding) {
  // The path is split on GBK characters and each part is then turned into UTF-8: CE C4 BC FE
  // becomes the six bytes of the second part, and 81 5C stays one character in the third.
  const auto parts = ConfineDownloadPath("sub\\\xCE\xC4\xBC\xFE/\x81\x5C.txt", 10);
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, (std::vector<std::string>{"sub", "\xE6\x96\x87\xE4\xBB\xB6", "\xE4\xB9\x97.txt"}));
  // The second argument is added to the path's length: 1019 + 5 makes 1024 and is refused, 1018 +
  // 5 makes 1023 and passes.
  EXPECT_FALSE(ConfineDownloadPath("a.exe", 1019));
  EXPECT_TRUE(ConfineDownloadPath("a.exe", 1018));
  // A name with a plain "|" could not be asked for, since the request would be cut there, and a
  // backslash would read as a separator. As the second byte of a GBK character, "|" is allowed. A
  // twin can be served under its final name but not under its temporary one.
  EXPECT_FALSE(ServableName("a|b"));
  EXPECT_FALSE(ServableName("a\\b"));
  EXPECT_TRUE(ServableName("\x81|b"));
  EXPECT_FALSE(ServableName(TwinTempName("a.exe")));
  EXPECT_TRUE(ServableName("a.exe.Zzip"));
}

}  // namespace
}  // namespace kelv
