// The settings files are local, but an operator's hand edit, a copy from
// another machine or a half-written file must not bring the gateway down nor
// make it read what the file does not say. The fuzz bytes are one ini file,
// in a private temporary folder; everything the gateway reads from such a
// file is read from it:
//  - the line, section and key layer: every key a line names is read back as
//    a value without a line break, and as the old profile calls read it (the
//    first section of a name, the key's first line in it, one pair of quotes
//    off); a key written with an ordinary value reads back as that value,
//    and the other keys stay as they were; no line the write is not about is
//    dropped or changed; a file with a NUL byte, a UTF-16 mark or the UTF-8
//    mark is refused and left byte for byte as it was;
//  - the integer, time and date readers on every value: what they accept is
//    in range and writes back as the same value;
//  - the configuration load (LoadSettings) with its bounds: counts held to
//    their limits, fixed fields cut to their widths, and a port the start
//    accepts is a port in range that the field holds uncut;
//  - the upper-link section [XVParam]: a port in use is a port or refused.
//
// Input: byte 0 chooses what reads the file, so that each run does the work
// of one reader: even, the line layer with the value readers and the round
// trip (the rest of the byte chooses the key written, see RoundTrip); odd,
// the configuration load and [XVParam]. The rest is the file. A load whose
// line counts ask for more lines than the file has is not run: it would only
// read missing keys, at a cost far past its input's.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/FuzzTempDir.h"
#include "messaging/NewFunction.h"
#include "platform/Gbk.h"
#include "platform/IniFile.h"
#include "service/Config/Ports.h"
#include "service/Config/Settings.h"
#include "service/Config/uRCXVParam.h"

