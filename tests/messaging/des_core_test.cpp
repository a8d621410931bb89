#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "messaging/DesCore.h"

// OpenSSL's single DES is deprecated as a cipher for new data; here it only
// serves as an outside reference to compare our DES against.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

namespace kelv::des {
namespace {

void ToBytes(uint64_t v, uint8_t out[8]) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

uint64_t Encrypt(uint64_t key, uint64_t block, bool encrypt = true) {
  uint8_t k[8];
  ToBytes(key, k);
  return CryptBlock(MakeKeySchedule(k), block, encrypt);
}

// Published known answers: the worked example and the "Now is t" example of
// the standard's tutorials, and entries of the NBS tests (SP 800-17) for
// variable plaintext, variable key, the permutation and the S-box tests.
TEST(DesCore, KnownAnswers) {
  struct Case {
    uint64_t key, plain, cipher;
  } cases[] = {
      {0x133457799BBCDFF1, 0x0123456789ABCDEF, 0x85E813540F0AB405},
      {0x0123456789ABCDEF, 0x4E6F772069732074, 0x3FA40E8A984D4815},
      // variable plaintext, key 01..01
      {0x0101010101010101, 0x8000000000000000, 0x95F8A5E5DD31D900},
      {0x0101010101010101, 0x4000000000000000, 0xDD7F121CA5015619},
      {0x0101010101010101, 0x2000000000000000, 0x2E8653104F3834EA},
      {0x0101010101010101, 0x0000000000000001, 0x166B40B44ABA4BD6},
      // variable key, plaintext 0
      {0x8001010101010101, 0x0000000000000000, 0x95A8D72813DAA94D},
      {0x4001010101010101, 0x0000000000000000, 0x0EEC1487DD8C26D5},
      {0x0101010101010102, 0x0000000000000000, 0x869EFD7F9F265A09},
      // permutation operation test
      {0x1046913489980131, 0x0000000000000000, 0x88D55E54F54C97B4},
      // substitution table test
      {0x7CA110454A1A6E57, 0x01A1D6D039776742, 0x690F5B0D9A26939B},
      {0x0131D9619DC1376E, 0x5CD54CA83DEF57DA, 0x7A389D10354BD271},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encrypt(c.key, c.plain), c.cipher) << std::hex << c.key << " " << c.plain;
    EXPECT_EQ(Encrypt(c.key, c.cipher, false), c.plain) << std::hex << c.key << " " << c.cipher;
  }
}

// Rivest's chain: sixteen alternating encipherings and decipherings, each under
// the previous result as key, reach a published value only if every S-box entry
// and every permutation is right.
TEST(DesCore, RivestChain) {
  uint64_t x = 0x9474B8E8C73BCA7D;
  for (int i = 0; i < 16; ++i) x = Encrypt(x, x, i % 2 == 0);
  EXPECT_EQ(x, 0x1B1A2DDB4C642438u);
}

TEST(DesCore, ParityBitsAreIgnoredAndComplementHolds) {
  const uint64_t key = 0x3B3898371520F75E, plain = 0x0123456789ABCDEF;
  EXPECT_EQ(Encrypt(key ^ 0x0101010101010101, plain), Encrypt(key, plain));
  EXPECT_EQ(Encrypt(~key, ~plain), ~Encrypt(key, plain));
}

TEST(DesCore, ByteFormMatchesNumberFormInPlace) {
  uint8_t key[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  const KeySchedule ks = MakeKeySchedule(key);
  uint8_t block[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const uint64_t expected = CryptBlock(ks, uint64_t{0x0123456789ABCDEF}, true);
  CryptBlock(ks, block, block, true);
  uint8_t want[8];
  ToBytes(expected, want);
  EXPECT_EQ(0, memcmp(block, want, 8));
}

TEST(DesCore, MatchesOpenSslOnRandomKeysAndBlocks) {
  std::mt19937_64 rng(20240611);
  for (int trial = 0; trial < 2000; ++trial) {
    uint8_t key[8], in[8], ours[8], back[8], theirs[8];
    ToBytes(rng(), key);
    ToBytes(rng(), in);

    const KeySchedule ks = MakeKeySchedule(key);
    CryptBlock(ks, in, ours, true);

    DES_cblock k;
    memcpy(k, key, 8);
    DES_key_schedule oks;
    DES_set_key_unchecked(&k, &oks);
    DES_cblock i, o;
    memcpy(i, in, 8);
    DES_ecb_encrypt(&i, &o, &oks, DES_ENCRYPT);
    memcpy(theirs, o, 8);
    ASSERT_EQ(0, memcmp(ours, theirs, 8)) << "trial " << trial;

    CryptBlock(ks, ours, back, false);
    ASSERT_EQ(0, memcmp(back, in, 8)) << "trial " << trial;
  }
}

// Runs of blocks go several at a time with a remainder one by one: every run
// length around those groups must give what OpenSSL gives block by block, in
// place or apart, both ways.
TEST(DesCore, RunsOfBlocksMatchOpenSslBlockByBlock) {
  std::mt19937_64 rng(77);
  std::vector<size_t> counts;
  for (size_t n = 0; n <= 13; ++n) counts.push_back(n);
  counts.push_back(2048);  // a whole 16 KiB body
  for (size_t blocks : counts) {
    SCOPED_TRACE(blocks);
    uint8_t key[8];
    ToBytes(rng(), key);
    std::vector<uint8_t> in(blocks * 8), want(blocks * 8), apart(blocks * 8);
    for (size_t i = 0; i < blocks; ++i) ToBytes(rng(), in.data() + 8 * i);

    DES_cblock k;
    memcpy(k, key, 8);
    DES_key_schedule oks;
    DES_set_key_unchecked(&k, &oks);
    for (size_t i = 0; i < blocks; ++i)
      DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(in.data() + 8 * i),
                      reinterpret_cast<DES_cblock*>(want.data() + 8 * i), &oks, DES_ENCRYPT);

    const KeySchedule ks = MakeKeySchedule(key);
    CryptBlocks(ks, in.data(), apart.data(), blocks, true);
    ASSERT_EQ(apart, want);
    std::vector<uint8_t> inPlace = in;
    CryptBlocks(ks, inPlace.data(), inPlace.data(), blocks, true);
    ASSERT_EQ(inPlace, want);
    CryptBlocks(ks, inPlace.data(), inPlace.data(), blocks, false);
    ASSERT_EQ(inPlace, in);
    CryptBlocks(ks, want.data(), apart.data(), blocks, false);
    ASSERT_EQ(apart, in);
  }
}

// Two passes in one sweep equal two sweeps, with the schedules taken in the
// order given, both ways.
TEST(DesCore, TwoPassesInOneSweepEqualTwoSweeps) {
  std::mt19937_64 rng(78);
  for (size_t blocks : {size_t{1}, size_t{4}, size_t{7}, size_t{33}}) {
    SCOPED_TRACE(blocks);
    uint8_t k1[8], k2[8];
    ToBytes(rng(), k1);
    ToBytes(rng(), k2);
    const KeySchedule s1 = MakeKeySchedule(k1), s2 = MakeKeySchedule(k2);
    std::vector<uint8_t> in(blocks * 8), once(blocks * 8), twice(blocks * 8), swept(blocks * 8);
    for (size_t i = 0; i < blocks; ++i) ToBytes(rng(), in.data() + 8 * i);
    for (bool encrypt : {true, false}) {
      CryptBlocks(s1, in.data(), once.data(), blocks, encrypt);
      CryptBlocks(s2, once.data(), twice.data(), blocks, encrypt);
      CryptBlocksTwice(s1, s2, in.data(), swept.data(), blocks, encrypt);
      EXPECT_EQ(swept, twice) << encrypt;
    }
  }
}

// The per-thread cache hands out the schedule of exactly the key asked for,
// while keys come and go beyond its size.
TEST(DesCore, CachedSchedulesAreTheKeysOwn) {
  std::mt19937_64 rng(79);
  std::vector<uint64_t> keys;
  for (int i = 0; i < 9; ++i) keys.push_back(rng());
  for (int round = 0; round < 200; ++round) {
    uint8_t key[8];
    // Every third round one of two favourites, else any of the nine.
    ToBytes(keys[static_cast<size_t>(round % 3 == 0 ? round % 2 : round % 9)], key);
    const KeySchedule& cached = CachedKeySchedule(key);
    ASSERT_EQ(cached.subkeys, MakeKeySchedule(key).subkeys) << round;
  }
}

}  // namespace
}  // namespace kelv::des

#pragma GCC diagnostic pop
