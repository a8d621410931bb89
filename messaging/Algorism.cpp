/*
 * Copies the algorithm library's ciphers and hashes into two indexed lists and runs their entry
 * points, one call at a time per entry. An index picks an entry through Items, and that entry goes
 * back into Encrypt, Decrypt or Hash, which hold its mutex during the call. RunCipher sits on top
 * and manages the output buffer.
 */
#include "messaging/Algorism.h"

#include "messaging/SysError.h"
#include "platform/Gbk.h"

namespace kelv {

TCipherList::TCipherList(algorism::QueryCipherFn query) { Load(query); }

void TCipherList::Load(algorism::QueryCipherFn query) {
  // Destroys the old entries, so pointers taken from Items before a reload dangle.
  items_.clear();
  // The library numbers its ciphers from 0 without gaps; the list keeps that
  // numbering so an index from the upper system names the same entry.
  for (int32_t index = 0; query != nullptr && index < 4096; ++index) {
    // Held by pointer because a mutex cannot be moved; the entry's address also survives growth of
    // the vector.
    auto e = std::make_unique<TCipherEntry>();
    int32_t keyFlag = 0;
    if (query(index, e->Name, &keyFlag, &e->KeySize, &e->Key2Size, &e->Encrypt, &e->Decrypt) == 0)
      break;
    e->Name[sizeof e->Name - 1] = '\0';
    e->OneKey = keyFlag != 0;
    if (e->OneKey) e->Key2Size = 0;
    items_.push_back(std::move(e));
  }
  // A null query also ends here, since the loop never runs.
  if (items_.empty()) throw SysError(Gbk("没有加密算法"));
}

TCipherEntry* TCipherList::Items(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

void TCipherList::Encrypt(TCipherEntry& entry, const uint8_t* in, int32_t inLen, const uint8_t* key,
                          uint8_t* out, int32_t* outLen) {
  // Encrypt and Decrypt share this lock, so one entry never runs both at once, while different
  // entries can run in parallel.
  std::lock_guard<std::mutex> lock(entry.Lock);
  entry.Encrypt(in, inLen, key, out, outLen);
}

void TCipherList::Decrypt(TCipherEntry& entry, const uint8_t* in, int32_t inLen, const uint8_t* key,
                          uint8_t* out, int32_t* outLen) {
  std::lock_guard<std::mutex> lock(entry.Lock);
  entry.Decrypt(in, inLen, key, out, outLen);
}

THashList::THashList(algorism::QueryHashFn query) { Load(query); }

void THashList::Load(algorism::QueryHashFn query) {
  items_.clear();
  for (int32_t index = 0; query != nullptr && index < 4096; ++index) {
    auto e = std::make_unique<THashEntry>();
    if (query(index, e->Name, &e->DigestSize, &e->Hash) == 0) break;
    e->Name[sizeof e->Name - 1] = '\0';
    items_.push_back(std::move(e));
  }
  if (items_.empty()) throw SysError(Gbk("没有校验算法"));
}

THashEntry* THashList::Items(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

void THashList::Hash(THashEntry& entry, const uint8_t* data, int32_t len, uint8_t* out) {
  std::lock_guard<std::mutex> lock(entry.Lock);
  entry.Hash(data, len, out);
}

int32_t RunCipher(TCipherList& list, TCipherEntry& entry, bool encrypt, const uint8_t* in,
                  int32_t inLen, const uint8_t* key, std::vector<uint8_t>& out,
                  int32_t firstCapacity) {
  if (firstCapacity < 1) firstCapacity = 1;
  if (out.size() < static_cast<size_t>(firstCapacity)) out.resize(static_cast<size_t>(firstCapacity));
  // A cipher may ask for more room once; a second demand past the grown
  // buffer would mean it misreports its size, and is taken as a failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The whole buffer is offered, even when an earlier call grew it past firstCapacity.
    int32_t cap = out.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(out.size());
    int32_t len = cap;
    if (encrypt)
      list.Encrypt(entry, in, inLen, key, out.data(), &len);
    else
      list.Decrypt(entry, in, inLen, key, out.data(), &len);
    // With cap 16 and a reported 40, the buffer grows to 40 and the cipher runs again; if it then
    // reports 48, the result is 0. A cipher that yields no bytes also gives 0. The buffer is not
    // trimmed, so only the returned length marks the valid bytes.
    if (len <= cap) return len < 0 ? 0 : len;
    out.resize(static_cast<size_t>(len));
  }
  return 0;
}

}  // namespace kelv
