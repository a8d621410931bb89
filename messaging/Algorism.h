#pragma once
// The cipher and check-algorithm lists of the synchronous upper link. Each is
// filled once from the algorithm library before any thread starts and is not
// changed afterwards; an entry's Lock is held for every call of its entry
// points, so two links on two threads never run the same routine at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/AlgorismLib.h"

namespace kelv {

struct TCipherEntry {
  char Name[algorism::kCipherNameSize] = {};
  bool OneKey = false;    // one key serves both directions
  int32_t KeySize = 0;    // bytes of the enciphering key
  int32_t Key2Size = 0;   // bytes of the deciphering key; 0 when OneKey
  algorism::CipherFn Encrypt = nullptr;
  algorism::CipherFn Decrypt = nullptr;
  std::mutex Lock;
};

struct THashEntry {
  char Name[algorism::kHashNameSize] = {};
  int32_t DigestSize = 0;
  algorism::HashFn Hash = nullptr;
  std::mutex Lock;
};

class TCipherList {
 public:
  // Loads at once; raises SysError "没有加密算法" when the library lists none.
  explicit TCipherList(algorism::QueryCipherFn query = &algorism::QueryCipher);
  void Load(algorism::QueryCipherFn query = &algorism::QueryCipher);
  int Count() const { return static_cast<int>(items_.size()); }
  // The entry of the library's index, nullptr outside 0 .. Count-1.
  TCipherEntry* Items(int index) const;

  void Encrypt(TCipherEntry& entry, const uint8_t* in, int32_t inLen, const uint8_t* key,
               uint8_t* out, int32_t* outLen);
  void Decrypt(TCipherEntry& entry, const uint8_t* in, int32_t inLen, const uint8_t* key,
               uint8_t* out, int32_t* outLen);

 private:
  std::vector<std::unique_ptr<TCipherEntry>> items_;
};

class THashList {
 public:
  // Loads at once; raises SysError "没有校验算法" when the library lists none.
  explicit THashList(algorism::QueryHashFn query = &algorism::QueryHash);
  void Load(algorism::QueryHashFn query = &algorism::QueryHash);
  int Count() const { return static_cast<int>(items_.size()); }
  THashEntry* Items(int index) const;

  void Hash(THashEntry& entry, const uint8_t* data, int32_t len, uint8_t* out);

 private:
  std::vector<std::unique_ptr<THashEntry>> items_;
};

// Runs a cipher entry point into a grow-only buffer, growing it and calling
// again when the cipher asks for more room. Returns the result length (0 when
// the cipher failed). Used with the list's lock-taking Encrypt/Decrypt.
int32_t RunCipher(TCipherList& list, TCipherEntry& entry, bool encrypt, const uint8_t* in,
                  int32_t inLen, const uint8_t* key, std::vector<uint8_t>& out,
                  int32_t firstCapacity);

}  // namespace kelv
