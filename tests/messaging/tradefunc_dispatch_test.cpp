// Which upper function and builder serve each client function, the rules that
// choose between two builders, the conversions and the false paths of
// PrepareRequest.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "messaging/FuncTables.h"
#include "messaging/Packet.h"
#include "messaging/TradeFunc/TradeFunc.h"
#include "platform/Gbk.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

// client id -> {upper function of the first (or only) builder, of the second}
const std::map<int32_t, std::pair<int32_t, int32_t>>& Expected() {
  // A second number of 0 means the client function has one builder. A function with two needs a
  // selection rule, tested further down.
  static const std::map<int32_t, std::pair<int32_t, int32_t>> m = {
      {5101, {201, 0}},    {5102, {1056, 0}},   {5103, {201, 0}},    {5200, {1002, 0}},
      {5201, {1003, 0}},   {5202, {1004, 0}},   {5203, {1005, 0}},   {5300, {1508, 0}},
      {5301, {1504, 1505}}, {5302, {1506, 1507}}, {5303, {1503, 0}},  {5304, {404, 417}},
      {5307, {1008, 0}},   {5309, {1510, 0}},   {5401, {452, 0}},    {5402, {1011, 1013}},
      {5403, {1012, 0}},   {5405, {1534, 0}},   {5420, {1017, 0}},   {5421, {1018, 0}},
      {5422, {1020, 0}},   {5423, {1022, 0}},   {5424, {1023, 0}},   {5425, {1024, 0}},
      {5426, {1026, 0}},   {5427, {1027, 0}},   {5428, {1511, 1512}}, {5432, {1019, 0}},
      {5435, {1029, 0}},   {5436, {1030, 0}},   {5437, {1031, 0}},   {5438, {1032, 0}},
      {5439, {1513, 1514}}, {5440, {1033, 0}},  {5441, {1034, 0}},   {5442, {1037, 0}},
      {5443, {1038, 0}},   {5444, {1039, 0}},   {5445, {1515, 1516}}, {5446, {1041, 0}},
      {5447, {1042, 0}},   {5448, {1043, 0}},   {5449, {1517, 1518}}, {5450, {1046, 0}},
      {5451, {1047, 0}},   {5452, {1048, 0}},   {5453, {1519, 1520}}, {5455, {1003, 0}},
      {5457, {1050, 0}},   {5458, {1522, 0}},   {5501, {1051, 0}},   {5502, {1525, 0}},
      {5503, {1052, 0}},   {5504, {1527, 0}},   {5505, {1053, 0}},   {5506, {1528, 0}},
      {5507, {1532, 0}},   {5508, {1054, 0}},   {5509, {1055, 0}},   {5510, {1533, 0}},
      {5998, {1000, 0}},
  };
  return m;
}

TEST(Dispatch, TableNamesEveryClientFunction) {
  std::set<int32_t> seen;
  for (const auto& row : DispatchTable()) {
    seen.insert(row.FuncId);
    // Compares addresses, so two rows with the same client id would fail here: the lookup can
    // return just one of them.
    EXPECT_EQ(FindDispatch(row.FuncId), &row);
    const auto it = Expected().find(row.FuncId);
    // A table row that is not expected above is allowed if it names no builder, which is how known
    // but unsent functions are kept.
    if (it == Expected().end()) {
      EXPECT_FALSE(row.HasBuilder()) << row.FuncId;
      continue;
    }
    EXPECT_EQ(row.First.UpperFunc, it->second.first) << row.FuncId;
    EXPECT_EQ(row.Second.UpperFunc, it->second.second) << row.FuncId;
    EXPECT_NE(FindBuilder(row.First), nullptr) << row.FuncId;
    if (row.Second.UpperFunc != 0) {
      EXPECT_NE(FindBuilder(row.Second), nullptr) << row.FuncId;
    }
  }
  // The other direction: an expected function with no row would go unnoticed in the loop over the
  // table.
  for (const auto& [id, upper] : Expected()) EXPECT_TRUE(seen.count(id)) << id;
  // These have a row without a builder, whereas the ids in the next loop have no row and give a
  // null pointer. Callers have to handle both.
  for (int32_t id : {5306, 5404, 5429, 5430}) {
    ASSERT_NE(FindDispatch(id), nullptr) << id;
    EXPECT_FALSE(FindDispatch(id)->HasBuilder()) << id;
  }
  // Names of the function table without a row here.
  for (int32_t id : {5100, 5105, 5106, 5305, 5454, 5456, 5598, 9001}) EXPECT_EQ(FindDispatch(id), nullptr) << id;
  // The two password changes use the two builders of upper function 201.
  EXPECT_FALSE(FindDispatch(5101)->First == FindDispatch(5103)->First);
  EXPECT_TRUE(FindDispatch(5201)->First == FindDispatch(5455)->First);
}

