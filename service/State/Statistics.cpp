/*
 * Keeps one counter per function id in a vector sorted by id, and builds the matching statistics
 * list from a fixed table. FillStatistics comes first and feeds each table row to both the view
 * and the counters; ShowStatisticsCounts later writes the counts back by index alone. That index
 * link holds because the table is in ascending id order, the same order the counters sort
 * themselves into.
 */
#include "service/State/Statistics.h"

#include "messaging/NewFunction.h"

#include <algorithm>

#include "platform/Gbk.h"
#include "service/State/MainView.h"

namespace kelv {

bool TProcessCounts::Add(const std::string& funcId) {
  // The first entry not below the id answers both questions: whether the id is already held, and
  // where it belongs. With 5100 and 5102 held, 5101 goes in at index 1 and 5102 moves to 2, so
  // earlier indexes and pointers may no longer fit after an insert.
  auto it = std::lower_bound(items_.begin(), items_.end(), funcId,
                             [](const TProcessCountInfo& a, const std::string& id) { return a.FuncId < id; });
  if (it != items_.end() && it->FuncId == funcId) return false;
  items_.insert(it, TProcessCountInfo{funcId, 0});
  return true;
}

int TProcessCounts::IndexOf(const std::string& funcId) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), funcId,
                             [](const TProcessCountInfo& a, const std::string& id) { return a.FuncId < id; });
  // For an absent id the search stops at its neighbour: with the full table, 5103 lands on 5200.
  // Hence the equality test after the end test.
  if (it == items_.end() || it->FuncId != funcId) return -1;
  return static_cast<int>(it - items_.begin());
}

TProcessCountInfo* TProcessCounts::Find(const std::string& funcId) {
  const int i = IndexOf(funcId);
  // The pointer goes straight into the vector, so it must not be kept across an Add or a Clear.
  return i < 0 ? nullptr : &items_[static_cast<size_t>(i)];
}

void TProcessCounts::ResetCounts() {
  // Ids stay in place, so the entries still match their rows.
  for (auto& i : items_) i.Count = 0;
}

const std::vector<std::string>& StatisticsTableRows() {
  static const std::vector<std::string> rows = [] {
    // Keep new rows in ascending id order. The view takes rows as listed while Add sorts, so a
    // misplaced row would show another function's count.
    const char* utf8[] = {
        "5100|客户校验|",        "5101|修改密码|",       "5102|客户资金密码校验|",
        "5200|检查合约代码|",    "5201|检查委托价格|",   "5202|委托确认|",
        "5203|委托撤单|",        "5300|查资金|",         "5301|查委托|",
        "5302|查成交|",          "5303|查持仓|",         "5304|查资金存取|",
        "5305|查行情|",          "5306|取账单|",         "5307|账单确认|",
        "5308|取合约代码|",      "5309|取合约保证金设置|", "5401|取转帐帐户|",
        "5402|期银转帐请求|",    "5403|查询转帐请求|",   "5404|查转帐资金|",
        "5405|查转帐保底资金|",  "5420|取关联交易信息|", "5421|增加关联小组|",
        "5422|删除关联小组|",    "5423|增加关联小组客户|", "5424|修改关联小组客户|",
        "5425|删除关联小组客户|", "5426|关联委托|",      "5427|关联委托撤单|",
        "5428|查询关联委托|",    "5429|检查关联委托价格|", "5457|批量委托确认|",
        "5458|批量委托查询|",    "5501|预约取款登记|",   "5502|预约取款查询|",
        "5503|预约取款|",        "5504|取银行号|",       "5505|预约取款废除|",
        "5506|取交易所时间差|",  "5507|取CFMMC查询密码|", "5508|检查组合合约代码|",
        "5509|组合委托确认|",    "5510|查询套利组合合约代码|", "9003|下载文件|",
    };
    std::vector<std::string> out;
    for (const char* r : utf8) out.push_back(Gbk(r));
    return out;
  }();
  return rows;
}


void FillStatistics(TProcessCounts& counts, MainView& view) {
  for (const std::string& row : StatisticsTableRows()) {
    // Field 1 is the name on show and field 0 the id: the first row gives 客户校验 to the view and
    // 5100 to the counters.
    view.AddStatisticsRow(GetField(row, 1, '|'), 0);
    counts.Add(GetField(row, 0, '|'));
  }
}

void ShowStatisticsCounts(const TProcessCounts& counts, MainView& view) {
  for (size_t i = 0; i < counts.Size(); ++i) view.ShowStatisticsCount(static_cast<int>(i), counts[i].Count);
}

std::vector<std::string> MakeEmptyAnswerIds() {
  return {"5438", "5439", "5440", "5441", "5442", "5443", "5444", "5445",
          "5446", "5447", "5448", "5449", "5450", "5451", "5452", "5453"};
}

// The ids 5443, 5447 and 5451 are also in the empty-answer list, so the two lists are not
// alternatives.
std::vector<std::string> MakeEchoRequestIds() {
  return {"5202", "5302", "5306", "5402", "5421", "5422", "5423", "5424", "5425",
          "5427", "5430", "5432", "5435", "5436", "5443", "5447", "5451"};
}

}  // namespace kelv
