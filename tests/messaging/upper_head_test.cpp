/*
 * Pins the wire form of the upper head by encoding known fields to exact bytes, decoding them
 * back, appending them to a string, and checking that short or null buffers are refused.
 */
#include "messaging/UpperHead.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kelv {
namespace {

TEST(UpperHead, EncodesLittleEndianAtFixedOffsets) {
  TUpperHead h;
  h.Flag = 1;
  h.IsAnswer = 1;
  h.SubId = 0x0102;
  // A negative value proves the sign survives two bytes: -30000 is 0x8AD0, so the low byte 0xD0
  // goes out first and 0x8A second.
  h.UpperFunc = -30000;
  h.PacketId = 0x0A0B0C0D;
  h.Reserved = 0;
  h.BodyLen = 0x11223344;
  h.RetCode = -1;
  uint8_t b[kUpperHeadSize];
  ASSERT_TRUE(EncodeUpperHead(h, b, sizeof b));
  const uint8_t want[kUpperHeadSize] = {1,    1,    0x02, 0x01, 0xD0, 0x8A, 0x0D, 0x0C, 0x0B, 0x0A,
                                        0,    0x44, 0x33, 0x22, 0x11, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(b, want, sizeof want));

  TUpperHead back;
  ASSERT_TRUE(DecodeUpperHead(b, sizeof b, &back));
  EXPECT_EQ(back.Flag, 1);
  EXPECT_EQ(back.IsAnswer, 1);
  EXPECT_EQ(back.SubId, 0x0102);
  EXPECT_EQ(back.UpperFunc, -30000);
  EXPECT_EQ(back.PacketId, 0x0A0B0C0D);
  EXPECT_EQ(back.BodyLen, 0x11223344);
  EXPECT_EQ(back.RetCode, -1);

  // Starting with one byte shows that appending keeps what the string already holds; the head is
  // then compared from offset 1.
  std::string s = "x";
  AppendUpperHead(s, h);
  ASSERT_EQ(s.size(), 1 + kUpperHeadSize);
  EXPECT_EQ(0, std::memcmp(s.data() + 1, want, sizeof want));
}

TEST(UpperHead, RefusesShortBuffers) {
  uint8_t b[kUpperHeadSize] = {};
  TUpperHead h;
  h.PacketId = 77;
  EXPECT_FALSE(EncodeUpperHead(h, b, kUpperHeadSize - 1));
  EXPECT_FALSE(EncodeUpperHead(h, nullptr, kUpperHeadSize));
  TUpperHead out;
  out.PacketId = 5;
  EXPECT_FALSE(DecodeUpperHead(b, kUpperHeadSize - 1, &out));
  EXPECT_FALSE(DecodeUpperHead(nullptr, kUpperHeadSize, &out));
  EXPECT_EQ(out.PacketId, 5);  // untouched
}

}  // namespace
}  // namespace kelv
