/*
 * Exercises the link and client settings kept in a registry-like store, with temporary folders as
 * the home of that store. WriteLink fills a subkey, then TUpperConfig::Load or a new THotConfig
 * reads it back and the fields are compared with what went in. Deciphering a key depends on a
 * process-wide deployment setting, so a ScopedDeployment has to be in place before a link with a
 * key is loaded. Loaded tells a complete read from one that stopped early; fields read before the
 * stop keep what was read.
 */
#include "messaging/HotConfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "messaging/SysError.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "platform/HexText.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFile;

// A placeholder addend; the real one is a deployment value.
constexpr uint8_t kAddend = 0xC3;

// Installs settings with the given addend for one test and leaves no deployment behind, whatever
// was set before. The tests that need a missing deployment still clear it themselves, so they do
// not depend on the test order.
class ScopedDeployment {
 public:
  explicit ScopedDeployment(uint8_t addend) {
    auto s = std::make_shared<DeploymentSettings>();
    s->keyDeKeyAddend = addend;
    SetDeployment(s);
  }
  ~ScopedDeployment() { SetDeployment(nullptr); }
};

// Low byte first, whatever the byte order of the machine: 0x01234567 becomes 67 45 23 01.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

const uint32_t kWords[4] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};

// The 16 bytes that close a KeyDeKey value; the enciphered key stands in front of them.
std::string KeyWordBytes() { return Le32(kWords[0]) + Le32(kWords[1]) + Le32(kWords[2]) + Le32(kWords[3]); }

// The length is passed on because key bytes may include zeros, which would end a plain C string.
std::string Bytes(const uint8_t* p, int n) { return std::string(reinterpret_cast<const char*>(p), n); }

// 19 bytes 0x10.. deciphered under kWords with the addend 0xC3, worked out
// apart from this code: two blocks and a tail of three bytes xor 0xC6.
const char* kKnownAnswer = "1895179710151517e09f1fa1181e1d1ee6e7e4";

// Gives 0x10, 0x11 and so on. No two bytes are alike at the lengths used here, so a swapped or
// shifted byte shows.
std::string Counting(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(0x10 + i);
  return s;
}

// Writes one link subkey with every value of the table; skip names a value to
// leave out.
void WriteLink(const std::string& root, const std::string& subKey, const std::string& name,
               const std::string& skip = "", int32_t port = 8001) {
  Registry r(root);
  // A failed ASSERT_TRUE leaves only this helper, so the calling test would run on without the
  // link.
  ASSERT_TRUE(r.OpenKey(std::string(kHotConfigServerPath) + "\\" + subKey, true));
  auto put = [&](const std::string& value, auto&& write) {
    if (value != skip) write();
  };
  // The numbers differ from the defaults of a new link, such as IdleTime 30 against 600 and
  // Visible 1 against 3, so a value that Load skipped is noticed.
  put("UpperId", [&] { r.WriteInteger("UpperId", 17); });
  put("AllowFunction", [&] { r.WriteString("AllowFunction", "5202,5203"); });
  put("Name", [&] { r.WriteString("Name", name); });
  put("Protocol", [&] { r.WriteInteger("Protocol", 2); });
  put("Address", [&] { r.WriteString("Address", "10.1.2.3"); });
  put("Port", [&] { r.WriteInteger("Port", port); });
  put("KeyCipher", [&] { r.WriteInteger("KeyCipher", 3); });
  put("KeyDeKey", [&] { r.WriteBinaryData("KeyDeKey", Counting(8) + KeyWordBytes()); });
  put("AutoLock", [&] { r.WriteInteger("AutoLock", 0); });
  put("IdleTime", [&] { r.WriteInteger("IdleTime", 30); });
  put("Visible", [&] { r.WriteInteger("Visible", 1); });
  put("TryTimes", [&] { r.WriteInteger("TryTimes", 5); });
}

TEST(HotConfig, DecipherKeyMatchesTheKnownAnswer) {
  ScopedDeployment d(kAddend);
  std::string data = Counting(19);
  // The last three bytes show the tail rule: the mask is 3 + 0xC3 = 0xC6, and 0x20 xor 0xC6 gives
  // 0xe6.
  TUpperConfig::DecipherKey(reinterpret_cast<uint8_t*>(data.data()), data.size(), kWords);
  EXPECT_EQ(HexText(data, THexCase::Lower), kKnownAnswer);
  // The routine undoes itself, which is how the writing side enciphers.
  TUpperConfig::DecipherKey(reinterpret_cast<uint8_t*>(data.data()), data.size(), kWords);
  EXPECT_EQ(data, Counting(19));
}

