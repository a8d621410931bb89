#pragma once
// The client's own view of the 80-byte header and of the reply stream.
//
// This is written apart from the gateway's intake on purpose: gwclient checks
// the gateway from the outside, so a fault in the gateway's framing must not
// be mirrored here. Kept in a header so the tests use exactly the same code.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kelv::gwclient {

inline constexpr size_t kHeadSize = 80;
// Largest body a 5-digit length field can announce; the gateway itself takes
// at most 16484, but tests must be able to send more to see it refused.
inline constexpr size_t kMaxFieldLength = 99999;
// Largest reply body we accept: a local answer is cut to 16384 bytes and
// cipher '1' pads it to a multiple of 8, so 16484 leaves room to spare.
inline constexpr size_t kMaxReplyBody = 16484;

// Offsets and widths of the header fields.
namespace off {
inline constexpr size_t kStart = 0;
inline constexpr size_t kCompressed = 5;
inline constexpr size_t kReplyFlag = 6;
inline constexpr size_t kAccount = 7, kAccountLen = 8;
inline constexpr size_t kHandheld = 15;
inline constexpr size_t kMoreData = 16;
inline constexpr size_t kCipher = 19;
inline constexpr size_t kEntryWay = 20;
inline constexpr size_t kFuncId = 21, kFuncIdLen = 4;
inline constexpr size_t kStatus = 25;
inline constexpr size_t kLength = 26, kLengthLen = 5;
inline constexpr size_t kCount = 31, kCountLen = 5;
inline constexpr size_t kMessage = 36, kMessageLen = 32;
}  // namespace off

// What a request header says. Bytes the gateway does not read are blanks.
struct HeadFields {
  char compressed = '0';
  char replyFlag = '0';
  std::string account;   // at most 8 bytes, left-aligned, blank-filled
  char handheld = '0';
  char cipher = '0';
  char entryWay = '3';
  std::string funcId;    // at most 4 bytes, right-aligned in blanks
  char status = '0';
  size_t length = 0;     // at most kMaxFieldLength
  long count = 0;        // 0..99999, right-aligned in blanks
  std::string message;   // GBK, at most 32 bytes, NUL-filled behind
};

// A number right-aligned in blanks; empty when it does not fit the width.
inline std::string PadNumber(unsigned long value, size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() > width) return {};
  return std::string(width - digits.size(), ' ') + digits;
}

