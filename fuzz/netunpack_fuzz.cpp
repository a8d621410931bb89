// Client request bodies are outside bytes: split anything, read every field
// the way the builders do, and check the field helpers and the request
// builder over the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/NewFunction.h"
#include "messaging/Packet.h"
#include "messaging/ServerDef.h"
#include "messaging/TradeFunc/TradeFunc.h"
#include "platform/Gbk.h"

namespace {

#define Check(x) CheckAt((x), __LINE__)
void CheckAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

bool PlainAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return !kelv::IsGbkLeadByte(static_cast<unsigned char>(c)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > 65536) return 0;
  const int32_t index = data[0] % 24;
  const int32_t sizeSlack = data[1] % 4;
  const std::uint8_t choice = data[2];
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

  // The body as the intake holds it: Len bytes of a buffer of Len + slack.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.resize(text.size() + static_cast<std::size_t>(sizeSlack), '\0');
  const int32_t bodySize = static_cast<int32_t>(buffer.size());
  int32_t len = static_cast<int32_t>(text.size());

  kelv::ServerDef::TNetUnpack u;
  u.Parse(buffer.data(), len, bodySize);
  Check(len >= static_cast<int32_t>(text.size()) && len <= bodySize);
  Check(len <= static_cast<int32_t>(text.size()) + 1);
  Check(u.Count() >= 1);

  // Joining the fields with "|" gives the body with every NUL read as "|".
  std::string joined;
  for (int32_t i = 0; i < u.Count(); ++i) {
    const kelv::ServerDef::TField& f = u.Field(i);
    joined += f.AsString();
    joined += '|';
    volatile int32_t sink = f.AsInteger() + f.AsChar();
    (void)sink;
  }
  // (A body ending with NUL still gets its closing "|" behind the NUL.)
  std::string expected(text);
  if (text.empty() || text.back() != '|') expected += '|';
  std::replace(expected.begin(), expected.end(), '\0', '|');
  Check(joined == expected);
  Check(std::strcmp(u.Field(u.Count() + index).Value, u.Field(0).Value) == 0);

  // The text helpers over the same bytes.
  const std::string got = kelv::GetField(text, index, '|');
  Check(got.size() <= text.size());
  const std::string value = kelv::GetField(text, (index + 1) % 24, ',');
  const std::string set = kelv::SetField(text, value, index, '|');
  Check(!set.empty() && set.back() == '|');
  if (PlainAscii(text) && text.find('\0') == std::string_view::npos && value.find('|') == std::string::npos) {
    Check(kelv::GetField(set, index, '|') == value);
  }

  // The request builder over the same body, for one of the client functions.
  const auto rows = kelv::DispatchTable();
  const kelv::TDispatchRow& row = rows[choice % rows.size()];
  kelv::TPack pack;
  int32_t upper = -7;
  kelv::TPrepareError err;
  int32_t bodyLen = static_cast<int32_t>(text.size());
  const bool ok = kelv::PrepareRequest(std::to_string(row.FuncId), buffer.data(), bodyLen, bodySize, "127.0.0.1",
                                       pack, upper, "20250201000000", &err);
  Check(bodyLen <= bodySize);
  if (ok) {
    // What was written reads back as one complete row.
    kelv::TUnpack back;
    back.ParseAnswer(pack.Data());
    Check(back.Section(0).RowCount() == 1);
    Check(back.Section(0).FieldByName("function_id").AsInteger() == upper);
  } else {
    Check(err.Kind != kelv::TPrepareFailure::None);
  }
  return 0;
}
