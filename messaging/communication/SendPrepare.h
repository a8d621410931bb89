#pragma once
// Turns section 0 of one upper answer into the text the client expects. One
// object serves one answer on the link's thread: the link gives it the
// section, the connection's account and, for the functions that echo request
// fields, the request body, and asks once for PrepareAnswer.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "messaging/ServerDef.h"

namespace kelv {

class TUnpackSection;

// Appends one line to a file (the writer puts the time in front). FileName
// is the full path.
using TLogSink = std::function<void(const std::string& FileName, const std::string& Line)>;

class TSendPrepare {
 public:
  static constexpr int32_t kRequestCopySize = 16384;

  TSendPrepare();
  ~TSendPrepare();
  TSendPrepare(const TSendPrepare&) = delete;
  TSendPrepare& operator=(const TSendPrepare&) = delete;

  void SetSection(TUnpackSection* Value) { Section = Value; }
  void SetConnId(int32_t Value) { ConnId = Value; }
  // Copies the waiting request's body, cut to the copy's size.
  void SetRequestCopy(std::string_view Body);

  // The formatter of UpperFunc fills the text; an upper function without a
  // formatter gives the empty text. A formatter's error (a missing column, a
  // current row past the end) is not caught here: the link answers the
  // request with it.
  std::string PrepareAnswer(int32_t UpperFunc);

  TUnpackSection* Section = nullptr;  // not owned
  int32_t ConnId = 0;
  // Made by the formatters that read request fields (see TRequestFields).
  std::unique_ptr<ServerDef::TNetUnpack> Request;
  // NUL behind RequestLen, as the request parser reads the whole copy; a new
  // request clears only the tail the one before it dirtied, so that an answer
  // costs what its request's size costs.
  std::array<char, kRequestCopySize> RequestCopy{};
  int32_t RequestLen = 0;
  std::string Account;
  // Where the bank-transfer answer notes the client's signed transfers: the
  // link gives its log writer and the working folder. Without a sink no line
  // is written.
  TLogSink LogSink;
  std::string AppDir;

 private:
  friend class TRequestFields;
  // The request copy parsed once per answer: a formatter of every row that
  // reads request fields would otherwise parse it again on every row.
  std::unique_ptr<ServerDef::TNetUnpack> parsedCopy_;
  int32_t parsedLen_ = -1;  // RequestLen parsedCopy_ was made from; -1: none
};

// Parses the request copy for one formatter and frees the parser on every way
// out. A request without a copy reads as one empty field, so every field
// reads as the empty text.
class TRequestFields {
 public:
  explicit TRequestFields(TSendPrepare& Owner);
  ~TRequestFields();
  TRequestFields(const TRequestFields&) = delete;
  TRequestFields& operator=(const TRequestFields&) = delete;

  std::string operator[](int32_t Index) const;
  int32_t Count() const;

 private:
  TSendPrepare& owner_;
  bool nested_ = false;  // another one already holds the parsed request
};

}  // namespace kelv
