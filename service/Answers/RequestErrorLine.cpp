#include "service/Answers/RequestErrorLine.h"

#include "messaging/NewFunction.h"

#include "platform/Gbk.h"

namespace kelv {

namespace {

constexpr size_t kErrorBytes = 31;

// Field N split byte-wise at "|"; empty when the body has fewer fields.
std::string_view BodyField(std::string_view s, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const size_t p = s.find('|');
    if (p == std::string_view::npos) return {};
    s.remove_prefix(p + 1);
  }
  return s.substr(0, s.find('|'));
}

// Every pair's password half replaced by "*". "," and "=" are below the
// range of GBK trail bytes, so a byte-wise split finds what the builders find.
std::string MaskPairs(std::string_view field) {
  std::string out;
  for (;;) {
    const size_t comma = field.find(',');
    const std::string_view pair = field.substr(0, comma);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
      out.append(pair);
    else
      out.append(pair.substr(0, eq + 1)).push_back('*');
    if (comma == std::string_view::npos) break;
    out.push_back(',');
    field.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::string SetBodyField(std::string_view S, std::string_view Value, int32_t N) {
  std::string result;
  std::string_view rest = S;
  for (int64_t i = 0; i <= N || !rest.empty(); ++i) {
    const size_t p = rest.find('|');
    result.append(i == N ? Value : rest.substr(0, p));
    result.push_back('|');
    rest = p == std::string_view::npos ? std::string_view() : rest.substr(p + 1);
  }
  return result;
}

std::string RequestErrorLine(std::string_view funcId, std::string_view errorText, std::string_view body,
                             const std::vector<TMaskField>& masks) {
  // Cut as the client's message is: half a character would run into the
  // text behind it when the line is read.
  std::string_view e = CutAtWholeChar(errorText, kErrorBytes);
  const size_t crlf = e.find("\r\n");
  if (crlf != std::string_view::npos) e = e.substr(0, crlf);

  std::string b(TrimBlanks(body.substr(0, body.find('\0'))));
  for (const TMaskField& m : masks) {
    const std::string trimmed(TrimBlanks(b));
    const std::string value = m.PairPasswords ? MaskPairs(BodyField(trimmed, m.Field)) : std::string("*");
    b = SetBodyField(trimmed, value, m.Field);
  }
  b = SetBodyField(b, "*", 3);
  // One request, one line: a line break sent by a client (or left in the
  // error text) must not start a forged line of the log.
  std::string text(TrimBlanks(e));
  for (std::string* t : {&text, &b})
    for (char& c : *t)
      if (c == '\r' || c == '\n') c = ' ';
  return "&" + std::string(TrimBlanks(funcId)) + "&" + text + Gbk(" 请求内容：") + b;
}

}  // namespace kelv
