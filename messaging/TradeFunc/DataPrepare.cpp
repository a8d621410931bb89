#include "messaging/TradeFunc/DataPrepare.h"

#include <string>
#include <vector>

#include "messaging/Packet.h"
#include "messaging/SysError.h"
#include "messaging/TradeFunc/BuilderTable.h"

namespace kelv {

void TDataPrepare::SetItem(TDataPrepareItem Item) {
  OpStation = std::move(Item.OpStation);
  OpEntrustWay = std::move(Item.OpEntrustWay);
  FundAccount = Item.FundAccount;
  Password = std::move(Item.Password);
  Request = Item.Request;
}

void TDataPrepare::Build(const TBuilderSpec& Spec, TPack& Pack) const {
  if (!Spec.Filled()) {
    throw SysError("TradeFunc: builder " + std::to_string(Spec.UpperFunc) + " has no columns");
  }
  // Every value is worked out before the first byte is written, so a source
  // that raises leaves the packet untouched.
  std::vector<std::string> values;
  values.reserve(Spec.Columns.size());
  for (const TColumn& c : Spec.Columns) values.push_back(Evaluate(c.Value, *this, Spec.UpperFunc));

  TPackSection& s = Pack.Section(0);
  s.WriteHeader(static_cast<int32_t>(Spec.Columns.size()), 1);
  for (const TColumn& c : Spec.Columns) s.AddName(c.Name);
  for (const std::string& v : values) s.AddValue(v);
}

}  // namespace kelv