namespace {

using namespace kelv;

void CheckAt(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(x) CheckAt((x), #x, __LINE__)

std::string gDir;
std::string gFile;

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  Check(fd >= 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    Check(n > 0);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string ReadWhole(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Check(fd >= 0);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The sections and keys the file's lines name, as a reader of the format
// would see them: "[name]" opens a section, "key=value" names a key in it.
struct Named {
  std::string section, key, value;
  int heading;  // which section line it stands under, -1 ahead of any
};

// The file's lines: each ends at LF, CR LF or a lone CR.
std::vector<std::string> Lines(std::string_view file) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < file.size()) {
    size_t end = file.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = file.size();
    out.emplace_back(file.substr(pos, end - pos));
    pos = end + 1;
    if (end < file.size() && file[end] == '\r' && pos < file.size() && file[pos] == '\n') ++pos;
  }
  return out;
}

// The section lines' names go to *headings, up to the last key returned.
std::vector<Named> NamedKeys(std::string_view file, std::vector<std::string>* headings) {
  std::vector<Named> out;
  std::string section;
  int heading = -1;
  for (const std::string& raw : Lines(file)) {
    if (out.size() >= 8) break;
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close != std::string::npos) {
        section = Trim(std::string_view(line).substr(1, close - 1));
        headings->push_back(section);
        heading = static_cast<int>(headings->size()) - 1;
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.push_back({section, Trim(std::string_view(line).substr(0, eq)), Trim(std::string_view(line).substr(eq + 1)),
                   heading});
  }
  return out;
}

// Names as the old profile calls compared them: A to Z without case, the
// second byte of a GBK character as it is.
std::string FoldGbk(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsGbkLeadByte(c) && i + 1 < s.size()) {
      out += s.substr(i++, 2);
    } else {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
  }
  return out;
}

// What the old profile calls read for a key that a line names: only the
// first section of the name counts, in it the key's first line, and a value
// wholly inside one pair of quotes loses them. Keys ahead of any section are
// not asked for.
std::string OldRead(const std::vector<std::string>& headings, const std::vector<Named>& named, const Named& n) {
  int first = -1;
  for (size_t h = 0; h < headings.size() && first < 0; ++h)
    if (FoldGbk(headings[h]) == FoldGbk(n.section)) first = static_cast<int>(h);
  for (const Named& m : named) {
    if (m.heading != first || FoldGbk(m.key) != FoldGbk(n.key)) continue;
    const std::string& v = m.value;
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      return v.substr(1, v.size() - 2);
    return v;
  }
  return "\x01missing";
}

// The integer rule written out plainly: blanks around, an optional sign, then
// only decimal digits, within 32 bits.
bool ReferenceInteger(const std::string& text, int32_t& value) {
  const std::string s = Trim(text);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  int64_t v = 0;
  const auto r = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

void CheckValueReaders(const std::string& text) {
  int32_t got = 7, want = 7;
  const bool ok = ParseIniInteger(text, got);
  Check(ok == ReferenceInteger(text, want));
  if (ok) Check(got == want);

  int32_t ms = -1;
  if (ParseIniTime(text, ms)) {
    Check(ms >= 0 && ms < 24 * 3600 * 1000 && ms % 1000 == 0);
    int32_t again = -1;
    Check(ParseIniTime(FormatIniTime(ms), again) && again == ms);
  }
  IniDate d;
  if (ParseIniDate(text, d)) {
    Check(d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31);
    Check(FormatIniDate(d) == Trim(text));
  }
}

// The port rule of the start on one text: only digits, the number they make.
void CheckPort(const std::string& text) {
  uint16_t port = 0;
  if (!PortOfText(text, 1, 65535, port)) return;
  const std::string t = TrimText(text);
  uint64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  Check(r.ec == std::errc() && r.ptr == t.data() + t.size());
  Check(port >= 1 && v == port);
}

template <size_t N>
void CheckField(const char (&field)[N]) {
  (void)FixedText(field);  // within its width by construction; ASan checks the read
}

void CheckSettings(IniFile& ini, size_t fileSize) {
  TConfigSettings s;
  const std::vector<std::string> log = LoadSettings(ini, s);
  Check(s.Listeners.size() <= static_cast<size_t>(kMaxListenerLines));
  // Each template line is a value of the file with CR LF behind it.
  Check(s.CodeTemplates.size() <= static_cast<size_t>(kMaxTemplateLines) * (fileSize + 2));
  Check(log.size() <= 8);
  std::vector<const TListenerConfig*> listeners;
  for (const TListenerConfig& l : s.Listeners) {
    CheckField(l.Name);
    CheckField(l.Address);
    CheckPort(l.ListenPortRead);
    CheckPort(l.SendPortRead);
    Check(l.Server == nullptr && l.Sender == nullptr && l.Handheld == 0);
    listeners.push_back(&l);
  }
  const std::string error = ConfiguredPortError(s, listeners);
  if (error.empty()) {
    // Every port the start would open is one, and the field holds it uncut.
    uint16_t port = 0;
    Check(PortOfField(s.BroadcastPort, s.BroadcastPortRead, 1, 65535, port));
    for (const TListenerConfig* l : listeners) {
      Check(PortOfField(l->ListenPort, l->ListenPortRead, 1, 65535, port));
      if (l->OwnSender) Check(PortOfField(l->SendPort, l->SendPortRead, 1000, 65535, port) && port >= 1000);
    }
  }
  Check(s.LocalBillMode == 1 || s.LocalBillMode == 2);
}

void CheckUpperLinks(const std::string& path) {
  TRCXVParam p(path);
  p.Load();
  for (const auto& [text, port] : {std::pair{p.PortText, p.Port}, std::pair{p.BPortText, p.BPort}}) {
    int32_t v = 0;
    if (TrimText(text).empty())
      Check(port == kXVParamDefaultPort);
    else if (ParseIniInteger(text, v) && v >= 1 && v <= 65535)
      Check(port == v);
    else
      Check(port == 0);
  }
  const std::string error = UpperPortError(p);
  Check(error.empty() == !((!p.Address.empty() && p.Port == 0) || (!p.BAddress.empty() && p.BPort == 0)));
}

// Writes one key with a value of the file's own bytes (as an ordinary value:
// one line, no blanks or quotes around it, since reads drop both) and reads
// everything back; read holds what each named key read before.
void RoundTrip(IniFile& ini, const std::vector<Named>& named, const std::vector<std::string>& read,
               uint8_t choice) {
  static const Named kFixed[] = {{"XVParam", "Port", "", -1}, {Gbk("本地侦听配置"), Gbk("个数"), "", -1}, {"New", "Key", "", -1}};
  Named target = named.empty() || choice < 64 ? kFixed[choice % 3] : named[choice % named.size()];
  std::string value = named.empty() ? std::string("v") : named[(choice / 3) % named.size()].value;
  value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }),
              value.end());
  auto quote = [](char c) { return c == '"' || c == '\''; };
  for (std::string was; was != value;) {
    was = value;
    value = Trim(value);
    while (!value.empty() && quote(value.front())) value.erase(value.begin());
    while (!value.empty() && quote(value.back())) value.pop_back();
  }

