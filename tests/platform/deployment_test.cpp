/*
 * Writes settings files into a temporary folder, loads them and checks what becomes the current
 * deployment. ValidFile gives a file that loads, and the refusal cases change one line of it or
 * add one. The current settings are shared by the whole process, so the fixture clears them after
 * each test. Further tests cover the file's permissions, paths that are no regular file, a
 * generated random file, and threads that read the settings while they are swapped.
 */
#include "platform/Deployment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/Gbk.h"
#include "platform/HexText.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

namespace fs = std::filesystem;

// The same eight bytes as kKeyBytes, once as hex text and once raw, so that an error text can be
// searched for the key in either form.
const std::string kKeyHex = "0123456789ABCDEF";
const std::string kKeyBytes = "\x01\x23\x45\x67\x89\xAB\xCD\xEF";

// Swaps neighbours: 0<->1, 2<->3, ... a self-inverse table.
std::string PairSwapTable() {
  std::string t(256, '\0');
  for (int i = 0; i < 256; ++i) t[i] = static_cast<char>(i ^ 1);
  return t;
}

// Exactly 27 printable characters, the length the loader accepts; the refusal cases use 26, and 27
// with a control byte at the end.
const std::string kFallback = "Fallback text: 27 printable";

// Mixes the forms the loader has to take: blanks around "=", a CR LF line end, an indented
// comment, integers in hex and decimal, and hex in both cases. It has eleven lines, so a line
// added behind it is the twelfth; the error checks count on that.
std::string ValidFile() {
  return "# deployment of the test\n"
         "\n"
         "ClientCipherKey = " +
         kKeyHex +
         "\n"
         "SubstitutionTable=" +
         HexText(PairSwapTable()) +
         "\r\n"
         "ScramblerFallback=" +
         HexText(kFallback) +
         "\n"
         "   # indented comment\n"
         "ScramblerC1=0x1234\n"
         "ScramblerC2=4000000000\n"
         "KeyDeKeyAddend=200\n"
         "AsyncLinkSecret=00ff\n"
         "SupportMailbox= help@example.invalid \n";
}

class DeploymentFile : public ::testing::Test {
 protected:
  void TearDown() override { SetDeployment(nullptr); }

  // Removes the former file first, so that neither its content nor its mode carries over. The mode
  // is set outright after writing, so the umask has no say in it.
  std::string Write(const std::string& content,
                    fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    const fs::path p = dir_ / kDeploymentFileName;
    fs::remove(p);
    test::WriteFile(p, content);
    fs::permissions(p, perms);
    return p.string();
  }

  test::TempDir dir_;
};

TEST_F(DeploymentFile, LoadsValuesAndKeepsDefaults) {
  std::string error;
  ASSERT_TRUE(LoadDeployment(Write(ValidFile()), &error)) << error;
  const auto d = CurrentDeployment();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->clientCipherKey, kKeyBytes);
  // The table swaps neighbours, so 0 becomes 0^1 = 1 and 255 becomes 255^1 = 254.
  EXPECT_EQ(d->substitutionTable[0], 1);
  EXPECT_EQ(d->substitutionTable[255], 254);
  EXPECT_EQ(d->scramblerFallback, kFallback);
  EXPECT_EQ(d->scramblerC1, 0x1234u);
  // Above 2147483647, so this value shows that the setting is read as an unsigned 32-bit number.
  EXPECT_EQ(d->scramblerC2, 4000000000u);
  EXPECT_EQ(d->keyDeKeyAddend, 200);
  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once.
  EXPECT_EQ(d->asyncLinkSecret, std::string("\x00\xff", 2));
  EXPECT_EQ(d->supportMailbox, "help@example.invalid");
  // Left out: defaults.
  EXPECT_EQ(d->broadcastMultiplier, 0u);
  EXPECT_EQ(d->syncPresetCipher, 0);
}

