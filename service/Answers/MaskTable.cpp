// The masks of the request-error lines follow what the builders send: any
// field that lands in a column named like a password is masked, so a builder
// added or changed later is covered without a second list to keep in step.
#include <algorithm>
#include <map>

#include "messaging/TradeFunc/BuilderTable.h"
#include "messaging/TradeFunc/Dispatch.h"
#include "messaging/TradeFunc/ValueSource.h"
#include "service/Answers/RequestErrorLine.h"

namespace kelv {

namespace {

// The fields the gateway has always masked, kept where a builder is not
// written down yet.
const std::map<int32_t, std::vector<int32_t>>& KnownMasks() {
  static const std::map<int32_t, std::vector<int32_t>> m = {
      {5100, {5}},     {5101, {4, 5}}, {5102, {4}},  {5103, {4, 5}}, {5300, {5}},  {5301, {12}},
      {5302, {11}},    {5303, {11}},   {5306, {9}},  {5307, {7}},    {5402, {4, 5}}, {5403, {4}},
      {5426, {14}},    {5503, {4}},
  };
  return m;
}

void Add(std::vector<TMaskField>& masks, TMaskField m) {
  if (std::find(masks.begin(), masks.end(), m) == masks.end()) masks.push_back(m);
}

void AddSource(std::vector<TMaskField>& masks, TSrc kind, int32_t field) {
  if (IsFieldFree(kind)) return;  // TSrc::Password is field 3, masked always
  Add(masks, TMaskField{field, kind == TSrc::Pwd});
}

void AddBuilder(std::vector<TMaskField>& masks, const TBuilderRef& ref) {
  if (ref.UpperFunc == 0) return;
  const TBuilderSpec* spec = FindBuilder(ref);
  if (spec == nullptr) return;
  for (const TColumn& c : spec->Columns) {
    if (c.Name.find("password") == std::string_view::npos) continue;
    AddSource(masks, c.Value.Kind, c.Value.Field);
    if (!c.Value.When.Always()) AddSource(masks, c.Value.ElseKind, 0);
  }
}

std::map<int32_t, std::vector<TMaskField>> MakeMasks() {
  std::map<int32_t, std::vector<TMaskField>> all;
  for (const auto& [id, fields] : KnownMasks())
    for (int32_t f : fields) Add(all[id], TMaskField{f, false});
  for (const TDispatchRow& row : DispatchTable()) {
    std::vector<TMaskField>& masks = all[row.FuncId];
    AddBuilder(masks, row.First);
    AddBuilder(masks, row.Second);
  }
  return all;
}

}  // namespace

const std::vector<TMaskField>& AsyncMaskFields(int32_t funcId) {
  static const std::map<int32_t, std::vector<TMaskField>> masks = MakeMasks();
  static const std::vector<TMaskField> none;
  const auto it = masks.find(funcId);
  return it == masks.end() ? none : it->second;
}

}  // namespace kelv
