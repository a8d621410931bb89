/*
 * Exercises a tree of keys with typed values that is kept in one text file under a root folder. A
 * test opens a key on a Registry and then reads and writes values relative to that current key;
 * several look again through a second Registry on the same folder, to see what was stored and not
 * what one object remembers. A missing key is an ordinary false, while a value call without an
 * open key, a typed read that does not fit and a damaged store throw RegistryError. The last tests
 * let two threads write to one store, first through separate objects and then through a shared
 * one.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The pointer from getenv may go stale once the variable changes, so the text is copied. An
    // unset variable leaves old_ empty, which makes the destructor unset it again instead of
    // setting it to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a pointer and used again in the destructor, so the name must outlive the object, as
  // the string literals passed here do.
  const char* name_;
  std::optional<std::string> old_;
};

// Holds each byte value from 0 to 255 once, in order, so a stored form that loses or changes any
// of them fails the comparison.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

TEST(Registry, ValuesOfEveryTypeSurviveAReopenFromDisk) {
  TempDir home;
  // Collects what a line-based text format can trip over: blanks, the escape sign, line ends, the
  // separator, a NUL and bytes above 127. The NUL is added as a char, because a literal converted
  // to std::string ends at its first NUL.
  const std::string oddText = std::string("a b%c\\d\n\r\t=\x7F") + '\0' + "e" + "\xD6\xD0\xCE\xC4";
  {
    // This object is gone before the next Registry is made, so the values read below cannot come
    // from its memory.
    Registry r(home.str());
    ASSERT_TRUE(r.OpenKey("Corvatel\\Tessaline10\\Vantrelle1", true));
    r.WriteString("Text", oddText);
    r.WriteString("Empty", "");
    r.WriteExpandString("Expand", "%HOME%\\x");
    r.WriteInteger("Negative", -5);
    r.WriteInteger("Max", 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int and the minus sign would be
    // applied to it only afterwards.
    r.WriteInteger("Min", -2147483647 - 1);
    r.WriteBinaryData("Bytes", AllBytes());
    r.WriteBinaryData("NoBytes", "");
    // The empty name is a value like the others and is read back by the same name.
    r.WriteString("", "default value");
    r.WriteString("name with \\ and %", "x");
  }
  Registry r(home.str());
  // One leading backslash is allowed and leads to the same key as the path without it.
  ASSERT_TRUE(r.OpenKey("\\Corvatel\\Tessaline10\\Vantrelle1", false));
  EXPECT_EQ(r.ReadString("Text"), oddText);
  EXPECT_EQ(r.ReadString("Empty"), "");
  EXPECT_EQ(r.ReadString("Expand"), "%HOME%\\x");
  EXPECT_EQ(r.ReadInteger("Negative"), -5);
  EXPECT_EQ(r.ReadInteger("Max"), 2147483647);
  EXPECT_EQ(r.ReadInteger("Min"), -2147483647 - 1);
  EXPECT_EQ(r.ReadBinaryData("Bytes"), AllBytes());
  EXPECT_EQ(r.ReadBinaryData("NoBytes"), "");
  EXPECT_EQ(r.ReadString(""), "default value");
  EXPECT_EQ(r.ReadString("name with \\ and %"), "x");
  EXPECT_EQ(r.GetDataType("Expand"), RegType::ExpandString);
  EXPECT_EQ(r.GetDataType("Bytes"), RegType::Binary);
  EXPECT_EQ(r.GetDataType("Negative"), RegType::Integer);
  EXPECT_EQ(r.GetDataType("Text"), RegType::String);
}

TEST(Registry, OverwriteReplacesValueAndType) {
  TempDir home;
  Registry r(home.str());
  ASSERT_TRUE(r.OpenKey("K", true));
  r.WriteString("V", "text");
  r.WriteInteger("V", 7);
  EXPECT_EQ(r.ReadInteger("V"), 7);
  EXPECT_THROW(r.ReadString("V"), RegistryError);
  // A single name is left, so the integer took the place of the text and does not stand beside it.
  EXPECT_EQ(r.GetValueNames(), std::vector<std::string>{"V"});
  EXPECT_TRUE(r.DeleteValue("v"));
  EXPECT_FALSE(r.DeleteValue("v"));
  EXPECT_FALSE(r.ValueExists("V"));
}

TEST(Registry, TypedReadsFailOnMissingValueOrOtherType) {
  TempDir home;
  Registry r(home.str());
  ASSERT_TRUE(r.OpenKey("K", true));
  r.WriteString("S", "abc");
  r.WriteExpandString("E", "abc");
  r.WriteInteger("D", 1);
  r.WriteBinaryData("B", std::string("\x01\x02\x03", 3));

  EXPECT_THROW(r.ReadString("Missing"), RegistryError);
  EXPECT_THROW(r.ReadInteger("Missing"), RegistryError);
  EXPECT_THROW(r.ReadBinaryData("Missing"), RegistryError);
  EXPECT_THROW(r.GetDataType("Missing"), RegistryError);

  EXPECT_THROW(r.ReadInteger("S"), RegistryError);
  EXPECT_THROW(r.ReadBinaryData("S"), RegistryError);
  EXPECT_THROW(r.ReadString("D"), RegistryError);
  EXPECT_THROW(r.ReadBinaryData("D"), RegistryError);
  EXPECT_THROW(r.ReadString("B"), RegistryError);
  EXPECT_THROW(r.ReadInteger("B"), RegistryError);
  EXPECT_THROW(r.ReadInteger("E"), RegistryError);
  EXPECT_EQ(r.ReadString("E"), "abc");  // both text kinds read as text

  // Sizes as Windows counts them.
  EXPECT_EQ(r.GetDataSize("Missing"), -1);
  // Text counts its ending NUL, so "abc" gives 3 + 1 = 4. Binary data has no such ending and gives
  // its bare 3, and an integer takes 4 whatever its value.
  EXPECT_EQ(r.GetDataSize("S"), 4);
  EXPECT_EQ(r.GetDataSize("E"), 4);
  EXPECT_EQ(r.GetDataSize("D"), 4);
  EXPECT_EQ(r.GetDataSize("B"), 3);
}

TEST(Registry, KeysMustBeOpenAndExist) {
  TempDir home;
  Registry r(home.str());
  EXPECT_FALSE(r.HasCurrentKey());
  EXPECT_THROW(r.ReadString("x"), RegistryError);
  EXPECT_THROW(r.WriteString("x", "y"), RegistryError);
  // Opening without the create flag answers false for a missing key, whereas the value calls above
  // throw because no key is open.
  EXPECT_FALSE(r.OpenKey("A\\B", false));
  EXPECT_FALSE(r.KeyExists("A"));
  // Nothing was written by a failed open.
  EXPECT_FALSE(fs::exists(r.StoreFile()));

  // Creating the deepest key also creates the parents A and A\B on the way.
  ASSERT_TRUE(r.OpenKey("A\\B\\C", true));
  EXPECT_EQ(r.CurrentPath(), "A\\B\\C");
  EXPECT_TRUE(r.KeyExists("A"));
  EXPECT_TRUE(r.KeyExists("A\\B"));
  r.CloseKey();
  EXPECT_FALSE(r.HasCurrentKey());
  EXPECT_THROW(r.GetKeyNames(), RegistryError);

  // Paths with empty or over-long names are never keys.
  for (const std::string& bad : std::vector<std::string>{"A\\\\B", "A\\", "\\\\A", std::string(256, 'n')}) {
    // The create flag is set, so a refusal here comes from the path itself. In the path with two
    // leading backslashes just one is dropped, which leaves an empty first name; a name of 256
    // characters is already too long.
    EXPECT_FALSE(r.OpenKey(bad, true)) << bad;
    EXPECT_FALSE(r.KeyExists(bad)) << bad;
  }
  // An empty path lists the root. A alone is there, so the refused paths left no half-made keys
  // behind, not even for their valid first names.
  EXPECT_EQ(r.GetKeyNames(""), std::vector<std::string>{"A"});
}

TEST(Registry, NamesCompareWithoutCaseAndKeepTheirSpelling) {
  TempDir home;
  Registry r(home.str());
  ASSERT_TRUE(r.OpenKey("Corvatel\\ServerConfig", true));
  r.WriteString("Name", "first");
  r.WriteString("NAME", "second");
  EXPECT_EQ(r.ReadString("name"), "second");
  // Both writes went to one value; the later text replaced the first.
  EXPECT_EQ(r.GetValueNames().size(), 1u);

  ASSERT_TRUE(r.OpenKey("CORVATEL\\serverconfig", false));
  EXPECT_EQ(r.ReadString("nAmE"), "second");
  // The key was just opened as "serverconfig", yet it is listed with the spelling it was created
  // with.
  EXPECT_EQ(r.GetKeyNames("corvatel"), std::vector<std::string>{"ServerConfig"});

  // Only ASCII letters fold: the second byte of a GBK character is a byte of
  // that character, so these are two different names.
  ASSERT_TRUE(r.OpenKey("\x81\x41", true));
  ASSERT_TRUE(r.OpenKey("\x81\x61", true));
  auto names = r.GetKeyNames("");
  // Corvatel and the two byte pairs make three. Folding byte by byte would turn 0x41 (A) into 0x61
  // (a), merge the pairs and give 2.
  EXPECT_EQ(names.size(), 3u);
}

TEST(Registry, SubkeysAreListedInAStableOrder) {
  TempDir home;
  {
    Registry r(home.str());
    for (const char* n : {"b", "Link2", "A", "link10", "c", "a2"}) ASSERT_TRUE(r.OpenKey(std::string("P\\") + n, true));
  }
  // Sorted without regard to case and character by character, not by number: "link10" comes before
  // "Link2" because '1' is less than '2'.
  const std::vector<std::string> expected = {"A", "a2", "b", "c", "link10", "Link2"};
  Registry r(home.str());
  ASSERT_TRUE(r.OpenKey("P", false));
  EXPECT_EQ(r.GetKeyNames(), expected);
  // Without an argument the open key is listed; a path given here counts from the root, not from
  // the open key, so "p" finds P itself.
  EXPECT_EQ(r.GetKeyNames("p"), expected);
}

TEST(Registry, DeleteKeyRemovesValuesAndSubkeysOnly) {
  TempDir home;
  Registry r(home.str());
  ASSERT_TRUE(r.OpenKey("S\\One\\Deep", true));
  r.WriteInteger("x", 1);
  ASSERT_TRUE(r.OpenKey("S\\One", true));
  r.WriteString("Name", "One");
  ASSERT_TRUE(r.OpenKey("S\\Two", true));
  r.WriteString("Name", "Two");
  ASSERT_TRUE(r.OpenKey("S", true));
  r.WriteString("keep", "yes");

  // Makes the deepest key current, so that deleting its parent has to take the current key away as
  // well.
  ASSERT_TRUE(r.OpenKey("S\\One\\Deep", false));
  EXPECT_TRUE(r.DeleteKey("s\\ONE"));
  // The open key was inside the deleted one.
  EXPECT_FALSE(r.HasCurrentKey());
  EXPECT_FALSE(r.KeyExists("S\\One\\Deep"));
  EXPECT_FALSE(r.KeyExists("S\\One"));
  EXPECT_FALSE(r.DeleteKey("S\\One"));

  // A recreated key starts empty.
  ASSERT_TRUE(r.OpenKey("S\\One", true));
  EXPECT_TRUE(r.GetValueNames().empty());
  EXPECT_TRUE(r.GetKeyNames().empty());

  // A second Registry on the folder shows that the deletion stopped at S\One in the stored data
  // too: the sibling and the value of the parent are still there.
  Registry again(home.str());
  ASSERT_TRUE(again.OpenKey("S\\Two", false));
  EXPECT_EQ(again.ReadString("Name"), "Two");
  ASSERT_TRUE(again.OpenKey("S", false));
  EXPECT_EQ(again.ReadString("keep"), "yes");

  // An empty name must never reach the parent: "S\" is not "S".
  EXPECT_FALSE(again.DeleteKey("S\\"));
  EXPECT_FALSE(again.DeleteKey(""));
  EXPECT_FALSE(again.DeleteKey("\\"));
  EXPECT_TRUE(again.KeyExists("S"));
}

TEST(Registry, StoreIsOwnerOnlyAndTakesTheRootFolder) {
  TempDir home;
  // Neither of the two folders exists yet, so the store has to create both.
  const std::string root = (home / "nested" / "kelvanor").string();
  Registry r(root);
  ASSERT_TRUE(r.OpenKey("K", true));
  r.WriteString("secret", "x");
  struct stat st {};
  ASSERT_EQ(::stat(r.StoreFile().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions. The folder below
  // needs 0700, since without the execute bit its owner could not enter it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : fs::directory_iterator(root)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(Registry, DefaultRootFollowsTheEnvironment) {
  ScopedEnv dir("KELVANOR_REGISTRY_DIR", "/tmp/kelv-reg-x");
  EXPECT_EQ(RegistryDefaultRoot(), "/tmp/kelv-reg-x");
  {
    // The nested scopes take away one source after the other and so show their rank: the registry
    // variable is used as it is, then XDG_CONFIG_HOME and at last HOME, these two with a subfolder
    // added. Each ScopedEnv puts back what the scope around it had set.
    ScopedEnv noDir("KELVANOR_REGISTRY_DIR", nullptr);
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(RegistryDefaultRoot(), "/cfg/kelvanor");
    {
      // A relative XDG_CONFIG_HOME is passed over as if it were unset, so HOME decides.
      ScopedEnv relXdg("XDG_CONFIG_HOME", "relative");
      ScopedEnv home("HOME", "/home/op");
      EXPECT_EQ(RegistryDefaultRoot(), "/home/op/.config/kelvanor");
    }
  }
  TempDir temp;
  ScopedEnv tempDir("KELVANOR_REGISTRY_DIR", temp.str().c_str());
  Registry r;
  EXPECT_EQ(r.RootDir(), temp.str());
  ASSERT_TRUE(r.OpenKey("K", true));
  // No value has been written so far; creating the key is enough to bring the store file into
  // being.
  EXPECT_TRUE(fs::exists(temp / kRegistryFileName));
}

TEST(Registry, DamagedStoreGivesAnErrorAndIsNeverOverwritten) {
  // The smallest sound store: a version line, a K line that opens a key and an S line that gives
  // this key the text v under the name n. The damaged ones below are departures from it.
  const std::string good = "KELVREG 1\nK =A\nS =n =v\n";
  // D numbers must fit 32 unsigned bits: 4294967296 is 2^32, one too many, and a minus sign is
  // refused although WriteInteger takes negative values. The last entry passes its length because
  // of the NUL inside: 10 bytes for the first line, 5 for the second and 8 for the third make 23.
  const std::vector<std::string> damaged = {
      "garbage",
      "KELVREG 2\n",
      "KELVREG 1\nK =A\nS =n =v",          // last line not ended
      "KELVREG 1\nS =n =v\n",              // value before any key
      "KELVREG 1\nK =A\nS =n =%4\n",       // cut escape
      "KELVREG 1\nK =A\nS =n =%zz\n",      // bad escape
      "KELVREG 1\nK =A\nS =n =a b\n",      // blank inside a text
      "KELVREG 1\nK =A\nD =n =4294967296\n",
      "KELVREG 1\nK =A\nD =n =-1\n",
      "KELVREG 1\nK =A\nD =n =\n",
      "KELVREG 1\nK =A\nB =n =abc\n",      // odd hex
      "KELVREG 1\nK =A\nS =n =1\nS =N =2\n",  // same value twice
      "KELVREG 1\nK =A\\\\B\n",            // empty key name
      "KELVREG 1\nK =A\nX =n =v\n",
      "KELVREG 1\nK A\n",
      "KELVREG 1\nK =A\nS =n\n",
      std::string("KELVREG 1\nK =A\nS =n =\0\n", 23),
  };
  for (const auto& text : damaged) {
    TempDir home;
    Registry r(home.str());
    // Written after the Registry was made, which works because the store is read by the calls
    // below and not by the constructor.
    WriteFile(r.StoreFile(), text);
    EXPECT_THROW(r.OpenKey("A", true), RegistryError) << text;
    EXPECT_THROW(r.KeyExists("A"), RegistryError) << text;
    EXPECT_THROW(r.GetKeyNames(""), RegistryError) << text;
    EXPECT_EQ(ReadFile(r.StoreFile()), text);
  }
  TempDir home;
  Registry r(home.str());
  WriteFile(r.StoreFile(), good);
  // Proves that the undamaged text does load; otherwise the refusals above could have some other
  // cause than the damage.
  ASSERT_TRUE(r.OpenKey("a", false));
  EXPECT_EQ(r.ReadString("N"), "v");
  // Damage after opening: reads and writes fail, the file stays as it is.
  WriteFile(r.StoreFile(), "garbage");
  // The key is already open, but a read goes back to the file and meets the damage there.
  EXPECT_THROW(r.ReadString("n"), RegistryError);
  EXPECT_THROW(r.WriteString("n", "w"), RegistryError);
  EXPECT_EQ(ReadFile(r.StoreFile()), "garbage");
}

TEST(Registry, OversizedOrOddStoreFileIsRefused) {
  TempDir home;
  Registry r(home.str());
  {
    WriteFile(r.StoreFile(), "KELVREG 1\n");
    // Lengthening the file with truncate takes it one byte past the limit without writing the
    // content.
    ASSERT_EQ(::truncate(r.StoreFile().c_str(), static_cast<off_t>(kRegistryMaxFileSize) + 1), 0);
    EXPECT_THROW(r.OpenKey("A", true), RegistryError);
    EXPECT_EQ(fs::file_size(r.StoreFile()), kRegistryMaxFileSize + 1);
  }
  fs::remove(r.StoreFile());
  fs::create_directory(r.StoreFile());
  EXPECT_THROW(r.OpenKey("A", true), RegistryError);
  fs::remove(r.StoreFile());
  // The target does not exist. If the link were followed, an open that creates would make a file
  // at the other end.
  fs::create_symlink(home / "elsewhere", r.StoreFile());
  EXPECT_THROW(r.OpenKey("A", true), RegistryError);
}

TEST(Registry, WritesBeyondTheLimitsAreRefused) {
  TempDir home;
  Registry r(home.str());
  ASSERT_TRUE(r.OpenKey("K", true));
  EXPECT_THROW(r.WriteBinaryData("big", std::string(kRegistryMaxDataLen + 1, 'x')), RegistryError);
  EXPECT_THROW(r.WriteString(std::string(kRegistryMaxValueNameLen + 1, 'n'), "x"), RegistryError);
  EXPECT_FALSE(r.ValueExists("big"));
  std::string deep;
  // The loop includes kRegistryMaxDepth itself, so the path is one level deeper than allowed.
  for (size_t i = 0; i <= kRegistryMaxDepth; ++i) deep += (i ? "\\k" : "k");
  EXPECT_FALSE(r.OpenKey(deep, true));
}

TEST(Registry, TwoThreadsLoseNoWrite) {
  TempDir home;
  constexpr int kEach = 100;
  // Each thread has its own Registry, and the two meet only in the file. A write that put back a
  // store read before the other thread's last change would lose that change, and the count would
  // fall short of 200.
  auto writer = [&](const std::string& prefix) {
    Registry r(home.str());
    ASSERT_TRUE(r.OpenKey("Shared", true));
    for (int i = 0; i < kEach; ++i) r.WriteInteger(prefix + std::to_string(i), i);
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  Registry r(home.str());
  ASSERT_TRUE(r.OpenKey("Shared", false));
  EXPECT_EQ(r.GetValueNames().size(), static_cast<size_t>(2 * kEach));
  EXPECT_EQ(r.ReadInteger("a99"), 99);
  EXPECT_EQ(r.ReadInteger("b42"), 42);
}

TEST(Registry, OneAccessorSharedByTwoThreads) {
  TempDir home;
  Registry r(home.str());
  ASSERT_TRUE(r.OpenKey("Shared", true));
  // Here the object itself is shared, with its key opened before the threads start. The letter
  // keeps the names apart, so each thread must read back its own text: 2 * 50 = 100 values in the
  // end.
  auto work = [&](char c) {
    for (int i = 0; i < 50; ++i) {
      r.WriteString(std::string(1, c) + std::to_string(i), "v");
      EXPECT_EQ(r.ReadString(std::string(1, c) + std::to_string(i)), "v");
    }
  };
  std::thread a(work, 'x');
  std::thread b(work, 'y');
  a.join();
  b.join();
  EXPECT_EQ(r.GetValueNames().size(), 100u);
}

}  // namespace
}  // namespace kelv
