/*
 * Maps the number of an upper function to the formatter of its answer and to the scope that says
 * over which rows the formatter runs. FindFormatter searches the constant table, and the scope and
 * formatter of the row it finds are what RunScope takes, together with the prepared answer and the
 * text to append to. The row scopes move the cursor of the answer's section, and the formatter is
 * called once per position. The search is binary, so the table has to stay in ascending order of
 * its first number.
 */
#include "messaging/communication/FormatterTable.h"

#include <algorithm>
#include <stdexcept>

#include "messaging/Packet.h"
#include "messaging/communication/Formatters.h"
#include "messaging/communication/SendPrepare.h"

namespace kelv {

namespace {

using S = TScope;

// A row without a formatter answers with the empty text, which the client
// takes as success without data.
constexpr TFormatterRow kRows[] = {
    {404, 5304, S::EachRow, &FormatMovementsToday},
    {417, 5304, S::EachRow, &FormatMovementsHistory},
    {452, 5401, S::EachRow, &FormatBankAccounts},
    {1000, 5998, S::CurrentRow, &FormatSystemInfo},
    {1002, 5200, S::CurrentRow, &FormatContractCheck},
    {1003, 5201, S::CurrentRow, &FormatPriceCheck},
    {1004, 5202, S::CurrentRowIfAny, &FormatOrderEntry},
    {1011, 5402, S::CurrentRowIfAny, &FormatTransfer},
    {1012, 5403, S::LastToFirst, &FormatTransferRequests},
    {1013, 5402, S::CurrentRowIfAny, &FormatBankBalance},
    {1017, 5420, S::Grouped, &FormatLinkedInfo},
    {1018, 5421, S::RequestOnly, &FormatGroupAdded},
    {1019, 5432, S::CurrentRowIfAny, &FormatGroupChanged},
    {1020, 5422, S::RequestOnly, &FormatGroupDeleted},
    {1022, 5423, S::RequestOnly, &FormatMemberAdded},
    {1023, 5424, S::RequestOnly, &FormatMemberChanged},
    {1024, 5425, S::RequestOnly, &FormatMemberDeleted},
    {1026, 5426, S::CurrentRowIfAny, &FormatLinkedOrder},
    {1027, 5427, S::CurrentRow, &FormatLinkedCancel},
    {1029, 5435, S::RequestOnly, &FormatStopLossKept},
    {1030, 5436, S::RequestOnly, &FormatStopLossKept},
    {1031, 5437, S::EachRow, &FormatStopLossParams},
    {1032, 5438, S::CurrentRowIfAny, &FormatStopLossOrder},
    {1033, 5440, S::CurrentRow, &FormatConditionalCounts},
    {1034, 5441, S::CurrentRow, &FormatConditionalCounts},
    {1037, 5442, S::CurrentRow, &FormatPriceOrder},
    {1038, 5443, S::RequestOnly, &FormatConditionalChanged},
    {1039, 5444, S::CurrentRow, &FormatPriceOrderStatus},
    {1041, 5446, S::CurrentRow, &FormatTradeOrder},
    {1042, 5447, S::RequestOnly, &FormatConditionalChanged},
    {1043, 5448, S::CurrentRow, &FormatConditionalCounts},
    {1046, 5450, S::CurrentRow, &FormatArbitrageOrder},
    {1047, 5451, S::RequestOnly, &FormatConditionalChanged},
    {1048, 5452, S::CurrentRow, &FormatConditionalCounts},
    {1050, 5457, S::CurrentRow, &FormatBatchOrder},
    {1051, 5501, S::CurrentRow, &FormatBooking},
    {1052, 5503, S::CurrentRow, &FormatBooking},
    {1054, 5508, S::CurrentRow, &FormatCombinationCheck},
    {1055, 5509, S::CurrentRow, &FormatCombinationOrder},
    {1056, 5102, S::Nothing, nullptr},
    {1503, 5303, S::EachRow, &FormatPositions},
    {1504, 5301, S::EachRow, &FormatOrdersToday},
    {1505, 5301, S::EachRow, &FormatOrdersHistory},
    {1506, 5302, S::EachRow, &FormatTradesToday},
    {1507, 5302, S::EachRow, &FormatTradesHistory},
    {1508, 5300, S::CurrentRow, &FormatFunds},
    {1510, 5309, S::EachRow, &FormatMargins},
    {1511, 5428, S::EachRow, &FormatLinkedOrdersToday},
    {1512, 5428, S::EachRow, &FormatLinkedOrdersHistory},
    {1513, 5439, S::EachRow, &FormatStopLossOrdersToday},
    {1514, 5439, S::EachRow, &FormatStopLossOrdersHistory},
    {1515, 5445, S::EachRow, &FormatPriceOrdersToday},
    {1516, 5445, S::EachRow, &FormatPriceOrdersHistory},
    {1517, 5449, S::EachRow, &FormatTradeOrdersToday},
    {1518, 5449, S::EachRow, &FormatTradeOrdersHistory},
    {1519, 5453, S::EachRow, &FormatArbitrageOrdersToday},
    {1520, 5453, S::EachRow, &FormatArbitrageOrdersHistory},
    {1522, 5458, S::EachRow, &FormatBatchOrders},
    {1525, 5502, S::EachRow, &FormatBookings},
    {1527, 5504, S::EachRow, &FormatBankNumbers},
    {1528, 5506, S::EachRow, &FormatExchangeTime},
    {1532, 5507, S::CurrentRowIfAny, &CfmmcToken},
    {1533, 5510, S::EachRow, &FormatCombinationCodes},
    {1534, 5405, S::CurrentRowIfAny, &FormatFloorFunds},
};

// Turns a missing section into an exception instead of a null dereference. The scopes that count
// or walk rows come through here; CurrentRow, RequestOnly and Grouped call their formatter without
// this check.
TUnpackSection& SectionOf(TSendPrepare& p) {
  if (p.Section == nullptr) throw std::logic_error("TSendPrepare: no section to format");
  return *p.Section;
}

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const TFormatterRow> FormatterTable() { return kRows; }

// Gives a pointer into the constant table, which the caller must not free, or null for an unknown
// number. For 1021 the search stops at the row of 1022, the numbers differ, and the result is
// null. A found row can still hold a null formatter, as 1056 does.
const TFormatterRow* FindFormatter(int32_t UpperFunc) {
  const auto it = std::lower_bound(std::begin(kRows), std::end(kRows), UpperFunc,
                                   [](const TFormatterRow& r, int32_t f) { return r.UpperFunc < f; });
  // The end test has to come first: for a number above 1534 there is no row to read.
  if (it == std::end(kRows) || it->UpperFunc != UpperFunc) return nullptr;
  return &*it;
}

void RunScope(TScope Scope, TFormatter Formatter, TSendPrepare& Prepare, std::string& Text) {
  // Comes before the section is looked at, so a row without a formatter leaves Text as it was even
  // when there is no section.
  if (Formatter == nullptr) return;
  switch (Scope) {
    case TScope::Nothing:
      return;
    case TScope::CurrentRow:
    case TScope::RequestOnly:
    case TScope::Grouped:
      // One call, whatever the row count: these scopes also run for an answer without rows, and
      // any walk over rows is left to the formatter.
      Formatter(Prepare, Text);
      return;
    case TScope::CurrentRowIfAny:
      if (SectionOf(Prepare).RowCount() > 0) Formatter(Prepare, Text);
      return;
    case TScope::EachRow: {
      TUnpackSection& s = SectionOf(Prepare);
      if (s.RowCount() <= 0) return;
      // Starts where the cursor stands and does not go back to the first row, so the section must
      // be on its first row for a full answer. The loop leaves the cursor at the end.
      for (; !s.Eof(); s.Next()) Formatter(Prepare, Text);
      return;
    }
    case TScope::LastToFirst: {
      TUnpackSection& s = SectionOf(Prepare);
      if (s.RowCount() <= 0) return;
      // Places the cursor itself, so its position on entry does not matter; three rows are written
      // as 3, 2, 1.
      for (s.Last(); !s.Bof(); s.Prior()) Formatter(Prepare, Text);
      return;
    }
  }
}

}  // namespace kelv
