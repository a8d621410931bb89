/*
 * Finds the builder that serves a client function. FindDispatch looks the id up in a constant
 * table, and SelectBuilder then picks one of the row's builders, reading the request only when the
 * row has a selection rule. The table is never changed at run time, so both functions depend only
 * on their arguments and, for date pairs, on today's local date.
 */
#include "messaging/TradeFunc/Dispatch.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "messaging/TradeFunc/Conversions.h"

namespace kelv {

namespace {

// The variant tells apart builders that share an upper number: 5101 and 5103 both go to 201, with
// variants 0 and 1.
constexpr TDispatchRow One(int32_t id, int32_t upper, int32_t variant = 0) {
  return {id, TSelection::None, 0, 0, {upper, variant}, {}};
}
// First stays empty, so FindDispatch finds the row but SelectBuilder returns nothing for it.
constexpr TDispatchRow Nothing(int32_t id) { return {id, TSelection::None, 0, 0, {}, {}}; }
// The begin and end arguments are request field numbers, not dates. Row 5301 compares fields 5 and
// 6 and picks 1504 for today or 1505 for history.
constexpr TDispatchRow Dates(int32_t id, int32_t begin, int32_t end, int32_t today, int32_t history) {
  return {id, TSelection::DatePair, begin, end, {today, 0}, {history, 0}};
}

// Requests that the intake answers itself or hands to the worker keep their
// rows: the choice of builder stays the same whoever calls.
constexpr TDispatchRow kRows[] = {
    One(5101, 201, 0),
    One(5102, 1056),
    One(5103, 201, 1),
    One(5200, 1002),
    One(5201, 1003),
    One(5202, 1004),
    One(5203, 1005),
    One(5300, 1508),
    Dates(5301, 5, 6, 1504, 1505),
    Dates(5302, 5, 6, 1506, 1507),
    One(5303, 1503),
    Dates(5304, 4, 5, 404, 417),
    Nothing(5306),
    One(5307, 1008),
    One(5309, 1510),
    One(5401, 452),
    {5402, TSelection::SecondOfField, 6, 0, {1011, 0}, {1013, 0}},
    One(5403, 1012),
    Nothing(5404),
    One(5405, 1534),
    One(5420, 1017),
    One(5421, 1018),
    One(5422, 1020),
    One(5423, 1022),
    One(5424, 1023),
    One(5425, 1024),
    One(5426, 1026),
    One(5427, 1027),
    Dates(5428, 5, 6, 1511, 1512),
    Nothing(5429),
    Nothing(5430),
    One(5432, 1019),
    One(5435, 1029),
    One(5436, 1030),
    One(5437, 1031),
    One(5438, 1032),
    Dates(5439, 4, 5, 1513, 1514),
    One(5440, 1033),
    One(5441, 1034),
    One(5442, 1037),
    One(5443, 1038),
    One(5444, 1039),
    Dates(5445, 4, 5, 1515, 1516),
    One(5446, 1041),
    One(5447, 1042),
    One(5448, 1043),
    Dates(5449, 4, 5, 1517, 1518),
    One(5450, 1046),
    One(5451, 1047),
    One(5452, 1048),
    Dates(5453, 4, 5, 1519, 1520),
    One(5455, 1003),
    One(5457, 1050),
    One(5458, 1522),
    One(5501, 1051),
    One(5502, 1525),
    One(5503, 1052),
    One(5504, 1527),
    One(5505, 1053),
    One(5506, 1528),
    One(5507, 1532),
    One(5508, 1054),
    One(5509, 1055),
    One(5510, 1533),
    One(5998, 1000),
};

}  // namespace

std::span<const TDispatchRow> DispatchTable() { return kRows; }

const TDispatchRow* FindDispatch(int32_t FuncId) {
  // The binary search needs kRows in ascending FuncId order, so a new row must go in its sorted
  // place. An id in a gap lands on the next row, as 5305 does on 5306, hence the equality check
  // below.
  const auto it = std::lower_bound(std::begin(kRows), std::end(kRows), FuncId,
                                   [](const TDispatchRow& r, int32_t id) { return r.FuncId < id; });
  if (it == std::end(kRows) || it->FuncId != FuncId) return nullptr;
  // Points into the static table, so the caller neither frees it nor has to copy it.
  return &*it;
}

std::optional<TBuilderRef> SelectBuilder(const TDispatchRow& Row, const ServerDef::TNetUnpack& Request) {
  if (!Row.HasBuilder()) return std::nullopt;
  switch (Row.Selection) {
    case TSelection::None:
      return Row.First;
    case TSelection::DatePair: {
      // Exact, untrimmed texts: a date with a blank behind it is history.
      const std::string_view begin = Request.Field(Row.BeginField).Value;
      const std::string_view end = Request.Field(Row.EndField).Value;
      // A range that merely ends today is history, and so are two empty dates.
      const bool today = begin == end && end == std::to_string(DateAsInt());
      return today ? Row.First : Row.Second;
    }
    case TSelection::SecondOfField: {
      const std::string_view f = TrimControl(Request.Field(Row.BeginField).Value);
      // For row 5402, "14" or " 14" picks 1013, while "1" or "41" picks 1011. The length test must
      // come first because the field can be shorter than two bytes.
      return f.size() >= 2 && f[1] == '4' ? Row.Second : Row.First;
    }
  }
  return std::nullopt;
}

}  // namespace kelv
