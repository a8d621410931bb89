#pragma once
// The 19-byte header in front of every upper request and answer body, on both
// upper links. Packed, integers little-endian (the byte order of the platform
// the upper system was built for), offsets from 0:
//   0 Flag(1)  1 IsAnswer(1)  2 SubId(2)  4 UpperFunc(2, signed)  6 PacketId(4)
//   10 Reserved(1)  11 BodyLen(4, signed)  15 RetCode(4, signed)

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelv {

inline constexpr size_t kUpperHeadSize = 19;

struct TUpperHead {
  uint8_t Flag = 1;
  uint8_t IsAnswer = 0;  // 0 request, 1 answer
  uint16_t SubId = 0;
  int16_t UpperFunc = 0;
  int32_t PacketId = 0;  // ConnId on the asynchronous link, UpperFunc on the synchronous one
  uint8_t Reserved = 0;
  int32_t BodyLen = 0;
  int32_t RetCode = 0;
};

// Writes the 19 header bytes to out; false (nothing written) when cap < 19.
bool EncodeUpperHead(const TUpperHead& head, uint8_t* out, size_t cap);
// Appends the 19 header bytes.
void AppendUpperHead(std::string& out, const TUpperHead& head);
// Reads the header from the first 19 bytes; false (head untouched) when len < 19.
bool DecodeUpperHead(const uint8_t* in, size_t len, TUpperHead* head);

// Little-endian helpers shared by the link code.
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace kelv
