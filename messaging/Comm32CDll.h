#pragma once
// The synchronous upper link: one blocking connection per object, opened with
// a registration in which the upper system chooses the check algorithm and
// the cipher and hands over the connection keys; then frames of
// TUpperHead + body + digest, enciphered as a whole, each request answered by
// a frame with the same PacketId.
//
// One thread uses an object at a time; the object has no lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messaging/Algorism.h"

namespace kelv {

// The lists every link reads. Filled by LoadAlgorismLists before any thread
// starts; nullptr before that.
extern TCipherList* CipherList;
extern THashList* HashList;

// Starts the transport, then loads the check-algorithm list and the cipher
// list. Returns "" on success, else the GBK text that stops the program
// ("没有校验算法" or "没有加密算法"); the lists are then left empty (nullptr).
std::string LoadAlgorismLists(algorism::QueryCipherFn queryCipher = &algorism::QueryCipher,
                              algorism::QueryHashFn queryHash = &algorism::QueryHash);
// Frees both lists and cleans up the transport.
void FreeAlgorismLists();

// The transport calls the link makes; the real one is platform/SyncTransport.
class ISyncLinkLibrary {
 public:
  virtual ~ISyncLinkLibrary() = default;
  virtual int Connect(uint16_t protocol, const char* address, uint16_t port) = 0;
  virtual int Disconnect(int handle) = 0;
  virtual int Send(int handle, const void* buffer, int32_t length, int timeout) = 0;
  virtual int Recv(int handle, const uint8_t** data, int32_t* length, int timeout) = 0;
  virtual std::string GetLastErrorMsg() = 0;
};
ISyncLinkLibrary& DefaultSyncLinkLibrary();

// Function code of registration frames.
inline constexpr int16_t kRegisterFunc = -30000;
inline constexpr int kRegisterRequestSize = 24;
inline constexpr int kRegisterAnswerMinSize = 43;

class TCommClient {
 public:
  explicit TCommClient(ISyncLinkLibrary* library = nullptr);
  ~TCommClient();
  TCommClient(const TCommClient&) = delete;
  TCommClient& operator=(const TCommClient&) = delete;

  // Raises "无效的密码参数" (and changes nothing) when the cipher index is
  // outside CipherList or keyLen is not that cipher's deciphering key size.
  // The built-in preset (cipher 0, no key) stands for the deployment's preset
  // when one is installed.
  void SetParams(uint16_t protocol, const std::string& address, uint16_t port,
                 int32_t cipherIndex, const uint8_t* key, int32_t keyLen);
  void Open();
  void Close();
  bool GetConnected() const { return Handle >= 0; }
  void SetConnected(bool value);

  void SendRaw(const uint8_t* buffer, int32_t length, int timeout);
  void RecvRaw(int timeout);
  void SendFrame(uint16_t subId, int16_t upperFunc, int32_t packetId, const uint8_t* data,
                 int32_t len, int timeout);
  void RecvFrame(int timeout);

  // Asked "等待接收超时，是否继续等待？" while AskOnTimeout is set; true is Yes.
  // Without one installed the answer is No.
  std::function<bool(const std::string& gbkQuestion)> OperatorPrompt;

  uint16_t Protocol = 0;
  char Address[22] = {};
  uint16_t Port = 0;
  int32_t Handle = -1;
  int32_t CipherIndex = 0;
  std::vector<uint8_t> Key;
  THashEntry* HashEntry = nullptr;
  TCipherEntry* CipherEntry = nullptr;
  std::vector<uint8_t> SendKey;
  // The same key as SendKey when the chosen cipher has one key.
  const std::vector<uint8_t>& RecvKey() const { return sharedKey_ ? SendKey : recvKey_; }

  uint8_t AnsKind = 0;
  int16_t AnsFunc = 0;
  int32_t AnsPacketId = 0;
  int32_t ReturnCode = 0;
  const uint8_t* Payload = nullptr;
  int32_t PayloadLen = 0;
  bool AskOnTimeout = true;

  // True when the stream may still carry an answer nobody waits for any more
  // (after a receive failure or a frame that did not check); the next
  // SendFrame then opens a fresh connection first.
  bool NeedsReopen() const { return stale_; }

 private:
  void Register();
  // SendRaw; after a reopening, reseal (when given) enciphers the frame again
  // under the new connection's keys and gives its length in OutBuffer.
  void SendRawImpl(const uint8_t* buffer, int32_t length, int timeout,
                   const std::function<int32_t()>& reseal);
  // Builds, digests and enciphers a frame into OutBuffer; returns its length.
  int32_t SealFrame(uint16_t subId, int16_t upperFunc, int32_t packetId, const uint8_t* data,
                    int32_t len);
  // Disconnects whatever handle is held, ignoring the result.
  void DropConnection();
  // Reopens after a lost connection; false when that failed.
  bool Reopen();
  void ReleaseKeys();
  bool AskOperator();

  ISyncLinkLibrary& lib_;
  std::vector<uint8_t> recvKey_;
  bool sharedKey_ = false;
  std::vector<uint8_t> RecvBuffer;
  std::vector<uint8_t> WorkBuffer;
  std::vector<uint8_t> OutBuffer;
  bool registering_ = false;
  bool stale_ = false;
};

}  // namespace kelv
