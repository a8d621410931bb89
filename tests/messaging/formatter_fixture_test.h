#pragma once
// Answer sections written with the packet writer and read back by the
// reader, for the tests of the answer formatters.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "messaging/Packet.h"
#include "messaging/SysError.h"
#include "messaging/communication/communication.h"
#include "platform/Gbk.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

using Row = std::vector<std::pair<std::string, std::string>>;
using Rows = std::vector<Row>;

// An answer whose columns are those of the first row (or the given names when
// there are no rows); later rows give their values by name, "" for the rest.
class Answer {
 public:
  explicit Answer(const std::vector<Row>& rows, std::vector<std::string> names = {}) {
    if (!rows.empty()) {
      names.clear();
      for (const auto& [n, v] : rows.front()) names.push_back(n);
    }
    TPack pack;
    auto& s = pack.Section(0);
    s.WriteHeader(static_cast<int32_t>(names.size()), static_cast<int32_t>(rows.size()));
    for (const auto& n : names) s.AddName(n);
    for (const auto& r : rows) {
      for (const auto& n : names) {
        std::string value;
        for (const auto& [rn, rv] : r) {
          if (rn == n) value = rv;
        }
        s.AddValue(value);
      }
    }
    unpack_.ParseAnswer(pack.Data());
    prepare.SetSection(&unpack_.Section(0));
    prepare.Account = "880012";
  }
  Answer& Request(std::string_view body) {
    prepare.SetRequestCopy(body);
    return *this;
  }
  std::string Run(int32_t upper) { return prepare.PrepareAnswer(upper); }

  TSendPrepare prepare;

 private:
  TUnpack unpack_;
};

// The row with one value changed.
Row With(Row r, const std::string& name, const std::string& value) {
  for (auto& [n, v] : r) {
    if (n == name) v = value;
  }
  return r;
}

// Right-aligned in ten bytes, as the fixed-width number fields are.
std::string W(const std::string& s) { return std::string(s.size() < 10 ? 10 - s.size() : 0, ' ') + s; }

class Formatters : public ::testing::Test {
 protected:
  void SetUp() override { clock_.Set(2025, 2, 1, 9, 30, 0); }
  test::ScopedClock clock_;
};

}  // namespace
}  // namespace kelv
