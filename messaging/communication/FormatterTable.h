#pragma once
// Which formatter writes the answer of each upper function, and how it walks
// the section's rows. A formatter writes one line (or one record) from the
// current row; the scope says how often and over which rows it is called, so
// every formatter of one scope treats an answer without rows alike.

#include <cstdint>
#include <span>
#include <string>

namespace kelv {

class TSendPrepare;

enum class TScope : uint8_t {
  CurrentRow,       // once, without testing the row count: no rows raises
  CurrentRowIfAny,  // once, or the empty text when there are no rows
  EachRow,          // once per row from the current one on; empty without rows
  LastToFirst,      // once per row from the last back to the first; empty without rows
  RequestOnly,      // once, from the request's fields; the section is not read
  Grouped,          // once; the formatter walks the rows itself
  Nothing,          // the answer is always the empty text
};

// Appends what it writes to Text.
using TFormatter = void (*)(TSendPrepare& Prepare, std::string& Text);

struct TFormatterRow {
  int32_t UpperFunc;
  int32_t ClientId;      // the client function the answer goes to
  TScope Scope;
  TFormatter Formatter;  // nullptr: not written yet, the answer is empty
};

// Sorted by upper function.
std::span<const TFormatterRow> FormatterTable();
const TFormatterRow* FindFormatter(int32_t UpperFunc);

// Calls Formatter over Prepare's section as Scope says, appending to Text.
void RunScope(TScope Scope, TFormatter Formatter, TSendPrepare& Prepare, std::string& Text);

}  // namespace kelv
