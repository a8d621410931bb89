#include "Answer.h"

#include <charconv>

#include "messaging/Packet.h"

namespace kelv::uppersim {
namespace {

std::string Fixed(double value, int decimals) {
  char buf[400];  // the longest double in fixed notation, with room to spare
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

}  // namespace

void AnswerTable::Set(std::string_view column, std::string value) {
  // Handlers mostly set a row's columns in their order, so the search starts
  // behind the column set last.
  const size_t n = columns.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (nextColumn_ + k) % n;
    if (columns[i] == column) {
      rows.back()[i] = std::move(value);
      nextColumn_ = i + 1;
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

// std::to_chars writes exactly what printf's "%.2f" and "%.0f" write in the
// C locale, at a fraction of the cost: long answers carry hundreds of these.
std::string Money(double value) { return Fixed(value, 2); }

std::string Whole(double value) { return Fixed(value, 0); }

}  // namespace kelv::uppersim
