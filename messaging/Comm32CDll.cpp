/*
 * Runs the client end of a blocking link: Open connects and registers, registration yields the
 * session keys with their hash and cipher entries, and frames are then sealed, sent, received and
 * checked with them. The algorithm lists must be loaded first, because SetParams, Register and the
 * framing depend on them. The usual order is SetParams, Open, then SendFrame and RecvFrame in
 * turn. A connection lost during a send or receive is reopened once, which replaces the keys. The
 * work buffers are reused between calls, so a payload holds only until the next frame is sent or
 * received.
 */
#include "messaging/Comm32CDll.h"

#include <openssl/crypto.h>

#include <cstring>

#include "messaging/SysError.h"
#include "messaging/UpperHead.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "platform/SyncTransport.h"

namespace kelv {

// Non-owning views of the two owners below; they stay null until both lists have loaded.
TCipherList* CipherList = nullptr;
THashList* HashList = nullptr;

namespace {

std::unique_ptr<TCipherList> g_cipherList;
std::unique_ptr<THashList> g_hashList;

class RealLibrary : public ISyncLinkLibrary {
 public:
  int Connect(uint16_t protocol, const char* address, uint16_t port) override {
    return synctransport::Connect(protocol, address, port);
  }
  int Disconnect(int handle) override { return synctransport::Disconnect(handle); }
  int Send(int handle, const void* buffer, int32_t length, int timeout) override {
    return synctransport::Send(handle, buffer, length, timeout);
  }
  int Recv(int handle, const uint8_t** data, int32_t* length, int timeout) override {
    return synctransport::Recv(handle, data, length, timeout);
  }
  std::string GetLastErrorMsg() override { return synctransport::GetLastErrorMsg(); }
};

// kErrRecvTimeout is not listed here: it leads to the operator's question in RecvRaw, not to a
// reopening.
bool IsLost(int code) {
  return code == synctransport::kErrConnAborted || code == synctransport::kErrConnReset ||
         code == synctransport::kErrTimedOut || code == synctransport::kErrConnection;
}

// The bytes are overwritten before clear(), which by itself would leave them in the vector's
// storage.
void Wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

// The deciphering key size a preset cipher needs.
int32_t PresetKeySize(const TCipherEntry& e) { return e.OneKey ? e.KeySize : e.Key2Size; }

// Holds a bool true for one scope and resets it on a throw as well. It ends at false, not at the
// earlier value, so two guards on one flag must not be nested.
struct Flag {
  explicit Flag(bool& f) : f_(f) { f_ = true; }
  ~Flag() { f_ = false; }
  bool& f_;
};

}  // namespace

ISyncLinkLibrary& DefaultSyncLinkLibrary() {
  static RealLibrary lib;
  return lib;
}

// The public pointers are nulled before their owners are reset, so they never point at a freed
// list. A SysError becomes the returned text; another exception passes through with both pointers
// still null.
std::string LoadAlgorismLists(algorism::QueryCipherFn queryCipher, algorism::QueryHashFn queryHash) {
  synctransport::Startup();
  CipherList = nullptr;
  HashList = nullptr;
  g_cipherList.reset();
  g_hashList.reset();
  try {
    // The hash list goes first, so when both lists would fail, its message is the one returned.
    g_hashList = std::make_unique<THashList>(queryHash);
    g_cipherList = std::make_unique<TCipherList>(queryCipher);
  } catch (const SysError& e) {
    g_hashList.reset();
    g_cipherList.reset();
    return e.Message();
  }
  HashList = g_hashList.get();
  CipherList = g_cipherList.get();
  return std::string();
}

void FreeAlgorismLists() {
  synctransport::Cleanup();
  CipherList = nullptr;
  HashList = nullptr;
  g_cipherList.reset();
  g_hashList.reset();
}

// The object keeps a reference, so a library passed in must outlive it: the destructor may still
// call Disconnect on it.
TCommClient::TCommClient(ISyncLinkLibrary* library)
    : lib_(library != nullptr ? *library : DefaultSyncLinkLibrary()) {}

TCommClient::~TCommClient() {
  if (Handle >= 0) lib_.Disconnect(Handle);
  Handle = -1;
  ReleaseKeys();
  Wipe(Key);
}

// Checks a private copy of the key first and assigns the members last. An open connection goes on
// with its session keys; the new values are used by the next Open, including one made by Reopen.
void TCommClient::SetParams(uint16_t protocol, const std::string& address, uint16_t port,
                            int32_t cipherIndex, const uint8_t* key, int32_t keyLen) {
  std::vector<uint8_t> newKey;
  if (keyLen > 0 && key != nullptr) newKey.assign(key, key + keyLen);
  // The settings name the built-in preset; the deployment may replace it so
  // that session keys do not travel in the clear.
  if (cipherIndex == 0 && keyLen == 0) {
    if (auto dep = CurrentDeployment()) {
      cipherIndex = dep->syncPresetCipher;
      // keyLen follows the replacement key, so the size check below applies to the deployment's
      // preset too.
      newKey.assign(dep->syncPresetKey.begin(), dep->syncPresetKey.end());
      keyLen = static_cast<int32_t>(newKey.size());
    }
  }
  TCipherEntry* e = CipherList != nullptr ? CipherList->Items(cipherIndex) : nullptr;
  // A positive keyLen with a null key leaves newKey empty and is refused here, whatever size the
  // cipher needs.
  if (e == nullptr || keyLen < 0 || (keyLen > 0 && newKey.empty()) || keyLen != PresetKeySize(*e)) {
    Wipe(newKey);
    throw SysError(Gbk("无效的密码参数"));
  }
  Protocol = protocol;
  std::memset(Address, 0, sizeof Address);
  // At most 21 of the 22 bytes are copied; the zero left by memset ends the string that Connect
  // reads.
  std::memcpy(Address, address.data(), std::min(address.size(), sizeof Address - 1));
  Port = port;
  CipherIndex = cipherIndex;
  // The old key is wiped before the move, which would otherwise release its storage with the bytes
  // still in it.
  Wipe(Key);
  Key = std::move(newKey);
}

void TCommClient::Open() {
  if (Handle >= 0) throw SysError(Gbk("连接已经存在"));
  int h = lib_.Connect(Protocol, Address, Port);
  if (h < 0) {
    Handle = -1;
    throw SysError(lib_.GetLastErrorMsg());
  }
  // Handle must be set before Register, whose raw send and receive use it. If registration throws,
  // the handle is dropped again, so a failed Open leaves the object unconnected.
  Handle = h;
  try {
    Register();
  } catch (...) {
    DropConnection();
    throw;
  }
  stale_ = false;
}

void TCommClient::Close() {
  int h = Handle;
  // The handle is forgotten before the result is known, so the object counts as closed even when
  // Disconnect fails and this throws.
  Handle = -1;
  if (lib_.Disconnect(h) != 0) throw SysError(lib_.GetLastErrorMsg());
}

void TCommClient::SetConnected(bool value) {
  if (value && !GetConnected())
    Open();
  else if (!value && GetConnected())
    Close();
}

void TCommClient::DropConnection() {
  if (Handle >= 0) lib_.Disconnect(Handle);
  Handle = -1;
}

// After a success the keys and algorithm entries are those of the new registration; after a failed
// Open, Handle is -1.
bool TCommClient::Reopen() {
  // The lost connection is released before the new one is made, so that a
  // peer that keeps dropping us does not pile up handles.
  DropConnection();
  // Its error is not raised: the second try that follows says what is wrong.
  try {
    Open();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Without a reseal function, the same bytes are sent again after a reopening.
void TCommClient::SendRaw(const uint8_t* buffer, int32_t length, int timeout) {
  SendRawImpl(buffer, length, timeout, nullptr);
}

void TCommClient::SendRawImpl(const uint8_t* buffer, int32_t length, int timeout,
                              const std::function<int32_t()>& reseal) {
  int code = lib_.Send(Handle, buffer, length, timeout);
  // Inside the registration a lost connection fails the opening instead of
  // reopening, which would register again and could go on without end.
  if (IsLost(code) && !registering_) {
    // The new connection has new keys: a frame sealed for the old one would
    // not decipher on the other side. Without a new connection the frame goes
    // once more on whatever handle is left, and that send's error is raised.
    if (Reopen() && reseal) {
      // Sealing may reallocate OutBuffer, so the pointer is fetched again after it, not before.
      length = reseal();
      buffer = OutBuffer.data();
    }
    code = lib_.Send(Handle, buffer, length, timeout);
  }
  if (code != 0) throw SysError(lib_.GetLastErrorMsg());
}

bool TCommClient::AskOperator() {
  if (!OperatorPrompt) return false;
  return OperatorPrompt(Gbk("等待接收超时，是否继续等待？"));
}

// Copies the received bytes into RecvBuffer, so Payload does not depend on how long the library
// keeps its own. Payload is cleared first, so a failure cannot leave the previous answer in view.
void TCommClient::RecvRaw(int timeout) {
  Payload = nullptr;
  PayloadLen = 0;
  const uint8_t* data = nullptr;
  int32_t len = 0;
  int code = lib_.Recv(Handle, &data, &len, timeout);
  if (IsLost(code) && !registering_) {
    // As for a send: the receive is tried once more, whether or not the
    // reopening worked, and its own error is the one raised.
    Reopen();
    code = lib_.Recv(Handle, &data, &len, timeout);
  }
  // Each Yes waits for another full timeout. Any other code ends the loop, so a connection lost
  // during this extra wait is raised, not reopened.
  while (AskOnTimeout && code == synctransport::kErrRecvTimeout) {
    if (!AskOperator()) break;
    code = lib_.Recv(Handle, &data, &len, timeout);
  }
  if (code != 0) {
    // An answer may still come on this connection after we stop waiting; it
    // must not be read as the answer to the next request.
    stale_ = true;
    throw SysError(lib_.GetLastErrorMsg());
  }
  if (len < 0 || (len > 0 && data == nullptr)) len = 0;
  RecvBuffer.assign(data, data + len);
  Payload = RecvBuffer.data();
  PayloadLen = len;
}

// Lays out head, body and digest in WorkBuffer and enciphers them as one piece. The digest covers
// head and body: with a 100-byte body and a 16-byte digest, kUpperHeadSize + 100 bytes are hashed
// and 16 more are enciphered with them.
int32_t TCommClient::SealFrame(uint16_t subId, int16_t upperFunc, int32_t packetId, const uint8_t* data,
                               int32_t len) {
  if (HashEntry == nullptr || CipherEntry == nullptr || HashList == nullptr || CipherList == nullptr)
    throw SysError(Gbk("连接不存在"));
  const int32_t digest = HashEntry->DigestSize;
  // The sum is taken in 64 bits, so a len near the 32-bit maximum cannot wrap around and pass the
  // limit.
  if (len < 0 || (len > 0 && data == nullptr) ||
      static_cast<int64_t>(len) + kUpperHeadSize + digest > synctransport::kMaxMessage)
    throw SysError(Gbk("报文长度超限"));
  const size_t plain = kUpperHeadSize + static_cast<size_t>(len) + static_cast<size_t>(digest);
  // WorkBuffer is not shrunk here and may be longer than this frame; the steps below therefore go
  // by plain, not by its size.
  if (WorkBuffer.size() < plain) WorkBuffer.resize(plain);

  TUpperHead head;
  head.Flag = 1;
  head.IsAnswer = 0;
  head.SubId = subId;
  head.UpperFunc = upperFunc;
  head.PacketId = packetId;
  head.Reserved = 0;
  head.BodyLen = len;
  head.RetCode = 0;
  EncodeUpperHead(head, WorkBuffer.data(), WorkBuffer.size());
  if (len > 0) std::memmove(WorkBuffer.data() + kUpperHeadSize, data, static_cast<size_t>(len));
  const int32_t hashed = static_cast<int32_t>(kUpperHeadSize) + len;
  HashList->Hash(*HashEntry, WorkBuffer.data(), hashed, WorkBuffer.data() + hashed);

  int32_t outLen = RunCipher(*CipherList, *CipherEntry, true, WorkBuffer.data(),
                             static_cast<int32_t>(plain), SendKey.data(), OutBuffer,
                             static_cast<int32_t>(OutBuffer.size()));
  if (outLen <= 0) throw SysError(Gbk("加密失败"));
  return outLen;
}

void TCommClient::SendFrame(uint16_t subId, int16_t upperFunc, int32_t packetId, const uint8_t* data,
                            int32_t len, int timeout) {
  // The old handle has to go first, because Open refuses to run while one is held.
  if (stale_) {
    DropConnection();
    Open();
  }
  // The caller's data may live in this object's buffers (a payload sent on);
  // a private copy keeps it intact across a reseal.
  std::vector<uint8_t> body;
  if (len > 0 && data != nullptr) body.assign(data, data + len);
  // A positive len with null data keeps src null, which SealFrame refuses.
  const uint8_t* src = body.empty() ? data : body.data();
  int32_t outLen = SealFrame(subId, upperFunc, packetId, src, len);
  SendRawImpl(OutBuffer.data(), outLen, timeout,
              [&] { return SealFrame(subId, upperFunc, packetId, src, len); });
}

// Deciphers into WorkBuffer, checks the digest, then reads the head and moves the body to the
// front. A failed check marks the stream stale, so the next SendFrame starts on a fresh
// connection.
void TCommClient::RecvFrame(int timeout) {
  Payload = nullptr;
  PayloadLen = 0;
  RecvRaw(timeout);
  if (HashEntry == nullptr || CipherEntry == nullptr || HashList == nullptr || CipherList == nullptr) {
    stale_ = true;
    throw SysError(Gbk("校验错误"));
  }
  const int32_t received = PayloadLen;
  // RecvRaw left Payload on the enciphered bytes; it stays null until the checks below have
  // passed.
  Payload = nullptr;
  PayloadLen = 0;
  const int32_t digest = HashEntry->DigestSize;
  int32_t n = RunCipher(*CipherList, *CipherEntry, false, RecvBuffer.data(), received,
                        RecvKey().data(), WorkBuffer, static_cast<int32_t>(WorkBuffer.size()));
  // Also catches a negative cipher result, and ensures that the head can be decoded and the body
  // length below is not negative. A frame of just head and digest passes with an empty body.
  if (n < static_cast<int32_t>(kUpperHeadSize) + digest) {
    stale_ = true;
    throw SysError(Gbk("校验错误"));
  }
  std::vector<uint8_t> check(static_cast<size_t>(digest));
  HashList->Hash(*HashEntry, WorkBuffer.data(), n - digest, check.data());
  if (digest > 0 && CRYPTO_memcmp(check.data(), WorkBuffer.data() + (n - digest), static_cast<size_t>(digest)) != 0) {
    stale_ = true;
    throw SysError(Gbk("校验错误"));
  }
  TUpperHead head;
  DecodeUpperHead(WorkBuffer.data(), static_cast<size_t>(n), &head);
  AnsKind = head.IsAnswer;
  AnsFunc = head.UpperFunc;
  AnsPacketId = head.PacketId;
  ReturnCode = head.RetCode;
  // The body length comes from the deciphered size; the head's BodyLen is not used.
  const int32_t body = n - static_cast<int32_t>(kUpperHeadSize) - digest;
  // Source and target overlap once the body is longer than the head, hence memmove.
  if (body > 0) std::memmove(WorkBuffer.data(), WorkBuffer.data() + kUpperHeadSize, static_cast<size_t>(body));
  Payload = WorkBuffer.data();
  PayloadLen = body;
}

void TCommClient::ReleaseKeys() {
  Wipe(SendKey);
  Wipe(recvKey_);
  sharedKey_ = false;
}

// Sends the request unenciphered and takes the session keys, enciphered under the preset key, from
// the answer. Members holding keys and entries change only after the last check, so a refused
// answer leaves them as they were.
void TCommClient::Register() {
  Flag registering(registering_);
  uint8_t req[kRegisterRequestSize] = {};
  TUpperHead head;
  head.Flag = 1;
  head.IsAnswer = 0;
  head.SubId = 0;
  head.UpperFunc = kRegisterFunc;
  head.PacketId = 0;
  head.Reserved = 0;
  head.BodyLen = 5;
  head.RetCode = 0;
  EncodeUpperHead(head, req, sizeof req);
  // The body is 5 bytes from offset 19: this '0' and four zeros from the initializer, 24 bytes in
  // all.
  req[19] = '0';
  SendRaw(req, sizeof req, 5);
  RecvRaw(5);

  const uint8_t* a = Payload;
  const int32_t n = PayloadLen;
  TUpperHead ans;
  if (n < kRegisterAnswerMinSize || !DecodeUpperHead(a, static_cast<size_t>(n), &ans) || ans.Flag != 1 ||
      ans.IsAnswer != 1 || ans.UpperFunc != kRegisterFunc || ans.Reserved != 0 || ans.RetCode != 0)
    throw SysError(Gbk("无效的注册应答"));

  const uint8_t* body = a + kUpperHeadSize;
  const int64_t bodyLen = n - static_cast<int64_t>(kUpperHeadSize);
  // Fixed part of the body: hash index at 0, digest size at 4, cipher index at 8, one-key flag at
  // 12, the two key lengths at 16 and 20. Bytes 13 to 15 are not read; the enciphered keys start
  // at 24.
  const int32_t hashIndex = static_cast<int32_t>(GetLe32(body));
  const int32_t digestSize = static_cast<int32_t>(GetLe32(body + 4));
  const int32_t cipherIndex = static_cast<int32_t>(GetLe32(body + 8));
  const uint8_t oneKeyFlag = body[12];
  const int32_t l1 = static_cast<int32_t>(GetLe32(body + 16));
  const int32_t l2raw = static_cast<int32_t>(GetLe32(body + 20));

  THashEntry* hash = HashList != nullptr ? HashList->Items(hashIndex) : nullptr;
  TCipherEntry* cipher = CipherList != nullptr ? CipherList->Items(cipherIndex) : nullptr;
  if (hash == nullptr || hash->DigestSize != digestSize || cipher == nullptr ||
      (oneKeyFlag != 0 && oneKeyFlag != 1) || cipher->OneKey != (oneKeyFlag == 1))
    throw SysError(Gbk("校验加密算法不匹配"));

  // Lengths come from outside: all of them are checked against what arrived
  // before any key byte is read.
  const bool oneKey = oneKeyFlag == 1;
  // With one key the second length is ignored, whatever it holds. For two keys of 16 bytes each,
  // the body must have at least 24 + 16 + 16 = 56 bytes.
  const int32_t l2 = oneKey ? 0 : l2raw;
  if (l1 < 0 || l2 < 0 || 24 + static_cast<int64_t>(l1) + l2 > bodyLen)
    throw SysError(Gbk("无效的注册应答"));

  // Looked up again because Open can run without SetParams; CipherIndex is then 0 and Key empty,
  // which passes only if that cipher needs no key.
  TCipherEntry* preset = CipherList->Items(CipherIndex);
  if (preset == nullptr || static_cast<int32_t>(Key.size()) != PresetKeySize(*preset))
    throw SysError(Gbk("无效的密码参数"));

  std::vector<uint8_t> k1;
  std::vector<uint8_t> k2;
  int32_t len1 = RunCipher(*CipherList, *preset, false, body + 24, l1, Key.data(), k1, l1);
  int32_t len2 = 0;
  if (!oneKey) len2 = RunCipher(*CipherList, *preset, false, body + 24 + l1, l2, Key.data(), k2, l2);
  // The deciphered lengths are what must match, not l1 and l2. With one key len2 stays 0, so the
  // cipher's Key2Size must be 0 too.
  if (len1 != cipher->KeySize || len2 != cipher->Key2Size) {
    Wipe(k1);
    Wipe(k2);
    throw SysError(Gbk("校验加密算法不匹配"));
  }
  k1.resize(static_cast<size_t>(len1));
  k2.resize(static_cast<size_t>(len2));

  // The previous connection's keys are wiped before the new ones move in. The first key enciphers
  // what is sent; the second, or the first again for a one-key cipher, deciphers what arrives.
  ReleaseKeys();
  SendKey = std::move(k1);
  if (oneKey) {
    sharedKey_ = true;
  } else {
    recvKey_ = std::move(k2);
  }
  HashEntry = hash;
  CipherEntry = cipher;
}

}  // namespace kelv
