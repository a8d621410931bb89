#include "messaging/DesCore.h"

#include <bit>

namespace kelv::des {
namespace {

// The standard's tables, 1-based bit numbers counted from the most significant
// bit, exactly as FIPS 46-3 prints them. The fast tables below are computed
// from these at compile time, so the printed tables stay the only source.

// clang-format off
constexpr uint8_t kIP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kS[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// clang-format on

// Bit `pos` (1-based from the most significant end) of a `width`-bit value.
constexpr uint64_t Bit(uint64_t v, int pos, int width) { return (v >> (width - pos)) & 1u; }

constexpr bool SBoxRowsArePermutations() {
  for (const auto& box : kS)
    for (const auto& row : box) {
      unsigned seen = 0;
      for (uint8_t v : row) seen |= 1u << v;
      if (seen != 0xFFFFu) return false;
    }
  return true;
}
static_assert(SBoxRowsArePermutations(), "an S-box row is mistyped");

constexpr bool IsPermutation(const uint8_t* table, int n) {
  uint64_t seen = 0;
  for (int i = 0; i < n; ++i) seen |= uint64_t{1} << (table[i] - 1);
  return n == 64 ? seen == ~uint64_t{0} : seen == (uint64_t{1} << n) - 1;
}
static_assert(IsPermutation(kIP, 64) && IsPermutation(kP, 32), "IP or P is mistyped");

// A 64-bit permutation applied byte by byte: entry [i][b] is the output when
// input byte i is b and all other bytes are zero; the whole output is the OR
// of the eight entries.
using ByteTable = std::array<std::array<uint64_t, 256>, 8>;

constexpr ByteTable MakeByteTable(const uint8_t (&perm)[64]) {
  ByteTable t{};
  for (int out = 1; out <= 64; ++out) {
    const int in = perm[out - 1];
    const int byte = (in - 1) / 8;
    const int bitInByte = 7 - (in - 1) % 8;
    for (int b = 0; b < 256; ++b)
      if ((b >> bitInByte) & 1) t[byte][b] |= uint64_t{1} << (64 - out);
  }
  return t;
}

constexpr auto InverseIP() {
  struct Fp {
    uint8_t v[64];
  } fp{};
  for (int out = 1; out <= 64; ++out) fp.v[kIP[out - 1] - 1] = static_cast<uint8_t>(out);
  return fp;
}
constexpr auto kFPHolder = InverseIP();

constexpr ByteTable kIPTable = MakeByteTable(kIP);
constexpr ByteTable kFPTable = MakeByteTable(kFPHolder.v);

// S-box i followed by P, indexed by the raw 6 input bits of the box (the
// outer two bits pick the row, the inner four the column).
using SpTable = std::array<std::array<uint32_t, 64>, 8>;

constexpr SpTable MakeSpTable() {
  SpTable t{};
  for (int box = 0; box < 8; ++box)
    for (int v = 0; v < 64; ++v) {
      const int row = ((v >> 4) & 2) | (v & 1);
      const int col = (v >> 1) & 0xF;
      const uint32_t s = static_cast<uint32_t>(kS[box][row][col]) << (28 - 4 * box);
      uint32_t p = 0;
      for (int out = 1; out <= 32; ++out)
        if (Bit(s, kP[out - 1], 32)) p |= uint32_t{1} << (32 - out);
      t[box][v] = p;
    }
  return t;
}
constexpr SpTable kSP = MakeSpTable();

uint64_t Permute(const ByteTable& t, uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r |= t[i][(v >> (56 - 8 * i)) & 0xFF];
  return r;
}

// The cipher function f(R, K): expansion E picks for box i the bits
// 4i .. 4i+5 of R (1-based, wrapping 0 to 32 and 33 to 1), which after one
// right rotation are plain 6-bit windows of the word.
uint32_t F(uint32_t r, const std::array<uint8_t, 8>& k) {
  const uint32_t x = std::rotr(r, 1);
  uint32_t out = 0;
  for (int box = 0; box < 7; ++box) out |= kSP[box][((x >> (26 - 4 * box)) & 0x3F) ^ k[box]];
  out |= kSP[7][(std::rotl(x, 2) & 0x3F) ^ k[7]];
  return out;
}

}  // namespace

KeySchedule MakeKeySchedule(const uint8_t key[8]) {
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = (k << 8) | key[i];

  uint32_t c = 0, d = 0;
  for (int i = 0; i < 28; ++i) c = (c << 1) | static_cast<uint32_t>(Bit(k, kPC1[i], 64));
  for (int i = 28; i < 56; ++i) d = (d << 1) | static_cast<uint32_t>(Bit(k, kPC1[i], 64));

  KeySchedule ks;
  for (int round = 0; round < 16; ++round) {
    const int s = kShifts[round];
    c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFFu;
    d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFFu;
    const uint64_t cd = (uint64_t{c} << 28) | d;
    for (int group = 0; group < 8; ++group) {
      uint8_t g = 0;
      for (int j = 0; j < 6; ++j)
        g = static_cast<uint8_t>((g << 1) | Bit(cd, kPC2[group * 6 + j], 56));
      ks.subkeys[round][group] = g;
    }
  }
  return ks;
}

uint64_t CryptBlock(const KeySchedule& schedule, uint64_t block, bool encrypt) {
  const uint64_t ip = Permute(kIPTable, block);
  uint32_t l = static_cast<uint32_t>(ip >> 32);
  uint32_t r = static_cast<uint32_t>(ip);
  for (int round = 0; round < 16; ++round) {
    const auto& k = schedule.subkeys[encrypt ? round : 15 - round];
    const uint32_t next = l ^ F(r, k);
    l = r;
    r = next;
  }
  // The last round's halves go out swapped (R16 L16).
  return Permute(kFPTable, (uint64_t{r} << 32) | l);
}

void CryptBlock(const KeySchedule& schedule, const uint8_t in[8], uint8_t out[8], bool encrypt) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  v = CryptBlock(schedule, v, encrypt);
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace kelv::des
