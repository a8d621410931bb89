#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/ErrnoText.h"
#include "platform/Gbk.h"

namespace kelv {
namespace {

// Names compare as the old profile calls compared them: A to Z fold to a to z,
// but the second byte of a GBK character is taken as it is (it may fall in the
// ASCII letter range and must not make two different characters equal).
std::string FoldName(const std::string& s) {
  std::string out(s);
  bool trail = false;
  for (char& ch : out) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (trail) {
      trail = false;
    } else if (IsGbkLeadByte(c)) {
      trail = true;
    } else if (c >= 'A' && c <= 'Z') {
      ch = static_cast<char>(c + ('a' - 'A'));
    }
  }
  return out;
}

// One lock for every read-modify-write, so two objects on the same file in
// this process never interleave their rewrites.
std::mutex& FileLock() {
  static std::mutex m;
  return m;
}

// Paths are the file system's bytes (UTF-8) while every text here is GBK:
// a path with Chinese in it would otherwise reach the operator garbled.
std::string PathText(const std::string& path) { return Utf8ToGbk(path); }

std::string ErrorText(const std::string& what, const std::string& path, int err) {
  return Gbk(what) + PathText(path) + ": " + ErrnoText(err);
}

// A path that is no file at all: what it is, so the operator knows what to
// look at rather than reading a bare error number.
std::string NotAFileText(const std::string& what, const std::string& path, mode_t mode) {
  std::string_view kind = "不是普通文件";
  if (S_ISDIR(mode))
    kind = "是文件夹，不是配置文件";
  else if (S_ISFIFO(mode))
    kind = "是命名管道（FIFO），不是配置文件";
  else if (S_ISSOCK(mode))
    kind = "是套接字，不是配置文件";
  else if (S_ISCHR(mode) || S_ISBLK(mode))
    kind = "是设备文件，不是配置文件";
  return Gbk(what) + PathText(path) + Gbk("：") + Gbk(kind);
}

enum class ReadOutcome { Ok, Missing, Failed };

ReadOutcome ReadWhole(const std::string& path, std::string& data, std::string& error) {
  data.clear();
  // Only a regular file is opened: opening a FIFO would wait for a writer and
  // a device may act on being opened. The open itself never waits either, in
  // case the path changes between the two looks.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ReadOutcome::Missing;
    error = ErrorText("读配置文件失败：", path, errno);
    return ReadOutcome::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    error = NotAFileText("读配置文件失败：", path, st.st_mode);
    return ReadOutcome::Failed;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::Missing;
    error = ErrorText("读配置文件失败：", path, errno);
    return ReadOutcome::Failed;
  }
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    error = ErrorText("读配置文件失败：", path, e);
    return ReadOutcome::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    error = NotAFileText("读配置文件失败：", path, st.st_mode);
    return ReadOutcome::Failed;
  }
  if (static_cast<uint64_t>(st.st_size) > kIniMaxFileSize) {
    ::close(fd);
    error = ErrorText("读配置文件失败：", path, EFBIG);
    return ReadOutcome::Failed;
  }
  // Straight into the result, sized by the file: one read for the usual
  // file, more only when it grows while being read.
  size_t got = 0;
  data.resize(static_cast<size_t>(st.st_size) + 1);
  for (;;) {
    if (got == data.size()) data.resize(std::min(data.size() * 2, kIniMaxFileSize + 1));
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      data.clear();
      error = ErrorText("读配置文件失败：", path, e);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // A short read of a regular file is its end.
    if (got < data.size()) break;
    if (got > kIniMaxFileSize) {
      ::close(fd);
      data.clear();
      error = ErrorText("读配置文件失败：", path, EFBIG);
      return ReadOutcome::Failed;
    }
  }
  data.resize(got);
  ::close(fd);
  return ReadOutcome::Ok;
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the file's content. A file the operator made read-only stays as it
// is. Where the folder allows it the new content is written aside and renamed
// over the old, so a crash never leaves half a settings file; in a read-only
// folder a writable file is rewritten in place, unless the rules say whole.
bool ReplaceFile(const std::string& path, const std::string& data, const IniWriteRules& rules,
                 std::string& error) {
  std::string target = path;
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode)) {
      error = NotAFileText("写配置文件失败：", path, st.st_mode);
      return false;
    }
    if (::access(path.c_str(), W_OK) != 0) {
      error = ErrorText("写配置文件失败：", path, errno);
      return false;
    }
    // Rename must replace the file the link points at, not the link.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  std::string dir = ".";
  std::string base = target;
  if (auto slash = target.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : target.substr(0, slash);
    base = target.substr(slash + 1);
  }
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  int fd = ::mkstemp(tmpl.data());
  if (fd >= 0) {
    const mode_t mode = rules.ownerOnly ? 0600 : exists ? (st.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
    int e = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmpl.data(), target.c_str()) == 0) return true;
    e = errno ? errno : e;
    ::unlink(tmpl.data());
    error = ErrorText("写配置文件失败：", path, e);
    return false;
  }
  int mkErr = errno;
  if (!exists || rules.wholeOnly) {
    error = ErrorText("写配置文件失败：", path, mkErr);
    return false;
  }
  fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = ErrorText("写配置文件失败：", path, errno);
    return false;
  }
  bool ok = (!rules.ownerOnly || ::fchmod(fd, 0600) == 0) && WriteAll(fd, data);
  int e = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    error = ErrorText("写配置文件失败：", path, e);
    return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// A value wholly inside a pair of double or single quotes reads without them,
