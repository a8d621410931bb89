#pragma once
// One request as the simulator sees it after its checks: the header and the
// columns of its single row, in the order they were sent.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messaging/UpperHead.h"

namespace kelv::uppersim {

enum class Link { kAsync, kSync };

struct Request {
  Link link = Link::kAsync;
  TUpperHead head;
  std::vector<std::pair<std::string, std::string>> columns;

  bool Has(std::string_view name) const;
  // The value of the first column of that name; "" when there is none.
  std::string Get(std::string_view name) const;
};

// What the checks need to know besides the bytes.
struct CheckSettings {
  // The gateway's DateToken of the run; empty: check_field is not checked.
  std::string dateToken;
};

// Checks a request: the header's Flag, IsAnswer and BodyLen, the packet (one
// section with one row), function_id against the header's upper function,
// on the synchronous link PacketId against it too, and check_field against
// the date token. On success fills *request and returns ""; otherwise the
// reason, and *request holds whatever could be read (header, columns).
std::string CheckRequest(Link link, const TUpperHead& head, std::string_view body,
                         const CheckSettings& settings, Request* request);

// Upper functions whose requests carry no check_field.
bool HasNoCheckField(Link link, int32_t upperFunc);

}  // namespace kelv::uppersim
