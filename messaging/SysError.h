#pragma once
// The system's own failure: an exception that carries one of its fixed texts
// (GBK bytes). Code that must not fail catches it and turns the text into a
// false result, an error reply or a log line.

#include <stdexcept>
#include <string>

namespace kelv {

class SysError : public std::runtime_error {
 public:
  explicit SysError(const std::string& gbkMessage)
      : std::runtime_error(gbkMessage), message_(gbkMessage) {}
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace kelv
