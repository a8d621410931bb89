/*
 * Lets tests drive the asynchronous upper link without a network. Tests set result fields on the
 * fake before the link calls it, then read back the handles, addresses and bytes it recorded. Two
 * builders make the input for the other direction: one packs columns and rows into a body, the
 * other puts an upper header before it, giving bytes a test can feed to the link as received data.
 */
#pragma once
// A test double of the link's two libraries and a recorder of the link's
// window events.

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "messaging/Packet.h"
#include "messaging/UpperHead.h"
#include "service/AsyncUpper/AsyncUpper.h"

namespace kelv::test {

// Encode and Decode copy the bytes as they are, unless told to fail.
class FakeLibraries : public TLinkLibraries {
 public:
  int Startup() override { return startupResult; }
  void Cleanup() override { ++cleanups; }
  void SetCallBacks(comm32::ConnectedRoutine, comm32::DisconnectedRoutine, comm32::DataRoutine,
                    comm32::EventRoutine, comm32::StatusRoutine) override {
    ++registrations;
  }
  int32_t AddConnect(int32_t kind, const char* address, int32_t port, int32_t, int32_t) override {
    std::lock_guard<std::mutex> g(mu);
    connects.push_back({kind, std::string(address) + ":" + std::to_string(port)});
    return connectResult;
  }
  // The bytes are recorded whatever sendResult says, so a send set to fail still shows up in
  // sends. The lock is not recursive: an override that takes mu must release it before calling
  // this one.
  int32_t Send(int32_t handle, const char* data, int32_t count) override {
    std::lock_guard<std::mutex> g(mu);
    sends.push_back({handle, std::string(data, static_cast<size_t>(count))});
    return sendResult;
  }
  int32_t DelConnect(int32_t handle) override {
    std::lock_guard<std::mutex> g(mu);
    deleted.push_back(handle);
    return 0;
  }
  // length is the buffer's capacity on entry, kept in lengthIn, and the request's size on success.
  // A refusal leaves it unchanged and fills errorText instead.
  int GenerateLoginReq(char* buffer, int32_t& length, char* errorText) override {
    lengthIn = length;
    if (!loginReqOk) {
      std::strcpy(errorText, " no secret ");
      return 0;
    }
    std::memcpy(buffer, "LOGINREQ", 8);
    length = 8;
    return 1;
  }
  int ProcessLoginAns(int32_t handle, const char*, int32_t, char*) override {
    loginHandle = handle;
    return loginAccepted ? 1 : 0;
  }
  // outLen carries the capacity in and the written length out; a message larger than the capacity
  // fails with nothing copied.
  int Encode(int32_t, const char* data, int32_t count, char* out, int32_t& outLen, char*) override {
    if (!encodeOk || count > outLen) return 0;
    std::memcpy(out, data, static_cast<size_t>(count));
    outLen = count;
    return 1;
  }
  int Decode(int32_t, const char* data, int32_t count, char* out, int32_t& outLen, char*) override {
    if (!decodeOk || count > outLen) return 0;
    std::memcpy(out, data, static_cast<size_t>(count));
    // Only the reported length changes: with decodedLength 3 and a count of 10, ten bytes are
    // copied but 3 is reported. Zero counts as an override too.
    outLen = decodedLength >= 0 ? decodedLength : count;
    return 1;
  }
  void EndSession(int32_t handle) override { ended.push_back(handle); }
  // Encode does not add this overhead: with overhead 16, 100 bytes are announced as 116 but still
  // encode to 100.
  int32_t EncodedSize(int32_t plainLen) const override { return plainLen + overhead; }

  std::mutex mu;
  int startupResult = 0;
  int32_t connectResult = 7;
  int32_t sendResult = 0;
  bool loginReqOk = true;
  bool loginAccepted = true;
  bool encodeOk = true;
  bool decodeOk = true;
  int32_t decodedLength = -1;  // >= 0: the length Decode reports
  int32_t overhead = 0;        // what EncodedSize adds
  int32_t lengthIn = 0;
  int32_t loginHandle = 0;
  int registrations = 0;
  int cleanups = 0;
  std::vector<std::pair<int32_t, std::string>> connects;
  std::vector<std::pair<int32_t, std::string>> sends;
  std::vector<int32_t> deleted;
  std::vector<int32_t> ended;
};

class RecordingEvents : public TUpperLinkEvents {
 public:
  void PostUpperMessage(TUpperMessage m, int32_t w) override {
    std::lock_guard<std::mutex> g(mu);
    messages.push_back({m, w});
  }
  // Only notes the connection; nothing is written to a client, so pending requests stay as they
  // were.
  void SendAnswers(ConnId id) override {
    std::lock_guard<std::mutex> g(mu);
    answered.push_back(id);
  }
  std::mutex mu;
  std::vector<std::pair<TUpperMessage, int32_t>> messages;
  std::vector<ConnId> answered;
};

// An answer packet of one section.
inline std::string AnswerPacket(const std::vector<std::string>& cols,
                                const std::vector<std::vector<std::string>>& rows) {
  TPack p;
  TPackSection& s = p.Section(0);
  // The counts go in ahead of the names and values; each row should hold as many values as there
  // are columns, which is not checked here.
  s.WriteHeader(static_cast<int32_t>(cols.size()), static_cast<int32_t>(rows.size()));
  for (const auto& c : cols) s.AddName(c);
  for (const auto& r : rows)
    for (const auto& v : r) s.AddValue(v);
  return std::string(p.Data());
}

// A decoded answer message: header then body.
inline std::string AnswerMessage(int16_t upperFunc, ConnId packetId, const std::string& body, int32_t retCode = 0,
                                 int32_t bodyLenDelta = 0, uint16_t subId = 0) {
  TUpperHead h;
  h.IsAnswer = 1;
  h.SubId = subId;
  h.UpperFunc = upperFunc;
  h.PacketId = static_cast<int32_t>(packetId);
  // A nonzero delta makes the header disagree with the body: 10 bytes with a delta of 5 are
  // announced as 15.
  h.BodyLen = static_cast<int32_t>(body.size()) + bodyLenDelta;
  h.RetCode = retCode;
  std::string m;
  AppendUpperHead(m, h);
  return m + body;
}

}  // namespace kelv::test
