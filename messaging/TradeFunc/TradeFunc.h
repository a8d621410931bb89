#pragma once
// Request dispatch and the builders of upper requests.

#include "messaging/TradeFunc/BuilderTable.h"
#include "messaging/TradeFunc/Conversions.h"
#include "messaging/TradeFunc/DataPrepare.h"
#include "messaging/TradeFunc/Dispatch.h"
#include "messaging/TradeFunc/PrepareRequest.h"
#include "messaging/TradeFunc/ValueSource.h"
