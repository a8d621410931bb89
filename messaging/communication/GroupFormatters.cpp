// Answers of the linked-group functions.
#include <array>
#include <stdexcept>

#include "messaging/communication/AnswerText.h"
#include "messaging/communication/Formatters.h"
#include "messaging/communication/SendPrepare.h"

namespace kelv {

namespace {

void RequestLine(TSendPrepare& p, std::string& t, int32_t From, int32_t To) {
  const TRequestFields req(p);
  for (int32_t i = From; i <= To; ++i) AddField(t, req[i]);
  EndLine(t);
}

}  // namespace

// The client reads the combinations, their members, the groups and the
// group members in this order, whatever order the upper system sends.
void FormatLinkedInfo(TSendPrepare& p, std::string& t) {
  if (p.Section == nullptr) throw std::logic_error("TSendPrepare: no section to format");
  TUnpackSection& s = *p.Section;
  std::array<std::string, 4> blocks;
  if (s.RowCount() > 0) {
    for (s.First(); !s.Eof(); s.Next()) {
      const std::string_view type = Text(p, "credited_type");
      if (type.size() != 1 || type[0] < '1' || type[0] > '4') continue;
      std::string& b = blocks[static_cast<size_t>(type[0] - '1')];
      if (!b.empty()) EndLine(b);
      AddField(b, type);
      switch (type[0]) {
        case '1':
          AddColumns(p, b, {"combine_no", "combine_name"});
          AddField(b, "0");
          break;
        case '2': AddColumns(p, b, {"combine_no", "fund_account", "client_name", "combine_password"}); break;
        case '3': AddColumns(p, b, {"combine_no", "group_no", "group_name", "futu_base_type"}); break;
        case '4':
          AddColumns(p, b, {"combine_no", "group_no", "fund_account", "futu_base_ratio", "order_no"});
          break;
      }
    }
  }
  for (const auto& b : blocks) {
    if (b.empty()) continue;
    t += b;
    EndLine(t);
  }
}

void FormatGroupAdded(TSendPrepare& p, std::string& t) { RequestLine(p, t, 4, 7); }
void FormatGroupDeleted(TSendPrepare& p, std::string& t) { RequestLine(p, t, 4, 5); }
void FormatMemberAdded(TSendPrepare& p, std::string& t) { RequestLine(p, t, 4, 7); }
void FormatMemberChanged(TSendPrepare& p, std::string& t) { RequestLine(p, t, 4, 8); }
void FormatMemberDeleted(TSendPrepare& p, std::string& t) { RequestLine(p, t, 4, 6); }

void FormatLinkedOrder(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"serial_no", "entrust_amount", "entrust_no"});
  EndLine(t);
}

void FormatLinkedCancel(TSendPrepare& p, std::string& t) {
  {
    const TRequestFields req(p);
    AddField(t, req[4]);
  }
  AddColumns(p, t, {"rowcount"});
  EndLine(t);
}

}  // namespace kelv
