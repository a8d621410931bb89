/*
 * Checks how the main link and the link with B-prefixed keys are read from the [XVParam] section
 * of an ini file, and how a file without that section takes one link over from the registry. Load
 * alone reads the file; SetUpUpperParam also moves a registry link when the section is missing,
 * and returns log lines that stay empty when all went well. The tests compare the getters, the
 * exact file bytes and the registry subkeys left behind. Registry tests need a ScopedRegistryDir
 * alive before the first WriteLink.
 */
#include "service/Config/uRCXVParam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "messaging/HotConfig.h"
#include "messaging/NewFunction.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "platform/Registry.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The registry store of these tests lives in a temporary folder named by
// KELVANOR_REGISTRY_DIR, as a deployment would set it.
class ScopedRegistryDir {
 public:
  ScopedRegistryDir() { ::setenv("KELVANOR_REGISTRY_DIR", dir_.str().c_str(), 1); }
  // The body runs before dir_ is destroyed, so the variable is gone before the folder is. A value
  // set before the test is not restored.
  ~ScopedRegistryDir() { ::unsetenv("KELVANOR_REGISTRY_DIR"); }
  std::string str() const { return dir_.str(); }

 private:
  TempDir dir_;
};

void WriteLink(const std::string& subKey, const std::string& name, const std::string& address,
               int32_t port) {
  Registry r;
  // A failed ASSERT returns from this helper only, not from the test that called it; the later
  // link checks would then fail too.
  ASSERT_TRUE(r.OpenKey(std::string(kHotConfigServerPath) + "\\" + subKey, true));
  r.WriteInteger("UpperId", 1);
  r.WriteString("AllowFunction", "");
  r.WriteString("Name", name);
  r.WriteInteger("Protocol", 1);
  r.WriteString("Address", address);
  r.WriteInteger("Port", port);
}

bool LinkExists(const std::string& subKey) {
  Registry r;
  return r.KeyExists(std::string(kHotConfigServerPath) + "\\" + subKey);
}

// A port key is a port or nothing: never wrapped to its low 16 bits, and a
// text that is no number is not taken for the default.
TEST(RCXVParam, PortsOutsideTheRangeAreRefusedNotWrapped) {
  // Wrapped to 16 bits, 70000 would pass as port 4464 (70000 - 65536). Blank text counts as a key
  // not set and gives 8008, while text that is no port gives 0.
  struct Case {
    const char* text;
    uint16_t port;
  } cases[] = {{"70000", 0}, {"", 8008},   {"  ", 8008}, {"abc", 0},   {"7001", 7001}, {" 7001 ", 7001},
               {"+7001", 7001}, {"-1", 0}, {"0", 0},     {"65536", 0}, {"65535", 65535}, {"1", 1},
               {"99999999999", 0}};
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "x.ini", std::string("[XVParam]\nName=m\nAddress=10.0.0.1\nPort=") + c.text +
                                 "\nBName=b\nBAddress=10.0.0.2\nBPort=" + c.text + "\n");
    TRCXVParam p((dir / "x.ini").string());
    p.Load();
    EXPECT_EQ(p.GetPort(), c.port) << c.text;
    EXPECT_EQ(p.GetBPort(), c.port) << c.text;
    // None of the refused texts has blanks around it, so the error texts expected below can use
    // c.text as it stands.
    EXPECT_EQ(p.PortText, TrimText(c.text));  // as the ini reader gives it
    EXPECT_EQ(p.GetName(), "m");
    EXPECT_EQ(p.GetAddress(), "10.0.0.1");
    EXPECT_EQ(p.GetBName(), "b");
    EXPECT_EQ(p.GetBAddress(), "10.0.0.2");
    // The start's error names the first link in use whose port is none.
    EXPECT_EQ(UpperPortError(p), c.port != 0 ? std::string() : Gbk("主连接端口输入非法：") + c.text) << c.text;
    // Without its address the main link drops out of use, so the same bad port is now reported for
    // the backup link.
    p.Address.clear();
    EXPECT_EQ(UpperPortError(p), c.port != 0 ? std::string() : Gbk("备用连接端口输入非法：") + c.text) << c.text;
    // A link without an address is not in use, whatever its port.
    p.BAddress.clear();
    EXPECT_EQ(UpperPortError(p), "") << c.text;
  }
  TempDir dir;
  TRCXVParam none((dir / "none.ini").string());
  none.Load();
  EXPECT_EQ(none.GetPort(), 8008);
  EXPECT_EQ(none.GetBPort(), 8008);
  EXPECT_EQ(none.Protocol, 1);
  EXPECT_EQ(none.KeyCipher, 0);
  EXPECT_EQ(none.GetKeyLen(), 0);
  EXPECT_EQ(none.GetBKeyLen(), 0);
}

