/*
 * Pins down how a connection id packs a slot above a 20-bit serial, and checks the fixed tables
 * that give function names and turn upper-side function numbers into client-side ones. The id
 * tests build values with MakeConnId and take them apart again with ConnIdToSlot and a mask. The
 * table tests walk both tables in order and put their ids through the lookup functions, so that
 * table and lookup cannot drift apart.
 */
#include "messaging/FuncTables.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "platform/Gbk.h"

namespace kelv {
namespace {

TEST(ConnId, KnownValues) {
  // The id is slot * 2^20 + serial: 3 * 1048576 + 17 = 3145745.
  EXPECT_EQ(MakeConnId(3, 17), 3145745u);
  EXPECT_EQ(ConnIdToSlot(3145745u), 3);
  EXPECT_EQ(MakeConnId(1023, 1048574), 1073741822u);
  EXPECT_EQ(ConnIdToSlot(1073741822u), 1023);
  // The shift is logical: the top slot does not read as a negative one.
  EXPECT_EQ(ConnIdToSlot(0xFFFFFFFFu), 4095);
}

TEST(ConnId, RoundTripKeepsSlotAndSerialApart) {
  for (int32_t slot : {0, 1, 1023, 1024, 2047, kMaxConnSlots - 1}) {
    for (int32_t serial : {0, 1, 0x7FFFF, 0xFFFFE}) {
      const ConnId id = MakeConnId(slot, serial);
      EXPECT_EQ(ConnIdToSlot(id), slot) << slot << "/" << serial;
      EXPECT_EQ(id & 0xFFFFFu, static_cast<uint32_t>(serial)) << slot << "/" << serial;
    }
  }
}

TEST(ConnId, RefusesWhatWouldNameAnotherConnection) {
  EXPECT_THROW(MakeConnId(kMaxConnSlots, 0), std::out_of_range);
  EXPECT_THROW(MakeConnId(-1, 0), std::out_of_range);
  // 0xFFFFF still fits in 20 bits but is refused, so the largest serial is 0xFFFFE. A serial of
  // 0x100000 would carry into the slot bits and read as slot 1, serial 0.
  EXPECT_THROW(MakeConnId(0, 0xFFFFF), std::out_of_range);
  EXPECT_THROW(MakeConnId(0, 0x100000), std::out_of_range);
  EXPECT_THROW(MakeConnId(0, -1), std::out_of_range);
  EXPECT_NO_THROW(MakeConnId(kMaxConnSlots - 1, 0xFFFFE));
}

TEST(ConnId, SerialWrapsBeforeBit20) {
  EXPECT_EQ(NextConnSerial(0), 1u);
  EXPECT_EQ(NextConnSerial(0xFFFFD), 0xFFFFEu);
  EXPECT_EQ(NextConnSerial(0xFFFFE), 0u);
  // Starting just below the top takes the counter through the wrap, and each serial on the way
  // must be one that MakeConnId accepts.
  uint32_t serial = 0xFFFF0;
  for (int i = 0; i < 40; ++i) {
    serial = NextConnSerial(serial);
    ASSERT_LT(serial, kConnSerialModulus);
    EXPECT_EQ(ConnIdToSlot(MakeConnId(5, static_cast<int32_t>(serial))), 5);
  }
  // 14 steps reach 0xFFFFE, the 15th wraps to 0, 25 more follow.
  EXPECT_EQ(serial, 25u);
}

TEST(FuncNameTable, IdsAreUniqueAndNamesAreGbkTexts) {
  const auto table = FuncNameTable();
  EXPECT_EQ(table.size(), 77u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const FuncNameEntry& e = table[i];
    if (i > 0) {
      EXPECT_LT(table[i - 1].FuncId, e.FuncId) << "sorted, each id once";
    }
    EXPECT_GE(e.FuncId, 1000);
    EXPECT_LE(e.FuncId, 9999);
    bool ok = false;
    const std::string gbk = Utf8ToGbk(e.NameUtf8, &ok);
    EXPECT_TRUE(ok) << e.FuncId;
    EXPECT_FALSE(gbk.empty()) << e.FuncId;
    EXPECT_EQ(GetFuncName(e.FuncId), gbk) << e.FuncId;
    // An entry whose name equalled the fallback text could not be told from an unknown id.
    EXPECT_NE(GetFuncName(e.FuncId), Gbk("未定义")) << e.FuncId;
  }
}

TEST(FuncNameTable, UnnamedIdsAndSharedName) {
  // Spelled out as GBK bytes, so this expectation does not depend on the conversion functions.
  const std::string undefined = "\xCE\xB4\xB6\xA8\xD2\xE5";  // 未定义
  for (int32_t id : {5432, 0, -1, 5104, 9005, 2147483647}) EXPECT_EQ(GetFuncName(id), undefined) << id;
  EXPECT_EQ(GetFuncName(5598), GetFuncName(5998));
  EXPECT_EQ(GetFuncName(5100), "\xBF\xCD\xBB\xA7\xD0\xA3\xD1\xE9");  // 客户校验
  EXPECT_EQ(GetFuncName(5999), "ping" + Gbk("线路"));
}

TEST(UpperFuncTable, EveryUpperFunctionOnceAndEveryIdFourDigits) {
  const auto table = UpperFuncTable();
  EXPECT_EQ(table.size(), 70u);
  std::set<int32_t> clientIds;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const UpperFuncEntry& e = table[i];
    if (i > 0) {
      EXPECT_LT(table[i - 1].UpperFunc, e.UpperFunc) << "sorted, each upper function once";
    }
    const std::string id = UpperToClientFunc(e.UpperFunc);
    EXPECT_EQ(id, std::to_string(e.FuncId));
    EXPECT_EQ(id.size(), 4u) << e.UpperFunc;
    clientIds.insert(e.FuncId);
    // Every answered id has a name, except the one the name table lacks.
    if (e.FuncId != 5432) {
      EXPECT_NE(GetFuncName(e.FuncId), Gbk("未定义")) << e.FuncId;
    }
  }
  // Fewer than the 70 entries because some upper functions share a client function: 1504 and 1505
  // both give 5301.
  EXPECT_EQ(clientIds.size(), 61u);
}

TEST(UpperFuncTable, Lookups) {
  const std::pair<int32_t, std::string> cases[] = {
      {1505, "5301"}, {1504, "5301"}, {404, "5304"}, {417, "5304"}, {1011, "5402"},
      {1013, "5402"}, {201, "5101"},  {1019, "5432"}, {1003, "5201"},
      // Functions only the synchronous link uses, and unknown ones.
      {200, "0"},     {1500, "0"},    {1016, "0"},    {9999, "0"},    {0, "0"},
      {-1, "0"},
  };
  for (const auto& [upper, client] : cases) EXPECT_EQ(UpperToClientFunc(upper), client) << upper;
}

TEST(EntrustTypeToClient, ByFirstByte) {
  // Only the first byte decides, so "A1" maps like "A". Lower-case "a", an empty text and a
  // double-byte character fall to "0".
  const std::pair<std::string, std::string> cases[] = {
      {"5", "1"}, {"6", "2"}, {"7", "3"},  {"8", "4"}, {"9", "5"}, {"A", "6"},
      {"A1", "6"}, {"51", "1"}, {"4", "0"}, {"", "0"},  {"a", "0"}, {"\xB0\xA1", "0"},
  };
  for (const auto& [value, client] : cases) EXPECT_EQ(EntrustTypeToClient(value), client) << value;
}

}  // namespace
}  // namespace kelv
