/*
 * Runs both halves of a shared-secret login over OpenSSL and turns the result into paired sessions
 * that seal and open messages. The client's request goes to AnswerLogin, whose answer goes back to
 * ClientLogin::Finish; each side then builds a Session from the same secret and nonces. Message
 * counters are not sent, so the receiver must open messages in exactly the order they were sealed.
 * The codec below wraps this in calls on caller-owned buffers: a pending login becomes a table
 * entry under its handle, and encoding and decoding look that entry up.
 */
#include "platform/LinkCodec.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "platform/Deployment.h"

namespace kelv::linkcodec {
namespace {

constexpr char kRequestMagic[4] = {'K', 'A', 'L', 'Q'};
constexpr char kAnswerMagic[4] = {'K', 'A', 'L', 'A'};
constexpr unsigned char kVersion = 1;
constexpr unsigned char kAccepted = 0;
constexpr unsigned char kRefused = 1;
// Serves both as the HKDF salt of the auth key and as the additional authenticated data of each
// message, so two ends with different labels can neither log in nor read each other. Uses take
// sizeof minus 1 to leave out the closing NUL, giving 17 bytes.
constexpr char kLabel[] = "kelv-asynclink-v1";
constexpr size_t kGcmNonceBytes = 12;

void SetError(std::string* error, const char* text) {
  if (error) *error = text;
}

// HKDF-SHA-256 with the given salt and info.
bool Hkdf(std::string_view secret, const unsigned char* salt, size_t saltLen, const char* info,
          unsigned char* out, size_t outLen) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once and the later
  // returns need not free it.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  // The parameters only point at the caller's buffers, which must stay alive until the derive
  // call. The const_casts satisfy a non-const interface; the data is read, not written.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt),
                                        saltLen),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info),
                                        std::strlen(info)),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_KDF_derive(ctx, out, outLen, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// The client needs this key before any server nonce exists, so the salt is the fixed label. The
// info text "auth" separates it from the session keys.
bool AuthKey(std::string_view secret, unsigned char* key) {
  return Hkdf(secret, reinterpret_cast<const unsigned char*>(kLabel), sizeof kLabel - 1, "auth",
              key, kKeyBytes);
}

bool Mac(const unsigned char* key, const std::string& message, unsigned char* out) {
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key, static_cast<int>(kKeyBytes),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
              &len) != nullptr &&
         len == kProofBytes;
}

// The leading word keeps the two kinds of proof apart: this message is 6 + 32 = 38 bytes starting
// with "client", so its MAC cannot pass as a server proof.
bool ClientProof(const unsigned char* authKey, const unsigned char* clientNonce,
                 unsigned char* out) {
  std::string m = "client";
  m.append(reinterpret_cast<const char*>(clientNonce), kNonceBytes);
  return Mac(authKey, m, out);
}

bool ServerProof(const unsigned char* authKey, const unsigned char* clientNonce,
                 const unsigned char* serverNonce, const unsigned char* clientProof,
                 unsigned char* out) {
  // The fields have fixed sizes, 6 + 32 + 32 + 32 = 102 bytes, so the joined message can be split
  // in only one way without length prefixes.
  std::string m = "server";
  m.append(reinterpret_cast<const char*>(clientNonce), kNonceBytes);
  m.append(reinterpret_cast<const char*>(serverNonce), kNonceBytes);
  m.append(reinterpret_cast<const char*>(clientProof), kProofBytes);
  return Mac(authKey, m, out);
}

// Writes the counter big-endian into the last 8 of 12 bytes and leaves the first 4 zero. Counter
// 258 (0x0102) gives nonce[10] = 1 and nonce[11] = 2. GCM breaks down if a nonce repeats under one
// key, so a counter must never go back during a session.
void CounterNonce(uint64_t counter, unsigned char* nonce) {
  std::memset(nonce, 0, kGcmNonceBytes);
  for (int i = 0; i < 8; ++i) nonce[kGcmNonceBytes - 1 - i] = static_cast<unsigned char>(counter >> (8 * i));
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// One direction's AES-256-GCM context. The key schedule is made once; each
// message only sets its nonce, so nothing is allocated per message.
struct Session::CipherContext {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }

  // The cipher is chosen first, because the nonce length can only be set on a context that has
  // one; the key follows last. No nonce is given here, so a message must set its own before any
  // data.
  bool Init(const unsigned char* key, bool encrypt) {
    ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    if (encrypt)
      return EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceBytes, nullptr) == 1 &&
             EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nullptr) == 1;
    return EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceBytes, nullptr) == 1 &&
           EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nullptr) == 1;
  }
};

