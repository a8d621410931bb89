/*
 * Builds small program images in memory and checks which version text is read from them. Three
 * outcomes are kept apart: the text, an empty text when there is a version resource without a
 * usable entry, and nullopt when there is no such resource or the image is broken. ClientExe is
 * the sound image that the truncation and corruption tests start from, and the corruption offsets
 * hold only for its layout. The last test goes through files, where failure is a false result and
 * the caller's string stays as it was.
 */
#include "platform/FileVersion.h"

#include <gtest/gtest.h>

#include "platform/Gbk.h"
#include "tests/common/TestSupport.h"
#include "tests/service/PeImageBuilder.h"

namespace kelv {
namespace {

using test::Bytes;
using test::BuildPe;
using test::PeOptions;
using test::StringNode;
using test::VersionInfo;

std::optional<std::string> Read(const Bytes& b) { return ReadFileVersion(b.data(), b.size()); }

Bytes ClientExe(bool pe32plus = false) {
  PeOptions o;
  o.pe32plus = pe32plus;
  // FileVersion stands between two other strings, so the reader has to step over an entry to find
  // it and cannot simply take the first or the last.
  o.versionBlock = VersionInfo(u"080404B0", {StringNode(u"CompanyName", u"券商"),
                                             StringNode(u"FileVersion", u"3.0.7.1227"),
                                             StringNode(u"ProductName", u"交易")});
  return BuildPe(o);
}

TEST(FileVersion, ReadsTheFileVersionOfTheFirstTranslation) {
  EXPECT_EQ(Read(ClientExe()), std::optional<std::string>("3.0.7.1227"));
  EXPECT_EQ(Read(ClientExe(true)), std::optional<std::string>("3.0.7.1227"));
}

TEST(FileVersion, VersionResourceWithoutTheEntryGivesEmptyText) {
  // The last two rows do hold a FileVersion string, so a reader that took any table without
  // matching it to the translation would give 1.2.
  struct Case {
    const char* what;
    Bytes block;
  } cases[] = {
      {"no FileVersion string", VersionInfo(u"080404B0", {StringNode(u"ProductName", u"x")})},
      {"table of another language", VersionInfo(u"040904B0", {StringNode(u"FileVersion", u"1.2")})},
      {"no translation table", VersionInfo(u"080404B0", {StringNode(u"FileVersion", u"1.2")}, false)},
  };
  for (const auto& c : cases) {
    PeOptions o;
    o.versionBlock = c.block;
    // An optional holding "" is not nullopt: the resource was found, only the entry was not.
    EXPECT_EQ(Read(BuildPe(o)), std::optional<std::string>("")) << c.what;
  }
}

TEST(FileVersion, KeysMatchWithoutCaseAndTextBecomesGbk) {
  PeOptions o;
  o.versionBlock = VersionInfo(u"080404b0", {StringNode(u"fileversion", u"版本 2.1")});
  // The resource holds UTF-16. In GBK this text takes 8 bytes, two for each Chinese character,
  // against 10 in UTF-8.
  EXPECT_EQ(Read(BuildPe(o)), std::optional<std::string>(Gbk("版本 2.1")));
}

TEST(FileVersion, NoVersionResource) {
  PeOptions noRsrc;
  noRsrc.withResources = false;
  PeOptions iconOnly;
  // Type 3 is an icon. The block inside is a sound version block, so only the type can make the
  // reader pass it by.
  iconOnly.resourceType = 3;
  iconOnly.versionBlock = VersionInfo(u"080404B0", {StringNode(u"FileVersion", u"1.0")});
  EXPECT_EQ(Read(BuildPe(noRsrc)), std::nullopt);
  EXPECT_EQ(Read(BuildPe(iconOnly)), std::nullopt);
  // Has the right first two bytes but is only 16 long, so the header offset at 0x3C lies past its
  // end.
  const std::string text = "MZ not a program";
  EXPECT_EQ(ReadFileVersion(reinterpret_cast<const uint8_t*>(text.data()), text.size()), std::nullopt);
  EXPECT_EQ(ReadFileVersion(nullptr, 0), std::nullopt);
}

TEST(FileVersion, TruncatedImagesNeverReadPastTheirBytes) {
  const Bytes full = ClientExe();
  // Every cut: each one is its own allocation, so a read past the end shows
  // under the sanitizers; and a cut never invents a version.
  for (size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    cut.shrink_to_fit();
    auto v = Read(cut);
    // A cut may give nullopt, empty text or the whole version, but never a part of it such as
    // "3.0.7".
    if (v) {
      EXPECT_TRUE(v->empty() || *v == "3.0.7.1227") << "cut at " << n;
    }
  }
}

TEST(FileVersion, CorruptFieldsGiveNoVersion) {
  struct Case {
    const char* what;
    // Offsets follow the 32-bit image: the file header is at 0x44, after the signature at 0x40,
    // then come 20 bytes of it and 224 of optional header. The resource section starts at 0x200
    // with three directory levels of 24 bytes, so the data entry is at 0x48 in it and the version
    // block 16 bytes later, at 0x58.
    size_t offset;
    uint32_t value;
  } cases[] = {
      {"header offset past the end", 0x3C, 0x7FFFFFF0},
      {"section data past the end", 0x44 + 20 + 224 + 20, 0x7FFFFFF0},
      {"resource root past the section", 0x44 + 20 + 92 + 4 + 16, 0x00F00000},
      {"type entry pointing outside", 0x200 + 20, 0x80000000u | 0x00FFFFF0},
      {"data entry pointing outside", 0x200 + 0x48, 0x7FFF0000},
      {"version root length too big", 0x200 + 0x58, 0x0000FFFF},
  };
  for (const auto& c : cases) {
    Bytes b = ClientExe();
    // Overwrites four bytes of a fresh image, so each case has one fault only. In the last case
    // they cover two 16-bit fields: the block length becomes 65535 and the value length 0.
    test::Put32(b, c.offset, c.value);
    EXPECT_EQ(Read(b), std::nullopt) << c.what;
  }
}

TEST(FileVersion, FileOfTheWindowLeavesVersionWhenNone) {
  test::TempDir dir;
  const Bytes exe = ClientExe();
  test::WriteFile(dir / "client.exe", std::string(exe.begin(), exe.end()));
  test::WriteFile(dir / "readme.txt", "plain text");

  std::string version = "kept";
  EXPECT_TRUE(FileVersionOf((dir / "client.exe").string(), version));
  EXPECT_EQ(version, "3.0.7.1227");
  // Put back because the success above replaced it; the three failures that follow then share the
  // one check at the end.
  version = "kept";
  EXPECT_FALSE(FileVersionOf((dir / "readme.txt").string(), version));
  EXPECT_FALSE(FileVersionOf((dir / "missing.exe").string(), version));
  EXPECT_FALSE(FileVersionOf(dir.str(), version));
  EXPECT_EQ(version, "kept");
}

}  // namespace
}  // namespace kelv
