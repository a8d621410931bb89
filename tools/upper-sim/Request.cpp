/*
 * Decides whether one request may be answered and splits its row into named columns for the
 * handlers. CheckRequest parses the body first, stores the header and columns, and only then runs
 * its tests in a fixed order, returning the first reason that fails. The Responder turns such a
 * reason into a failure reply. Has and Get then search the stored columns from the front, so the
 * first of two equal names wins.
 */
#include "Request.h"

#include <exception>

#include "messaging/Packet.h"

namespace kelv::uppersim {

bool Request::Has(std::string_view name) const {
  for (const auto& c : columns)
    if (c.first == name) return true;
  return false;
}

std::string Request::Get(std::string_view name) const {
  for (const auto& c : columns)
    if (c.first == name) return c.second;
  return std::string();
}

bool HasNoCheckField(Link link, int32_t f) {
  // The worker's price check of a group member goes without it.
  if (link == Link::kSync) return f == 1003;
  switch (f) {
    case 1029: case 1030: case 1032: case 1033: case 1034: case 1037: case 1038: case 1039:
    case 1041: case 1042: case 1043: case 1046: case 1047: case 1048:
      return true;
    default:
      return f >= 1513 && f <= 1520;
  }
}

std::string CheckRequest(Link link, const TUpperHead& head, std::string_view body,
                         const CheckSettings& settings, Request* request) {
  request->link = link;
  request->head = head;
  request->columns.clear();

  // The columns are read first so that even a refused request is logged
  // with what it carried.
  std::string parseError;
  TUnpack unpack;
  try {
    unpack.ParseAnswer(body);
  } catch (const std::exception& e) {
    // The parse error is kept rather than returned at once, so that a bad header is reported ahead
    // of it. A truncated body, for example, is refused for its BodyLen.
    parseError = e.what();
  }
  const TUnpackSection& s = unpack.Section(0);
  // Fields form one flat list, with the names first and the row values after them. With 3 columns,
  // the name at index 1 belongs to the value at index 4. Without a row there would be no value at
  // that index.
  if (parseError.empty() && s.RowCount() >= 1) {
    const auto& f = s.Fields();
    for (int32_t i = 0; i < s.ColCount(); ++i)
      request->columns.emplace_back(f[static_cast<size_t>(i)].AsString(),
                                    f[static_cast<size_t>(s.ColCount() + i)].AsString());
  }

  if (head.Flag != 1) return "Flag " + std::to_string(head.Flag);
  if (head.IsAnswer != 0) return "IsAnswer " + std::to_string(head.IsAnswer);
  // The sign is tested before the cast, which would turn a negative length into a huge unsigned
  // one.
  if (head.BodyLen < 0 || static_cast<size_t>(head.BodyLen) != body.size())
    return "BodyLen " + std::to_string(head.BodyLen) + " for " + std::to_string(body.size()) +
           " body bytes";
  if (link == Link::kSync && head.PacketId != head.UpperFunc)
    return "PacketId " + std::to_string(head.PacketId) + " for function " +
           std::to_string(head.UpperFunc);
  if (!parseError.empty()) return "packet: " + parseError;
  if (unpack.SectionCount() != 1) return "sections " + std::to_string(unpack.SectionCount());
  if (s.RowCount() != 1) return "rows " + std::to_string(s.RowCount());
  if (!request->Has("function_id")) return "no function_id";
  // The comparison is textual, so "01004" is refused for function 1004.
  if (request->Get("function_id") != std::to_string(head.UpperFunc))
    return "function_id " + request->Get("function_id") + " for function " +
           std::to_string(head.UpperFunc);
  // With a date token set, a check_field that is present must match it, even for a function that
  // may leave it out. Only its absence is excused by HasNoCheckField.
  if (!settings.dateToken.empty()) {
    if (request->Has("check_field")) {
      if (request->Get("check_field") != settings.dateToken) return "check_field mismatch";
    } else if (!HasNoCheckField(link, head.UpperFunc)) {
      return "no check_field";
    }
  }
  return std::string();
}

}  // namespace kelv::uppersim
