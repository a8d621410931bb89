/*
 * Finds the FileVersion text of a Windows program by parsing the PE format byte by byte, from
 * memory or from an open file. Control runs in two stages: PeImage walks headers, section table
 * and resource tree to copy out the raw version block, then VersionText walks that block's nested
 * nodes. PeImage reads through a Source, so both kinds of input share one parser, while the second
 * stage works only on the copied bytes. Offsets and lengths come from the input and are checked
 * before use; a failed check mostly ends the parse with nullopt.
 */
#include "platform/FileVersion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/Gbk.h"

namespace kelv {
namespace {

// Random access to the image's bytes; every read is checked against the size,
// so a corrupt offset can only make the parse fail.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  // Copies exactly n bytes at off, or returns false.
  virtual bool Read(uint64_t off, size_t n, uint8_t* out) const = 0;

  // Builds the value from single bytes, low byte first, as PE files store it, so the host's byte
  // order and the alignment of the offset don't matter. On a failed read v keeps its old value.
  bool U16(uint64_t off, uint16_t& v) const {
    uint8_t b[2];
    if (!Read(off, 2, b)) return false;
    v = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return true;
  }
  bool U32(uint64_t off, uint32_t& v) const {
    uint8_t b[4];
    if (!Read(off, 4, b)) return false;
    // Each byte is widened to unsigned before the shift; a top byte of 0x80 or more shifted by 24
    // as a plain int would reach the sign bit.
    v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
        (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return true;
  }
};

// Borrows the caller's bytes without copying them, so they must outlive this object.
class MemorySource : public Source {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t off, size_t n, uint8_t* out) const override {
    // Comparing n with the space left, instead of off + n with the size, keeps a huge offset from
    // wrapping around and passing. FileSource uses the same test.
    if (off > size_ || n > size_ - off) return false;
    if (n) std::memcpy(out, data_ + off, n);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Reads through a descriptor that it neither opens nor closes; ReadFileVersionOfFile keeps it open
// for as long as this object is used. The size is the one measured at opening.
class FileSource : public Source {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t off, size_t n, uint8_t* out) const override {
    if (off > size_ || n > size_ - off) return false;
    size_t done = 0;
    while (done < n) {
      // pread may deliver fewer bytes than asked, so the loop goes on from where it stopped. A
      // return of 0 means the file has become shorter than the measured size and counts as
      // failure.
      ssize_t r = pread(fd_, out + done, n - done, static_cast<off_t>(off + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

// One row of the section table, which MapRva uses to turn addresses of the loaded image into file
// offsets.
struct Section {
  uint32_t va = 0, virtualSize = 0, rawSize = 0, rawPointer = 0;
};

constexpr uint32_t kRtVersion = 16;
// In a resource directory entry this bit of the target says that it leads to another directory;
// the remaining bits are an offset from the start of the resource tree.
constexpr uint32_t kSubdirectoryBit = 0x80000000u;
constexpr size_t kMaxSections = 96;          // what the Windows loader accepts
constexpr size_t kMaxVersionBlock = 65536;   // wLength of the root is 16 bits
// Bounds the work a corrupt directory can cause: at most 4096 entries of 8 bytes, or 32768 bytes.
constexpr uint32_t kMaxDirectoryEntries = 4096;

class PeImage {
 public:
  explicit PeImage(const Source& src) : src_(src) {}

  // The bytes of the first version resource; nullopt when there is none or
  // the image is not readable as a PE file.
  std::optional<std::vector<uint8_t>> VersionBlock() {
    // Must come first: the tree walk below depends on the section list and the resource address
    // that this call fills in.
    if (!ReadHeaders()) return std::nullopt;
    if (rsrcRva_ == 0 || rsrcSize_ == 0) return std::nullopt;

    uint32_t typeDir = 0;
    // The tree has three levels: type, name, language. The first two must lead to subdirectories
    // and the third to a data entry, hence the opposite test of the bit at the last step. Only the
    // type is searched for; below it the first entry is taken.
    if (!FindEntry(0, kRtVersion, typeDir) || !(typeDir & kSubdirectoryBit)) return std::nullopt;
    uint32_t nameDir = 0;
    if (!FirstEntry(typeDir & ~kSubdirectoryBit, nameDir) || !(nameDir & kSubdirectoryBit))
      return std::nullopt;
    uint32_t dataEntry = 0;
    if (!FirstEntry(nameDir & ~kSubdirectoryBit, dataEntry) || (dataEntry & kSubdirectoryBit))
      return std::nullopt;

    uint64_t entryOff = 0;
    uint32_t dataRva = 0, dataSize = 0;
    if (!RsrcOffset(dataEntry, 16, entryOff) || !src_.U32(entryOff, dataRva) ||
        !src_.U32(entryOff + 4, dataSize))
      return std::nullopt;
    size_t want = dataSize < kMaxVersionBlock ? dataSize : kMaxVersionBlock;
    uint64_t fileOff = 0;
    size_t avail = 0;
    // The data entry holds an address in the loaded image, not an offset in the tree, so it goes
    // straight to MapRva rather than through RsrcOffset.
    if (!MapRva(dataRva, fileOff, avail)) return std::nullopt;
    if (want > avail) want = avail;
    // Six bytes are the three 16-bit fields that open a node; ReadNode could do nothing with less.
    if (want < 6) return std::nullopt;
    std::vector<uint8_t> block(want);
    if (!src_.Read(fileOff, want, block.data())) return std::nullopt;
    return block;
  }

 private:
  bool ReadHeaders() {
    uint8_t mz[2];
    if (!src_.Read(0, 2, mz) || mz[0] != 'M' || mz[1] != 'Z') return false;
    uint32_t peOff = 0;
    if (!src_.U32(0x3C, peOff)) return false;
    uint8_t sig[4];
    if (!src_.Read(peOff, 4, sig) || std::memcmp(sig, "PE\0\0", 4) != 0) return false;
    const uint64_t coff = uint64_t(peOff) + 4;
    uint16_t sectionCount = 0, optSize = 0;
    if (!src_.U16(coff + 2, sectionCount) || !src_.U16(coff + 16, optSize)) return false;
    if (sectionCount > kMaxSections) return false;
    const uint64_t opt = coff + 20;
    uint16_t magic = 0;
    if (!src_.U16(opt, magic)) return false;
    uint32_t countOffset = 0;
    if (magic == 0x10B) countOffset = 92;        // PE32
    else if (magic == 0x20B) countOffset = 108;  // PE32+
    else return false;
    uint32_t dirCount = 0;
    if (countOffset + 4 > optSize || !src_.U32(opt + countOffset, dirCount)) return false;
    // The data directories follow their count, 8 bytes each, and the resource directory has index
    // 2. For PE32 that gives 92 + 4 + 16 = 112 bytes into the optional header, for PE32+ 128.
    const uint64_t resourceDir = opt + countOffset + 4 + 2 * 8;
    // An image without this directory is still accepted here; the address then stays 0, which
    // VersionBlock takes as having no resources.
    if (dirCount > 2 && resourceDir + 8 <= opt + optSize) {
      if (!src_.U32(resourceDir, rsrcRva_) || !src_.U32(resourceDir + 4, rsrcSize_)) return false;
    }
    // The section table starts where the optional header ends by its stated size, not at a fixed
    // place, since that size varies. Each row takes 40 bytes.
    const uint64_t table = opt + optSize;
    for (uint16_t i = 0; i < sectionCount; ++i) {
      Section s;
      const uint64_t h = table + uint64_t(i) * 40;
      if (!src_.U32(h + 8, s.virtualSize) || !src_.U32(h + 12, s.va) ||
          !src_.U32(h + 16, s.rawSize) || !src_.U32(h + 20, s.rawPointer))
        return false;
      sections_.push_back(s);
    }
    return true;
  }

  // File offset of an address of the loaded image, and how many bytes from
  // there are backed by the file within its section.
  bool MapRva(uint32_t rva, uint64_t& fileOff, size_t& avail) const {
    for (const Section& s : sections_) {
      if (rva < s.va) continue;
      const uint64_t delta = uint64_t(rva) - s.va;
      // Addresses past the section's raw data have no bytes in the file. For a section with va
      // 0x3000, rawPointer 0x1200 and rawSize 0x400, address 0x3010 maps to offset 0x1210 with
      // 0x3F0 bytes available, while 0x3400 is not matched.
      if (delta >= s.rawSize) continue;
      const uint64_t off = uint64_t(s.rawPointer) + delta;
      if (off >= src_.Size()) return false;
      uint64_t left = uint64_t(s.rawSize) - delta;
      if (left > src_.Size() - off) left = src_.Size() - off;
      fileOff = off;
      avail = static_cast<size_t>(left);
      return true;
    }
    return false;
  }

  // File offset of n bytes at an offset inside the resource tree.
  bool RsrcOffset(uint32_t treeOff, size_t n, uint64_t& fileOff) const {
    if (treeOff >= rsrcSize_ || n > rsrcSize_ - treeOff) return false;
    // The sum is made in 64 bits so that one beyond the 32-bit address range is refused instead of
    // wrapping to a low address.
    const uint64_t rva = uint64_t(rsrcRva_) + treeOff;
    if (rva > 0xFFFFFFFFu) return false;
    size_t avail = 0;
    return MapRva(static_cast<uint32_t>(rva), fileOff, avail) && avail >= n;
  }

  // Adds up the named and numbered entries behind the 16-byte directory header and checks the
  // whole entry array at once, so callers can step through it by 8 bytes. An empty directory
  // fails, which is why FirstEntry can read an entry without looking at the count.
  bool DirectoryEntries(uint32_t dirOff, uint64_t& entries, uint32_t& count) const {
    uint64_t head = 0;
    uint16_t named = 0, ids = 0;
    if (!RsrcOffset(dirOff, 16, head) || !src_.U16(head + 12, named) || !src_.U16(head + 14, ids))
      return false;
    count = uint32_t(named) + ids;
    if (count == 0 || count > kMaxDirectoryEntries) return false;
    return RsrcOffset(dirOff + 16, size_t(count) * 8, entries);
  }

  // Each entry is a pair of 32-bit values, identifier then target. Entries with a text name have
  // the top bit set in the first value, so they can't equal a small id such as 16.
  bool FindEntry(uint32_t dirOff, uint32_t id, uint32_t& target) const {
    uint64_t entries = 0;
    uint32_t count = 0;
    if (!DirectoryEntries(dirOff, entries, count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t name = 0, to = 0;
      if (!src_.U32(entries + i * 8, name) || !src_.U32(entries + i * 8 + 4, to)) return false;
      if (name == id) {
        target = to;
        return true;
      }
    }
    return false;
  }

  bool FirstEntry(uint32_t dirOff, uint32_t& target) const {
    uint64_t entries = 0;
    uint32_t count = 0;
    return DirectoryEntries(dirOff, entries, count) && src_.U32(entries + 4, target);
  }

  const Source& src_;
  std::vector<Section> sections_;
  uint32_t rsrcRva_ = 0, rsrcSize_ = 0;
};

// One node of the version block: length, value length, type, key, value and
// children, each part aligned to 32 bits from the block's start.
struct Node {
  size_t start = 0, end = 0;
  uint16_t valueLength = 0, type = 0;
  std::u16string key;
  size_t value = 0;     // offset of the value
  size_t children = 0;  // offset of the first child
};

uint16_t U16At(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays.
size_t Align4(size_t v) { return (v + 3) & ~size_t(3); }

// Parses the node at off, which must fit below limit, the end of its parent. On success start <=
// value <= children <= end holds, so callers may subtract these without underflow. A root with the
// 15-character key VS_VERSION_INFO and a 52-byte value has its key end at 6 + 32 = 38, its value
// at 40 and its children at 92.
bool ReadNode(const std::vector<uint8_t>& b, size_t off, size_t limit, Node& n) {
  if (off > limit || limit - off < 6) return false;
  const uint16_t length = U16At(b, off);
  if (length < 6 || length > limit - off) return false;
  n.start = off;
  n.end = off + length;
  n.valueLength = U16At(b, off + 2);
  n.type = U16At(b, off + 4);
  n.key.clear();
  size_t p = off + 6;
  for (;;) {
    if (p + 2 > n.end) return false;  // a key always ends with a NUL inside the node
    const char16_t c = static_cast<char16_t>(U16At(b, p));
    p += 2;
    if (c == 0) break;
    n.key.push_back(c);
  }
  n.value = Align4(p);
  if (n.value > n.end) n.value = n.end;
  // Type 1 marks text, whose length is counted in 16-bit characters; other values are counted in
  // bytes.
  const size_t valueBytes = n.type == 1 ? size_t(n.valueLength) * 2 : n.valueLength;
  n.children = Align4(n.value + valueBytes);
  if (n.children > n.end) n.children = n.end;
  return true;
}

// Calls f for each child in order until f returns false or a child can't be parsed. It ends on
// corrupt input too, because ReadNode accepts no length below 6 and the offset therefore grows at
// each step.
template <typename F>
void ForEachChild(const std::vector<uint8_t>& b, const Node& parent, F&& f) {
  size_t off = parent.children;
  Node child;
  while (off < parent.end && ReadNode(b, off, parent.end, child)) {
    if (!f(child)) return;
    off = Align4(child.end);
  }
}

char16_t Lower(char16_t c) { return (c >= 'A' && c <= 'Z') ? char16_t(c - 'A' + 'a') : c; }

// Compares the whole key, ignoring the case of ASCII letters; a key that merely begins with the
// given text does not match.
bool KeyIs(const std::u16string& key, const char* ascii) {
  size_t i = 0;
  for (; ascii[i]; ++i)
    if (i >= key.size() || Lower(key[i]) != Lower(char16_t(ascii[i]))) return false;
  return i == key.size();
}

std::string Utf16ToUtf8(const std::vector<uint8_t>& b, size_t from, size_t to) {
  std::string out;
  auto put = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  };
  for (size_t p = from; p + 2 <= to; p += 2) {
    uint32_t c = U16At(b, p);
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF && p + 4 <= to) {
      const uint32_t low = U16At(b, p + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Joins a surrogate pair into one code point: 0xD83D and 0xDE00 give 0x10000 + 0xF400 +
        // 0x200 = 0x1F600. The extra step of 2 skips the second half.
        put(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        p += 2;
        continue;
      }
    }
    // Half a pair on its own is not a character and has no valid UTF-8 form, so the replacement
    // character stands in for it.
    put((c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c);
  }
  return out;
}

std::optional<std::string> VersionText(const std::vector<uint8_t>& b) {
  Node root;
  if (!ReadNode(b, 0, b.size(), root)) return std::nullopt;

  // The first language and code page of the translation table.
  bool haveTranslation = false;
  uint16_t lang = 0, codePage = 0;
  ForEachChild(b, root, [&](const Node& info) {
    if (!KeyIs(info.key, "VarFileInfo")) return true;
    ForEachChild(b, info, [&](const Node& var) {
      if (!KeyIs(var.key, "Translation") || var.valueLength < 4 || var.end - var.value < 4)
        return true;
      lang = U16At(b, var.value);
      codePage = U16At(b, var.value + 2);
      haveTranslation = true;
      return false;
    });
    // Returning false from the inner callback stops only the inner walk; this passes the stop on
    // to the outer one. The search for the string below does the same with found.
    return !haveTranslation;
  });
  if (!haveTranslation) return std::string();

  char tableKey[9];
  // String tables are named by language and code page as eight hex digits: 0x0804 and 0x04B0 give
  // 080404b0. KeyIs ignores case, so files that write the digits in capitals match as well.
  std::snprintf(tableKey, sizeof tableKey, "%04x%04x", unsigned(lang), unsigned(codePage));
  std::string version;
  bool found = false;
  // A second walk from the root is needed because the string tables may stand before the
  // translation table, and the key to look for is known only once that has been read.
  ForEachChild(b, root, [&](const Node& info) {
    if (!KeyIs(info.key, "StringFileInfo")) return true;
    ForEachChild(b, info, [&](const Node& table) {
      if (!KeyIs(table.key, tableKey)) return true;
      ForEachChild(b, table, [&](const Node& entry) {
        if (!KeyIs(entry.key, "FileVersion")) return true;
        // The value length of strings is unreliable in real files (bytes or
        // characters): the text runs to its NUL or the node's end.
        version = Utf8ToGbk(Utf16ToUtf8(b, entry.value, entry.end));
        found = true;
        return false;
      });
      return !found;
    });
    return !found;
  });
  return version;
}

std::optional<std::string> ReadFrom(const Source& src) {
  PeImage image(src);
  auto block = image.VersionBlock();
  if (!block) return std::nullopt;
  return VersionText(*block);
}

}  // namespace

std::optional<std::string> ReadFileVersion(const uint8_t* data, size_t size) {
  // Null data counts as zero bytes, so the first header read fails and the result is nullopt.
  MemorySource src(data, data ? size : 0);
  return ReadFrom(src);
}

std::optional<std::string> ReadFileVersionOfFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> result;
  // Only a regular file has a size that the range checks can rely on; a directory or device is
  // treated as having no version.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    FileSource src(fd, static_cast<uint64_t>(st.st_size));
    result = ReadFrom(src);
  }
  close(fd);
  return result;
}

bool FileVersionOf(const std::string& path, std::string& version) {
  auto v = ReadFileVersionOfFile(path);
  if (!v) return false;
  version = *v;
  return true;
}

}  // namespace kelv