TEST(Dispatch, EveryBuilderIsReachable) {
  // The variant is part of the key because upper function 201 has two builders, and reaching one
  // of them must not hide the other.
  std::set<std::pair<int32_t, int32_t>> reached;
  for (const auto& row : DispatchTable()) {
    if (row.First.UpperFunc) reached.insert({row.First.UpperFunc, row.First.Variant});
    if (row.Second.UpperFunc) reached.insert({row.Second.UpperFunc, row.Second.Variant});
  }
  for (const auto& b : BuilderTable()) EXPECT_TRUE(reached.count({b.UpperFunc, b.Variant})) << b.UpperFunc;
}

// Fields begin and end of a request whose other fields are digits.
std::string DateBody(int32_t beginField, const std::string& begin, const std::string& end) {
  // Builds twelve fields, with begin at beginField and end right after it. The others hold their
  // own index, so reading the wrong field cannot look like a date.
  std::string body;
  for (int i = 0; i < 12; ++i) {
    body += i == beginField ? begin : i == beginField + 1 ? end : std::to_string(i);
    body += "|";
  }
  return body;
}

TEST(Dispatch, DatePairChoosesCurrentDayOrHistory) {
  test::ScopedClock clock;
  clock.Set(2025, 2, 1, 10, 0, 0);
  // The first builder is chosen if both texts equal today's date exactly. There is no trimming:
  // "20250201 " goes to history, and so does a pair that is equal but has leading blanks.
  struct Case {
    std::string begin, end;
    bool today;
  } cases[] = {
      {"20250201", "20250201", true},  {"20250131", "20250131", false}, {"20250131", "20250201", false},
      {"20250201", "20250201 ", false}, {" 20250201", " 20250201", false}, {"20250201", "20250131", false},
      {"", "", false},
  };
  for (const auto& row : DispatchTable()) {
    if (row.Selection != TSelection::DatePair) continue;
    // The begin date is in field 5 for these three functions and in field 4 for the others chosen
    // by date; the end date follows it.
    const int32_t first = row.FuncId == 5301 || row.FuncId == 5302 || row.FuncId == 5428 ? 5 : 4;
    EXPECT_EQ(row.BeginField, first) << row.FuncId;
    EXPECT_EQ(row.EndField, first + 1) << row.FuncId;
    for (const auto& c : cases) {
      ServerDef::TNetUnpack req;
      req.Parse(DateBody(first, c.begin, c.end));
      const auto ref = SelectBuilder(row, req);
      // The result is an optional, so it is checked before it is dereferenced.
      ASSERT_TRUE(ref);
      EXPECT_EQ(ref->UpperFunc, c.today ? row.First.UpperFunc : row.Second.UpperFunc)
          << row.FuncId << " [" << c.begin << "][" << c.end << "]";
    }
  }
  // The day the clock shows counts, not a fixed one.
  clock.Set(2025, 1, 31, 10, 0, 0);
  // With the clock on 31 January, the pair that went to history above now selects the current-day
  // builder 1504.
  ServerDef::TNetUnpack req;
  req.Parse(DateBody(5, "20250131", "20250131"));
  EXPECT_EQ(SelectBuilder(*FindDispatch(5301), req)->UpperFunc, 1504);
}

TEST(Dispatch, TransferChoosesByTrimmedSecondCharacterOfField6) {
  // The text is trimmed first and then its second character is compared with "4". " 4" shrinks to
  // one character and gives 1011, though its untrimmed second character is "4"; "144" gives 1013
  // because later characters do not count.
  struct Case {
    std::string field6;
    int32_t upper;
  } cases[] = {
      {"14", 1013}, {" 14 ", 1013}, {"\t14\r", 1013}, {"24", 1013}, {"12", 1011},
      {"4", 1011},  {"", 1011},     {" 12", 1011},   {" 4", 1011}, {"144", 1013},
  };
  for (const auto& c : cases) {
    ServerDef::TNetUnpack req;
    req.Parse("0|1|2|3|4|5|" + c.field6 + "|7|8|");
    EXPECT_EQ(SelectBuilder(*FindDispatch(5402), req)->UpperFunc, c.upper) << "[" << c.field6 << "]";
  }
}

