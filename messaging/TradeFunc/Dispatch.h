#pragma once
// Which upper function, and which builder, serves each client function. Some
// client functions have two builders and choose by the request: the current
// day or history by a pair of dates, a transfer or a transfer query by field 6
// of the futures-bank transfer.

#include <cstdint>
#include <optional>
#include <span>

#include "messaging/ServerDef.h"
#include "messaging/TradeFunc/BuilderTable.h"

namespace kelv {

enum class TSelection : uint8_t {
  None,          // a single builder (First), or none at all
  DatePair,      // First for the current day, Second for history
  SecondOfField, // Second when the trimmed field's second byte is '4', else First
};

struct TDispatchRow {
  int32_t FuncId = 0;
  TSelection Selection = TSelection::None;
  int32_t BeginField = 0;  // DatePair: the begin date; SecondOfField: the field tested
  int32_t EndField = 0;    // DatePair: the end date
  TBuilderRef First;       // UpperFunc 0: the function is not sent upward from here
  TBuilderRef Second;

  bool HasBuilder() const { return First.UpperFunc != 0; }
};

// Every client function with a row, sorted by id.
std::span<const TDispatchRow> DispatchTable();
const TDispatchRow* FindDispatch(int32_t FuncId);

// The builder the row chooses for this request; nothing for a row without one.
std::optional<TBuilderRef> SelectBuilder(const TDispatchRow& Row, const ServerDef::TNetUnpack& Request);

}  // namespace kelv