TEST(HotConfig, DecipherKeyTailDependsOnTheAddend) {
  for (uint8_t addend : {uint8_t{0}, uint8_t{0x7F}, uint8_t{0xFE}}) {
    ScopedDeployment d(addend);
    // Five bytes are less than one block, so only the tail rule applies, and zeros turn into the
    // mask itself. The sum is kept to one byte: 5 + 0xFE = 0x103 leaves 0x03.
    std::string data(5, '\0');
    TUpperConfig::DecipherKey(reinterpret_cast<uint8_t*>(data.data()), data.size(), kWords);
    EXPECT_EQ(data, std::string(5, static_cast<char>(static_cast<uint8_t>(5 + addend))));
  }
}

TEST(HotConfig, DecipherKeyWithoutDeploymentFailsAndKeepsData) {
  SetDeployment(nullptr);
  // 24 bytes are three whole blocks with no tail for the addend, yet the call must throw, and must
  // do so before it changes a byte.
  std::string data = Counting(24);
  EXPECT_THROW(TUpperConfig::DecipherKey(reinterpret_cast<uint8_t*>(data.data()), data.size(), kWords), SysError);
  EXPECT_EQ(data, Counting(24));
}

TEST(HotConfig, LinkIsReadWithEveryValue) {
  ScopedDeployment d(kAddend);
  TempDir home;
  WriteLink(home.str(), "Main", "Main");
  TUpperConfig c(home.str());
  c.Load("Main");
  EXPECT_EQ(c.Loaded, 1);
  EXPECT_EQ(c.UpperId, 17);
  EXPECT_EQ(c.AllowFunction, "5202,5203");
  EXPECT_EQ(c.Name, "Main");
  EXPECT_EQ(c.Protocol, 2);
  EXPECT_STREQ(c.GetAddress(), "10.1.2.3");
  EXPECT_EQ(c.Port, 8001);
  EXPECT_EQ(c.KeyCipher, 3);
  // The eight enciphered bytes equal the first block of the known answer. That block's result does
  // not depend on what follows it, so the first 16 hex digits are the expected key.
  EXPECT_EQ(HexText(Bytes(c.GetKey(), c.GetKeyLen()), THexCase::Lower),
            std::string(kKnownAnswer).substr(0, 16));
  EXPECT_FALSE(c.AutoLock);
  EXPECT_EQ(c.IdleTime, 30);
  EXPECT_EQ(c.Visible, 1);
  EXPECT_EQ(c.TryTimes, 5);
  // The accessor's key is closed after the load.
  EXPECT_FALSE(c.Registry->HasCurrentKey());
}

TEST(HotConfig, LoadStopsAtTheFirstFailingValue) {
  ScopedDeployment d(kAddend);
  TempDir home;
  {
    // Values are read in a fixed order with TryTimes after the key and Visible, so both are
    // already in place when the load fails.
    WriteLink(home.str(), "NoTryTimes", "a", "TryTimes");
    TUpperConfig c(home.str());
    c.Load("NoTryTimes");
    EXPECT_EQ(c.Loaded, 0);
    EXPECT_EQ(c.Visible, 1);  // read before the missing value
    EXPECT_EQ(c.TryTimes, 0);
    EXPECT_EQ(c.GetKeyLen(), 8);
  }
  {
    // Port written as text: Address is read, Port and everything after keep
    // their defaults.
    WriteLink(home.str(), "TextPort", "b");
    Registry r(home.str());
    ASSERT_TRUE(r.OpenKey(std::string(kHotConfigServerPath) + "\\TextPort", false));
    // The text replaces the integer that WriteLink stored under this name. A value of the wrong
    // type stops the load just as a missing one does.
    r.WriteString("Port", "8001");
    TUpperConfig c(home.str());
    c.Load("TextPort");
    EXPECT_EQ(c.Loaded, 0);
    EXPECT_STREQ(c.GetAddress(), "10.1.2.3");
    EXPECT_EQ(c.Port, 0);
    EXPECT_EQ(c.KeyCipher, 0);
    EXPECT_EQ(c.GetKeyLen(), 0);
    EXPECT_TRUE(c.AutoLock);
    EXPECT_EQ(c.IdleTime, 600);
    EXPECT_EQ(c.Visible, 3);
  }
  {
    // A missing KeyDeKey is no failure: the key is empty and the load goes on.
    WriteLink(home.str(), "NoKey", "c", "KeyDeKey");
    TUpperConfig c(home.str());
    c.Load("NoKey");
    EXPECT_EQ(c.Loaded, 1);
    EXPECT_EQ(c.GetKeyLen(), 0);
    EXPECT_EQ(c.TryTimes, 5);
  }
}

