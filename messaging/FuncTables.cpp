/*
 * Translates function numbers between the upper system and the client by searching constant
 * tables, and packs a client connection's identity into one number. An upper function leads to a
 * client id through one table, and a client id leads to its display name through the other. Both
 * lookups are binary searches that give a fixed answer when the number is absent. The identity
 * joins a slot and a serial in 32 bits, so a shift alone recovers the slot.
 */
#include "messaging/FuncTables.h"

#include <algorithm>
#include <stdexcept>

#include "platform/Gbk.h"

namespace kelv {

namespace {

// Must stay in ascending FuncId order, because GetFuncName searches it by halves; an entry out of
// place could make its own or other ids come back as undefined.
constexpr FuncNameEntry kFuncNames[] = {
    {5100, "客户校验"},
    {5101, "修改密码"},
    {5102, "客户资金密码校验"},
    {5103, "客户修改转帐密码"},
    {5105, "柜员登录校验"},
    {5106, "柜员修改密码"},
    {5200, "检查合约代码"},
    {5201, "检查委托价格"},
    {5202, "委托确认"},
    {5203, "委托撤单"},
    {5300, "查资金"},
    {5301, "查委托"},
    {5302, "查成交"},
    {5303, "查持仓"},
    {5304, "查资金存取"},
    {5305, "查行情"},
    {5306, "取账单"},
    {5307, "账单确认"},
    {5308, "取合约代码"},
    {5309, "取合约保证金设置"},
    {5401, "取转帐帐户"},
    {5402, "期银转帐请求"},
    {5403, "查询转帐请求"},
    {5404, "查转帐资金"},
    {5405, "查询转帐保底资金"},
    {5420, "取关联交易信息"},
    {5421, "增加关联小组"},
    {5422, "删除关联小组"},
    {5423, "增加关联小组客户"},
    {5424, "修改关联小组客户"},
    {5425, "删除关联小组客户"},
    {5426, "关联委托"},
    {5427, "关联委托撤单"},
    {5428, "查询关联委托"},
    {5429, "检查关联委托价格"},
    {5430, "查询关联委托明细"},
    {5435, "维护止损止盈参数"},
    {5436, "删除止损止盈参数"},
    {5437, "查询止损止盈参数"},
    {5438, "止损止盈委托"},
    {5439, "查询止损止盈委托"},
    {5440, "修改止损止盈委托"},
    {5441, "修改止损止盈委托状态"},
    {5442, "行情触发委托"},
    {5443, "修改行情触发委托"},
    {5444, "修改行情触发状态"},
    {5445, "查询行情触发委托"},
    {5446, "成交触发委托"},
    {5447, "修改成交触发委托"},
    {5448, "修改成交触发状态"},
    {5449, "查询成交触发委托"},
    {5450, "套利委托"},
    {5451, "修改套利委托"},
    {5452, "修改套利状态"},
    {5453, "查询套利委托"},
    {5454, "止损止盈撤消"},
    {5455, "检查委托价格2"},
    {5456, "成交触发撤消"},
    {5457, "批量委托确认"},
    {5458, "批量委托查询"},
    {5501, "预约取款登记"},
    {5502, "预约取款查询"},
    {5503, "预约取款"},
    {5504, "取银行号"},
    {5505, "预约取款废除"},
    {5506, "取交易所时间差"},
    {5507, "取CFMMC查询密码"},
    {5508, "检查组合合约代码"},
    {5509, "组合委托确认"},
    {5510, "查询套利组合合约代码"},
    {5598, "取系统信息"},
    {5998, "取系统信息"},
    {5999, "ping线路"},
    {9001, "查询最新版本"},
    {9002, "查询下载文件"},
    {9003, "下载文件"},
    {9004, "帐单接收"},
};

// Where one client id is served by two upper functions (current day and
// history, or two kinds of movement) both give that id.
constexpr UpperFuncEntry kUpperFuncs[] = {
    {201, 5101},  {404, 5304},  {417, 5304},  {452, 5401},  {1000, 5998}, {1002, 5200},
    {1003, 5201}, {1004, 5202}, {1005, 5203}, {1008, 5307}, {1011, 5402}, {1012, 5403},
    {1013, 5402}, {1017, 5420}, {1018, 5421}, {1019, 5432}, {1020, 5422}, {1022, 5423},
    {1023, 5424}, {1024, 5425}, {1026, 5426}, {1027, 5427}, {1029, 5435}, {1030, 5436},
    {1031, 5437}, {1032, 5438}, {1033, 5440}, {1034, 5441}, {1037, 5442}, {1038, 5443},
    {1039, 5444}, {1041, 5446}, {1042, 5447}, {1043, 5448}, {1046, 5450}, {1047, 5451},
    {1048, 5452}, {1050, 5457}, {1051, 5501}, {1052, 5503}, {1053, 5505}, {1054, 5508},
    {1055, 5509}, {1056, 5102}, {1503, 5303}, {1504, 5301}, {1505, 5301}, {1506, 5302},
    {1507, 5302}, {1508, 5300}, {1510, 5309}, {1511, 5428}, {1512, 5428}, {1513, 5439},
    {1514, 5439}, {1515, 5445}, {1516, 5445}, {1517, 5449}, {1518, 5449}, {1519, 5453},
    {1520, 5453}, {1521, 5306}, {1522, 5458}, {1524, 5430}, {1525, 5502}, {1527, 5504},
    {1528, 5506}, {1532, 5507}, {1533, 5510}, {1534, 5405},
};

}  // namespace

// Slot 3 with serial 5 gives 0x300005. The largest accepted pair, 4095 and 0xFFFFE, gives
// 0xFFFFFFFE, so the sum still fits 32 bits.
ConnId MakeConnId(int32_t Slot, int32_t Serial) {
  if (Slot < 0 || Slot >= kMaxConnSlots) throw std::out_of_range("MakeConnId: slot out of range");
  // The sign test comes first, so the cast to unsigned only ever sees a non-negative serial.
  if (Serial < 0 || static_cast<uint32_t>(Serial) >= kConnSerialModulus) {
    throw std::out_of_range("MakeConnId: serial out of range");
  }
  return (static_cast<uint32_t>(Slot) << 20) + static_cast<uint32_t>(Serial);
}

// The shift is on an unsigned value, so slot 4095 comes back as 4095 and not as a negative number.
int32_t ConnIdToSlot(ConnId Id) { return static_cast<int32_t>(Id >> 20); }

// After 0xFFFFE comes 0, which keeps each result within what MakeConnId accepts as a serial.
uint32_t NextConnSerial(uint32_t Serial) { return (Serial + 1) % kConnSerialModulus; }

std::span<const FuncNameEntry> FuncNameTable() { return kFuncNames; }
std::span<const UpperFuncEntry> UpperFuncTable() { return kUpperFuncs; }

const std::string& GetFuncName(int32_t FuncId) {
  auto it = std::lower_bound(std::begin(kFuncNames), std::end(kFuncNames), FuncId,
                             [](const FuncNameEntry& e, int32_t id) { return e.FuncId < id; });
  // lower_bound stops at the first id not below the one sought, so equality must still be tested:
  // 5104 stops at 5105 and counts as undefined.
  if (it != std::end(kFuncNames) && it->FuncId == FuncId) return Gbk(it->NameUtf8);
  return Gbk("未定义");
}

std::string UpperToClientFunc(int32_t UpperFunc) {
  auto it = std::lower_bound(std::begin(kUpperFuncs), std::end(kUpperFuncs), UpperFunc,
                             [](const UpperFuncEntry& e, int32_t f) { return e.UpperFunc < f; });
  // Several upper functions may share one answer: 1504 and 1505 both give "5301". A gap such as
  // 1006 stops at 1008, fails the equality test and gives "0".
  if (it != std::end(kUpperFuncs) && it->UpperFunc == UpperFunc) return std::to_string(it->FuncId);
  return "0";
}

std::string EntrustTypeToClient(std::string_view Value) {
  // front() on an empty view is undefined, so an empty value has to leave here.
  if (Value.empty()) return "0";
  // Later bytes are ignored, so "70" gives "3". Matching is case-sensitive: 'A' gives "6" but 'a'
  // falls to "0".
  switch (Value.front()) {
    case '5': return "1";
    case '6': return "2";
    case '7': return "3";
    case '8': return "4";
    case '9': return "5";
    case 'A': return "6";
    default: return "0";
  }
}

}  // namespace kelv
