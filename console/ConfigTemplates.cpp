/*
 * Checks an edited template row against the rows already listed and builds the row that a change
 * puts back. CheckTemplateRow stops at the first failure and returns its message with the object
 * name of the control to focus; an empty result means the row passed. The entry lists serve as the
 * words of the two combo boxes.
 */
#include "console/ConfigTemplates.h"

#include "messaging/NewFunction.h"
#include "platform/Gbk.h"
#include "platform/IniFile.h"

namespace kelv {

const std::vector<std::string>& ExchangeEntries() {
  // ShowTemplateRow uses a position in this list as the combo box index, so the box must hold the
  // entries in this order.
  static const std::vector<std::string> e{Gbk("郑州"), Gbk("大连"), Gbk("上海"), Gbk("中金")};
  return e;
}

const std::vector<std::string>& YearModeEntries() {
  static const std::vector<std::string> e{Gbk("不区分"), Gbk("区分")};
  return e;
}

int EntryIndexOf(const std::vector<std::string>& entries, const std::string& text) {
  return IndexOfField(entries, 0, ' ', text);
}

namespace {

// Character by character: the two bytes of "，" may also stand across two
// other characters.
bool HasFullWidthComma(const std::string& gbk) {
  const std::string& comma = Gbk("，");
  for (size_t i = 0; i < gbk.size(); ++i) {
    if (!IsGbkLeadByte(static_cast<unsigned char>(gbk[i]))) continue;
    if (gbk.compare(i, 2, comma) == 0) return true;
    // Steps over the trail byte so the next turn starts on a character. With the comma coded A3
    // AC, the bytes B0 A3 AC B0 are compared as B0 A3 and AC B0, and no comma is found.
    ++i;
  }
  return false;
}

}  // namespace

TCheckResult CheckTemplateRow(const TTemplateRow& e, const std::vector<TTemplateRow>& rows, bool adding) {
  auto warn = [](const std::string& message, const char* focus) {
    return TCheckResult{message, TBoxKind::Warning, focus};
  };
  // When changing, the row itself is among rows and would match its own template and name.
  if (adding) {
    for (const TTemplateRow& r : rows) {
      if (r.Template == e.Template) return warn(Gbk("该品种模板已经存在！"), "EdtCodeModel");
      if (r.Name == e.Name) return warn(Gbk("该品种模板名称已经存在！"), "EdtModelName");
    }
  }
  // The row is stored and sent to clients "|"-separated.
  const std::pair<const std::string*, const char*> fields[] = {
      {&e.Exchange, "ComboBoxExchType"}, {&e.Template, "EdtCodeModel"},      {&e.Name, "EdtModelName"},
      {&e.Months, "EdtMonths"},          {&e.CodeCount, "EdtCodeCount"},     {&e.YearMode, "ComboBoxCodeModeYear"},
      {&e.MonthLength, "EdtCodeModelLength"}};
  for (const auto& [text, focus] : fields)
    if (BreaksStoredRow(*text)) return warn(RowBreakMessage(), focus);
  if (HasFullWidthComma(e.Months))
    return warn(Gbk("合约月份中不允许出现中文逗号\"，\"！"), "EdtMonths");
  // n is discarded: the row keeps the text as typed, and only whether it parses matters.
  int32_t n = 0;
  if (!ParseIniInteger(e.CodeCount, n)) return warn(Gbk("合约代码个数输入非法！"), "EdtCodeCount");
  if (!ParseIniInteger(e.MonthLength, n)) return warn(Gbk("代码月份长度输入非法！"), "EdtCodeModelLength");
  return {};
}

TTemplateRow ChangedTemplateRow(const TTemplateRow& old, const TTemplateRow& edited) {
  TTemplateRow r = edited;
  r.Exchange = old.Exchange;
  r.Template = old.Template;
  r.Name = old.Name;
  return r;
}

}  // namespace kelv