// Does not report failure itself: it leaves valid_ false, and the creator must check Valid()
// before handing the session on.
Session::Session(Role role, std::string_view secret, const unsigned char* clientNonce,
                 const unsigned char* serverNonce) {
  // Both ends put the client nonce first, whatever their role; another order would give them
  // different keys.
  unsigned char salt[2 * kNonceBytes];
  std::memcpy(salt, clientNonce, kNonceBytes);
  std::memcpy(salt + kNonceBytes, serverNonce, kNonceBytes);
  unsigned char c2s[kKeyBytes], s2c[kKeyBytes];
  send_ = std::make_unique<CipherContext>();
  recv_ = std::make_unique<CipherContext>();
  // The roles cross over: the client's sending key is the server's receiving key. A failure in
  // either derivation or context setup stops the chain and leaves the session unusable.
  valid_ = Hkdf(secret, salt, sizeof salt, "kelv-asynclink-v1 c2s", c2s, kKeyBytes) &&
           Hkdf(secret, salt, sizeof salt, "kelv-asynclink-v1 s2c", s2c, kKeyBytes) &&
           send_->Init(role == Role::kClient ? c2s : s2c, true) &&
           recv_->Init(role == Role::kClient ? s2c : c2s, false);
  // A plain memset of arrays about to go out of scope could be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(c2s, sizeof c2s);
  OPENSSL_cleanse(s2c, sizeof s2c);
}

// The contexts wipe their key schedules when freed.
Session::~Session() = default;

// Grows out first and seals in place, then cuts it back on failure so earlier contents survive.
// With 10 bytes already there and 100 to seal, out ends at 126. The plain text must not be a view
// into out, since resizing may move the storage.
bool Session::Seal(std::string_view plain, std::string& out, std::string* error) {
  const size_t base = out.size();
  out.resize(base + plain.size() + kTagBytes);
  if (!Seal(plain, reinterpret_cast<unsigned char*>(out.data() + base), error)) {
    out.resize(base);
    return false;
  }
  return true;
}

bool Session::Seal(std::string_view plain, unsigned char* dst, std::string* error) {
  if (!valid_) return SetError(error, "no session keys"), false;
  if (sendCounter_ == UINT64_MAX) return SetError(error, "message counter exhausted"), false;
  // EVP lengths are int. Subtracting the tag size from the limit, rather than adding it to the
  // message size, avoids overflow.
  if (plain.size() > static_cast<size_t>(INT32_MAX) - kTagBytes)
    return SetError(error, "message too long"), false;
  unsigned char nonce[kGcmNonceBytes];
  CounterNonce(sendCounter_, nonce);
  EVP_CIPHER_CTX* ctx = send_->ctx;
  int len = 0, fin = 0;
  // The order is fixed by GCM: nonce, then the label as authenticated data (null output), then the
  // text, and the tag only after the final step. The second update overwrites the len left by the
  // first.
  const bool ok =
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &len, U(kLabel), sizeof kLabel - 1) == 1 &&
      EVP_EncryptUpdate(ctx, dst, &len, U(plain), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, dst + len, &fin) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + plain.size()) == 1;
  if (!ok) return SetError(error, "encryption failed"), false;
  ++sendCounter_;
  return true;
}

// Decrypts into a temporary string, so out keeps its old contents on failure. The size checks come
// before the other overload's own because they bound the allocation.
bool Session::Open(std::string_view sealed, size_t maxPlain, std::string& out,
                   std::string* error) {
  if (sealed.size() < kTagBytes) return SetError(error, "message too short"), false;
  const size_t plainLen = sealed.size() - kTagBytes;
  if (plainLen > maxPlain) return SetError(error, "message too long for the buffer"), false;
  std::string plain(plainLen, '\0');
  size_t got = 0;
  if (!Open(sealed, reinterpret_cast<unsigned char*>(plain.data()), plain.size(), got, error))
    return false;
  out = std::move(plain);
  return true;
}

