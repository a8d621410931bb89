#pragma once
// The worker's synchronous upper link as the worker uses it. In service it is
// a TCommClient (TCommUpperLink); tests script the upper system's frames.

#include <cstdint>
#include <string_view>

#include "messaging/Comm32CDll.h"

namespace kelv {

class IUpperLink {
 public:
  virtual ~IUpperLink() = default;
  virtual bool Connected() const = 0;
  // Opens and registers the link; raises with the link's error text.
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual void SetAskOnTimeout(bool ask) = 0;
  // Timeouts in seconds. Both raise on failure.
  virtual void SendFrame(uint16_t subId, int16_t upperFunc, int32_t packetId, const uint8_t* data,
                         int32_t len, int timeout) = 0;
  virtual void RecvFrame(int timeout) = 0;
  // The last frame received.
  virtual int32_t AnsPacketId() const = 0;
  virtual int32_t ReturnCode() const = 0;
  virtual std::string_view Payload() const = 0;
};

class TCommUpperLink : public IUpperLink {
 public:
  explicit TCommUpperLink(ISyncLinkLibrary* library = nullptr) : Client(library) {}

  bool Connected() const override { return Client.GetConnected(); }
  void Open() override { Client.SetConnected(true); }
  void Close() override { Client.Close(); }
  void SetAskOnTimeout(bool ask) override { Client.AskOnTimeout = ask; }
  void SendFrame(uint16_t subId, int16_t upperFunc, int32_t packetId, const uint8_t* data,
                 int32_t len, int timeout) override {
    Client.SendFrame(subId, upperFunc, packetId, data, len, timeout);
  }
  void RecvFrame(int timeout) override { Client.RecvFrame(timeout); }
  int32_t AnsPacketId() const override { return Client.AnsPacketId; }
  int32_t ReturnCode() const override { return Client.ReturnCode; }
  std::string_view Payload() const override {
    if (Client.Payload == nullptr || Client.PayloadLen <= 0) return {};
    return {reinterpret_cast<const char*>(Client.Payload), static_cast<size_t>(Client.PayloadLen)};
  }

  // The service start sets the link's parameters here before opening it.
  TCommClient Client;
};

}  // namespace kelv
