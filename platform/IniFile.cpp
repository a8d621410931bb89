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

std::string ErrorText(const std::string& what, const std::string& path, int err) {
  return Gbk(what) + path + ": " + ErrnoText(err);
}

enum class ReadOutcome { Ok, Missing, Failed };

ReadOutcome ReadWhole(const std::string& path, std::string& data, std::string& error) {
  data.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::Missing;
    error = ErrorText("读配置文件失败：", path, errno);
    return ReadOutcome::Failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno ? errno : EINVAL;
    ::close(fd);
    error = ErrorText("读配置文件失败：", path, S_ISDIR(st.st_mode) ? EISDIR : e);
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
// folder a writable file is rewritten in place.
bool ReplaceFile(const std::string& path, const std::string& data, std::string& error) {
  std::string target = path;
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode)) {
      error = ErrorText("写配置文件失败：", path, EISDIR);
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
    bool ok = ::fchmod(fd, exists ? (st.st_mode & 07777) : 0644) == 0 && WriteAll(fd, data) &&
              ::fsync(fd) == 0;
    int e = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmpl.data(), target.c_str()) == 0) return true;
    e = errno ? errno : e;
    ::unlink(tmpl.data());
    error = ErrorText("写配置文件失败：", path, e);
    return false;
  }
  int mkErr = errno;
  if (!exists) {
    error = ErrorText("写配置文件失败：", path, mkErr);
    return false;
  }
  fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    error = ErrorText("写配置文件失败：", path, errno);
    return false;
  }
  bool ok = WriteAll(fd, data);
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

bool IsCommentLine(const std::string& trimmed) {
  return !trimmed.empty() && (trimmed[0] == ';' || trimmed[0] == '#');
}

// A settings file is GBK text. One with a NUL byte or a UTF-16 mark is
// something else (a damaged file, one saved as UTF-16): what it says cannot
// be read with certainty, so it is neither read nor rewritten, and the
// reason names the file and the line.
bool RefuseForeignText(const std::string& path, const std::string& raw, std::string& error) {
  size_t at = std::string::npos;
  if (raw.size() >= 2 && ((raw[0] == '\xFF' && raw[1] == '\xFE') || (raw[0] == '\xFE' && raw[1] == '\xFF')))
    at = 0;
  else
    at = raw.find('\0');
  if (at == std::string::npos) return false;
  const size_t line = static_cast<size_t>(std::count(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
  error = Gbk("读配置文件失败：") + path + Gbk("：第") + std::to_string(line) +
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

// Edits of the file's bytes: each one touches only the lines it is about.
class IniEdit {
 public:
  explicit IniEdit(const std::string& raw)
      : raw_(raw), lines_(ParseLines(raw)), eol_(raw.find("\r\n") != std::string::npos ? "\r\n" : "\n") {}

  std::string SetValue(const std::string& section, const std::string& key, const std::string& value) const {
    const std::string fs = FoldName(section), fk = FoldName(key);
    // Reads take a key's last line, so that is the one that changes.
    int last = -1;
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].kind == IniLine::Entry && FoldName(BlockName(i)) == fs && FoldName(lines_[i].name) == fk)
        last = static_cast<int>(i);
    if (last >= 0) {
      const IniLine& l = lines_[static_cast<size_t>(last)];
      // A line that already says it stays as the operator laid it out.
      if (l.value == value) return raw_;
      return raw_.substr(0, l.begin) + l.name + "=" + value + raw_.substr(l.end);
    }
    const std::string entry = key + "=" + value;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].kind != IniLine::Section || FoldName(lines_[i].name) != fs) continue;
      // A new key goes behind the section's last key, ahead of any comment
      // that introduces the next section.
      size_t at = i;
      for (size_t j = i + 1; j < lines_.size() && lines_[j].kind != IniLine::Section; ++j)
        if (lines_[j].kind == IniLine::Entry) at = j;
      const IniLine& l = lines_[at];
      if (l.next == l.end) return raw_ + eol_ + entry + eol_;
      return raw_.substr(0, l.next) + entry + eol_ + raw_.substr(l.next);
    }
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

  // Drops every line of the key in every part of the section.
  std::string DeleteKey(const std::string& section, const std::string& key) const {
    const std::string fs = FoldName(section), fk = FoldName(key);
    return Without([&](size_t i) {
      return lines_[i].kind == IniLine::Entry && FoldName(BlockName(i)) == fs && FoldName(lines_[i].name) == fk;
    });
  }

  // Drops every part of the section, its heading and what stands under it.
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

// What a file's bytes say, for reads: a key's value is its last line's (in
// any part of its section); sections and keys are listed in the order they
// first appear.
struct IniIndex {
  struct Section {
    std::string name;
    std::vector<std::string> keys;
  };
  std::vector<Section> sections;  // [0] holds the keys ahead of any section line
  std::unordered_map<std::string, size_t> sectionOf;
  std::unordered_map<std::string, std::string> values;  // folded section NUL folded key

  void Build(const std::string& raw) {
    sections.assign(1, Section{});
    sectionOf.clear();
    values.clear();
    sectionOf.emplace(std::string(), 0);
    std::vector<IniLine> lines = ParseLines(raw);
    size_t current = 0;
    bool anyLoose = false;
    for (IniLine& l : lines) {
      if (l.kind == IniLine::Section) {
        auto [it, added] = sectionOf.emplace(FoldName(l.name), sections.size());
        if (added) sections.push_back(Section{l.name, {}});
        current = it->second;
      } else if (l.kind == IniLine::Entry) {
        if (l.block < 0) anyLoose = true;
        const size_t s = l.block < 0 ? 0 : current;
        std::string id = FoldName(sections[s].name);
        id += '\0';
        id += FoldName(l.name);
        auto [it, added] = values.insert_or_assign(std::move(id), std::move(l.value));
        if (added) sections[s].keys.push_back(l.name);
      }
    }
    if (!anyLoose) sectionOf.erase(std::string());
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
  explicit Session(const std::string& path) : path_(path) {}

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
    return ReplaceFile(path_, out, error);
  }

  const std::string& raw() const { return raw_; }

 private:
  std::string path_;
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
  } else if (ReplaceFile(path, data, e)) {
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

IniFile::IniFile(std::string fileName) : fileName_(std::move(fileName)) {}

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
  Session s(fileName_);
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
  Session s(fileName_);
  if (!s.Load(lastError_)) return false;
  return s.Save(IniEdit(s.raw()).EraseSection(section), lastError_);
}

bool IniFile::DeleteKey(const std::string& section, const std::string& ident) {
  std::lock_guard g(FileLock());
  lastError_.clear();
  Session s(fileName_);
  if (!s.Load(lastError_)) return false;
  return s.Save(IniEdit(s.raw()).DeleteKey(section, ident), lastError_);
}

}  // namespace kelv
