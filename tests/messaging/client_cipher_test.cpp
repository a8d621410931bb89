/*
 * Checks two DES-based text ciphers against OpenSSL's DES, known answers and their own round
 * trips. DesCrypt is handed its key and blank-fills to whole blocks, so its result is a multiple
 * of eight bytes long. The Qdes functions keep the length: whole blocks pass through DES under two
 * keys, and the leftover bytes go through a substitution table. QdesCryptStr and ClientCipherKey
 * read the process-wide deployment, so tests that need them to succeed hold a ScopedDeployment,
 * which must outlive every call. Random inputs come from fixed seeds, so a failing length or trial
 * can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "messaging/NewDesunit.h"
#include "messaging/Qdes.h"
#include "messaging/SysError.h"
#include "platform/Deployment.h"

// OpenSSL's DES serves only as an outside reference here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

namespace kelv {
namespace {

// Placeholder settings: a key and a self-inverse table made from a fixed seed.
std::shared_ptr<DeploymentSettings> PlaceholderDeployment() {
  auto d = std::make_shared<DeploymentSettings>();
  d->clientCipherKey = "k3Y!9a_Z";
  std::array<uint8_t, 256> order;
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // Neighbours in the shuffled order map to each other: if it starts 40, 7, then table[40] = 7 and
  // table[7] = 40. The order is a permutation, so every byte gets exactly one partner and applying
  // the table twice restores it.
  for (size_t i = 0; i < 256; i += 2) {
    d->substitutionTable[order[i]] = order[i + 1];
    d->substitutionTable[order[i + 1]] = order[i];
  }
  d->scramblerFallback = std::string(27, 'x');
  return d;
}

// Installs a deployment for one test's scope. The destructor also runs when an ASSERT returns
// early, so settings do not leak into the next test. It resets to null, not to the previous
// deployment, so scopes must not be nested.
class ScopedDeployment {
 public:
  explicit ScopedDeployment(std::shared_ptr<const DeploymentSettings> d) : d_(std::move(d)) {
    SetDeployment(d_);
  }
  ~ScopedDeployment() { SetDeployment(nullptr); }
  const DeploymentSettings& operator*() const { return *d_; }

 private:
  std::shared_ptr<const DeploymentSettings> d_;
};

// Every byte value can occur, zero included, so lengths must come from size() and not from a
// terminator. Each call advances the generator, so reordering draws in a test changes all later
// data.
std::string RandomText(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// One ECB block with OpenSSL.
std::string OpenSslBlock(const std::string& key8, const std::string& block8, bool encrypt) {
  DES_cblock k, in, out;
  memcpy(k, key8.data(), 8);
  memcpy(in, block8.data(), 8);
  // The unchecked call takes any eight bytes; a checking one would reject random keys for wrong
  // parity.
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  DES_ecb_encrypt(&in, &out, &ks, encrypt ? DES_ENCRYPT : DES_DECRYPT);
  return std::string(reinterpret_cast<const char*>(out), 8);
}

// The text must be whole blocks, because OpenSslBlock copies eight bytes from each piece. Callers
// blank-fill it or cut it first.
std::string OpenSslEcb(const std::string& key8, const std::string& text, bool encrypt) {
  std::string out;
  for (size_t off = 0; off < text.size(); off += 8)
    out += OpenSslBlock(key8, text.substr(off, 8), encrypt);
  return out;
}

// 0 to 100 meets every remainder modulo 8 many times over; the second range runs eight bytes
// either side of 16384, and 16484 is 100 beyond it.
std::vector<size_t> TestLengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  for (size_t n = 16376; n <= 16392; ++n) lengths.push_back(n);
  lengths.push_back(16484);
  return lengths;
}

// The outer modulo keeps aligned text unchanged: 13 bytes give (8 - 5) % 8 = 3 blanks, while 16
// bytes give 8 % 8 = 0.
std::string Blanked(const std::string& s) { return s + std::string((8 - s.size() % 8) % 8, ' '); }

TEST(DesCrypt, EmptyStaysEmpty) {
  // The buffer starts non-empty so that a call which merely returned early, without clearing it,
  // would fail.
  std::string out = "junk";
  DesCrypt("", "12345678", out, true);
  EXPECT_EQ(out, "");
  out = "junk";
  DesCrypt("", "12345678", out, false);
  EXPECT_EQ(out, "");
}

TEST(DesCrypt, OneByteBecomesABlockAndComesBackBlankFilled) {
  std::string enc, dec;
  DesCrypt("Q", "12345678", enc, true);
  ASSERT_EQ(enc.size(), 8u);
  EXPECT_EQ(enc, OpenSslBlock("12345678", "Q       ", true));
  // The original length is not carried in the cipher text, so the seven blanks stay and the caller
  // has to cope with them.
  DesCrypt(enc, "12345678", dec, false);
  EXPECT_EQ(dec, "Q       ");
}

TEST(DesCrypt, KeyIsBlankFilledOrCut) {
  const std::string text = "5202|some order|fields|";
  std::string a, b;
  DesCrypt(text, "abc", a, true);
  DesCrypt(text, "abc     ", b, true);
  EXPECT_EQ(a, b);
  DesCrypt(text, "12345678TAIL", a, true);
  DesCrypt(text, "12345678", b, true);
  EXPECT_EQ(a, b);
  DesCrypt(text, "12345679", b, true);  // only the parity bit differs from ...78
  EXPECT_EQ(a, b);
  // '1' is 0x31 and '2' is 0x32, so a bit that DES uses differs as well, unlike '8' and '9' (0x38,
  // 0x39), which differ only in the lowest bit.
  DesCrypt(text, "22345678", b, true);
  EXPECT_NE(a, b);
}

TEST(DesCrypt, MatchesOpenSslEcbAndRoundTripsOverLengths) {
  std::mt19937 rng(11);
  for (size_t n : TestLengths()) {
    const std::string key = RandomText(rng, 8);
    const std::string text = RandomText(rng, n);
    std::string enc, dec;
    DesCrypt(text, key, enc, true);
    // Rounds up to whole blocks: 13 becomes 20 / 8 * 8 = 16, and 0 stays 0.
    ASSERT_EQ(enc.size(), (n + 7) / 8 * 8) << n;
    ASSERT_EQ(enc, OpenSslEcb(key, Blanked(text), true)) << n;
    DesCrypt(enc, key, dec, false);
    ASSERT_EQ(dec, Blanked(text)) << n;
  }
}

TEST(DesCrypt, RequestBodyOfOddLengthIsStillDeciphered) {
  // A client that sent 13 bytes: the last 5 are blank-filled and deciphered
  // as one more block.
  const std::string key = "abcdefgh";
  const std::string body = "0123456789ABC";
  std::string out;
  DesCrypt(body, key, out, false);
  // Deciphering fills its input as well instead of dropping the tail, so the result is longer than
  // the request body.
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out.substr(0, 8), OpenSslBlock(key, body.substr(0, 8), false));
  EXPECT_EQ(out.substr(8), OpenSslBlock(key, "89ABC   ", false));
}

// Published answers of the standard's variable-plaintext test (key 01..01),
// nine blocks in one text: a run longer than the blocks the cipher takes at
// a time, so every path through it is held to a known value.
TEST(DesCrypt, KnownAnswersOverSeveralBlocks) {
  struct Row {
    const char* plain;
    const char* cipher;
  };
  const Row rows[] = {
      {"8000000000000000", "95F8A5E5DD31D900"}, {"4000000000000000", "DD7F121CA5015619"},
      {"2000000000000000", "2E8653104F3834EA"}, {"1000000000000000", "4BD388FF6CD81D4F"},
      {"0800000000000000", "20B9E767B2FB1456"}, {"0400000000000000", "55579380D77138EF"},
      {"0200000000000000", "6CC5DEFAAF04512F"}, {"0100000000000000", "0D9F279BA5D87260"},
      {"0080000000000000", "D9031B0271BD5A0A"},
  };
  // Turns each pair of hex digits into one byte, so "95F8" becomes 0x95 0xF8.
  auto bytes = [](const char* hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
      out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
  };
  // 0x01 sets just the parity bit of each byte, so all the key bits DES uses are zero.
  const std::string key(8, '\x01');
  std::string plain, cipher;
  for (const auto& r : rows) {
    plain += bytes(r.plain);
    cipher += bytes(r.cipher);
  }
  // Every prefix from one to nine blocks is tried, so a remainder after a full batch is checked as
  // well as the batch itself.
  for (size_t blocks = 1; blocks <= std::size(rows); ++blocks) {
    std::string enc, dec;
    DesCrypt(plain.substr(0, 8 * blocks), key, enc, true);
    EXPECT_EQ(enc, cipher.substr(0, 8 * blocks)) << blocks;
    DesCrypt(cipher.substr(0, 8 * blocks), key, dec, false);
    EXPECT_EQ(dec, plain.substr(0, 8 * blocks)) << blocks;
  }
}

// An output buffer that already holds a longer text is sized to the result,
// and one that is the input itself gives the same result as a separate one.
TEST(DesCrypt, ReusedOrSharedOutputBuffer) {
  const std::string key = "r3uSeK3y";
  const std::string text = "5999|ping|";
  std::string fresh;
  DesCrypt(text, key, fresh, true);
  std::string reused(100, 'x');
  DesCrypt(text, key, reused, true);
  EXPECT_EQ(reused, fresh);
  // The text is 10 bytes and the result 16, so the shared buffer has to grow while it is still the
  // input.
  std::string shared = text;
  DesCrypt(shared, key, shared, true);
  EXPECT_EQ(shared, fresh);
}

// The two-pass cipher against two passes of OpenSSL's DES on random keys,
// tables and lengths.
TEST(Qdes, MatchesTwoOpenSslPassesOnRandomKeys) {
  std::mt19937 rng(17);
  for (int trial = 0; trial < 40; ++trial) {
    std::array<uint8_t, 256> table;
    std::array<uint8_t, 256> order;
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i = 0; i < 256; i += 2) {
      table[order[i]] = order[i + 1];
      table[order[i + 1]] = order[i];
    }
    const std::string key = RandomText(rng, 8);
    // The second key is not independent: it is the first key with each byte passed through the
    // table.
    std::string key2;
    for (unsigned char c : key) key2.push_back(static_cast<char>(table[c]));
    const std::string s = RandomText(rng, rng() % 200);
    // For 14 bytes this is 8: one block goes through DES and six bytes are left for the table.
    const size_t whole = s.size() - s.size() % 8;
    // The inner call is the first pass, under the key itself; the outer one uses the derived key.
    // Swapping them gives other bytes.
    std::string expected = OpenSslEcb(key2, OpenSslEcb(key, s.substr(0, whole), true), true);
    for (size_t j = whole; j < s.size(); ++j)
      expected.push_back(static_cast<char>(table[static_cast<uint8_t>(s[j])]));

    // QdesCrypt writes through a bare pointer, so both buffers must already have the full length,
    // which equals the input's.
    std::string enc(s.size(), '\0'), dec(s.size(), '\0');
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    QdesCrypt(k, table, reinterpret_cast<const uint8_t*>(s.data()), 1, s.size(),
              reinterpret_cast<uint8_t*>(enc.data()));
    ASSERT_EQ(enc, expected) << trial;
    // Mode 0 undoes mode 1. The tail comes back through the same table because the table is its
    // own inverse.
    QdesCrypt(k, table, reinterpret_cast<const uint8_t*>(enc.data()), 0, s.size(),
              reinterpret_cast<uint8_t*>(dec.data()));
    ASSERT_EQ(dec, s) << trial;
  }
}

TEST(ClientCiphers, UnavailableWithoutDeployment) {
  SetDeployment(nullptr);
  EXPECT_FALSE(ClientCiphersAvailable());
  EXPECT_THROW(ClientCipherKey(), SysError);
  EXPECT_THROW(QdesCryptStr("abc", 1), SysError);
  // Empty text is refused too, so the deployment is required even when there is nothing to cipher.
  EXPECT_THROW(QdesCryptStr("", 0), SysError);
  // This overload has no table argument and depends on the deployment; the one that is given a
  // table works without any installed.
  uint8_t key[8] = {}, in[8] = {}, out[8] = {};
  EXPECT_THROW(QdesCrypt(key, in, 1, 8, out), SysError);
  try {
    QdesCryptStr("abc", 1);
  } catch (const SysError& e) {
    EXPECT_EQ(e.Message(), ClientCipherUnavailableText());
  }

  ScopedDeployment d(PlaceholderDeployment());
  EXPECT_TRUE(ClientCiphersAvailable());
  EXPECT_EQ(ClientCipherKey(), (*d).clientCipherKey);
}

TEST(Qdes, ShortTextIsOnlySubstituted) {
  ScopedDeployment d(PlaceholderDeployment());
  const auto& table = (*d).substitutionTable;
  std::mt19937 rng(3);
  for (size_t n = 1; n <= 7; ++n) {
    const std::string s = RandomText(rng, n);
    std::string expected;
    for (unsigned char c : s) expected.push_back(static_cast<char>(table[c]));
    // With fewer than eight bytes there is no block for DES, and the table is its own inverse, so
    // both modes give the same result and either one applied twice restores the text.
    EXPECT_EQ(QdesCryptStr(s, 1), expected) << n;
    EXPECT_EQ(QdesCryptStr(s, 0), expected) << n;
    EXPECT_EQ(QdesCryptStr(QdesCryptStr(s, 1), 1), s) << n;
    EXPECT_EQ(QdesCryptStr(QdesCryptStr(s, 0), 0), s) << n;
  }
}

TEST(Qdes, WholeBlocksGoThroughBothKeysAndTailThroughTable) {
  ScopedDeployment d(PlaceholderDeployment());
  const auto& settings = *d;
  std::string key2;
  for (unsigned char c : settings.clientCipherKey)
    key2.push_back(static_cast<char>(settings.substitutionTable[c]));

  const std::string s = "5101|pass|w0rd";  // 14 bytes: one block and a tail of 6
  const std::string enc = QdesCryptStr(s, 1);
  ASSERT_EQ(enc.size(), s.size());
  EXPECT_EQ(enc.substr(0, 8),
            OpenSslBlock(key2, OpenSslBlock(settings.clientCipherKey, s.substr(0, 8), true), true));
  for (size_t j = 8; j < s.size(); ++j)
    EXPECT_EQ(static_cast<uint8_t>(enc[j]), settings.substitutionTable[static_cast<uint8_t>(s[j])]);
  EXPECT_EQ(QdesCryptStr(enc, 0), s);
}

TEST(Qdes, RoundTripsOverLengths) {
  ScopedDeployment d(PlaceholderDeployment());
  std::mt19937 rng(5);
  for (size_t n : TestLengths()) {
    const std::string s = RandomText(rng, n);
    const std::string enc = QdesCryptStr(s, 1);
    ASSERT_EQ(enc.size(), n);
    // The round trip alone would also pass if the cipher changed nothing; this rules that out once
    // there is a whole block to compare.
    if (n >= 8) {
      ASSERT_NE(enc.substr(0, 8), s.substr(0, 8)) << n;
    }
    ASSERT_EQ(QdesCryptStr(enc, 0), s) << n;
  }
}

TEST(Qdes, OtherModesFailAndLeaveOutputAlone) {
  ScopedDeployment d(PlaceholderDeployment());
  EXPECT_THROW(QdesCryptStr("12345678", 2), SysError);
  // The mode is checked even when there is no text.
  EXPECT_THROW(QdesCryptStr("", -1), SysError);
  const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t in[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  uint8_t out[9];
  // Nine bytes would fill a block and a tail, so an intact pattern shows the mode is rejected
  // before either is written.
  memset(out, 0xAA, sizeof out);
  EXPECT_THROW(QdesCrypt(key, (*d).substitutionTable, in, 2, 9, out), SysError);
  for (uint8_t b : out) EXPECT_EQ(b, 0xAA);
}

TEST(Qdes, BlockHalvesAreLittleEndianWords) {
  const uint8_t key[8] = {'q', 'd', 'e', 's', 'k', 'e', 'y', '1'};
  const QdesKeySchedule ks = QdesSetKey(key);
  const uint8_t block[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  uint8_t viaBytes[8];
  QdesEcbBlock(block, viaBytes, ks, true);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(viaBytes), 8),
            OpenSslBlock(std::string(reinterpret_cast<const char*>(key), 8),
                         std::string(reinterpret_cast<const char*>(block), 8), true));

  // Bytes 01 02 03 04 read as a little-endian word are 0x04030201.
  uint32_t left = 0x04030201, right = 0x08070605;
  QdesEncryptBlock(left, right, ks, true);
  uint32_t wantLeft = 0, wantRight = 0;
  // Runs from the highest byte down, so byte 0 ends up lowest in each word, matching the layout of
  // left and right.
  for (int i = 3; i >= 0; --i) {
    wantLeft = wantLeft << 8 | viaBytes[i];
    wantRight = wantRight << 8 | viaBytes[4 + i];
  }
  EXPECT_EQ(left, wantLeft);
  EXPECT_EQ(right, wantRight);
  QdesEncryptBlock(left, right, ks, false);
  EXPECT_EQ(left, 0x04030201u);
  EXPECT_EQ(right, 0x08070605u);
}

// The window thread and the link threads cipher at once; every thread must
// get exactly what one thread alone gets.
TEST(ClientCiphers, ConcurrentCallsAgree) {
  ScopedDeployment d(PlaceholderDeployment());
  std::mt19937 rng(9);
  std::vector<std::string> texts;
  std::vector<std::string> des, qdes;
  for (int i = 0; i < 16; ++i) {
    texts.push_back(RandomText(rng, 500 + 37 * i));
    std::string out;
    DesCrypt(texts.back(), (*d).clientCipherKey, out, true);
    des.push_back(out);
    qdes.push_back(QdesCryptStr(texts.back(), 1));
  }
  // Threads only count differences; the check itself is made once, on the test's thread.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round)
        for (size_t i = 0; i < texts.size(); ++i) {
          // Each thread starts at a different text, so different lengths are ciphered at the same
          // time; the expected results were made beforehand on one thread.
          const size_t k = (i + t) % texts.size();
          std::string out;
          DesCrypt(texts[k], (*d).clientCipherKey, out, true);
          if (out != des[k] || QdesCryptStr(texts[k], 1) != qdes[k]) ++mismatches;
        }
    });
  // The threads use the deployment and the local vectors by reference, so they must end before any
  // of these is destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kelv

#pragma GCC diagnostic pop