// The 80 header bytes, or nullopt with *error set when a field does not fit.
inline std::optional<std::string> BuildHead(const HeadFields& f, std::string* error = nullptr) {
  auto fail = [&](const char* why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (f.account.size() > off::kAccountLen) return fail("account is longer than 8 bytes");
  if (f.funcId.empty() || f.funcId.size() > off::kFuncIdLen)
    return fail("function id must have 1 to 4 characters");
  if (f.message.size() > off::kMessageLen) return fail("message is longer than 32 bytes");
  if (f.length > kMaxFieldLength) return fail("body is longer than 99999 bytes");
  if (f.count < 0 || f.count > 99999) return fail("count field must be 0..99999");

  std::string h(kHeadSize, ' ');
  h[off::kStart] = '\x01';
  h[off::kCompressed] = f.compressed;
  h[off::kReplyFlag] = f.replyFlag;
  h.replace(off::kAccount, f.account.size(), f.account);
  h[off::kHandheld] = f.handheld;
  h[off::kCipher] = f.cipher;
  h[off::kEntryWay] = f.entryWay;
  h.replace(off::kFuncId + off::kFuncIdLen - f.funcId.size(), f.funcId.size(), f.funcId);
  h[off::kStatus] = f.status;
  h.replace(off::kLength, off::kLengthLen, PadNumber(f.length, off::kLengthLen));
  h.replace(off::kCount, off::kCountLen, PadNumber(static_cast<unsigned long>(f.count), off::kCountLen));
  std::string msg(off::kMessageLen, '\0');
  msg.replace(0, f.message.size(), f.message);
  h.replace(off::kMessage, off::kMessageLen, msg);
  return h;
}

// Text of a field with blanks and control characters removed at both ends.
inline std::string_view TrimField(std::string_view s) {
  auto junk = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!s.empty() && junk(s.front())) s.remove_prefix(1);
  while (!s.empty() && junk(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal field of the header: blanks around it allowed, nothing else.
inline std::optional<size_t> ParseDecimalField(std::string_view field) {
  const size_t nul = field.find('\0');
  if (nul != std::string_view::npos) field = field.substr(0, nul);
  field = TrimField(field);
  if (field.empty() || field.size() > 9) return std::nullopt;
  size_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

// A reply header as read back.
struct ReplyHead {
  std::string raw;       // the 80 bytes
  uint8_t start = 0;
  char compressed = 0, replyFlag = 0, handheld = 0, moreData = 0;
  char cipher = 0, entryWay = 0, status = 0;
  std::string account;   // trimmed
  std::string funcId;    // trimmed
  size_t length = 0;
  std::string count;     // trimmed text: error replies of the worker put a result code here
  std::string message;   // GBK bytes up to the first NUL
};

// Reads 80 bytes. False when the length field is not a number the client can
// frame by (then the stream cannot be followed any further).
inline bool ParseHead(std::string_view raw, ReplyHead& h, std::string* error = nullptr) {
  if (raw.size() != kHeadSize) {
    if (error) *error = "header is not 80 bytes";
    return false;
  }
  h.raw.assign(raw);
  h.start = static_cast<uint8_t>(raw[off::kStart]);
  h.compressed = raw[off::kCompressed];
  h.replyFlag = raw[off::kReplyFlag];
  h.account = std::string(TrimField(raw.substr(off::kAccount, off::kAccountLen)));
  h.handheld = raw[off::kHandheld];
  h.moreData = raw[off::kMoreData];
  h.cipher = raw[off::kCipher];
  h.entryWay = raw[off::kEntryWay];
  h.funcId = std::string(TrimField(raw.substr(off::kFuncId, off::kFuncIdLen)));
  h.status = raw[off::kStatus];
  h.count = std::string(TrimField(raw.substr(off::kCount, off::kCountLen)));
  std::string_view msg = raw.substr(off::kMessage, off::kMessageLen);
  h.message.assign(msg.substr(0, msg.find('\0')));
  const auto len = ParseDecimalField(raw.substr(off::kLength, off::kLengthLen));
  if (!len) {
    if (error) *error = "reply length field is not a number";
    return false;
  }
  if (*len > kMaxReplyBody) {
    if (error) *error = "reply length " + std::to_string(*len) + " is above " + std::to_string(kMaxReplyBody);
    return false;
  }
  h.length = *len;
  return true;
}

struct Reply {
  ReplyHead head;
  std::string body;  // as received, still enciphered
};

// Cuts the reply stream into header + body messages. Bytes are fed in as they
// arrive, split anywhere. The buffer never holds more than one message plus
// one read, since the caller drains it after every feed.
class FrameReader {
 public:
  enum class Result { kNeedMore, kReply, kError };

  void Feed(std::string_view bytes) { buf_.append(bytes); }

  Result Next(Reply& out, std::string* error = nullptr) {
    if (failed_) return Result::kError;
    if (buf_.size() - pos_ < kHeadSize) return Compact(), Result::kNeedMore;
    ReplyHead head;
    if (!ParseHead(std::string_view(buf_).substr(pos_, kHeadSize), head, error)) {
      failed_ = true;
      return Result::kError;
    }
    if (buf_.size() - pos_ < kHeadSize + head.length) return Compact(), Result::kNeedMore;
    out.head = std::move(head);
    out.body.assign(buf_, pos_ + kHeadSize, out.head.length);
    pos_ += kHeadSize + out.head.length;
    return Result::kReply;
  }

  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  void Compact() {
    buf_.erase(0, pos_);
    pos_ = 0;
  }

  std::string buf_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Exact bytes from hex digits ("01 30 31", blanks and colons ignored).
inline std::optional<std::string> DecodeHex(std::string_view text, std::string* error = nullptr) {
  std::string out;
  int hi = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\t' || c == '\n') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else {
      if (error) *error = std::string("not a hex digit: '") + c + "'";
      return std::nullopt;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  if (hi >= 0) {
    if (error) *error = "odd number of hex digits";
    return std::nullopt;
  }
  return out;
}

// Exact bytes from an escaped text: \xNN, \0, \n, \r, \t, \\ ; every other
// byte stands for itself.
inline std::optional<std::string> DecodeEscaped(std::string_view text, std::string* error = nullptr) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i >= text.size()) {
      if (error) *error = "escape at the end of the text";
      return std::nullopt;
    }
    switch (text[i]) {
      case '0': out.push_back('\0'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case 'x': {
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
          if (error) *error = "\\x needs two hex digits";
          return std::nullopt;
        }
        auto b = DecodeHex(text.substr(i + 1, 2));
        out += *b;
        i += 2;
        break;
      }
      default:
        if (error) *error = std::string("unknown escape \\") + text[i];
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace kelv::gwclient
