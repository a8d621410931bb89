#pragma once
// Answers as tables: handlers fill named columns and rows, the link side
// turns them into the packet bytes (and may spoil them when a fault asks).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelv::uppersim {

struct AnswerTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;

  // Starts a row; values are then set by column name (absent ones stay "").
  void AddRow() { rows.emplace_back(columns.size()); }
  void Set(std::string_view column, std::string value);
  // The packet: one section with these columns and rows.
  std::string Pack() const;

 private:
  size_t nextColumn_ = 0;  // where Set starts looking
};

struct Outcome {
  int32_t retCode = 0;
  AnswerTable table;
};

// A successful answer with these columns and no rows yet.
Outcome Success(std::initializer_list<const char*> columns);
// A successful answer of one row: each cell's column with its value.
Outcome OneRow(std::initializer_list<std::pair<const char*, std::string>> cells);
// A failure whose error_info is "[" + code + "]" + text (the upper system's
// own way of quoting its error numbers); RetCode is the code.
Outcome Failure(int32_t code, const std::string& gbkText);

// Numbers in the upper system's plain decimal forms.
std::string Money(double value);  // two decimals
std::string Whole(double value);  // no decimals

// Error numbers the simulator answers with.
inline constexpr int32_t kErrNoAccount = 200557;    // fund account does not exist
inline constexpr int32_t kErrPassword = 112011;     // wrong trading password
inline constexpr int32_t kErrRequest = 990001;      // the request failed its checks
inline constexpr int32_t kErrFunction = 990002;     // function not served here
inline constexpr int32_t kErrOrder = 300001;        // order refused (bad values)
inline constexpr int32_t kErrFunds = 300002;        // not enough funds or position

}  // namespace kelv::uppersim