  const std::string before = ReadWhole(gFile);
  if (!ini.WriteString(target.section, target.key, value)) {
    Check(ReadWhole(gFile) == before);  // a refused write leaves the file alone
    return;  // a name the format cannot hold
  }
  // No write drops or changes a line it is not about, understood or not
  // (a line of the key itself may be rewritten; names fold A to Z, so the
  // fold here may spare a line too many, never too few).
  {
    auto fold = [](std::string t) {
      for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      return t;
    };
    const std::vector<std::string> now = Lines(ReadWhole(gFile));
    size_t at = 0;
    for (const std::string& line : Lines(before)) {
      const std::string t = Trim(line);
      const size_t eq = t.find('=');
      if (eq != std::string::npos && fold(Trim(std::string_view(t).substr(0, eq))) == fold(target.key)) continue;
      while (at < now.size() && now[at] != line) ++at;
      Check(at < now.size());
      ++at;
    }
  }
  Check(ini.ReadString(target.section, target.key, "\x01missing") == value);
  for (size_t i = 0; i < named.size(); ++i) {
    // Only the key written changes (names match without case for A to Z, so
    // another spelling of it reads the new value too).
    const std::string now = ini.ReadString(named[i].section, named[i].key, "\x01missing");
    Check(now == read[i] || now == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = fuzz::MakeFuzzDir("ini");
  Check(!gDir.empty());
  gFile = gDir + "/settings.ini";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  const uint8_t choice = data[0];
  const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  WriteFile(gFile, data + 1, size - 1);

  IniFile ini(gFile);
  // A NUL byte, a UTF-16 mark or the UTF-8 mark: not GBK text, so refused,
  // and never written.
  const bool foreign = file.find('\0') != std::string_view::npos ||
                       (file.size() >= 2 && ((file[0] == '\xFF' && file[1] == '\xFE') ||
                                             (file[0] == '\xFE' && file[1] == '\xFF'))) ||
                       file.substr(0, 3) == "\xEF\xBB\xBF";
  Check(ini.Readable() == !foreign);
  if (foreign) {
    Check(!ini.LastError().empty());
    Check(ini.ReadString("XVParam", "Port", "\x01") == "\x01");
    Check(!ini.WriteString("XVParam", "Port", "1") && !ini.EraseSection("XVParam") && !ini.DeleteKey("XVParam", "Port"));
    Check(ReadWhole(gFile) == file);
    return 0;
  }
  if (choice % 2 == 1) {
    const size_t lines = static_cast<size_t>(std::count(file.begin(), file.end(), '\n')) + 1;
    for (const auto& [section, key] : {std::pair{Gbk("本地侦听配置"), Gbk("个数")}, std::pair{Gbk("代码配置"), Gbk("个数")}})
      if (ini.ReadInteger(section, key, 0) > static_cast<int64_t>(lines) + 2) return 0;
    CheckSettings(ini, size);
    CheckUpperLinks(gFile);
    return 0;
  }
  std::vector<std::string> headings;
  const std::vector<Named> named = NamedKeys(file, &headings);
  std::vector<std::string> read;
  for (const Named& n : named) {
    const std::string v = ini.ReadString(n.section, n.key, "\x01missing");
    if (n.heading >= 0 && !n.section.empty()) Check(v == OldRead(headings, named, n));
    Check(v.find('\n') == std::string::npos && v.find('\r') == std::string::npos);
    Check(v.size() < size || v == "\x01missing");
    CheckValueReaders(v);
    CheckValueReaders(n.value);
    read.push_back(v);
  }
  RoundTrip(ini, named, read, static_cast<uint8_t>(choice / 2));
  return 0;
}
