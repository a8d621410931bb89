#pragma once
// Builds small Windows program images for the version-resource reader: a
// PE32 (or PE32+) header, one .rsrc section, and a VS_VERSIONINFO block made
// of nodes the test chooses.

#include <cstdint>
#include <string>
#include <vector>

namespace kelv::test {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, size_t off, uint16_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
}
inline void Put32(Bytes& b, size_t off, uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
inline void Pad4(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}
inline void PutUtf16(Bytes& b, const std::u16string& s) {
  for (char16_t c : s) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
}

// One version node: wLength, wValueLength, wType, key, value, children.
struct VersionNode {
  std::u16string key;
  Bytes value;          // binary value, or the UTF-16 text with its NUL
  bool text = false;
  std::vector<VersionNode> children;

  Bytes Build() const {
    Bytes b(6, 0);
    PutUtf16(b, key);
    Pad4(b);
    b.insert(b.end(), value.begin(), value.end());
    for (const auto& c : children) {
      Pad4(b);
      Bytes cb = c.Build();
      b.insert(b.end(), cb.begin(), cb.end());
    }
    Put16(b, 0, uint16_t(b.size()));
    Put16(b, 2, uint16_t(text ? value.size() / 2 : value.size()));
    Put16(b, 4, text ? 1 : 0);
    return b;
  }
};

inline VersionNode StringNode(const std::u16string& key, const std::u16string& text) {
  VersionNode n{key, {}, true, {}};
  PutUtf16(n.value, text);
  return n;
}

inline VersionNode TranslationNode(uint16_t lang, uint16_t codePage) {
  VersionNode n{u"Translation", {}, false, {}};
  Put16(n.value, 0, lang);
  Put16(n.value, 2, codePage);
  return n;
}

// A whole VS_VERSIONINFO with one string table and a translation table.
inline Bytes VersionInfo(const std::u16string& tableKey, std::vector<VersionNode> strings,
                         bool withTranslation = true, uint16_t lang = 0x0804,
                         uint16_t codePage = 0x04B0) {
  VersionNode root{u"VS_VERSION_INFO", Bytes(52, 0), false, {}};
  Put32(root.value, 0, 0xFEEF04BD);
  VersionNode table{tableKey, {}, false, std::move(strings)};
  root.children.push_back(VersionNode{u"StringFileInfo", {}, false, {table}});
  if (withTranslation)
    root.children.push_back(VersionNode{u"VarFileInfo", {}, false, {TranslationNode(lang, codePage)}});
  return root.Build();
}

struct PeOptions {
  bool pe32plus = false;
  bool withResources = true;
  uint32_t resourceType = 16;  // RT_VERSION
  Bytes versionBlock;
};

// The image: headers at 0, the .rsrc section at file offset 0x200, loaded at
// 0x1000.
inline Bytes BuildPe(const PeOptions& o) {
  constexpr uint32_t kRsrcRva = 0x1000, kRsrcFile = 0x200;
  Bytes b(kRsrcFile, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, 0x40);
  b[0x40] = 'P';
  b[0x41] = 'E';
  const size_t coff = 0x44;
  Put16(b, coff, o.pe32plus ? 0x8664 : 0x14C);
  Put16(b, coff + 2, 1);
  const uint16_t optSize = o.pe32plus ? 240 : 224;
  Put16(b, coff + 16, optSize);
  Put16(b, coff + 18, 0x0102);
  const size_t opt = coff + 20;
  Put16(b, opt, o.pe32plus ? 0x20B : 0x10B);
  const size_t countAt = opt + (o.pe32plus ? 108 : 92);
  Put32(b, countAt, 16);

  Bytes rsrc;
  if (o.withResources) {
    // Three directory levels (type, name, language), each with one id entry.
    rsrc.resize(0x58, 0);
    Put16(rsrc, 14, 1);
    Put32(rsrc, 16, o.resourceType);
    Put32(rsrc, 20, 0x80000000u | 0x18);
    Put16(rsrc, 0x18 + 14, 1);
    Put32(rsrc, 0x18 + 16, 1);
    Put32(rsrc, 0x18 + 20, 0x80000000u | 0x30);
    Put16(rsrc, 0x30 + 14, 1);
    Put32(rsrc, 0x30 + 16, 0x0804);
    Put32(rsrc, 0x30 + 20, 0x48);
    Put32(rsrc, 0x48, kRsrcRva + 0x58);
    Put32(rsrc, 0x48 + 4, uint32_t(o.versionBlock.size()));
    rsrc.insert(rsrc.end(), o.versionBlock.begin(), o.versionBlock.end());
    Pad4(rsrc);
    Put32(b, countAt + 4 + 2 * 8, kRsrcRva);
    Put32(b, countAt + 4 + 2 * 8 + 4, uint32_t(rsrc.size()));
  } else {
    rsrc.resize(16, 0);
  }
  const size_t sect = opt + optSize;
  const char name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
  for (int i = 0; i < 8; ++i) b[sect + i] = uint8_t(name[i]);
  Put32(b, sect + 8, uint32_t(rsrc.size()));
  Put32(b, sect + 12, kRsrcRva);
  Put32(b, sect + 16, uint32_t(rsrc.size()));
  Put32(b, sect + 20, kRsrcFile);
  b.insert(b.end(), rsrc.begin(), rsrc.end());
  return b;
}

}  // namespace kelv::test
