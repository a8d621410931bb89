#pragma once
// The per-function request counters and the table they are made from.

#include <cstdint>
#include <string>
#include <vector>

namespace kelv {

class MainView;

struct TProcessCountInfo {
  std::string FuncId;  // the four-digit function id
  int32_t Count = 0;
};

// Entries kept sorted by function id, duplicates ignored; entry i is shown in
// row i of the statistics list, whose rows are added in the same order.
class TProcessCounts {
 public:
  // False when the id is already there.
  bool Add(const std::string& funcId);
  TProcessCountInfo* Find(const std::string& funcId);
  int IndexOf(const std::string& funcId) const;
  size_t Size() const { return items_.size(); }
  TProcessCountInfo& operator[](size_t i) { return items_[i]; }
  const TProcessCountInfo& operator[](size_t i) const { return items_[i]; }
  void ResetCounts();
  void Clear() { items_.clear(); }

 private:
  std::vector<TProcessCountInfo> items_;
};

// The 45 rows "id|name|" (GBK), in the order of the statistics list.
const std::vector<std::string>& StatisticsTableRows();

// Adds every row of the table to the view and to the counters.
void FillStatistics(TProcessCounts& counts, MainView& view);

// Row i of the statistics list := the count of entry i.
void ShowStatisticsCounts(const TProcessCounts& counts, MainView& view);

// Function ids answered locally with an empty body, and those whose request
// body the answer formatter receives.
std::vector<std::string> MakeEmptyAnswerIds();
std::vector<std::string> MakeEchoRequestIds();

}  // namespace kelv