TEST(Conversions, EntrustStatusAndCombineType) {
  // Each character is converted on its own and the results are joined: "13" gives "3" and then
  // "45". Characters without an entry vanish, so "2" gives an empty text, and case matters: "A"
  // converts but "a" does not. Repeats are kept, as the two 4s in the long case show.
  const std::pair<const char*, const char*> status[] = {
      {"13", "345"}, {"E1", "D3"}, {"2", ""}, {"", ""}, {"1345674ABCEF", "345601C6278D9"},
      {"289DGHZa", ""},
  };
  for (const auto& [in, out] : status) EXPECT_EQ(MapEntrustStatus(in), out) << in;
  // The first character decides, so "21" converts like "2". Nothing is trimmed, so " 1" gives the
  // default "0", as do an empty text and "7".
  const std::pair<const char*, const char*> combine[] = {
      {"", "0"}, {"1", "5"}, {"2", "6"}, {"3", "7"}, {"4", "8"}, {"5", "9"}, {"6", "A"}, {"7", "0"}, {"21", "6"},
      {" 1", "0"},
  };
  for (const auto& [in, out] : combine) EXPECT_EQ(MapCombineType(in), out) << in;
}

TEST(Conversions, DateAndTimeAsInt) {
  test::ScopedClock clock;
  struct Case {
    int h, m, s;
    int32_t time;
  } cases[] = {{0, 0, 1, 1}, {0, 0, 9, 9}, {9, 5, 7, 90507}, {23, 59, 59, 235959}, {0, 0, 0, 0}};
  for (const auto& c : cases) {
    // The time is hours, minutes and seconds written as one number, so 09:05:07 is 90507 without
    // its leading zero. The 999 milliseconds must not round the second up.
    clock.Set(2025, 2, 1, c.h, c.m, c.s, 999);
    EXPECT_EQ(TimeAsInt(), c.time);
    EXPECT_EQ(DateAsInt(), 20250201);
  }
}

TEST(Conversions, IntegerTextTellsZeroFromNotANumber) {
  // Leading blanks, a sign and the hexadecimal prefixes "$", "0x" and "x" are accepted: $14B4 is
  // 4096 + 1024 + 176 + 4 = 5300. A trailing blank, a prefix without digits or an overflow is
  // refused.
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"5300", true, 5300}, {"  5300", true, 5300}, {"0", true, 0},      {"-0", true, 0},
      {"$0", true, 0},      {"0x0", true, 0},       {"x00", true, 0},    {"$14B4", true, 5300},
      {"", false, 0},       {"abc", false, 0},      {"5300 ", false, 0}, {"0x", false, 0},
      {"+", false, 0},      {"99999999999", false, 0}, {"53a0", false, 0},
  };
  for (const auto& c : cases) {
    int32_t v = -1;
    EXPECT_EQ(TryIntegerText(c.text, v), c.ok) << c.text;
    // The value is compared on success alone; on failure the test promises nothing about what v
    // holds.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(PrepareRequest, FalseWithoutSendingAnything) {
  // Text that is a number but leads to no builder is NotSent, including "0000", which is simply 0.
  // Text that is no number is BadFuncId.
  struct Case {
    std::string funcId;
    TPrepareFailure kind;
  } cases[] = {
      {"5306", TPrepareFailure::NotSent},     {"5404", TPrepareFailure::NotSent},
      {"5429", TPrepareFailure::NotSent},     {"5430", TPrepareFailure::NotSent},
      {"5100", TPrepareFailure::NotSent},     {"5454", TPrepareFailure::NotSent},
      {"9999", TPrepareFailure::NotSent},     {"0000", TPrepareFailure::NotSent},
      {"53a0", TPrepareFailure::BadFuncId},   {"    ", TPrepareFailure::BadFuncId},
      {"", TPrepareFailure::BadFuncId},       {"5 30", TPrepareFailure::BadFuncId},
  };
  for (const auto& c : cases) {
    TPack pack;
    // An arbitrary starting value that shows the upper function is left alone when no builder was
    // chosen.
    int32_t upper = 4242;
    TPrepareError err;
    EXPECT_FALSE(PrepareRequest(c.funcId, "0|1|880012|pw|", "st", pack, upper, "T", &err)) << c.funcId;
    EXPECT_EQ(upper, 4242) << c.funcId;
    EXPECT_EQ(pack.DataLen(), 0) << c.funcId;
    EXPECT_EQ(err.Kind, c.kind) << c.funcId;
  }
}

