#pragma once
// What every request builder is given, and the one builder that writes an
// upper request from a row of the builder table.

#include <cstdint>
#include <string>

#include "messaging/ServerDef.h"

namespace kelv {

class TPack;
struct TBuilderSpec;

// What nearly every upper request carries besides the request's own fields.
struct TDataPrepareItem {
  std::string OpStation;     // the client's address as the intake stored it
  std::string OpEntrustWay;  // always "7"
  int32_t FundAccount = 0;   // request field 2 as an integer, 0 when not one
  std::string Password;      // request field 3 exactly as received
  const ServerDef::TNetUnpack* Request = nullptr;  // not owned
};

class TDataPrepare {
 public:
  TDataPrepare() = default;
  TDataPrepare(const TDataPrepare&) = delete;
  TDataPrepare& operator=(const TDataPrepare&) = delete;

  void SetItem(TDataPrepareItem Item);

  // Writes section 0 of Pack from the builder's row: the header for its
  // columns and one row, the names, then the values in the same order.
  // Raises when the row is not filled in, when a value source raises, or when
  // the packet writer refuses a value holding 0x00 or 0x01.
  void Build(const TBuilderSpec& Spec, TPack& Pack) const;

  std::string OpStation;
  std::string OpEntrustWay;
  int32_t FundAccount = 0;
  std::string Password;
  const ServerDef::TNetUnpack* Request = nullptr;  // not owned
  std::string CheckField;
};

}  // namespace kelv