TEST(RCXVParam, ClearLinkEmptiesOneLink) {
  TempDir dir;
  WriteFile(dir / "x.ini", "[XVParam]\nName=m\nAddress=a\nPort=1\nBName=b\nBAddress=c\nBPort=2\n");
  TRCXVParam p((dir / "x.ini").string());
  // The argument is the key prefix: "B" clears BName, BAddress and BPort, and the empty prefix
  // further down clears the main link.
  ASSERT_TRUE(p.ClearLink("B"));
  p.Load();
  EXPECT_EQ(p.GetName(), "m");
  EXPECT_EQ(p.GetPort(), 1);
  EXPECT_EQ(p.GetBName(), "");
  EXPECT_EQ(p.GetBAddress(), "");
  // A cleared port reads back as 0 and not as 8008, so ClearLink cannot have left a blank value
  // there: blank would load as the default.
  EXPECT_EQ(p.GetBPort(), 0);
  ASSERT_TRUE(p.ClearLink(""));
  p.Load();
  EXPECT_EQ(p.GetName(), "");
  EXPECT_EQ(p.GetPort(), 0);
}

TEST(RCXVParam, NoRegistryLinkWritesTheSectionEmpty) {
  ScopedRegistryDir reg;
  TempDir dir;
  WriteFile(dir / "x.ini", "[Other]\nk=v\n");
  TRCXVParam p((dir / "x.ini").string());
  EXPECT_TRUE(SetUpUpperParam(p).empty());
  // The text already there is kept, and the new section uses its plain \n line ends. The blank
  // ports then load as 8008.
  EXPECT_EQ(ReadFile(dir / "x.ini"),
            "[Other]\nk=v\n\n\n[XVParam]\nName=\nAddress=\nPort=\nBName=\nBAddress=\nBPort=\n");
  EXPECT_EQ(p.GetName(), "");
  EXPECT_EQ(p.GetPort(), 8008);
  EXPECT_EQ(p.GetBPort(), 8008);
}

TEST(RCXVParam, OneRegistryLinkIsMovedAndItsSubkeyDeleted) {
  ScopedRegistryDir reg;
  WriteLink("Main", "Main", "10.1.2.3", 9100);
  TempDir dir;
  TRCXVParam p((dir / "x.ini").string());
  EXPECT_TRUE(SetUpUpperParam(p).empty());
  // A file made from nothing gets \r\n line ends. Once a link is moved, the unused backup port is
  // written out as 8008 instead of being left blank.
  EXPECT_EQ(ReadFile(dir / "x.ini"),
            "[XVParam]\r\nName=Main\r\nAddress=10.1.2.3\r\nPort=9100\r\nBName=\r\nBAddress=\r\nBPort=8008\r\n");
  EXPECT_EQ(p.GetName(), "Main");
  EXPECT_EQ(p.GetAddress(), "10.1.2.3");
  EXPECT_EQ(p.GetPort(), 9100);
  EXPECT_EQ(p.GetBPort(), 8008);
  EXPECT_FALSE(LinkExists("Main"));
  // Only the link's own subkey goes; the key that holds the links stays.
  EXPECT_TRUE(Registry().KeyExists(kHotConfigServerPath));
}

