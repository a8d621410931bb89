#include "platform/IniFile.h"

// Char mode, no conversion: the library treats every byte as opaque, so GBK
// passes through as it is. The template is instantiated here with our own
// name comparison.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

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

#include "platform/ErrnoText.h"
#include "platform/Gbk.h"

namespace kelv {
namespace {

// Names compare as the old profile calls compared them: A to Z fold to a to z,
// but the second byte of a GBK character is taken as it is (it may fall in the
// ASCII letter range and must not make two different characters equal).
struct GbkNoCase {
  static void Fold(const char* s, size_t& i, bool& trail, unsigned char& out) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (trail) {
      trail = false;
      out = c;
    } else if (IsGbkLeadByte(c)) {
      trail = true;
      out = c;
    } else {
      out = (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
    }
    ++i;
  }
  bool operator()(const char* a, const char* b) const {
    size_t i = 0, j = 0;
    bool ta = false, tb = false;
    for (;;) {
      if (!a[i]) return b[j] != 0;
      if (!b[j]) return false;
      unsigned char ca, cb;
      Fold(a, i, ta, ca);
      Fold(b, j, tb, cb);
      if (ca != cb) return ca < cb;
    }
  }
};

using Ini = CSimpleIniTempl<char, GbkNoCase, SI_ConvertA<char>>;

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

std::vector<std::string> SplitLines(const std::string& raw) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == '\n') {
      std::string line = raw.substr(start, i - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (i < raw.size() || !line.empty()) lines.push_back(line);
      start = i + 1;
    }
  }
  return lines;
}

bool IsCommentLine(const std::string& trimmed) {
  return !trimmed.empty() && (trimmed[0] == ';' || trimmed[0] == '#');
}

bool IsEntryLine(const std::string& trimmed) {
  if (trimmed.empty() || IsCommentLine(trimmed)) return false;
  if (trimmed[0] == '[') return trimmed.find(']') != std::string::npos;
  size_t eq = trimmed.find('=');
  return eq != std::string::npos && eq > 0;
}

// The library keeps comments only in front of a section or key; a comment
// block closing the file would be lost on the next write. It is put back.
std::string TrailingComments(const std::string& raw) {
  std::vector<std::string> lines = SplitLines(raw);
  int last = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i)
    if (IsEntryLine(TrimBlanks(lines[i]))) last = i;
  size_t from;
  if (last >= 0) {
    from = static_cast<size_t>(last) + 1;
  } else {
    // No entries at all: the library keeps the leading comment block as the
    // file's comment; what follows it is the part at risk.
    from = 0;
    while (from < lines.size() && TrimBlanks(lines[from]).empty()) ++from;
    while (from < lines.size() && IsCommentLine(TrimBlanks(lines[from]))) ++from;
  }
  size_t b = from, e = lines.size();
  while (b < e && TrimBlanks(lines[b]).empty()) ++b;
  while (e > b && TrimBlanks(lines[e - 1]).empty()) --e;
  bool any = false;
  std::string out;
  for (size_t i = b; i < e; ++i) {
    if (IsCommentLine(TrimBlanks(lines[i]))) any = true;
    out += lines[i];
    out += '\n';
  }
  return any ? out : std::string();
}

class Session {
 public:
  explicit Session(const std::string& path) : path_(path), ini_(false, false, false) {
    ini_.SetSpaces(false);
  }

  // For reads: a file that cannot be read reads as empty.
  bool Load(std::string& error) {
    ReadOutcome r = ReadWhole(path_, raw_, error);
    if (r == ReadOutcome::Failed) return false;
    if (r == ReadOutcome::Ok && ini_.LoadData(raw_) < 0) {
      error = ErrorText("读配置文件失败：", path_, ENOMEM);
      return false;
    }
    return true;
  }

