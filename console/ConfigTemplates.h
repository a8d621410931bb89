#pragma once
// The checks of the price-code template editor and the change it makes to a
// row, apart from its widgets. Texts GBK.

#include <string>
#include <vector>

#include "console/ConfigRows.h"
#include "console/DialogSupport.h"

namespace kelv {

// The exchanges and the odd/even-year words the editor offers.
const std::vector<std::string>& ExchangeEntries();
const std::vector<std::string>& YearModeEntries();
// The entry whose first blank-separated word equals text (trimmed, case-blind
// for a to z); -1 when none.
int EntryIndexOf(const std::vector<std::string>& entries, const std::string& text);

// The checks of "确认". adding: a new row (its template and name must be new).
TCheckResult CheckTemplateRow(const TTemplateRow& edited, const std::vector<TTemplateRow>& rows, bool adding);

// A changed row keeps its exchange, template and name.
TTemplateRow ChangedTemplateRow(const TTemplateRow& old, const TTemplateRow& edited);

}  // namespace kelv