TEST(RCXVParam, OfTwoRegistryLinksOnlyTheFirstMoves) {
  ScopedRegistryDir reg;
  // Alpha is both written first and first by name, so this test does not tell which of the two
  // orders decides.
  WriteLink("Alpha", "Alpha", "10.0.0.1", 9001);
  WriteLink("Beta", "Beta", "10.0.0.2", 9002);
  TempDir dir;
  TRCXVParam p((dir / "x.ini").string());
  EXPECT_TRUE(SetUpUpperParam(p).empty());
  EXPECT_EQ(p.GetName(), "Alpha");
  EXPECT_EQ(p.GetPort(), 9001);
  EXPECT_FALSE(LinkExists("Alpha"));
  EXPECT_TRUE(LinkExists("Beta"));

  // Another file without the section takes the link that is left.
  TRCXVParam q((dir / "y.ini").string());
  SetUpUpperParam(q);
  EXPECT_EQ(q.GetName(), "Beta");
  EXPECT_FALSE(LinkExists("Beta"));
}

TEST(RCXVParam, FileWithTheSectionLeavesTheRegistryAlone) {
  ScopedRegistryDir reg;
  WriteLink("Alpha", "Alpha", "10.0.0.1", 9001);
  TempDir dir;
  // The lower-case section name must count as [XVParam]; otherwise Alpha would be moved and the
  // file changed.
  const std::string text = "[xvparam]\nName=Own\nAddress=1.2.3.4\nPort=70000\n";
  WriteFile(dir / "x.ini", text);
  TRCXVParam p((dir / "x.ini").string());
  EXPECT_TRUE(SetUpUpperParam(p).empty());
  EXPECT_EQ(ReadFile(dir / "x.ini"), text);
  EXPECT_EQ(p.GetName(), "Own");
  EXPECT_EQ(p.GetPort(), 0);  // no port: the start refuses it
  EXPECT_EQ(p.GetBPort(), 8008);
  EXPECT_TRUE(LinkExists("Alpha"));
}

TEST(RCXVParam, LinkStaysInTheRegistryWhenTheFileCannotBeWritten) {
  ScopedRegistryDir reg;
  WriteLink("Alpha", "Alpha", "10.0.0.1", 9001);
  TempDir dir;
  // A folder where the file should be: neither readable as a file nor writable.
  std::filesystem::create_directory(dir / "x.ini");
  TRCXVParam p((dir / "x.ini").string());
  auto log = SetUpUpperParam(p);
  EXPECT_FALSE(log.empty());
  // The subkey may be deleted only after the file is written, or a failed write would lose the
  // link's settings for good.
  EXPECT_TRUE(LinkExists("Alpha"));
  // The port stays at the default and does not become Alpha's 9001, since the link was not moved.
  EXPECT_EQ(p.GetPort(), 8008);
}

TEST(RCXVParam, DamagedRegistryStoreWritesNothing) {
  ScopedRegistryDir reg;
  WriteFile(std::filesystem::path(reg.str()) / kRegistryFileName, "not a registry store");
  TempDir dir;
  TRCXVParam p((dir / "x.ini").string());
  auto log = SetUpUpperParam(p);
  EXPECT_EQ(log.size(), 1u);
  // With no section written, a later call still looks in the registry; an [XVParam] section would
  // keep it away.
  EXPECT_FALSE(p.SectionExists("XVParam"));
}

TEST(RCXVParam, LinkNameThatIsNotASubkeyNameDeletesNothing) {
  ScopedRegistryDir reg;
  // The Name value differs from the subkey that holds it and, with its backslash, spells the path
  // of another link. Deleting by that name would remove the wrong one, so both subkeys must
  // survive although the link is copied.
  WriteLink("Alpha", "Alpha\\Deeper", "10.0.0.1", 9001);
  WriteLink("Alpha\\Deeper", "x", "10.0.0.9", 1);
  TempDir dir;
  TRCXVParam p((dir / "x.ini").string());
  EXPECT_TRUE(SetUpUpperParam(p).empty());
  EXPECT_EQ(p.GetName(), "Alpha\\Deeper");
  EXPECT_TRUE(LinkExists("Alpha\\Deeper"));
  EXPECT_TRUE(LinkExists("Alpha"));
}

}  // namespace
}  // namespace kelv
