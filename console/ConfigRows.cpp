/*
 * Turns listener and template rows into "|"-terminated texts and back. Parsing goes through
 * TNetUnpack and picks fields by position.
 */
#include "console/ConfigRows.h"

#include "messaging/ServerDef.h"
#include "platform/Gbk.h"

namespace kelv {
namespace {

std::vector<std::string> SplitStored(const std::string& stored, int count) {
  ServerDef::TNetUnpack unpack;
  unpack.Parse(stored);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(unpack.Field(i).AsString());
  return out;
}

}  // namespace

std::string StoredListenerRow(const TListenerRow& r) {
  return r.Name + "|" + r.Address + "|" + r.ListenPort + "|" + Gbk("不是PDA交易") + "|" + r.SendPort + "|";
}

TListenerRow ParseListenerRow(const std::string& stored) {
  // Five fields are read though four are kept: field 3 is the fixed text StoredListenerRow writes,
  // so "n|a|1|x|2|" gives SendPort "2".
  const std::vector<std::string> f = SplitStored(stored, 5);
  return {f[0], f[1], f[2], f[4]};
}

TTemplateRow TTemplateRow::FromColumns(const std::vector<std::string>& c) {
  // A vector shorter than seven columns leaves the remaining fields empty instead of reading past
  // its end.
  auto at = [&](size_t i) { return i < c.size() ? c[i] : std::string(); };
  return {at(0), at(1), at(2), at(3), at(4), at(5), at(6)};
}

std::string StoredTemplateRow(const TTemplateRow& r) {
  std::string out;
  for (const std::string& c : r.Columns()) out += c + "|";
  return out;
}

TTemplateRow ParseTemplateRow(const std::string& stored) { return TTemplateRow::FromColumns(SplitStored(stored, 7)); }

}  // namespace kelv
