/*
 * Reads the deployment's settings file, holds the settings in use for the whole program and can
 * write a new file of random values. One table of fields drives both directions: the parser calls
 * a field's setter, the formatter its getter. LoadDeployment reads, parses and checks in that
 * order and publishes only at the end, so a failed load leaves the settings in use unchanged.
 * Readers get a shared pointer and keep their snapshot even when another is published meanwhile.
 * Writing a random file does not publish its values; the file has to be loaded for that.
 */
#include "platform/Deployment.h"

#include <fcntl.h>
#include <locale.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string_view>
#include <vector>

#include "platform/ErrnoText.h"
#include "platform/Gbk.h"
#include "platform/HexText.h"

namespace kelv {
namespace {

// Guards the pointer, not the settings behind it, which are const once published.
std::mutex gDeploymentMutex;
// Null until the first SetDeployment, so CurrentDeployment can return null.
std::shared_ptr<const DeploymentSettings> gDeployment;

// Far more than a real file needs; a bigger one is not ours.
constexpr off_t kMaxFileSize = 64 * 1024;
constexpr size_t kMaxBytesValue = 1024;

enum class Kind { Bytes, Integer, Text };

// Both functions have one signature for all kinds. A setter gets text and number and uses the one
// that fits its kind; an integer's getter fills the number and returns an empty string.
struct FieldSpec {
  const char* name;
  Kind kind;
  bool required;
  uint64_t max;  // Integer: largest value; Bytes and Text: longest value in bytes
  void (*set)(DeploymentSettings&, std::string&&, uint64_t);
  std::string (*get)(const DeploymentSettings&, uint64_t*);
};

// The getter returns a copy of the value, so whoever calls it has a second copy of a possible
// secret to wipe.
#define KELV_BYTES(Name, member, req, maxLen)                                              \
  FieldSpec {                                                                              \
    Name, Kind::Bytes, req, maxLen,                                                        \
        [](DeploymentSettings& s, std::string&& v, uint64_t) { s.member = std::move(v); }, \
        [](const DeploymentSettings& s, uint64_t*) { return std::string(s.member); }       \
  }
#define KELV_TEXT(Name, member)                                                            \
  FieldSpec {                                                                              \
    Name, Kind::Text, false, kMaxBytesValue,                                               \
        [](DeploymentSettings& s, std::string&& v, uint64_t) { s.member = std::move(v); }, \
        [](const DeploymentSettings& s, uint64_t*) { return std::string(s.member); }       \
  }
// The cast to the member's type would silently drop high bits, so maxValue must fit that type;
// ParseInteger refuses anything larger before the setter runs.
#define KELV_INT(Name, member, maxValue)                       \
  FieldSpec {                                                  \
    Name, Kind::Integer, false, maxValue,                      \
        [](DeploymentSettings& s, std::string&&, uint64_t n) { \
          s.member = static_cast<decltype(s.member)>(n);       \
        },                                                     \
        [](const DeploymentSettings& s, uint64_t* n) {         \
          *n = static_cast<uint64_t>(s.member);                \
          return std::string();                                \
        }                                                      \
  }

// The order here is the order of lines in a written file, and an entry's index is also its place
// in the parser's seen list. Names must differ, since the lookup keeps the last match. A new entry
// is read and written without further code, but RandomSettings needs its own line to give it a
// random value.
const FieldSpec kFields[] = {
    KELV_BYTES("ClientCipherKey", clientCipherKey, true, 8),
    FieldSpec{"SubstitutionTable", Kind::Bytes, true, 256,
              [](DeploymentSettings& s, std::string&& v, uint64_t) {
                // The parser passes exactly 256 bytes here, because for a required field max is
                // the exact length; the two bounds keep the loop inside both buffers in any case.
                for (size_t i = 0; i < s.substitutionTable.size() && i < v.size(); ++i)
                  s.substitutionTable[i] = static_cast<uint8_t>(v[i]);
              },
              [](const DeploymentSettings& s, uint64_t*) {
                return std::string(s.substitutionTable.begin(), s.substitutionTable.end());
              }},
    KELV_BYTES("ScramblerFallback", scramblerFallback, true, 27),
    KELV_INT("ScramblerC1", scramblerC1, 0xFFFFFFFFu),
    KELV_INT("ScramblerC2", scramblerC2, 0xFFFFFFFFu),
    KELV_INT("BroadcastStartKey", broadcastStartKey, 0xFFFFFFFFu),
    KELV_INT("BroadcastMultiplier", broadcastMultiplier, 0xFFFFFFFFu),
    KELV_INT("BroadcastAddend", broadcastAddend, 0xFFFFFFFFu),
    KELV_INT("KeyDeKeyAddend", keyDeKeyAddend, 0xFFu),
    KELV_BYTES("AsyncLinkSecret", asyncLinkSecret, false, kMaxBytesValue),
    KELV_INT("SyncPresetCipher", syncPresetCipher, 0xFFFFu),
    KELV_BYTES("SyncPresetKey", syncPresetKey, false, kMaxBytesValue),
    KELV_BYTES("MonitorTokenKey", monitorTokenKey, false, kMaxBytesValue),
    KELV_TEXT("BillServiceAddress", billServiceAddress),
    KELV_TEXT("SupportMailbox", supportMailbox),
    KELV_TEXT("AboutMakerLine1", aboutMakerLine1),
    KELV_TEXT("AboutMakerLine2", aboutMakerLine2),
    KELV_TEXT("AboutWebAddress", aboutWebAddress),
};

#undef KELV_BYTES
#undef KELV_TEXT
#undef KELV_INT

// Wipes a buffer that held secrets before it goes back to the heap.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A carriage return is removed at the end only, so a file with CRLF line ends reads like one
  // with LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, high digit first: "4a" gives 4 * 16 + 10 = 74. Empty text succeeds
// with no bytes, so an optional value may be left blank. After a failure out may hold the bytes
// decoded so far.
bool ParseHex(std::string_view v, std::string* out) {
  if (v.size() % 2 != 0) return false;
  out->clear();
  // Reserving the full length first keeps the string from moving as it grows, which would leave
  // pieces of a secret in freed memory.
  out->reserve(v.size() / 2);
  for (size_t i = 0; i < v.size(); i += 2) {
    const int hi = HexDigit(v[i]), lo = HexDigit(v[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

bool ParseInteger(std::string_view v, uint64_t max, uint64_t* out) {
  uint64_t base = 10;
  // A bare "0x" is too short to count as a prefix; it is read as decimal and refused at the x.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  }
  if (v.empty() || v.size() > 20) return false;
  uint64_t n = 0;
  for (char c : v) {
    const int d = HexDigit(c);
    // HexDigit also accepts a to f, so the comparison with base is what refuses them in a decimal
    // number.
    if (d < 0 || static_cast<uint64_t>(d) >= base) return false;
    n = n * base + static_cast<uint64_t>(d);
    // Checked after each digit, so n never grows far past max and cannot wrap with the 32-bit
    // limits of the table. With max 255, "0x1FF" goes 1, 31, 511 and is refused.
    if (n > max) return false;
  }
  *out = n;
  return true;
}

std::string Num(uint64_t n) { return std::to_string(n); }

// "部署文件 <path>" heading every error, the path shown in the log's code page.
std::string FileLabel(const std::string& path) { return Gbk("部署文件 ") + Utf8ToGbk(path); }

std::string LineLabel(const std::string& path, int line) {
  return FileLabel(path) + Gbk(" 第") + Num(static_cast<uint64_t>(line)) + Gbk("行：");
}

// Returns false so that a caller can report and leave in one statement; a null error just drops
// the text.
bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// The checks of values that have a stated form. Messages name the setting,
// never its value.
bool CheckSettings(const DeploymentSettings& s, const std::string& path, std::string* error) {
  if (s.clientCipherKey.size() != 8)
    return Fail(error, FileLabel(path) + Gbk("：ClientCipherKey 必须正好是8个字节"));
  // Applying the table twice must give every byte back: if 0x41 maps to 0x5A, then 0x5A must map
  // to 0x41. This also rules out two bytes with the same image. A byte that maps to itself passes.
  for (int i = 0; i < 256; ++i)
    if (s.substitutionTable[s.substitutionTable[i]] != i)
      return Fail(error, FileLabel(path) + Gbk("：SubstitutionTable 不是自逆的字节置换"));
  if (s.scramblerFallback.size() != 27)
    return Fail(error, FileLabel(path) + Gbk("：ScramblerFallback 必须是27个可打印字符"));
  for (char c : s.scramblerFallback)
    if (c < 0x20 || c > 0x7E)
      return Fail(error, FileLabel(path) + Gbk("：ScramblerFallback 必须是27个可打印字符"));
  return true;
}

bool ParseSettings(const std::string& text, const std::string& path, DeploymentSettings* s,
                   std::string* error) {
  // Serves two rules: a name may occur once, and after the last line each required name must have
  // occurred.
  std::vector<bool> seen(std::size(kFields), false);
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack its newline; pos then lands beyond the text and ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string_view line = Trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    ++lineNo;
    // A # starts a comment only as the first character after blanks; further along it belongs to
    // the value.
    if (line.empty() || line.front() == '#') continue;

    // Splits at the first equals sign, so a value may itself contain more of them.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return Fail(error, LineLabel(path, lineNo) + Gbk("不是“名称=值”的形式"));
    const std::string_view name = Trim(line.substr(0, eq));
    const std::string_view value = Trim(line.substr(eq + 1));

    // One past the last index stands for a name that was not found.
    size_t index = std::size(kFields);
    for (size_t i = 0; i < std::size(kFields); ++i)
      if (name == kFields[i].name) index = i;
    // The unknown name is not quoted: a slip of the editor may have put a
    // value where the name should be.
    if (index == std::size(kFields))
      return Fail(error, LineLabel(path, lineNo) + Gbk("未知的名称"));
    const FieldSpec& f = kFields[index];
    if (seen[index]) return Fail(error, LineLabel(path, lineNo) + f.name + Gbk(" 重复出现"));
    seen[index] = true;

    const std::string bad = LineLabel(path, lineNo) + f.name + Gbk(" 的值格式不对");
    switch (f.kind) {
      case Kind::Bytes: {
        // Holds the decoded bytes through the error returns too, so a value refused for a bad
        // digit or length is wiped as well.
        Wiped bytes;
        if (!ParseHex(value, &bytes.bytes)) return Fail(error, bad);
        // The required byte values each have one fixed size; the others a limit.
        if (f.required ? bytes.bytes.size() != f.max : bytes.bytes.size() > f.max) {
          return Fail(error, LineLabel(path, lineNo) + f.name + Gbk(" 的长度应为") + Num(f.max) +
                                 Gbk("字节"));
        }
        f.set(*s, std::move(bytes.bytes), 0);
        break;
      }
      case Kind::Integer: {
        uint64_t n = 0;
        if (!ParseInteger(value, f.max, &n)) return Fail(error, bad);
        f.set(*s, {}, n);
        break;
      }
      case Kind::Text:
        if (value.size() > f.max) return Fail(error, bad);
        f.set(*s, std::string(value), 0);
        break;
    }
  }
  for (size_t i = 0; i < std::size(kFields); ++i)
    if (kFields[i].required && !seen[i])
      return Fail(error, FileLabel(path) + Gbk("：缺少必需的项 ") + kFields[i].name);
  return true;
}

// Reads the whole file if it is a regular file that only its owner may use.
bool ReadPrivateFile(const std::string& path, std::string* out, std::string* error) {
  // Non-blocking, so a FIFO put in its place cannot hang the start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // errno is copied before the message is built, since the calls that build it may change errno.
    const int e = errno;
    if (e == ENOENT) return Fail(error, FileLabel(path) + Gbk(" 不存在"));
    return Fail(error, FileLabel(path) + Gbk(" 无法打开：") + ErrnoText(e));
  }
  // Closes the descriptor on every return from here on.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Checked on the open file, so the file read is the file checked.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    return Fail(error, FileLabel(path) + Gbk(" 无法读取：") + ErrnoText(e));
  }
  if (!S_ISREG(st.st_mode)) return Fail(error, FileLabel(path) + Gbk(" 不是普通文件"));
  // Any group or other bit is enough to refuse, execute included: 0600 and 0400 pass, 0640 does
  // not.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return Fail(error, FileLabel(path) + Gbk(" 的权限允许其他用户访问，拒绝使用（应为0600）"));
  // Comes before the allocation below, which takes its size from st_size.
  if (st.st_size > kMaxFileSize) return Fail(error, FileLabel(path) + Gbk(" 过大"));

  // The extra byte lets a file that has grown show itself: with room for exactly st_size bytes the
  // loop would end without noticing.
  out->assign(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    if (n < 0) {
      const int e = errno;
      // A signal interrupted the read before any data arrived; the same read is tried again.
      if (e == EINTR) continue;
      return Fail(error, FileLabel(path) + Gbk(" 无法读取：") + ErrnoText(e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // One byte more than stat said means the file grew while we read it.
  if (got > static_cast<size_t>(st.st_size) || got > static_cast<size_t>(kMaxFileSize))
    return Fail(error, FileLabel(path) + Gbk(" 过大"));
  // Cuts the spare byte, and more when the file shrank after fstat, so the parser sees no padding
  // zeros.
  out->resize(got);
  return true;
}

// ---- the random writer ----

bool RandomBytes(void* p, size_t n) {
  // RAND_bytes reports success with 1 only; both 0 and -1 count as failure.
  return RAND_bytes(static_cast<unsigned char*>(p), static_cast<int>(n)) == 1;
}

// A uniform integer below bound (bound >= 1), without the modulo bias.
bool RandomBelow(uint32_t bound, uint32_t* out) {
  // limit is a multiple of bound, so each remainder is equally likely below it. For bound 94 it is
  // 4294967254, and the few values from there up are drawn again.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    uint32_t r = 0;
    if (!RandomBytes(&r, sizeof r)) return false;
    if (r < limit) {
      *out = r % bound;
      return true;
    }
  }
}

// On false the settings may be partly filled and must not be used.
bool RandomSettings(DeploymentSettings* s) {
  std::string key(8, '\0');
  if (!RandomBytes(key.data(), key.size())) return false;
  s->clientCipherKey = key;

  // Pair up the byte values of a random order: each pair swaps, so the table
  // undoes itself and no byte stands for itself.
  std::array<uint8_t, 256> order;
  std::iota(order.begin(), order.end(), 0);
  // A Fisher-Yates shuffle: j runs from 0 to i inclusive, so an element may stay where it is, and
  // every order is equally likely.
  for (uint32_t i = 255; i > 0; --i) {
    uint32_t j = 0;
    if (!RandomBelow(i + 1, &j)) return false;
    std::swap(order[i], order[j]);
  }
  for (size_t i = 0; i < 256; i += 2) {
    // If the order begins 7, 200, then 7 maps to 200 and 200 back to 7, the property CheckSettings
    // demands when the file is loaded.
    s->substitutionTable[order[i]] = order[i + 1];
    s->substitutionTable[order[i + 1]] = order[i];
  }

  s->scramblerFallback.clear();
  for (int i = 0; i < 27; ++i) {
    uint32_t c = 0;
    if (!RandomBelow(0x7E - 0x21 + 1, &c)) return false;  // printable, no blank at either end
    s->scramblerFallback.push_back(static_cast<char>(0x21 + c));
  }

  uint32_t words[6];
  uint8_t addend = 0;
  if (!RandomBytes(words, sizeof words) || !RandomBytes(&addend, 1)) return false;
  s->scramblerC1 = words[0];
  s->scramblerC2 = words[1];
  s->broadcastStartKey = words[2];
  s->broadcastMultiplier = words[3];
  s->broadcastAddend = words[4];
  s->keyDeKeyAddend = addend;

  // Each secret gets its own draw, so knowing one tells nothing about the other.
  for (std::string* secret : {&s->asyncLinkSecret, &s->monitorTokenKey}) {
    secret->assign(32, '\0');
    if (!RandomBytes(secret->data(), secret->size())) return false;
  }
  // The synchronous link's session keys travel under a real pre-shared key
  // (the one-key authenticated cipher of the algorithm list), never in clear.
  s->syncPresetCipher = 1;
  s->syncPresetKey.assign(32, '\0');
  if (!RandomBytes(s->syncPresetKey.data(), s->syncPresetKey.size())) return false;
  s->billServiceAddress = "https://bills.example.invalid/";
  s->supportMailbox = "support@example.invalid";
  return true;
}

// Writes what ParseSettings reads, one line per field in table order. The result contains the
// secrets as hex, so the caller has to wipe it.
std::string FormatSettings(const DeploymentSettings& s) {
  std::string out =
      "# Values this deployment shares with its client programs and the upper system.\n"
      "# Keep this file readable by the service's user only (mode 0600).\n";
  for (const FieldSpec& f : kFields) {
    uint64_t n = 0;
    // The getter's copy is wiped at the end of each turn. For an integer it is empty and the value
    // arrives in n.
    Wiped v{f.get(s, &n)};
    out += f.name;
    out += '=';
    switch (f.kind) {
      case Kind::Bytes:
        out += HexText(v.bytes);
        break;
      case Kind::Integer:
        out += Num(n);
        break;
      case Kind::Text:
        out += v.bytes;
        break;
    }
    out += '\n';
  }
  return out;
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped. On failure
// errno is left for the caller's message.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string DeploymentFilePath(const std::string& folder) {
  return folder + "/" + kDeploymentFileName;
}

bool LoadDeployment(const std::string& path, std::string* error) {
  // The raw text contains every secret in hex and is wiped on each way out, success included.
  Wiped text;
  if (!ReadPrivateFile(path, &text.bytes, error)) return false;
  // Filled while only this call can see it, so no other thread meets half-read settings.
  auto settings = std::make_shared<DeploymentSettings>();
  if (!ParseSettings(text.bytes, path, settings.get(), error)) return false;
  if (!CheckSettings(*settings, path, error)) return false;
  SetDeployment(std::move(settings));
  return true;
}

// The returned pointer keeps its settings alive after a swap. Code that needs several values to
// belong together should take them from one call's result, since two calls may return different
// settings.
std::shared_ptr<const DeploymentSettings> CurrentDeployment() {
  std::lock_guard<std::mutex> lock(gDeploymentMutex);
  return gDeployment;
}

// Publishes without checking; the rules of CheckSettings are applied by LoadDeployment, so a
// caller that comes here directly must keep them itself. Null leaves the program without settings.
void SetDeployment(std::shared_ptr<const DeploymentSettings> settings) {
  std::lock_guard<std::mutex> lock(gDeploymentMutex);
  // The old settings leave with `settings`, after the lock is released.
  gDeployment.swap(settings);
}

bool WriteRandomDeployment(const std::string& path, std::string* error) {
  DeploymentSettings s;
  if (!RandomSettings(&s)) return Fail(error, FileLabel(path) + Gbk(" 无法生成：随机数来源不可用"));
  Wiped text{FormatSettings(s)};

  // Never replaces a file that exists: it may be the deployment's real one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    // With O_CREAT and O_EXCL a symbolic link at the path also ends here, even one that points
    // nowhere.
    if (e == EEXIST) return Fail(error, FileLabel(path) + Gbk(" 已存在，不覆盖"));
    return Fail(error, FileLabel(path) + Gbk(" 无法创建：") + ErrnoText(e));
  }
  // fsync brings out write errors that the system would otherwise report later or not at all,
  // before success is returned.
  const bool ok = WriteAll(fd, text.bytes) && ::fsync(fd) == 0;
  // Saved at once, because close and unlink may overwrite errno before the message is built.
  const int savedErrno = errno;
  ::close(fd);
  // O_EXCL guarantees that this call created the file, so removing it cannot destroy an older one.
  // Left behind, a half-written file would make the next attempt fail as already existing.
  if (!ok) {
    ::unlink(path.c_str());
    return Fail(error, FileLabel(path) + Gbk(" 无法写入：") + ErrnoText(savedErrno));
  }
  return true;
}

}  // namespace kelv
