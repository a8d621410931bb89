#pragma once
// The rows of the settings dialog's lists and their stored "|"-separated
// texts in [本地侦听配置] and [模板配置]. All texts GBK.

#include <string>
#include <vector>

namespace kelv {

struct TListenerRow {
  std::string Name, Address, ListenPort, SendPort;
  bool operator==(const TListenerRow&) const = default;
};

// name|address|listen port|不是PDA交易|send port|
std::string StoredListenerRow(const TListenerRow& row);
// Split as clients' bodies are (a field past the last reads as field 0, so a
// short row repeats its name in the missing columns).
TListenerRow ParseListenerRow(const std::string& stored);

// The columns of the price-code list: the exchange is the row's caption.
struct TTemplateRow {
  std::string Exchange, Template, Name, Months, CodeCount, YearMode, MonthLength;
  bool operator==(const TTemplateRow&) const = default;
  std::vector<std::string> Columns() const {
    return {Exchange, Template, Name, Months, CodeCount, YearMode, MonthLength};
  }
  static TTemplateRow FromColumns(const std::vector<std::string>& c);
};

// The seven columns, each followed by "|": also what a client gets for 5308.
std::string StoredTemplateRow(const TTemplateRow& row);
TTemplateRow ParseTemplateRow(const std::string& stored);

}  // namespace kelv