bool Session::Open(std::string_view sealed, unsigned char* dst, size_t capacity,
                   size_t& plainLen, std::string* error) {
  if (!valid_) return SetError(error, "no session keys"), false;
  if (sealed.size() < kTagBytes) return SetError(error, "message too short"), false;
  // The tag is the last 16 bytes: a sealed message of 116 bytes holds 100 of text, and one of
  // exactly 16 is an empty message.
  const size_t n = sealed.size() - kTagBytes;
  if (n > capacity) return SetError(error, "message too long for the buffer"), false;
  if (n > static_cast<size_t>(INT32_MAX)) return SetError(error, "message too long"), false;
  if (recvCounter_ == UINT64_MAX) return SetError(error, "message counter exhausted"), false;
  unsigned char nonce[kGcmNonceBytes];
  CounterNonce(recvCounter_, nonce);
  unsigned char tag[kTagBytes];
  std::memcpy(tag, sealed.data() + n, kTagBytes);
  EVP_CIPHER_CTX* ctx = recv_->ctx;
  int len = 0, fin = 0;
  // The update writes text to dst before anything is verified; only the final step compares the
  // tag, which must be set by then. Callers must not use dst until this method returns true.
  const bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
                  EVP_DecryptUpdate(ctx, nullptr, &len, U(kLabel), sizeof kLabel - 1) == 1 &&
                  EVP_DecryptUpdate(ctx, dst, &len, U(sealed), static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx, dst + len, &fin) == 1;
  if (!ok) {
    // Text that failed authentication is nobody's to read.
    OPENSSL_cleanse(dst, n);
    return SetError(error, "message failed authentication"), false;
  }
  // Only a message that opened moves the counter. If message 5 is lost, message 6 is tried under
  // nonce 5 and fails, as do those after it, so the connection needs a new login to recover.
  ++recvCounter_;
  plainLen = n;
  return true;
}

ClientLogin::~ClientLogin() { Wipe(); }

void ClientLogin::Wipe() {
  // Overwritten before clear(), which only resets the length and would leave the bytes in memory.
  // The nonce and proof are not wiped, as both are sent in the request.
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_.clear();
  OPENSSL_cleanse(authKey_, sizeof authKey_);
  started_ = false;
}

bool ClientLogin::Start(std::string_view secret, std::string& request, std::string* error) {
  // Starting again drops any login already in progress, and a start that fails leaves started_
  // false so that Finish refuses.
  Wipe();
  if (secret.size() < kMinSecretBytes)
    return SetError(error, "link secret missing or too short"), false;
  if (RAND_bytes(clientNonce_, kNonceBytes) != 1)
    return SetError(error, "no random source"), false;
  if (!AuthKey(secret, authKey_) || !ClientProof(authKey_, clientNonce_, clientProof_)) {
    Wipe();
    return SetError(error, "key derivation failed"), false;
  }
  // Kept until Finish, which needs the secret itself to derive the session keys.
  secret_.assign(secret);
  request.assign(kRequestMagic, 4);
  request.push_back(static_cast<char>(kVersion));
  request.append(reinterpret_cast<const char*>(clientNonce_), kNonceBytes);
  request.append(reinterpret_cast<const char*>(clientProof_), kProofBytes);
  started_ = true;
  return true;
}

std::unique_ptr<Session> ClientLogin::Finish(std::string_view answer, std::string* error) {
  if (!started_) return SetError(error, "no login in progress"), nullptr;
  std::unique_ptr<Session> session;
  // Six bytes cover magic, version and status, enough to read the status. The exact length is
  // checked only for an accepted answer, so a refusal of any length from 6 up is reported as a
  // refusal.
  if (answer.size() < 6 || std::memcmp(answer.data(), kAnswerMagic, 4) != 0 ||
      static_cast<unsigned char>(answer[4]) != kVersion) {
    SetError(error, "not a login answer");
  } else if (static_cast<unsigned char>(answer[5]) != kAccepted) {
    SetError(error, "login refused by the upper system");
  } else if (answer.size() != kLoginAnswerBytes) {
    SetError(error, "not a login answer");
  } else {
    // The nonce fills bytes 6 to 37 and the proof bytes 38 to 69 of the 70-byte answer.
    const auto* serverNonce = U(answer) + 6;
    const auto* proof = serverNonce + kNonceBytes;
    unsigned char expected[kProofBytes];
    if (!ServerProof(authKey_, clientNonce_, serverNonce, clientProof_, expected)) {
      SetError(error, "key derivation failed");
    } else if (CRYPTO_memcmp(expected, proof, kProofBytes) != 0) {
      SetError(error, "upper system failed to prove the link secret");
    } else {
      session = std::make_unique<Session>(Role::kClient, secret_, clientNonce_, serverNonce);
      if (!session->Valid()) {
        session.reset();
        SetError(error, "key derivation failed");
      }
    }
  }
  // Each branch above ends here. The wipe must follow the session's construction, which still
  // reads secret_.
  Wipe();
  return session;
}