TEST(HotConfig, KeyDeKeyLengths) {
  ScopedDeployment d(kAddend);
  // Turns the hex text back into raw bytes, two digits at a time, so that it can be cut by byte
  // below.
  const std::string known = [] {
    std::string s;
    const char* h = kKnownAnswer;
    for (size_t i = 0; h[i]; i += 2) s += static_cast<char>(std::stoi(std::string(h + i, 2), nullptr, 16));
    return s;
  }();
  struct Case {
    int enciphered;  // bytes before the 16 key bytes; -1: value shorter than 16
    std::string key;
  } cases[] = {
      {-1, ""},
      {0, ""},
      {4, [] {
         std::string s = Counting(4);
         // Four bytes are all tail, so each is xored with 4 + 0xC3 = 0xC7: 0x10 becomes 0xD7.
         for (auto& ch : s) ch = static_cast<char>(ch ^ static_cast<char>(4 + kAddend));
         return s;
       }()},
      {8, known.substr(0, 8)},
      {19, known},
  };
  for (const auto& c : cases) {
    TempDir home;
    WriteLink(home.str(), "L", "L");
    Registry r(home.str());
    ASSERT_TRUE(r.OpenKey(std::string(kHotConfigServerPath) + "\\L", false));
    // A value under 16 bytes has no room for the key words, and one of exactly 16 has nothing in
    // front of them. Both give an empty key, and the load still succeeds.
    r.WriteBinaryData("KeyDeKey", c.enciphered < 0 ? std::string(15, 'k') : Counting(c.enciphered) + KeyWordBytes());
    TUpperConfig u(home.str());
    u.Load("L");
    EXPECT_EQ(u.Loaded, 1) << c.enciphered;
    EXPECT_EQ(HexText(Bytes(u.GetKey(), u.GetKeyLen()), THexCase::Lower), HexText(c.key, THexCase::Lower))
        << c.enciphered;
  }
}

TEST(HotConfig, KeyDeKeyWithoutDeploymentGivesNoKey) {
  // With no deployment the key cannot be deciphered. Unlike a missing KeyDeKey this stops the
  // load, so IdleTime, which is read later, keeps its default.
  SetDeployment(nullptr);
  TempDir home;
  WriteLink(home.str(), "L", "L");
  TUpperConfig u(home.str());
  u.Load("L");
  EXPECT_EQ(u.Loaded, 0);
  EXPECT_EQ(u.GetKeyLen(), 0);
  EXPECT_EQ(u.KeyCipher, 3);  // read before the key
  EXPECT_EQ(u.IdleTime, 600);
}

TEST(HotConfig, AddressAndPortAreCut) {
  ScopedDeployment d(kAddend);
  TempDir home;
  // Port keeps its low 16 bits: 70000 - 65536 = 4464. Protocol is cut in the same way, 0x10001 to
  // 1, and the address is cut to 21 characters.
  WriteLink(home.str(), "L", "L", "", 70000);
  Registry r(home.str());
  ASSERT_TRUE(r.OpenKey(std::string(kHotConfigServerPath) + "\\L", false));
  r.WriteString("Address", "123456789012345678901234567890");
  r.WriteInteger("Protocol", 0x10001);
  TUpperConfig u(home.str());
  u.Load("L");
  EXPECT_STREQ(u.GetAddress(), "123456789012345678901");
  EXPECT_EQ(u.Port, 4464);
  EXPECT_EQ(u.Protocol, 1);

  // A null pointer is accepted and stands for the empty address.
  u.SetAddress(nullptr);
  EXPECT_STREQ(u.GetAddress(), "");
  u.SetAddress(std::string("1.2.3.4"));
  EXPECT_STREQ(u.GetAddress(), "1.2.3.4");
}

