#include "service/State/BasicConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace kelv {
namespace {

constexpr const char* kSection = "ConfigFileName";
constexpr const char* kKey = "LastOpenConfigFileName";

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

bool SameAscii(const std::string& a, const char* b) {
  size_t i = 0;
  for (; b[i]; ++i) {
    if (i >= a.size()) return false;
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size();
}

std::vector<std::string> ReadLines(const std::string& path, bool* exists) {
  std::ifstream in(path, std::ios::binary);
  if (exists) *exists = static_cast<bool>(in);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Section header name of a line, or false.
bool SectionOf(const std::string& line, std::string& name) {
  const std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  name = Trim(t.substr(1, t.size() - 2));
  return true;
}

bool KeyOf(const std::string& line, std::string& key, std::string& value) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(line.substr(0, eq));
  value = Trim(line.substr(eq + 1));
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteWhole(const std::string& path, const std::vector<std::string>& lines) {
  const std::string tmp = path + ".tmp";
  std::string data;
  for (const auto& l : lines) data += l + "\r\n";
  // The path of the configuration in use is the gateway user's business
  // alone, like its logs; a left-over aside file is replaced.
  std::remove(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, data);
  if (::close(fd) != 0 || !written) {
    std::remove(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string ReadLastOpenConfigFileName(const std::string& path) {
  bool inSection = false;
  for (const std::string& line : ReadLines(path, nullptr)) {
    std::string name, key, value;
    if (SectionOf(line, name)) {
      inSection = SameAscii(name, kSection);
      continue;
    }
    if (inSection && KeyOf(line, key, value) && SameAscii(key, kKey)) {
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::string();
}

bool WriteNewBasicConfig(const std::string& path) {
  return WriteWhole(path, {std::string("[") + kSection + "]", std::string(kKey) + "="});
}

bool WriteLastOpenConfigFileName(const std::string& path, const std::string& value) {
  // A line break cannot be kept in a profile value; writing it would make a
  // second line of it.
  if (value.find_first_of("\r\n") != std::string::npos) return false;
  std::vector<std::string> lines = ReadLines(path, nullptr);
  const std::string keyLine = std::string(kKey) + "=" + value;
  bool inSection = false;
  size_t sectionEnd = std::string::npos;  // where a missing key goes
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name, key, v;
    if (SectionOf(lines[i], name)) {
      if (inSection) break;
      inSection = SameAscii(name, kSection);
      if (inSection) sectionEnd = i + 1;
      continue;
    }
    if (!inSection) continue;
    if (KeyOf(lines[i], key, v) && SameAscii(key, kKey)) {
      lines[i] = keyLine;
      return WriteWhole(path, lines);
    }
    if (!Trim(lines[i]).empty()) sectionEnd = i + 1;
  }
  if (sectionEnd == std::string::npos) {
    lines.push_back(std::string("[") + kSection + "]");
    lines.push_back(keyLine);
  } else {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), keyLine);
  }
  return WriteWhole(path, lines);
}

}  // namespace kelv