  bool Save(std::string& error) {
    std::string out;
    if (ini_.Save(out, false) < 0) {
      error = ErrorText("写配置文件失败：", path_, ENOMEM);
      return false;
    }
    std::string tail = TrailingComments(raw_);
    if (!tail.empty()) {
      if (!out.empty() && out.back() != '\n') out += '\n';
      if (!out.empty()) out += '\n';
      out += tail;
    }
    if (raw_.find("\r\n") != std::string::npos) {
      std::string crlf;
      crlf.reserve(out.size() + out.size() / 16);
      for (char c : out) {
        if (c == '\n') crlf += '\r';
        crlf += c;
      }
      out.swap(crlf);
    }
    if (out.size() > kIniMaxFileSize) {
      error = ErrorText("写配置文件失败：", path_, EFBIG);
      return false;
    }
    return ReplaceFile(path_, out, error);
  }

  Ini& ini() { return ini_; }

 private:
  std::string path_;
  std::string raw_;
  Ini ini_;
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
  Ini ini{false, false, false};
};

IniFile::IniFile(std::string fileName) : fileName_(std::move(fileName)) {}

IniFile::~IniFile() = default;

const IniFile::Parsed* IniFile::Read() const {
  // Read into the same buffer each time: an unchanged file then costs no
  // allocation at all.
  const ReadOutcome r = ReadWhole(fileName_, readBuffer_, lastError_);
  if (r == ReadOutcome::Failed) return nullptr;
  if (parsed_ && parsed_->raw == readBuffer_) return parsed_.get();
  auto fresh = std::make_unique<Parsed>();
  fresh->ini.SetSpaces(false);
  if (!readBuffer_.empty() && fresh->ini.LoadData(readBuffer_) < 0) {
    parsed_.reset();
    lastError_ = ErrorText("读配置文件失败：", fileName_, ENOMEM);
    return nullptr;
  }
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
  const char* v = p->ini.GetValue(section.c_str(), ident.c_str(), nullptr);
  return v ? std::string(v) : def;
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
  if (s.ini().SetValue(section.c_str(), ident.c_str(), value.c_str()) < 0) {
    lastError_ = ErrorText("写配置文件失败：", fileName_, ENOMEM);
    return false;
  }
  return s.Save(lastError_);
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
  return p && p->ini.GetSection(section.c_str()) != nullptr;
}

bool IniFile::ValueExists(const std::string& section, const std::string& ident) const {
  std::lock_guard g(FileLock());
  lastError_.clear();
  const Parsed* p = Read();
  return p && p->ini.GetValue(section.c_str(), ident.c_str(), nullptr) != nullptr;
}

std::vector<std::string> IniFile::ReadSection(const std::string& section) const {
  std::lock_guard g(FileLock());
  lastError_.clear();
  std::vector<std::string> out;
  const Parsed* p = Read();
  if (!p) return out;
  Ini::TNamesDepend keys;
  if (!p->ini.GetAllKeys(section.c_str(), keys)) return out;
  keys.sort(Ini::Entry::LoadOrder());
  for (const auto& k : keys) out.emplace_back(k.pItem);
  return out;
}

std::vector<std::string> IniFile::ReadSections() const {
  std::lock_guard g(FileLock());
  lastError_.clear();
  std::vector<std::string> out;
  const Parsed* p = Read();
  if (!p) return out;
  Ini::TNamesDepend names;
  p->ini.GetAllSections(names);
  names.sort(Ini::Entry::LoadOrder());
  for (const auto& n : names)
    if (n.pItem[0]) out.emplace_back(n.pItem);
  return out;
}

bool IniFile::EraseSection(const std::string& section) {
  std::lock_guard g(FileLock());
  lastError_.clear();
  Session s(fileName_);
  if (!s.Load(lastError_)) return false;
  if (!s.ini().GetSection(section.c_str())) return true;
  s.ini().Delete(section.c_str(), nullptr);
  return s.Save(lastError_);
}

bool IniFile::DeleteKey(const std::string& section, const std::string& ident) {
  std::lock_guard g(FileLock());
  lastError_.clear();
  Session s(fileName_);
  if (!s.Load(lastError_)) return false;
  if (!s.ini().GetValue(section.c_str(), ident.c_str(), nullptr)) return true;
  s.ini().Delete(section.c_str(), ident.c_str(), false);
  return s.Save(lastError_);
}

}  // namespace kelv