// as the old profile calls read it; a lone quote, or quotes that do not pair,
// stay as they are.
std::string Unquote(const std::string& v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

bool IsCommentLine(const std::string& trimmed) {
  return !trimmed.empty() && (trimmed[0] == ';' || trimmed[0] == '#');
}

// A settings file is GBK text. One with a NUL byte or a UTF-16 mark is
// something else (a damaged file, one saved as UTF-16): what it says cannot
// be read with certainty, so it is neither read nor rewritten, and the
// reason names the file and the line. One that starts with the UTF-8 mark was
// saved as UTF-8: its Chinese names would never match the GBK ones the
// gateway asks for, so it too is refused, with what the operator should do.
bool RefuseForeignText(const std::string& path, const std::string& raw, std::string& error) {
  if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    error = Gbk("读配置文件失败：") + PathText(path) +
            Gbk("：文件是UTF-8编码（以EF BB BF开头），不是GBK文本，此文件不读也不改写；"
                "请将它另存为GBK（ANSI）编码");
    return true;
  }
  size_t at = std::string::npos;
  if (raw.size() >= 2 && ((raw[0] == '\xFF' && raw[1] == '\xFE') || (raw[0] == '\xFE' && raw[1] == '\xFF')))
    at = 0;
  else
    at = raw.find('\0');
  if (at == std::string::npos) return false;
  const size_t line = static_cast<size_t>(std::count(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
  error = Gbk("读配置文件失败：") + PathText(path) + Gbk("：第") + std::to_string(line) +
          Gbk("行不是GBK文本（空字节或UTF-16），此文件不读也不改写");
  return true;
}

// One line of the file as the profile calls see it. A line ends at LF, CR LF
// or a lone CR; `end` is where its text ends, `next` where the next line
// starts. Every byte of the file belongs to exactly one line, so an edit that
// replaces or drops whole lines keeps every other byte as it was, including
// lines that are neither a section nor a key.
struct IniLine {
  enum Kind { Other, Section, Entry };
  size_t begin = 0, end = 0, next = 0;
  Kind kind = Other;
  std::string name;   // section name, or key as written
  std::string value;  // for a key
  int block = -1;     // the section line an entry or other line falls under
};

std::vector<IniLine> ParseLines(const std::string& raw) {
  std::vector<IniLine> lines;
  int block = -1;
  size_t pos = 0;
  while (pos < raw.size()) {
    IniLine l;
    l.begin = pos;
    size_t e = pos;
    while (e < raw.size() && raw[e] != '\n' && raw[e] != '\r') ++e;
    l.end = e;
    if (e < raw.size()) {
      l.next = e + 1;
      if (raw[e] == '\r' && l.next < raw.size() && raw[l.next] == '\n') ++l.next;
    } else {
      l.next = e;
    }
    pos = l.next;
    const std::string text = TrimBlanks(raw.substr(l.begin, l.end - l.begin));
    if (text.empty() || IsCommentLine(text)) {
    } else if (text[0] == '[') {
      const size_t close = text.find(']');
      if (close != std::string::npos) {
        l.kind = IniLine::Section;
        l.name = TrimBlanks(text.substr(1, close - 1));
        block = static_cast<int>(lines.size());
      }
    } else if (size_t eq = text.find('='); eq != std::string::npos && eq > 0) {
      l.kind = IniLine::Entry;
      l.name = TrimBlanks(text.substr(0, eq));
      l.value = TrimBlanks(text.substr(eq + 1));
    }
    if (l.kind != IniLine::Section) l.block = block;
    lines.push_back(std::move(l));
  }
  return lines;
}

// The line end a write uses: the file's own; a file that has none yet (a new
// or empty one) gets CR LF, as the old platform wrote every file.
std::string LineEndOf(const std::string& raw) {
  if (raw.find("\r\n") != std::string::npos) return "\r\n";
  if (raw.find('\n') != std::string::npos) return "\n";
  if (raw.find('\r') != std::string::npos) return "\r";
  return "\r\n";
}

// Edits of the file's bytes: each one touches only the lines it is about.
class IniEdit {
 public:
  explicit IniEdit(const std::string& raw) : raw_(raw), lines_(ParseLines(raw)), eol_(LineEndOf(raw)) {}

  // Changes the line that reads give (the key's first line in the first
  // section of the name), or adds the key to that section, or adds the section.
  std::string SetValue(const std::string& section, const std::string& key, const std::string& value) const {
    const std::string fs = FoldName(section), fk = FoldName(key);
    size_t head = 0;
    while (head < lines_.size() && !(lines_[head].kind == IniLine::Section && FoldName(lines_[head].name) == fs))
      ++head;
    if (head == lines_.size()) return WithNewSection(section, key + "=" + value);
    // A new key goes behind the section's last key, ahead of any comment
    // that introduces the next section.
    size_t at = head;
    for (size_t j = head + 1; j < lines_.size() && lines_[j].kind != IniLine::Section; ++j) {
      const IniLine& l = lines_[j];
      if (l.kind != IniLine::Entry) continue;
      if (FoldName(l.name) == fk) {
        // A line that already reads so stays as the operator laid it out.
        if (l.value == value || Unquote(l.value) == value) return raw_;
        return raw_.substr(0, l.begin) + l.name + "=" + value + raw_.substr(l.end);
      }
      at = j;
    }
    const std::string entry = key + "=" + value;
    const IniLine& l = lines_[at];
    if (l.next == l.end) return raw_ + eol_ + entry + eol_;
    return raw_.substr(0, l.next) + entry + eol_ + raw_.substr(l.next);
  }

  // Drops every line of the key in every part of the section, so that no
  // copy the reads did not see comes to light once the key is gone.
  std::string DeleteKey(const std::string& section, const std::string& key) const {
    const std::string fs = FoldName(section), fk = FoldName(key);
    return Without([&](size_t i) {
      return lines_[i].kind == IniLine::Entry && FoldName(BlockName(i)) == fs && FoldName(lines_[i].name) == fk;
    });
  }

  // Drops every part of the section, its heading and what stands under it,
  // for the same reason.
  std::string EraseSection(const std::string& section) const {
    const std::string fs = FoldName(section);
    return Without([&](size_t i) {
      const IniLine& l = lines_[i];
      if (l.kind == IniLine::Section) return FoldName(l.name) == fs;
      if (l.block < 0) return l.kind == IniLine::Entry && fs.empty();
      return FoldName(lines_[static_cast<size_t>(l.block)].name) == fs;
    });
  }

 private:
  const std::string& BlockName(size_t i) const {
    static const std::string kNone;
    return lines_[i].block < 0 ? kNone : lines_[static_cast<size_t>(lines_[i].block)].name;
  }

  std::string WithNewSection(const std::string& section, const std::string& entry) const {
    std::string out = raw_;
    if (!out.empty()) {
      if (out.back() != '\n' && out.back() != '\r') out += eol_;
      int blanks = 0;
      for (size_t i = lines_.size(); i-- > 0 && blanks < 2;) {
        if (!TrimBlanks(raw_.substr(lines_[i].begin, lines_[i].end - lines_[i].begin)).empty()) break;
        ++blanks;
      }
      for (; blanks < 2; ++blanks) out += eol_;
    }
    return out + "[" + section + "]" + eol_ + entry + eol_;
  }

  template <typename Drop>
  std::string Without(Drop drop) const {
    std::string out;
    out.reserve(raw_.size());
    for (size_t i = 0; i < lines_.size(); ++i)
      if (!drop(i)) out.append(raw_, lines_[i].begin, lines_[i].next - lines_[i].begin);
    return out;
  }

  const std::string& raw_;
  std::vector<IniLine> lines_;
  std::string eol_;
};

// What a file's bytes say, for reads, as the old profile calls saw them: only
// the first section of a name counts (a repeat of it is not seen), and in it
// the first line of a key; sections and keys are listed in file order. Keys
// ahead of any section line form the section without a name.
struct IniIndex {
  struct Section {
    std::string name;
    std::vector<std::string> keys;
  };
  std::vector<Section> sections;
  std::unordered_map<std::string, size_t> sectionOf;
  std::unordered_map<std::string, std::string> values;  // folded section NUL folded key

  void Build(const std::string& raw) {
    constexpr size_t kUnseen = SIZE_MAX;
    sections.clear();
    sectionOf.clear();
    values.clear();
    std::vector<IniLine> lines = ParseLines(raw);
    size_t current = kUnseen;
    for (IniLine& l : lines) {
      if (l.kind == IniLine::Section) {
        auto [it, added] = sectionOf.emplace(FoldName(l.name), sections.size());
        if (added) sections.push_back(Section{l.name, {}});
        current = added ? it->second : kUnseen;
      } else if (l.kind == IniLine::Entry) {
        if (l.block < 0) {
          auto [it, added] = sectionOf.emplace(std::string(), sections.size());
          if (added) sections.push_back(Section{});
          current = it->second;
        }
        if (current == kUnseen) continue;
        std::string id = FoldName(sections[current].name);
        id += '\0';
        id += FoldName(l.name);
        if (values.emplace(std::move(id), Unquote(l.value)).second) sections[current].keys.push_back(l.name);
      }
    }
  }

  const std::string* Value(const std::string& section, const std::string& key) const {
    std::string id = FoldName(section);
    id += '\0';
    id += FoldName(key);
    auto it = values.find(id);
    return it == values.end() ? nullptr : &it->second;
  }
  const Section* Find(const std::string& section) const {
    auto it = sectionOf.find(FoldName(section));
    return it == sectionOf.end() ? nullptr : &sections[it->second];
  }
};

// One read-modify-write of the file, under the file lock.
class Session {
 public:
  Session(const std::string& path, const IniWriteRules& rules) : path_(path), rules_(rules) {}

  bool Load(std::string& error) {
    ReadOutcome r = ReadWhole(path_, raw_, error);
    if (r == ReadOutcome::Failed) return false;
    return !RefuseForeignText(path_, raw_, error);
  }

  // Writes the edited bytes; an edit that changes nothing leaves the file alone.
  bool Save(const std::string& out, std::string& error) {
    if (out == raw_) return true;
    if (out.size() > kIniMaxFileSize) {
      error = ErrorText("写配置文件失败：", path_, EFBIG);
      return false;
    }
    return ReplaceFile(path_, out, rules_, error);
  }

  const std::string& raw() const { return raw_; }

 private:
  std::string path_;
  IniWriteRules rules_;
  std::string raw_;
};

bool HasByte(const std::string& s, const char* bytes) {
  return s.find_first_of(bytes, 0, std::strlen(bytes) + 1) != std::string::npos;  // NUL too
}

// Names and values that would change the file's structure are refused: a line
// break or NUL anywhere, "]" in a section name, "=" in a key, a key that would
// read back as a comment or a section.
bool CheckSection(const std::string& s) {
  return !TrimBlanks(s).empty() && TrimBlanks(s) == s && !HasByte(s, "]\r\n");
}
bool CheckKey(const std::string& k) {
  return !TrimBlanks(k).empty() && TrimBlanks(k) == k && !HasByte(k, "=\r\n") && k[0] != ';' &&
         k[0] != '#' && k[0] != '[';
}
bool CheckValue(const std::string& v) { return !HasByte(v, "\r\n"); }

bool TwoDigits(const std::string& s, size_t at, int& v) {
  if (at + 2 > s.size() || !isdigit(static_cast<unsigned char>(s[at])) ||
      !isdigit(static_cast<unsigned char>(s[at + 1])))
    return false;
  v = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

}  // namespace

bool ParseIniInteger(const std::string& text, int32_t& value) {
  std::string s = TrimBlanks(text);
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<int64_t>(INT32_MAX) + 1) return false;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  value = static_cast<int32_t>(v);
  return true;
}

std::string FormatIniTime(int32_t msOfDay) {
  if (msOfDay < 0) msOfDay = 0;
  int s = (msOfDay / 1000) % 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

bool ParseIniTime(const std::string& text, int32_t& msOfDay) {
  std::string s = TrimBlanks(text);
  size_t colon = s.find(':');
  if (colon != 1 && colon != 2) return false;
  int h = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    h = h * 10 + (s[i] - '0');
  }
  int m = 0, sec = 0;
  if (!TwoDigits(s, colon + 1, m)) return false;
  size_t after = colon + 3;
  if (after != s.size()) {
    if (s[after] != ':' || after + 3 != s.size() || !TwoDigits(s, after + 1, sec)) return false;
  }
  if (h > 23 || m > 59 || sec > 59) return false;
  msOfDay = TimeOfDayMs(h, m, sec);
  return true;
}

std::string FormatIniDate(const IniDate& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

bool ParseIniDate(const std::string& text, IniDate& d) {
  std::string s = TrimBlanks(text);
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int y1, y2, m, day;
  if (!TwoDigits(s, 0, y1) || !TwoDigits(s, 2, y2) || !TwoDigits(s, 5, m) || !TwoDigits(s, 8, day))
    return false;
  int y = y1 * 100 + y2;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || day < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (day > kDays[m - 1] + ((m == 2 && leap) ? 1 : 0)) return false;
  d = IniDate{y, m, day};
  return true;
}

bool ReplaceIniFileBytes(const std::string& path, const std::string& data, std::string* error) {
  std::lock_guard g(FileLock());
  std::string e;
  if (data.size() > kIniMaxFileSize) {
    e = ErrorText("写配置文件失败：", path, EFBIG);
  } else if (ReplaceFile(path, data, IniWriteRules{}, e)) {
    return true;
  }
  if (error) *error = e;
  return false;
}

bool ReadIniFileBytes(const std::string& path, std::string& data, std::string* error) {
  std::lock_guard g(FileLock());
  std::string e;
  ReadOutcome r = ReadWhole(path, data, e);
  if (r == ReadOutcome::Ok) return true;
  if (r == ReadOutcome::Missing) e = ErrorText("读配置文件失败：", path, ENOENT);
  if (error) *error = e;
  return false;
}

// The file's bytes as the last read found them and what they parse to. Every
// read still reads the file; only bytes that changed are parsed again, which
// keeps a load of many keys from parsing a large file once per key.
struct IniFile::Parsed {
  std::string raw;
  IniIndex index;
};

IniFile::IniFile(std::string fileName, IniWriteRules rules)
    : fileName_(std::move(fileName)), rules_(rules) {}

IniFile::~IniFile() = default;

const IniFile::Parsed* IniFile::Read() const {
  // Read into the same buffer each time: an unchanged file then costs no
  // allocation at all.
  const ReadOutcome r = ReadWhole(fileName_, readBuffer_, lastError_);
  if (r == ReadOutcome::Failed) return nullptr;
  if (parsed_ && parsed_->raw == readBuffer_) return parsed_.get();
  parsed_.reset();
  if (RefuseForeignText(fileName_, readBuffer_, lastError_)) return nullptr;
  auto fresh = std::make_unique<Parsed>();
  fresh->index.Build(readBuffer_);
  fresh->raw = readBuffer_;
  parsed_ = std::move(fresh);
  return parsed_.get();
}

std::string IniFile::ReadString(const std::string& section, const std::string& ident,
                                const std::string& def) const {
  std::lock_guard g(FileLock());
  lastError_.clear();
  const Parsed* p = Read();
  if (!p) return def;
  const std::string* v = p->index.Value(section, ident);
  return v ? *v : def;
}

int32_t IniFile::ReadInteger(const std::string& section, const std::string& ident,
                             int32_t def) const {
  int32_t v = def;
  std::string text = ReadString(section, ident, std::string());
  return ParseIniInteger(text, v) ? v : def;
}

bool IniFile::ReadBool(const std::string& section, const std::string& ident, bool def) const {
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

int32_t IniFile::ReadTime(const std::string& section, const std::string& ident,
                          int32_t defMs) const {
  int32_t v = defMs;
  return ParseIniTime(ReadString(section, ident, std::string()), v) ? v : defMs;
}

IniDate IniFile::ReadDate(const std::string& section, const std::string& ident,
                          const IniDate& def) const {
  IniDate d = def;
  return ParseIniDate(ReadString(section, ident, std::string()), d) ? d : def;
}

bool IniFile::WriteString(const std::string& section, const std::string& ident,
                          const std::string& value) {
  std::lock_guard g(FileLock());
  lastError_.clear();
  if (!CheckSection(section) || !CheckKey(ident) || !CheckValue(value)) {
    lastError_ = ErrorText("写配置文件失败：", fileName_, EINVAL);
    return false;
  }
  Session s(fileName_, rules_);
  if (!s.Load(lastError_)) return false;
  return s.Save(IniEdit(s.raw()).SetValue(section, ident, value), lastError_);
}

bool IniFile::WriteInteger(const std::string& section, const std::string& ident, int32_t value) {
  return WriteString(section, ident, std::to_string(value));
}

bool IniFile::WriteBool(const std::string& section, const std::string& ident, bool value) {
  return WriteString(section, ident, value ? "1" : "0");
}

bool IniFile::WriteTime(const std::string& section, const std::string& ident, int32_t msOfDay) {
  return WriteString(section, ident, FormatIniTime(msOfDay));
}

bool IniFile::WriteDate(const std::string& section, const std::string& ident,
                        const IniDate& value) {
  return WriteString(section, ident, FormatIniDate(value));
}

bool IniFile::Readable() const {
  std::lock_guard g(FileLock());
  lastError_.clear();
  return Read() != nullptr;
}

bool IniFile::SectionExists(const std::string& section) const {
  std::lock_guard g(FileLock());
  lastError_.clear();
  const Parsed* p = Read();
  return p && p->index.Find(section) != nullptr;
}

bool IniFile::ValueExists(const std::string& section, const std::string& ident) const {
  std::lock_guard g(FileLock());
  lastError_.clear();
  const Parsed* p = Read();
  return p && p->index.Value(section, ident) != nullptr;
}

std::vector<std::string> IniFile::ReadSection(const std::string& section) const {
  std::lock_guard g(FileLock());
  lastError_.clear();
  std::vector<std::string> out;
  const Parsed* p = Read();
  if (!p) return out;
  if (const IniIndex::Section* found = p->index.Find(section)) out = found->keys;
  return out;
}

std::vector<std::string> IniFile::ReadSections() const {
  std::lock_guard g(FileLock());
  lastError_.clear();
  std::vector<std::string> out;
  const Parsed* p = Read();
  if (!p) return out;
  for (const IniIndex::Section& section : p->index.sections)
    if (!section.name.empty()) out.push_back(section.name);
  return out;
}

bool IniFile::EraseSection(const std::string& section) {
  std::lock_guard g(FileLock());
  lastError_.clear();
  Session s(fileName_, rules_);
  if (!s.Load(lastError_)) return false;
  return s.Save(IniEdit(s.raw()).EraseSection(section), lastError_);
}

bool IniFile::DeleteKey(const std::string& section, const std::string& ident) {
  std::lock_guard g(FileLock());
  lastError_.clear();
  Session s(fileName_, rules_);
  if (!s.Load(lastError_)) return false;
  return s.Save(IniEdit(s.raw()).DeleteKey(section, ident), lastError_);
}

}  // namespace kelv
