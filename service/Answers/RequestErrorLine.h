#pragma once
// The request-error line of a failed answer, with every password field of its
// request masked, and the masks of the upper road's functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelv {

// One field to mask in a request body (fields counted from 0).
struct TMaskField {
  int32_t Field = 0;
  // The field holds "account=password" pairs separated by ",": only the
  // part behind each pair's "=" is masked.
  bool PairPasswords = false;
  bool operator==(const TMaskField&) const = default;
};

// Field N of S replaced by Value, split the way the request builders split a
// body: at every "|" byte, GBK or not. Missing fields before N are added
// empty; every field, the last one too, is followed by "|".
std::string SetBodyField(std::string_view S, std::string_view Value, int32_t N);

// The masks of a client function that goes to the upper system: every field
// that one of its builders sends in a column whose name holds "password",
// with the fields the gateway has always masked for it. Field 3 (the
// password every request carries) is masked by RequestErrorLine itself.
const std::vector<TMaskField>& AsyncMaskFields(int32_t funcId);

// "&" + F + "&" + E + " 请求内容：" + B: F the function id trimmed; E the
// first 31 bytes of the error cut before a CR LF among them, trimmed; B the
// body up to its first NUL, trimmed, with each mask applied in order and
// then field 3 masked.
std::string RequestErrorLine(std::string_view funcId, std::string_view errorText, std::string_view body,
                             const std::vector<TMaskField>& masks);

}  // namespace kelv
