/*
 * Writes log lines to a file or stdout and formats request columns for them. Line picks the target
 * under the log's own lock, while Stdout takes a separate lock shared by the whole process.
 * FormatColumns relies on Escape to keep each request on one line.
 */
#include "SimLog.h"

#include <cctype>

namespace kelv::uppersim {
namespace {
std::mutex gStdoutMutex;
}

SimLog::~SimLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool SimLog::OpenFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "ae");
  if (f == nullptr) return false;
  std::lock_guard lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  return true;
}

void SimLog::Line(std::string_view text) {
  std::lock_guard lock(mu_);
  // Stdout locks gStdoutMutex while mu_ is held. Stdout itself never takes mu_, so the order
  // cannot turn round.
  if (file_ == nullptr) {
    Stdout(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

void SimLog::Stdout(std::string_view text) {
  std::lock_guard lock(gStdoutMutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Escape(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Bytes are read as unsigned, or GBK bytes from 0x80 up could be negative and count as control
  // characters. A tab becomes \x09.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool IsSecretColumn(std::string_view name) {
  std::string lower;
  for (unsigned char c : name) lower += static_cast<char>(std::tolower(c));
  return lower.find("password") != std::string::npos;
}

std::string FormatColumns(const std::vector<std::pair<std::string, std::string>>& columns) {
  std::string out;
  for (const auto& [name, value] : columns) {
    // Escape removes tabs from names and values, so a tab in the result always separates two
    // columns.
    if (!out.empty()) out += '\t';
    out += Escape(name);
    out += '=';
    out += IsSecretColumn(name) ? std::string("***") : Escape(value);
  }
  return out;
}

}  // namespace kelv::uppersim
