#pragma once
// Shorthands for writing builder rows, shared by the files that hold the
// rows of the builder table.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "messaging/TradeFunc/BuilderTable.h"

namespace kelv::rows {

inline constexpr bool kCheck = true;
inline constexpr bool kNoCheck = false;

inline TBuilderSpec Row(int32_t upper, int32_t variant, std::string_view ids, int32_t count, bool check,
                        const TCommonForm& form, std::initializer_list<TColumn> own) {
  return TBuilderSpec{upper, variant, ids, count, check, MakeColumns(form, own, check), {}};
}

// A row whose own columns are written as runs, some of them shared with
// other rows; the runs follow one another as listed.
inline TBuilderSpec RowOfRuns(int32_t upper, int32_t variant, std::string_view ids, int32_t count, bool check,
                              const TCommonForm& form, std::initializer_list<std::vector<TColumn>> runs) {
  TBuilderSpec spec = Row(upper, variant, ids, count, check, form, {});
  std::vector<TColumn> own;
  for (const auto& run : runs) own.insert(own.end(), run.begin(), run.end());
  // The own columns stand between the common ones and check_field.
  spec.Columns.insert(spec.Columns.end() - (check ? 1 : 0), own.begin(), own.end());
  return spec;
}

// A builder that is known by name, count and check_field but writes nothing.
inline TBuilderSpec Refused(int32_t upper, int32_t variant, std::string_view ids, int32_t count, bool check,
                            std::string_view reason) {
  return TBuilderSpec{upper, variant, ids, count, check, {}, reason};
}

// The rows of the conditional orders, withdrawal bookings, batch and
// combination orders and the few single requests beside them.
std::vector<TBuilderSpec> ConditionalRows();

}  // namespace kelv::rows
