/*
 * Runs one client body through PrepareRequest and parses the resulting packet into name and value
 * pairs, so that a test can state a request as an ordered list of columns. Common and Join
 * assemble the expected list, Build yields the actual one, and Check compares the two for a table
 * of cases. The Builders fixture pins the clock, because the choice between today and history
 * functions and the time in a bill confirmation depend on it.
 */
#pragma once
// Requests built from client bodies and read back column by column from the
// packet, for the tests of the request builders.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "messaging/Packet.h"
#include "messaging/TradeFunc/TradeFunc.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

using Cols = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kStation = "10.0.0.9";
constexpr const char* kToken = "20250201A17";

// The eight opening columns most requests share.
Cols Common(const std::string& func, const std::string& account, const std::string& password,
            const std::string& branch = "0", const std::string& identity = "") {
  return {{"version", "1"},         {"identity_type", identity}, {"op_entrust_way", "7"},
          {"op_station", kStation}, {"branch_no", branch},       {"function_id", func},
          {"fund_account", account}, {"password", password}};
}

Cols Join(Cols head, const Cols& own, bool check = true) {
  head.insert(head.end(), own.begin(), own.end());
  if (check) head.push_back({"check_field", kToken});
  return head;
}

struct Built {
  bool ok = false;
  int32_t upper = 0;
  int32_t colCount = 0, rowCount = 0;
  Cols cols;
};

Built Build(const std::string& funcId, const std::string& body) {
  Built b;
  TPack pack;
  // upper is written straight into b, so it can be read even when the build fails.
  b.ok = PrepareRequest(funcId, body, kStation, pack, b.upper, kToken);
  if (!b.ok) return b;
  TUnpack u;
  u.ParseAnswer(pack.Data());
  const TUnpackSection& s = u.Section(0);
  b.colCount = s.ColCount();
  b.rowCount = s.RowCount();
  const auto& f = s.Fields();
  EXPECT_EQ(u.SectionCount(), 1);
  EXPECT_EQ(f.size(), static_cast<size_t>(2 * s.ColCount()));
  // All names come first and the row's values after them: with 20 columns, the value of column 3
  // sits at index 23. The second bound keeps the loop inside the list when the size expectation
  // has failed.
  for (int32_t i = 0; i < s.ColCount() && static_cast<size_t>(s.ColCount() + i) < f.size(); ++i) {
    b.cols.emplace_back(f[static_cast<size_t>(i)].AsString(), f[static_cast<size_t>(s.ColCount() + i)].AsString());
  }
  return b;
}

struct Case {
  std::string name, funcId, body;
  int32_t upper;
  Cols want;
};

void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " [" + c.body + "]");
    const Built b = Build(c.funcId, c.body);
    // ASSERT leaves Check, so the cases after a failed build are not run.
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.upper, c.upper);
    EXPECT_EQ(b.colCount, static_cast<int32_t>(c.want.size()));
    EXPECT_EQ(b.rowCount, 1);
    ASSERT_EQ(b.cols.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(b.cols[i].first, c.want[i].first) << "column " << i;
      EXPECT_EQ(b.cols[i].second, c.want[i].second) << c.want[i].first;
    }
  }
}

class Builders : public ::testing::Test {
 protected:
  void SetUp() override { clock_.Set(2025, 2, 1, 9, 5, 7); }
  test::ScopedClock clock_;
};

}  // namespace
}  // namespace kelv
