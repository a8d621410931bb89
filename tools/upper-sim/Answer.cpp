#include "Answer.h"

#include <cstdio>

#include "messaging/Packet.h"

namespace kelv::uppersim {

void AnswerTable::Set(std::string_view column, std::string value) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == column) {
      rows.back()[i] = std::move(value);
      return;
    }
  }
}

std::string AnswerTable::Pack() const {
  TPack pack;
  TPackSection& s = pack.Section(0);
  s.WriteHeader(static_cast<int32_t>(columns.size()), static_cast<int32_t>(rows.size()));
  for (const auto& c : columns) s.AddName(c);
  for (const auto& r : rows)
    for (const auto& v : r) s.AddValue(v);
  return std::string(pack.Data());
}

Outcome Success(std::initializer_list<const char*> columns) {
  Outcome o;
  for (const char* c : columns) o.table.columns.emplace_back(c);
  return o;
}

Outcome OneRow(std::initializer_list<std::pair<const char*, std::string>> cells) {
  Outcome o;
  for (const auto& cell : cells) o.table.columns.emplace_back(cell.first);
  o.table.AddRow();
  size_t i = 0;
  for (const auto& cell : cells) o.table.rows.back()[i++] = cell.second;
  return o;
}

Outcome Failure(int32_t code, const std::string& gbkText) {
  Outcome o;
  o.retCode = code;
  o.table.columns = {"error_no", "error_info"};
  o.table.AddRow();
  o.table.Set("error_no", std::to_string(code));
  o.table.Set("error_info", "[" + std::to_string(code) + "]" + gbkText);
  return o;
}

std::string Money(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

std::string Whole(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", value);
  return buf;
}

}  // namespace kelv::uppersim