TEST(HotConfig, NewLinkHasTheDefaults) {
  TempDir home;
  // Load is not called, so only the defaults are seen. They are also what a load that stops early
  // leaves in the fields it did not reach.
  TUpperConfig u(home.str());
  EXPECT_EQ(u.UpperId, 0);
  EXPECT_EQ(u.Protocol, 1);
  EXPECT_STREQ(u.GetAddress(), "");
  EXPECT_EQ(u.Port, 0);
  EXPECT_EQ(u.KeyCipher, 0);
  EXPECT_EQ(u.GetKeyLen(), 0);
  EXPECT_TRUE(u.AutoLock);
  EXPECT_EQ(u.IdleTime, 600);
  EXPECT_EQ(u.Visible, 3);
  EXPECT_EQ(u.TryTimes, 0);
  EXPECT_EQ(u.KeyPath, "Corvatel\\Tessaline10\\Vantrelle1\\Parameter\\ServerConfig");
  EXPECT_EQ(u.Loaded, 0);
  EXPECT_EQ(u.IsMain, 0);
  // Creation reads nothing and writes nothing.
  EXPECT_FALSE(fs::exists(u.Registry->StoreFile()));
}

TEST(HotConfig, EmptyBranchIsCreatedAndGivesNoLinks) {
  TempDir home;
  // Unlike a lone TUpperConfig, a THotConfig touches the store on creation: the server and client
  // branches exist afterwards even if they did not before.
  THotConfig h(home.str());
  EXPECT_EQ(h.UpperList->Count(), 0);
  EXPECT_EQ(h.ClientCfg->Loaded, 0);
  EXPECT_EQ(h.ClientCfg->Protocol, 2800);
  EXPECT_EQ(h.ClientCfg->ClientId, 0);
  Registry r(home.str());
  EXPECT_TRUE(r.KeyExists(kHotConfigServerPath));
  EXPECT_TRUE(r.KeyExists(kHotConfigClientPath));
  try {
    // An empty list has no valid index, so even 0 must raise the error; ADD_FAILURE reports a call
    // that returns instead.
    h.UpperList->GetConfig(0);
    ADD_FAILURE() << "no error";
  } catch (const SysError& e) {
    EXPECT_EQ(e.Message(), Gbk("索引序号越界！"));
  }
}

TEST(HotConfig, LinksAreListedInTheStoreOrder) {
  ScopedDeployment d(kAddend);
  TempDir home;
  // The list order ignores letter case: alpha, Beta, Zeta. By byte value the capitals would come
  // first, and by order of creation Zeta would.
  WriteLink(home.str(), "Zeta", "Zeta", "", 8003);
  WriteLink(home.str(), "alpha", "alpha", "", 8001);
  WriteLink(home.str(), "Beta", "Beta", "TryTimes", 8002);
  THotConfig h(home.str());
  ASSERT_EQ(h.UpperList->Count(), 3);
  EXPECT_EQ(h.UpperList->GetConfig(0).Name, "alpha");
  EXPECT_EQ(h.UpperList->GetConfig(0).Port, 8001);
  EXPECT_EQ(h.UpperList->GetConfig(0).Loaded, 1);
  EXPECT_EQ(h.UpperList->GetConfig(1).Name, "Beta");
  EXPECT_EQ(h.UpperList->GetConfig(1).Loaded, 0);  // listed all the same
  EXPECT_EQ(h.UpperList->GetConfig(2).Name, "Zeta");
  EXPECT_EQ(h.UpperList->GetConfig(2).Port, 8003);
  EXPECT_THROW(h.UpperList->GetConfig(3), SysError);
  EXPECT_THROW(h.UpperList->GetConfig(-1), SysError);
}

TEST(HotConfig, FirstLinkMovesOutAndItsSubkeyGoes) {
  // What the window does once with a configuration file that has no upper-link
  // section: take the first link and delete the subkey named by its Name.
  ScopedDeployment d(kAddend);
  TempDir home;
  WriteLink(home.str(), "First", "First", "", 8001);
  WriteLink(home.str(), "Second", "Second", "", 8002);
  {
    // The inner scope ends this THotConfig before a second one reads the store afresh.
    THotConfig h(home.str());
    ASSERT_EQ(h.UpperList->Count(), 2);
    const TUpperConfig& first = h.UpperList->GetConfig(0);
    EXPECT_EQ(first.Name, "First");
    Registry r(home.str());
    ASSERT_TRUE(r.OpenKey(kHotConfigServerPath, true));
    // The path is given in full although the server key is already open. It is built from Name,
    // which finds the right subkey only because WriteLink was given the same text for both.
    EXPECT_TRUE(r.DeleteKey(std::string(kHotConfigServerPath) + "\\" + first.Name));
  }
  THotConfig again(home.str());
  ASSERT_EQ(again.UpperList->Count(), 1);
  EXPECT_EQ(again.UpperList->GetConfig(0).Name, "Second");
}

