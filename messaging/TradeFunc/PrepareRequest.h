#pragma once
// Turns one client request into the upper request that serves it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelv {

class TPack;

enum class TPrepareFailure : uint8_t {
  None,
  BadFuncId,      // the function id is not an integer
  NotSent,        // no row, or a row that sends nothing from here (5306, 5404, 5429, 5430)
  NotBuiltYet,    // the row's builder has no columns yet
  Refused,        // the builder writes no request (UpperFunc names it; Message says why)
  BuilderFailed,  // the builder raised; UpperFunc names it and Message says why
};

struct TPrepareError {
  TPrepareFailure Kind = TPrepareFailure::None;
  std::string Message;  // GBK; set for BuilderFailed and Refused
};

// Parses the body, chooses the upper function and builder by FuncId (the four
// characters of the client header) and, for some functions, by the request's
// dates or field 6, and writes section 0 of Pack.
// True: Pack holds the request and UpperFunc its upper function.
// False: nothing is to be sent; UpperFunc is unchanged, or names the builder
// that failed or refused, and Pack may hold a part-written section. Error (when given)
// tells which case it was.
// Body holds BodySize bytes, of which BodyLen are the request. Like the body
// parser, this adds 1 to BodyLen when the body does not end with "|", but only
// while the grown length stays inside BodySize.
bool PrepareRequest(std::string_view FuncId, const char* Body, int32_t& BodyLen, int32_t BodySize,
                    std::string_view Station, TPack& Pack, int32_t& UpperFunc,
                    std::string_view CheckField, TPrepareError* Error = nullptr);

// For a body whose length nobody reads back.
bool PrepareRequest(std::string_view FuncId, std::string_view Body, std::string_view Station, TPack& Pack,
                    int32_t& UpperFunc, std::string_view CheckField, TPrepareError* Error = nullptr);

}  // namespace kelv
