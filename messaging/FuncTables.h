#pragma once
// The fixed tables that tie client function ids to their names and to the
// upper-system functions that answer them, and the connection identity that
// routes an upper answer back to its client connection. Pure functions over
// constant data: callable from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelv {

// Slot index in bits 20 and up, connection serial in bits 0 to 19.
using ConnId = uint32_t;

// The intake never hands out a slot at or past this: bits 20..31 hold at most
// 4096 slots.
inline constexpr int32_t kMaxConnSlots = 4096;
// The accept counter runs 0..0xFFFFE and so never reaches bit 20.
inline constexpr uint32_t kConnSerialModulus = 0xFFFFF;

// Throws std::out_of_range for a slot outside 0..kMaxConnSlots-1 or a serial
// outside 0..kConnSerialModulus-1: either would give an identity that names
// another connection.
ConnId MakeConnId(int32_t Slot, int32_t Serial);
int32_t ConnIdToSlot(ConnId Id);
// The accept counter's next value, wrapping before it could reach bit 20.
uint32_t NextConnSerial(uint32_t Serial);

struct FuncNameEntry {
  int32_t FuncId;
  const char* NameUtf8;
};
struct UpperFuncEntry {
  int32_t UpperFunc;
  int32_t FuncId;
};

// Sorted by FuncId and by UpperFunc.
std::span<const FuncNameEntry> FuncNameTable();
std::span<const UpperFuncEntry> UpperFuncTable();

// The function's name in GBK; "未定义" for an id without one.
const std::string& GetFuncName(int32_t FuncId);
// The four-digit client function id an upper function answers, as text; "0"
// for an upper function whose answer no asynchronous request waits for.
std::string UpperToClientFunc(int32_t UpperFunc);
// The upper system's entrust-type code (by its first byte) as the client's.
std::string EntrustTypeToClient(std::string_view Value);

}  // namespace kelv