TEST(HotConfig, DamagedStoreGivesNoLinks) {
  TempDir home;
  Registry r(home.str());
  // Creating a THotConfig adds missing branches, but a store that cannot be read must be left byte
  // for byte as it was.
  WriteFile(r.StoreFile(), "not a store");
  THotConfig h(home.str());
  EXPECT_EQ(h.UpperList->Count(), 0);
  EXPECT_EQ(h.ClientCfg->Loaded, 0);
  EXPECT_EQ(test::ReadFile(r.StoreFile()), "not a store");
}

TEST(HotConfig, ClientIdentityIsRead) {
  TempDir home;
  {
    Registry r(home.str());
    ASSERT_TRUE(r.OpenKey(kHotConfigClientPath, true));
    r.WriteInteger("ClientId", 42);
    // An expandable string has to read back like a plain one.
    r.WriteExpandString("Name", "gw");
    r.WriteInteger("Protocol", 1);
    r.WriteString("Address", "abcdefghijklmnopqrstuvwxyz");
    r.WriteInteger("Port", 70000);
  }
  {
    // KeySeed missing: everything before it is read, Loaded stays 0.
    TClientConfig c(home.str());
    EXPECT_EQ(c.Loaded, 0);
    EXPECT_EQ(c.ClientId, 42);
    EXPECT_EQ(c.Name, "gw");
    EXPECT_EQ(c.Protocol, 1);
    EXPECT_STREQ(c.Address, "abcdefghijklmnopqrstu");
    EXPECT_EQ(c.Port, 70000);  // a full integer here
  }
  Registry r(home.str());
  ASSERT_TRUE(r.OpenKey(kHotConfigClientPath, false));
  r.WriteString("KeySeed", "seed");
  TClientConfig c(home.str());
  EXPECT_EQ(c.Loaded, 1);
  EXPECT_EQ(c.KeySeed, "seed");
}

TEST(HotConfig, ImportKeyFile) {
  TempDir dir;
  // The length is given because the first byte is zero and would otherwise leave an empty string.
  const std::string keyBytes("\x00\x01\xFE\xFF\x10\x20\x30\x40", 8);
  WriteFile(dir / "key.bin", keyBytes);
  WriteFile(dir / "long.bin", keyBytes + "x");
  TUpperConfig u(dir.str());

  std::string error;
  ASSERT_TRUE(u.ImportKeyFile((dir / "key.bin").string(), 8, &error)) << error;
  EXPECT_EQ(Bytes(u.GetKey(), u.GetKeyLen()), keyBytes);  // taken as it is, not deciphered

  // The message names the length asked for, not the one found: long.bin has nine bytes, and asking
  // for 8 reports 8.
  struct Case {
    std::string file;
    int64_t size;
    std::string error;  // expected text; empty: only its start is checked
  } cases[] = {
      {"key.bin", 7, Gbk("导入失败:") + Gbk("文件长度不是") + "7"},
      {"key.bin", 9, Gbk("导入失败:") + Gbk("文件长度不是") + "9"},
      {"long.bin", 8, Gbk("导入失败:") + Gbk("文件长度不是") + "8"},
      {"key.bin", -1, Gbk("导入失败:") + Gbk("文件长度不是") + "-1"},
      {"key.bin", kHotConfigMaxKeyFile + 1,
       Gbk("导入失败:") + Gbk("文件长度不是") + std::to_string(kHotConfigMaxKeyFile + 1)},
      {"missing.bin", 8, ""},
      {"", 8, ""},  // the folder itself
  };
  for (const auto& c : cases) {
    // Cleared so that a text left by the previous case cannot pass for this one's.
    error.clear();
    EXPECT_FALSE(u.ImportKeyFile((dir / c.file).string(), c.size, &error)) << c.file << " " << c.size;
    if (c.error.empty())
      EXPECT_EQ(error.rfind(Gbk("导入失败:"), 0), 0u) << c.file;
    else
      EXPECT_EQ(error, c.error);
    // A failed import keeps the key there was.
    EXPECT_EQ(Bytes(u.GetKey(), u.GetKeyLen()), keyBytes) << c.file;
  }

  u.ClearKey();
  EXPECT_EQ(u.GetKeyLen(), 0);
  // A length of 0 is a valid request: the empty file imports with success and gives an empty key.
  WriteFile(dir / "empty.bin", "");
  EXPECT_TRUE(u.ImportKeyFile((dir / "empty.bin").string(), 0, &error));
  EXPECT_EQ(u.GetKeyLen(), 0);
}

}  // namespace
}  // namespace kelv