std::string RefusalAnswer() {
  std::string answer(kAnswerMagic, 4);
  answer.push_back(static_cast<char>(kVersion));
  answer.push_back(static_cast<char>(kRefused));
  // Zero filling gives a refusal the same 70 bytes as an accepting answer, so a peer can read a
  // fixed size either way.
  answer.append(kNonceBytes + kProofBytes, '\0');
  return answer;
}

std::unique_ptr<Session> AnswerLogin(std::string_view secret, std::string_view request,
                                     std::string& answer, std::string* error) {
  // Set before any check, so every failing path leaves a refusal ready to send; it is replaced
  // only once a valid session exists.
  answer = RefusalAnswer();
  if (secret.size() < kMinSecretBytes)
    return SetError(error, "link secret missing or too short"), nullptr;
  // The exact size of 69 bytes is tested first, which makes the fixed offsets below valid.
  if (request.size() != kLoginRequestBytes || std::memcmp(request.data(), kRequestMagic, 4) != 0 ||
      static_cast<unsigned char>(request[4]) != kVersion)
    return SetError(error, "not a login request"), nullptr;
  const auto* clientNonce = U(request) + 5;
  const auto* clientProof = clientNonce + kNonceBytes;
  unsigned char authKey[kKeyBytes];
  unsigned char expected[kProofBytes];
  unsigned char serverNonce[kNonceBytes];
  unsigned char serverProof[kProofBytes];
  std::unique_ptr<Session> session;
  if (!AuthKey(secret, authKey) || !ClientProof(authKey, clientNonce, expected)) {
    SetError(error, "key derivation failed");
  } else if (CRYPTO_memcmp(expected, clientProof, kProofBytes) != 0) {
    SetError(error, "client failed to prove the link secret");
  } else if (RAND_bytes(serverNonce, kNonceBytes) != 1) {
    SetError(error, "no random source");
  } else if (!ServerProof(authKey, clientNonce, serverNonce, clientProof, serverProof)) {
    SetError(error, "key derivation failed");
  } else {
    session = std::make_unique<Session>(Role::kServer, secret, clientNonce, serverNonce);
    if (!session->Valid()) {
      session.reset();
      SetError(error, "key derivation failed");
    } else {
      answer.assign(kAnswerMagic, 4);
      answer.push_back(static_cast<char>(kVersion));
      answer.push_back(static_cast<char>(kAccepted));
      answer.append(reinterpret_cast<const char*>(serverNonce), kNonceBytes);
      answer.append(reinterpret_cast<const char*>(serverProof), kProofBytes);
    }
  }
  // The earlier returns happen before the key exists, so this one wipe covers every path that may
  // have filled it.
  OPENSSL_cleanse(authKey, sizeof authKey);
  return session;
}

}  // namespace kelv::linkcodec

