#include "service/Downloads/DownloadPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "messaging/NewFunction.h"
#include "platform/Gbk.h"
#include "service/Downloads/DownloadJob.h"

namespace kelv {
namespace {

constexpr std::string_view kTempPrefix = ".~";
constexpr std::string_view kTempSuffix = ".Zzip.tmp";

// Bytes of a double-byte character are taken together, as everywhere the
// gateway splits GBK text.
size_t CharWidthAt(std::string_view s, size_t i) {
  return IsGbkLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size() ? 2 : 1;
}

// The GBK text as UTF-8, nullopt unless every byte is part of a character
// that converts and back to the same bytes.
std::optional<std::string> StrictGbkToUtf8(std::string_view gbk) {
  std::string utf8 = GbkToUtf8(gbk);
  bool ok = true;
  if (Utf8ToGbk(utf8, &ok) != gbk || !ok) return std::nullopt;
  return utf8;
}

}  // namespace

std::optional<std::string> RequestedPath(std::string_view body) {
  const size_t nul = body.find('\0');
  if (nul != std::string_view::npos) {
    // The text ends at the NUL: field 4 must be closed by its "|" before it.
    const std::string_view text = body.substr(0, nul);
    int seps = 0;
    for (size_t i = 0; i < text.size(); i += CharWidthAt(text, i))
      if (text[i] == '|') ++seps;
    if (seps < 5) return std::nullopt;
  }
  return GetField(body, 4, '|');
}

std::optional<std::vector<std::string>> ConfineDownloadPath(std::string_view path, size_t baseLen) {
  if (path.empty() || baseLen + path.size() >= static_cast<size_t>(kDownloadPathSize)) return std::nullopt;
  std::vector<std::string> gbkParts(1);
  for (size_t i = 0; i < path.size();) {
    const size_t w = CharWidthAt(path, i);
    const char c = path[i];
    if (w == 1 && (c == '\\' || c == '/')) {
      gbkParts.emplace_back();
    } else if (w == 1 && (c == '\0' || c == ':')) {
      return std::nullopt;
    } else {
      gbkParts.back().append(path.substr(i, w));
    }
    i += w;
  }
  // A leading separator makes an empty first part, as does a doubled or a
  // closing one: none of them names a file inside the folder.
  std::vector<std::string> parts;
  for (const std::string& p : gbkParts) {
    if (p.empty() || p == "..") return std::nullopt;
    if (!ServableName(p)) return std::nullopt;
    auto utf8 = StrictGbkToUtf8(p);
    if (!utf8) return std::nullopt;
    parts.push_back(std::move(*utf8));
  }
  return parts;
}

bool ServableName(std::string_view name) {
  if (name.empty() || IsTwinTempName(name)) return false;
  for (size_t i = 0; i < name.size();) {
    const size_t w = CharWidthAt(name, i);
    const auto c = static_cast<unsigned char>(name[i]);
    if (w == 1 && (c < 0x20 || c == 0x7F || c == '|' || c == '\\' || c == '/' || c == ':')) return false;
    i += w;
  }
  return true;
}

std::optional<std::string> GbkName(std::string_view fsName) {
  bool ok = true;
  std::string gbk = Utf8ToGbk(fsName, &ok);
  if (!ok) return std::nullopt;
  return gbk;
}

std::string TwinTempName(std::string_view name) {
  std::string t(kTempPrefix);
  t.append(name);
  t.append(kTempSuffix);
  return t;
}

bool IsTwinTempName(std::string_view name) {
  return name.size() > kTempPrefix.size() + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix);
}

int OpenInsideFolder(const std::string& folder, const std::vector<std::string>& parts) {
  if (parts.empty()) {
    errno = ENOENT;
    return -1;
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  // The caller tells a file that is not there from a process out of
  // descriptors by errno: the closes on the way keep the open's.
  auto closeKeepingErrno = [](int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  };
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    closeKeepingErrno(dir);
    if (next < 0) return -1;
    dir = next;
  }
  const int fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  closeKeepingErrno(dir);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace kelv
