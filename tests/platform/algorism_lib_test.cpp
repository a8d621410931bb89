/*
 * Checks the cipher and hash tables through the function pointers that a query by index hands out.
 * Get turns a table entry into a Cipher, and Call runs its enc or dec with the buffer sizing
 * handled, so a test can chain sealing and opening on plain vectors. The hash functions are called
 * directly and compared with published digests.
 */
#include "platform/AlgorismLib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelv::algorism {
namespace {

struct Cipher {
  std::string name;
  int32_t keyFlag = 0, keySize = 0, key2Size = 0;
  CipherFn enc = nullptr, dec = nullptr;
};

Cipher Get(int i) {
  Cipher c;
  char name[kCipherNameSize];
  EXPECT_NE(0, QueryCipher(i, name, &c.keyFlag, &c.keySize, &c.key2Size, &c.enc, &c.dec));
  c.name = name;
  return c;
}

// Offers one byte of room first, then retries with the size reported in len. A result of one byte
// or none fits the first call, so no second one is made. A refused input must leave len at 0,
// which callers see as an empty vector.
std::vector<uint8_t> Call(CipherFn fn, const std::vector<uint8_t>& in, const std::vector<uint8_t>& key) {
  std::vector<uint8_t> out(1);
  int32_t len = 1;
  fn(in.data(), static_cast<int32_t>(in.size()), key.data(), out.data(), &len);
  if (len > 1) {
    // Too small: the room needed comes back and nothing is written.
    EXPECT_EQ(out[0], 0);
    out.resize(static_cast<size_t>(len));
    fn(in.data(), static_cast<int32_t>(in.size()), key.data(), out.data(), &len);
  }
  out.resize(static_cast<size_t>(len));
  return out;
}

TEST(AlgorismLib, ListsStartWithTheNoKeyCipher) {
  Cipher c0 = Get(0);
  EXPECT_EQ(c0.name, "NONE");
  EXPECT_NE(c0.keyFlag, 0);
  EXPECT_EQ(c0.keySize, 0);
  EXPECT_EQ(c0.key2Size, 0);
  char name[kCipherNameSize];
  int32_t a, b, c;
  CipherFn e, d;
  // Valid cipher indexes are 0 to 2, so 3 and -1 sit just outside; the loop bound in the
  // round-trip test has to change with this count.
  EXPECT_EQ(0, QueryCipher(3, name, &a, &b, &c, &e, &d));
  EXPECT_EQ(0, QueryCipher(-1, name, &a, &b, &c, &e, &d));
  char hname[kHashNameSize];
  int32_t digest;
  HashFn h;
  EXPECT_NE(0, QueryHash(0, hname, &digest, &h));
  EXPECT_EQ(std::string(hname), "CRC32");
  EXPECT_EQ(digest, 4);
  EXPECT_NE(0, QueryHash(1, hname, &digest, &h));
  EXPECT_EQ(digest, 32);
  EXPECT_EQ(0, QueryHash(2, hname, &digest, &h));
}

TEST(AlgorismLib, EveryCipherRoundTripsAndRefusesTampering) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Cipher c = Get(i);
    std::vector<uint8_t> key(static_cast<size_t>(c.keySize), 0x42);
    for (size_t size : {size_t{0}, size_t{1}, size_t{19}, size_t{1000}}) {
      std::vector<uint8_t> plain(size);
      for (size_t k = 0; k < size; ++k) plain[k] = static_cast<uint8_t>(k * 7 + 1);
      std::vector<uint8_t> sealed = Call(c.enc, plain, key);
      std::vector<uint8_t> opened = Call(c.dec, sealed, key);
      EXPECT_EQ(opened, plain);
      // The keyless entry has no tamper check to exercise, so it stops after the round trip.
      if (i == 0) continue;
      EXPECT_EQ(sealed.size(), size + 28);
      // The nonce is fresh each time.
      EXPECT_NE(Call(c.enc, plain, key), sealed);
      // First, middle and last byte: for an empty plaintext the 28 sealed bytes are hit at 0, 14
      // and 27.
      for (size_t at : {size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
        std::vector<uint8_t> bad = sealed;
        bad[at] ^= 1;
        EXPECT_TRUE(Call(c.dec, bad, key).empty()) << "byte " << at;
      }
      std::vector<uint8_t> other(key.size(), 0x43);
      EXPECT_TRUE(Call(c.dec, sealed, other).empty());
      // One byte less than the 28 that sealing adds, so even an empty message cannot fit.
      std::vector<uint8_t> cut(sealed.begin(), sealed.begin() + 27);
      EXPECT_TRUE(Call(c.dec, cut, key).empty());
    }
  }
}

TEST(AlgorismLib, DigestsMatchKnownValues) {
  char name[kHashNameSize];
  int32_t digest;
  HashFn crc, sha;
  ASSERT_NE(0, QueryHash(0, name, &digest, &crc));
  ASSERT_NE(0, QueryHash(1, name, &digest, &sha));
  const std::string text = "123456789";
  uint8_t out[32];
  crc(reinterpret_cast<const uint8_t*>(text.data()), 9, out);
  // The CRC-32 of these nine digits is 0xCBF43926, expected here with its high byte first.
  EXPECT_EQ(out[0], 0xCB);
  EXPECT_EQ(out[1], 0xF4);
  EXPECT_EQ(out[2], 0x39);
  EXPECT_EQ(out[3], 0x26);
  sha(reinterpret_cast<const uint8_t*>("abc"), 3, out);
  EXPECT_EQ(out[0], 0xBA);
  EXPECT_EQ(out[1], 0x78);
  EXPECT_EQ(out[31], 0xAD);
}

}  // namespace
}  // namespace kelv::algorism