TEST_F(DeploymentFile, BadFilesAreRefusedWithoutQuotingValues) {
  std::string notInverse = PairSwapTable();
  notInverse[0] = 2;  // 0 -> 2 -> 3: not its own inverse, not even a permutation
  std::string permutationOnly(256, '\0');
  // Each byte goes to the next one, so 0 goes to 1 and 1 goes to 2 instead of back to 0. It is a
  // permutation, and still has to be refused.
  for (int i = 0; i < 256; ++i) permutationOnly[i] = static_cast<char>((i + 1) % 256);
  const std::string base = ValidFile();
  // Cuts the first line that holds the name, its line end included, and puts the new line there;
  // an empty line just removes the setting. The name must occur in ValidFile, as replace throws on
  // a position that was not found. Settings that file lacks are added behind it instead.
  auto replaceLine = [&](const std::string& name, const std::string& line) {
    std::string s = base;
    const size_t at = s.find(name);
    const size_t end = s.find('\n', at);
    return s.replace(at, end - at + 1, line.empty() ? "" : line + "\n");
  };
  struct Case {
    const char* what;
    std::string mentions;  // the setting or line the error names
    std::string content;
  } cases[] = {
      {"key of 7 bytes", "ClientCipherKey",
       replaceLine("ClientCipherKey", "ClientCipherKey=0123456789ABCD")},
      {"key of 9 bytes", "ClientCipherKey",
       replaceLine("ClientCipherKey", "ClientCipherKey=0123456789ABCDEF01")},
      {"key missing", "ClientCipherKey", replaceLine("ClientCipherKey", "")},
      {"table missing", "SubstitutionTable", replaceLine("SubstitutionTable", "")},
      {"fallback missing", "ScramblerFallback", replaceLine("ScramblerFallback", "")},
      {"table not self-inverse", "SubstitutionTable",
       replaceLine("SubstitutionTable", "SubstitutionTable=" + HexText(notInverse))},
      {"table a permutation but not self-inverse", "SubstitutionTable",
       replaceLine("SubstitutionTable", "SubstitutionTable=" + HexText(permutationOnly))},
      {"table too short", "SubstitutionTable",
       replaceLine("SubstitutionTable", "SubstitutionTable=" + HexText(std::string(255, 'a')))},
      {"fallback not printable", "ScramblerFallback",
       replaceLine("ScramblerFallback", "ScramblerFallback=" + HexText(std::string(26, 'a') + "\x07"))},
      {"fallback too short", "ScramblerFallback",
       replaceLine("ScramblerFallback", "ScramblerFallback=" + HexText(std::string(26, 'a')))},
      {"odd hex", "SyncPresetKey", base + "SyncPresetKey=ABC\n"},
      {"not hex", "MonitorTokenKey", base + "MonitorTokenKey=GG\n"},
      {"integer too big", "KeyDeKeyAddend", replaceLine("KeyDeKeyAddend", "KeyDeKeyAddend=256")},
      {"integer not a number", "ScramblerC1", replaceLine("ScramblerC1", "ScramblerC1=12ab")},
      {"negative integer", "ScramblerC1", replaceLine("ScramblerC1", "ScramblerC1=-1")},
      {"unknown name", Gbk("第12行"), base + "DEADBEEFCAFE=1\n"},
      {"misspelt name", Gbk("第12行"), base + "ClientCiphreKey=" + kKeyHex + "\n"},
      {"name given twice", "ClientCipherKey", base + "ClientCipherKey=" + kKeyHex + "\n"},
      {"line without =", Gbk("第12行"), base + kKeyHex + "\n"},
  };
  for (const auto& c : cases) {
    // Cleared before each case, so that settings found afterwards could only come from the load
    // that had to fail.
    SetDeployment(nullptr);
    std::string error;
    EXPECT_FALSE(LoadDeployment(Write(c.content), &error)) << c.what;
    EXPECT_FALSE(CurrentDeployment()) << c.what;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << c.what << ": " << GbkToUtf8(error);
    // An error names the setting or the line, never the value. The search covers the key as hex in
    // both cases and as raw bytes, the fallback text in hex and plain, and the unknown name, since
    // a key pasted in the wrong place can end up as a name or as a line without "=".
    for (const std::string& secret :
         {kKeyHex, std::string("0123456789abcdef"), kKeyBytes, std::string("DEADBEEF"),
          HexText(kFallback).substr(0, 12), std::string("text: 27")})
      EXPECT_EQ(error.find(secret), std::string::npos) << c.what << ": " << error;
  }
}

TEST_F(DeploymentFile, FailedLoadKeepsCurrentSettings) {
  auto installed = std::make_shared<DeploymentSettings>();
  installed->clientCipherKey = "previous";
  SetDeployment(installed);
  // Everything up to the last line is good, so a loader that installed values as it read them
  // would already have changed the current settings here.
  EXPECT_FALSE(LoadDeployment(Write(ValidFile() + "Bogus=1\n")));
  // Compares the pointers: the very object installed above must still be current, not an equal
  // copy.
  EXPECT_EQ(CurrentDeployment(), installed);
}