namespace kelv::comm32a {
namespace {

// Cuts long text to fit: 300 characters become 255 plus the closing NUL.
void PutError(char* errorText, const std::string& text) {
  if (!errorText) return;
  size_t n = std::min(text.size(), static_cast<size_t>(kCodecErrorTextBytes - 1));
  std::memcpy(errorText, text.data(), n);
  errorText[n] = '\0';
}

int Fail(char* errorText, const std::string& text) {
  PutError(errorText, text);
  return 0;
}

void ClearError(char* errorText) {
  if (errorText) errorText[0] = '\0';
}

}  // namespace

Codec::~Codec() = default;

int Codec::GenerateLoginReq(char* buffer, int32_t& length, char* errorText) {
  std::lock_guard lock(mu_);
  if (!buffer) return Fail(errorText, "no login buffer");
  auto settings = CurrentDeployment();
  if (!settings) return Fail(errorText, "deployment settings not loaded");
  auto login = std::make_unique<linkcodec::ClientLogin>();
  std::string request, error;
  if (!login->Start(settings->asyncLinkSecret, request, &error)) return Fail(errorText, error);
  // The sign is tested before the cast, since a negative length would turn into a huge capacity.
  if (length < 0 || static_cast<size_t>(length) < request.size())
    return Fail(errorText, "login buffer too small");
  std::memcpy(buffer, request.data(), request.size());
  length = static_cast<int32_t>(request.size());
  // Stored only after everything else succeeded, so a failed call leaves an earlier pending login
  // usable. A successful one replaces it, and an answer to the older request no longer verifies.
  pending_ = std::move(login);
  ClearError(errorText);
  return 1;
}

int Codec::ProcessLoginAns(int32_t handle, const char* data, int32_t count, char* errorText) {
  std::lock_guard lock(mu_);
  if (!data || count < 0) return Fail(errorText, "no login answer");
  if (!pending_) return Fail(errorText, "no login in progress");
  std::string error;
  auto session = pending_->Finish(std::string_view(data, static_cast<size_t>(count)), &error);
  // Finish has wiped the login whatever it returned, so a bad answer means a new request must be
  // generated. The argument checks above return without using it up.
  pending_.reset();
  if (!session) return Fail(errorText, error);
  // Removing the handle's old session first keeps a repeated login from evicting another: with 64
  // sessions, one of them for this handle, 63 remain and nothing else is dropped.
  sessions_.erase(handle);
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
      return a.second.order < b.second.order;
    });
    sessions_.erase(oldest);
  }
  sessions_[handle] = Entry{std::move(session), nextOrder_++};
  ClearError(errorText);
  return 1;
}

// Takes mu_ itself, so a caller already holding it would deadlock.
std::shared_ptr<linkcodec::Session> Codec::Find(int32_t handle) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(handle);
  return it == sessions_.end() ? nullptr : it->second.session;
}

int Codec::Encode(int32_t handle, const char* data, int32_t count, char* out, int32_t& outLen,
                  char* errorText) {
  // Held through the sealing, because the send context and counter allow one user at a time and
  // the output order must match the counter.
  std::lock_guard lock(encodeMu_);
  if (!data || count < 0 || !out || outLen < 0) return Fail(errorText, "bad arguments");
  const auto session = Find(handle);
  if (!session) return Fail(errorText, "connection not logged in");
  size_t sealedLen = static_cast<size_t>(count) + linkcodec::kTagBytes;
  // A message of 1008 bytes seals to 1024 and passes; 1009 is refused. These checks precede Seal,
  // so a refused message uses up no counter value.
  if (sealedLen > static_cast<size_t>(kMaxEncodedBytes))
    return Fail(errorText, "encoded message over 1024 bytes");
  if (sealedLen > static_cast<size_t>(outLen)) return Fail(errorText, "output buffer too small");
  std::string error;
  if (!session->Seal(std::string_view(data, static_cast<size_t>(count)),
                                reinterpret_cast<unsigned char*>(out), &error))
    return Fail(errorText, error);
  outLen = static_cast<int32_t>(sealedLen);
  ClearError(errorText);
  return 1;
}

int Codec::Decode(int32_t handle, const char* data, int32_t count, char* out, int32_t& outLen,
                  char* errorText) {
  std::lock_guard lock(decodeMu_);
  if (!data || count < 0 || !out || outLen < 0) return Fail(errorText, "bad arguments");
  const auto session = Find(handle);
  if (!session) return Fail(errorText, "connection not logged in");
  std::string error;
  size_t plainLen = 0;
  if (!session->Open(std::string_view(data, static_cast<size_t>(count)),
                                reinterpret_cast<unsigned char*>(out), static_cast<size_t>(outLen),
                                plainLen, &error))
    return Fail(errorText, error);
  // The cast cannot overflow, as Open limits the length to the capacity, itself an int32_t. On
  // failure outLen keeps the caller's value.
  outLen = static_cast<int32_t>(plainLen);
  ClearError(errorText);
  return 1;
}

// An unknown handle is ignored, and a login in progress is left alone.
void Codec::EndSession(int32_t handle) {
  std::lock_guard lock(mu_);
  sessions_.erase(handle);
}

void Codec::EndAllSessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
  // Dropping the pending login wipes its secret; an answer arriving later is refused with "no
  // login in progress".
  pending_.reset();
}

Codec& DefaultCodec() {
  // Built on the first call; C++ makes that initialisation safe when several threads arrive
  // together.
  static Codec codec;
  return codec;
}

}  // namespace kelv::comm32a
