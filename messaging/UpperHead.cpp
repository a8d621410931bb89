/*
 * Converts the upper header between TUpperHead and its 19 packed bytes. Each field is moved on its
 * own at a fixed offset, so struct padding and the host's byte order have no effect; encoder and
 * decoder must keep the same offsets.
 */
#include "messaging/UpperHead.h"

namespace kelv {

bool EncodeUpperHead(const TUpperHead& head, uint8_t* out, size_t cap) {
  if (out == nullptr || cap < kUpperHeadSize) return false;
  out[0] = head.Flag;
  out[1] = head.IsAnswer;
  PutLe16(out + 2, head.SubId);
  // The unsigned cast keeps the bits: -1 travels as FF FF and DecodeUpperHead casts it back to -1.
  PutLe16(out + 4, static_cast<uint16_t>(head.UpperFunc));
  PutLe32(out + 6, static_cast<uint32_t>(head.PacketId));
  out[10] = head.Reserved;
  PutLe32(out + 11, static_cast<uint32_t>(head.BodyLen));
  PutLe32(out + 15, static_cast<uint32_t>(head.RetCode));
  return true;
}

void AppendUpperHead(std::string& out, const TUpperHead& head) {
  uint8_t buf[kUpperHeadSize];
  // The buffer has exactly the required size, so the encoder's size check cannot fail.
  EncodeUpperHead(head, buf, sizeof buf);
  out.append(reinterpret_cast<const char*>(buf), sizeof buf);
}

bool DecodeUpperHead(const uint8_t* in, size_t len, TUpperHead* head) {
  if (in == nullptr || head == nullptr || len < kUpperHeadSize) return false;
  head->Flag = in[0];
  head->IsAnswer = in[1];
  head->SubId = GetLe16(in + 2);
  head->UpperFunc = static_cast<int16_t>(GetLe16(in + 4));
  head->PacketId = static_cast<int32_t>(GetLe32(in + 6));
  head->Reserved = in[10];
  // Taken as sent, without a range check, so it can be negative.
  head->BodyLen = static_cast<int32_t>(GetLe32(in + 11));
  head->RetCode = static_cast<int32_t>(GetLe32(in + 15));
  return true;
}

}  // namespace kelv