TEST_F(DeploymentFile, FileOthersCanUseIsRefused) {
  using fs::perms;
  const perms owner = perms::owner_read | perms::owner_write;
  // One extra bit for the group or for others is enough to refuse the file, even the execute bit,
  // and the error tells the mode to set.
  for (perms extra : {perms::group_read, perms::others_read, perms::group_write, perms::others_exec,
                      perms::group_read | perms::others_read}) {
    std::string error;
    EXPECT_FALSE(LoadDeployment(Write(ValidFile(), owner | extra), &error));
    EXPECT_NE(error.find("0600"), std::string::npos) << error;
    EXPECT_FALSE(CurrentDeployment());
  }
  // Read-only for its owner is fine.
  std::string error;
  EXPECT_TRUE(LoadDeployment(Write(ValidFile(), perms::owner_read), &error)) << error;
}

TEST_F(DeploymentFile, MissingFileFolderAndFifoAreRefused) {
  std::string error;
  EXPECT_FALSE(LoadDeployment((dir_ / "absent.conf").string(), &error));
  EXPECT_NE(error.find("absent.conf"), std::string::npos) << error;
  EXPECT_FALSE(CurrentDeployment());

  error.clear();
  EXPECT_FALSE(LoadDeployment(dir_.str(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(CurrentDeployment());

  // A FIFO is refused at once instead of blocking the start-up.
  const std::string fifo = (dir_ / "fifo.conf").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  error.clear();
  EXPECT_FALSE(LoadDeployment(fifo, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(DeploymentFile, RandomFileLoadsBack) {
  const std::string a = (dir_ / "a.conf").string(), b = (dir_ / "b.conf").string();
  std::string error;
  ASSERT_TRUE(WriteRandomDeployment(a, &error)) << error;
  ASSERT_TRUE(WriteRandomDeployment(b, &error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  // The loader refuses files that others can use, so the writer has to set this mode itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(LoadDeployment(b, &error)) << error;
  // The shared pointer keeps the settings of b alive after a is loaded over them, so both sets can
  // be compared below.
  const auto db = CurrentDeployment();
  ASSERT_TRUE(LoadDeployment(a, &error)) << error;
  const auto da = CurrentDeployment();
  ASSERT_TRUE(da && db);
  EXPECT_EQ(da->clientCipherKey.size(), 8u);
  EXPECT_NE(da->clientCipherKey, db->clientCipherKey);
  EXPECT_NE(da->substitutionTable, db->substitutionTable);
  // Going through the table twice must lead back to the start for each of the 256 values, which is
  // the rule the loader enforces.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(da->substitutionTable[da->substitutionTable[i]], i);
  EXPECT_EQ(da->scramblerFallback.size(), 27u);
  for (char c : da->scramblerFallback) EXPECT_TRUE(c >= 0x20 && c <= 0x7E);
  EXPECT_FALSE(da->asyncLinkSecret.empty());
  EXPECT_GE(da->asyncLinkSecret.size(), 16u);
  // The synchronous link's session keys travel under a real pre-shared key.
  EXPECT_EQ(da->syncPresetCipher, 1);
  EXPECT_EQ(da->syncPresetKey.size(), 32u);
  EXPECT_NE(da->syncPresetKey, db->syncPresetKey);

  // An existing file, perhaps the real one, is never replaced.
  const std::string before = test::ReadFile(a);
  EXPECT_FALSE(WriteRandomDeployment(a, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(test::ReadFile(a), before);
}

TEST_F(DeploymentFile, ReadersSeeWholeSettingsWhileSwapped) {
  auto one = std::make_shared<DeploymentSettings>();
  one->clientCipherKey = "11111111";
  auto two = std::make_shared<DeploymentSettings>();
  two->clientCipherKey = "22222222";
  // Installed before the threads start, because a reader counts missing settings as an error.
  SetDeployment(one);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        const auto d = CurrentDeployment();
        // The pointer is fetched once and both comparisons use that object, so a swap in between
        // cannot mix the two keys.
        if (!d || (d->clientCipherKey != "11111111" && d->clientCipherKey != "22222222")) ++bad;
      }
    });
  for (int i = 0; i < 2000; ++i) SetDeployment(i % 2 ? one : two);
  stop = true;
  // The threads use the locals by reference, so they must have ended before the count is read and
  // the locals go.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kelv