TEST(PrepareRequest, EveryBuilderIsWrittenOrRefused) {
  // Only the arbitrage order refuses: its request cannot be made whole.
  for (const auto& b : BuilderTable()) {
    // Exactly one of the two has to hold, so a row that is neither written nor refused is caught.
    EXPECT_TRUE(b.Filled() != b.Refused()) << b.UpperFunc;
    EXPECT_EQ(b.Refused(), b.UpperFunc == 1046) << b.UpperFunc;
  }
  for (const auto& row : DispatchTable()) {
    if (!row.HasBuilder()) continue;
    TPack pack;
    int32_t upper = 4242;
    TPrepareError err;
    // Four fields are fewer than many builders read; the rest fall back to field 0, which is "0"
    // and converts as a number. A short request must still be built for all but 5450.
    const bool built = PrepareRequest(std::to_string(row.FuncId), "0|1|2|3|", "st", pack, upper, "T", &err);
    EXPECT_NE(err.Kind, TPrepareFailure::NotBuiltYet) << row.FuncId;
    EXPECT_EQ(built, row.FuncId != 5450) << row.FuncId;
  }
}

TEST(PrepareRequest, ArbitrageOrderIsRefusedWithoutWritingAnything) {
  TPack pack;
  int32_t upper = 4242;
  TPrepareError err;
  const std::string body = "0|1|880012|pw|4|5|6|7|8|9|10|11|12|13|14|15|16|17|18|19|20|21|22|";
  EXPECT_FALSE(PrepareRequest("5450", body, "st", pack, upper, "T", &err));
  EXPECT_EQ(err.Kind, TPrepareFailure::Refused);
  EXPECT_FALSE(err.Message.empty());
  // A builder was found here, so unlike the NotSent cases the upper function is already set
  // although the call returns false. The return value, not upper, tells whether there is a packet
  // to send.
  EXPECT_EQ(upper, 1046);
  EXPECT_EQ(pack.DataLen(), 0);
}

TEST(PrepareRequest, FuncIdWithBlanksAndControlBytes) {
  // The id is stripped of blanks and control bytes on both sides, which TryIntegerText does not do
  // by itself: it refuses "5300 ".
  for (const char* id : {" 5300", "5300 ", "\t5300\r", "5300"}) {
    TPack pack;
    int32_t upper = 0;
    EXPECT_TRUE(PrepareRequest(id, "0|1|880012|pw||", "st", pack, upper, "T")) << id;
    EXPECT_EQ(upper, 1508) << id;
  }
}

TEST(PrepareRequest, RefusedValueFailsTheBuilderWithItsReason) {
  // The byte 0x01 ends an item in the packet, so inside a value it would shift all the items after
  // it. The cases place it in the password, the other account, the station and the token; the last
  // one puts a NUL in the station, with an explicit length because the literal would otherwise end
  // there.
  struct Case {
    std::string body, station, token;
  } cases[] = {
      {std::string("0|1|880012|p\x01w||"), "st", "T"},
      {std::string("0|1|880012|pw|\x01|x|"), "st", "T"},
      {"0|1|880012|pw||", std::string("s\x01t"), "T"},
      {"0|1|880012|pw||", "st", std::string("T\x01")},
      {"0|1|880012|pw||", std::string("s\0t", 3), "T"},
  };
  for (const auto& c : cases) {
    TPack pack;
    int32_t upper = 4242;
    TPrepareError err;
    EXPECT_FALSE(PrepareRequest("5300", c.body, c.station, pack, upper, c.token, &err));
    // The failure comes after the builder was chosen, so upper already holds 1508.
    EXPECT_EQ(upper, 1508);
    EXPECT_EQ(err.Kind, TPrepareFailure::BuilderFailed);
    EXPECT_EQ(err.Message, Gbk("打包数据含非法字符"));
  }
}

TEST(PrepareRequest, BodyLengthNeverGrowsPastTheBody) {
  // size is what the caller owns, lenBefore what it says is text. The closing "|" is counted in
  // the length if there is a spare byte for it: 13 of 15 becomes 14, while 13 of 13 stays.
  struct Case {
    std::string body;
    int32_t size, lenBefore, lenAfter;
  } cases[] = {
      {"0|1|880012|pw|", 14, 14, 14},     // ends with "|": unchanged
      {"0|1|880012|pw", 13, 13, 13},      // the buffer is full: no room to grow
      {"0|1|880012|pw\0\0", 15, 13, 14},  // room for the closing "|"
  };
  for (const auto& c : cases) {
    std::vector<char> buf(c.body.begin(), c.body.end());
    // A std::string made from a literal stops at the first NUL, so the third body arrives with 13
    // bytes; this restores the two spare ones.
    buf.resize(static_cast<std::size_t>(c.size), '\0');
    int32_t len = c.lenBefore;
    TPack pack;
    int32_t upper = 0;
    EXPECT_TRUE(PrepareRequest("5300", buf.data(), len, c.size, "st", pack, upper, "T"));
    EXPECT_EQ(len, c.lenAfter) << c.body;
  }
}

}  // namespace
}  // namespace kelv
