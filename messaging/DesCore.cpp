#include "messaging/DesCore.h"

#include <bit>
#include <cstring>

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

constexpr uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
constexpr uint32_t Rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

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

// The printed permutation IP and its inverse, bit by bit: the yardstick the
// fast forms below are checked against while compiling.
constexpr uint64_t PermuteByTable(uint64_t v) {
  uint64_t r = 0;
  for (int out = 1; out <= 64; ++out) r |= Bit(v, kIP[out - 1], 64) << (64 - out);
  return r;
}
constexpr uint64_t InversePermuteByTable(uint64_t v) {
  uint64_t r = 0;
  for (int out = 1; out <= 64; ++out) r |= Bit(v, out, 64) << (64 - kIP[out - 1]);
  return r;
}

// Inside the rounds a half is held rotated left by one bit. The expansion E
// gives S-box i the bits 4i .. 4i+5 of the half (1-based, 0 standing for 32
// and 33 for 1); in the rotated half those are the low six bits of one byte:
// of the half itself for boxes 2, 4, 6, 8 and of the half rotated right by
// four for boxes 1, 3, 5, 7. So E costs one rotation, and the subkey groups
// sit in the same bytes (see KeySchedule).

// Exchanges the bits of a selected by mask m, shifted down by n, with the
// bits of b under m. A chain of these moves bits between the halves.
constexpr void SwapBits(uint32_t& a, uint32_t& b, int n, uint32_t m) {
  const uint32_t t = ((a >> n) ^ b) & m;
  b ^= t;
  a ^= t << n;
}

// IP of a big-endian block into the two rotated halves L0, R0.
constexpr void InitialPermutation(uint64_t block, uint32_t& l, uint32_t& r) {
  l = static_cast<uint32_t>(block >> 32);
  r = static_cast<uint32_t>(block);
  SwapBits(l, r, 4, 0x0F0F0F0Fu);
  SwapBits(l, r, 16, 0x0000FFFFu);
  SwapBits(r, l, 2, 0x33333333u);
  SwapBits(r, l, 8, 0x00FF00FFu);
  r = Rotl(r, 1);
  const uint32_t t = (l ^ r) & 0xAAAAAAAAu;
  l ^= t;
  r ^= t;
  l = Rotl(l, 1);
}

// IP^-1 of the rotated pre-output halves (R16 first, then L16).
constexpr uint64_t FinalPermutation(uint32_t first, uint32_t second) {
  uint32_t x = Rotr(first, 1);
  uint32_t y = second;
  const uint32_t t = (x ^ y) & 0xAAAAAAAAu;
  x ^= t;
  y ^= t;
  y = Rotr(y, 1);
  SwapBits(y, x, 8, 0x00FF00FFu);
  SwapBits(y, x, 2, 0x33333333u);
  SwapBits(x, y, 16, 0x0000FFFFu);
  SwapBits(x, y, 4, 0x0F0F0F0Fu);
  return (uint64_t{x} << 32) | y;
}

// Both chains are linear in the bits, so agreeing with the printed table on
// every single-bit block proves them equal to it on every block.
constexpr bool PermutationsMatchTheTable() {
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t v = uint64_t{1} << bit;
    const uint64_t p = PermuteByTable(v);
    uint32_t l = 0, r = 0;
    InitialPermutation(v, l, r);
    if (l != Rotl(static_cast<uint32_t>(p >> 32), 1) || r != Rotl(static_cast<uint32_t>(p), 1))
      return false;
    if (FinalPermutation(Rotl(static_cast<uint32_t>(p >> 32), 1),
                         Rotl(static_cast<uint32_t>(p), 1)) != v)
      return false;
    if (InversePermuteByTable(p) != v) return false;
  }
  return true;
}
static_assert(PermutationsMatchTheTable(), "the fast IP or IP^-1 differs from the table");

// S-box i followed by P, in the rotated form, indexed by a whole byte whose
// low six bits are the box's input (the outer two bits pick the row, the inner
// four the column). The top two bits of the byte are other bits of the half
// and change nothing: indexing by the byte spares masking it in every round,
// for tables of 8 KiB that still sit in the first-level cache.
using SpTable = std::array<std::array<uint32_t, 256>, 8>;

constexpr SpTable MakeSpTable() {
  SpTable t{};
  for (int box = 0; box < 8; ++box)
    for (int b = 0; b < 256; ++b) {
      const int v = b & 0x3F;
      const int row = ((v >> 4) & 2) | (v & 1);
      const int col = (v >> 1) & 0xF;
      const uint32_t s = static_cast<uint32_t>(kS[box][row][col]) << (28 - 4 * box);
      uint32_t p = 0;
      for (int out = 1; out <= 32; ++out)
        if (Bit(s, kP[out - 1], 32)) p |= uint32_t{1} << (32 - out);
      t[box][b] = Rotl(p, 1);
    }
  return t;
}
alignas(64) constexpr SpTable kSP = MakeSpTable();

// Where S-box group g (0..7) of a subkey goes: word g % 2, byte g / 2 counted
// from the most significant end.
constexpr int GroupWord(int g) { return g % 2; }
constexpr int GroupShift(int g) { return 24 - 8 * (g / 2); }

// PC2 by tables: the 56-bit C||D in eight 7-bit pieces, each piece's share of
// the two subkey words (word 0 high, word 1 low).
using Pc2Table = std::array<std::array<uint64_t, 128>, 8>;

constexpr Pc2Table MakePc2Table() {
  Pc2Table t{};
  for (int out = 1; out <= 48; ++out) {
    const int in = kPC2[out - 1];  // 1-based in C||D
    const int piece = (in - 1) / 7;
    const int bitInPiece = 6 - (in - 1) % 7;
    const int group = (out - 1) / 6;
    const int bitInGroup = 5 - (out - 1) % 6;
    const int pos = GroupShift(group) + bitInGroup + (GroupWord(group) == 0 ? 32 : 0);
    for (int v = 0; v < 128; ++v)
      if ((v >> bitInPiece) & 1) t[piece][v] |= uint64_t{1} << pos;
  }
  return t;
}
constexpr Pc2Table kPC2Table = MakePc2Table();

// f(R, K) on a rotated half.
inline uint32_t F(uint32_t r, const std::array<uint32_t, 2>& k) {
  const uint32_t w = Rotr(r, 4) ^ k[0];
  const uint32_t v = r ^ k[1];
  return kSP[0][w >> 24] | kSP[2][(w >> 16) & 0xFF] | kSP[4][(w >> 8) & 0xFF] |
         kSP[6][w & 0xFF] | kSP[1][v >> 24] | kSP[3][(v >> 16) & 0xFF] |
         kSP[5][(v >> 8) & 0xFF] | kSP[7][v & 0xFF];
}

// The 16 rounds on N blocks at once: the blocks are independent, so the
// processor works on all of them while each one waits for its table loads.
template <bool Encrypt, size_t N>
inline void Rounds(const KeySchedule& ks, uint32_t (&l)[N], uint32_t (&r)[N]) {
#pragma GCC unroll 8
  for (int round = 0; round < 16; round += 2) {
    const auto& k1 = ks.subkeys[Encrypt ? round : 15 - round];
    const auto& k2 = ks.subkeys[Encrypt ? round + 1 : 14 - round];
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) l[i] ^= F(r[i], k1);
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) r[i] ^= F(l[i], k2);
  }
}

inline uint64_t LoadBigEndian(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

inline void StoreBigEndian(uint64_t v, uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// N blocks from in to out, through each of the schedules in turn.
template <bool Encrypt, size_t N, size_t Passes>
inline void CryptGroup(const KeySchedule* const (&schedules)[Passes], const uint8_t* in,
                       uint8_t* out) {
  uint32_t l[N], r[N];
#pragma GCC unroll 8
  for (size_t i = 0; i < N; ++i) InitialPermutation(LoadBigEndian(in + 8 * i), l[i], r[i]);
  for (size_t p = 0; p < Passes; ++p) {
    Rounds<Encrypt>(*schedules[p], l, r);
    if (p + 1 < Passes) {
      // Between passes IP^-1 then IP cancel out; only the halves swap.
      for (size_t i = 0; i < N; ++i) {
        const uint32_t t = l[i];
        l[i] = r[i];
        r[i] = t;
      }
    }
  }
#pragma GCC unroll 8
  for (size_t i = 0; i < N; ++i) StoreBigEndian(FinalPermutation(r[i], l[i]), out + 8 * i);
}

// Four blocks at a time is where the overlap stops paying on common cores.
constexpr size_t kGroup = 4;

template <bool Encrypt, size_t Passes>
void CryptRun(const KeySchedule* const (&schedules)[Passes], const uint8_t* in, uint8_t* out,
              size_t blocks) {
  size_t b = 0;
  for (; b + kGroup <= blocks; b += kGroup)
    CryptGroup<Encrypt, kGroup>(schedules, in + 8 * b, out + 8 * b);
  for (; b < blocks; ++b) CryptGroup<Encrypt, 1>(schedules, in + 8 * b, out + 8 * b);
}

template <size_t Passes>
void CryptRun(const KeySchedule* const (&schedules)[Passes], const uint8_t* in, uint8_t* out,
              size_t blocks, bool encrypt) {
  if (encrypt) CryptRun<true>(schedules, in, out, blocks);
  else CryptRun<false>(schedules, in, out, blocks);
}

}  // namespace

KeySchedule MakeKeySchedule(const uint8_t key[8]) {
  const uint64_t k = LoadBigEndian(key);
  uint32_t c = 0, d = 0;
  for (int i = 0; i < 28; ++i) c = (c << 1) | static_cast<uint32_t>(Bit(k, kPC1[i], 64));
  for (int i = 28; i < 56; ++i) d = (d << 1) | static_cast<uint32_t>(Bit(k, kPC1[i], 64));

  KeySchedule ks;
  for (int round = 0; round < 16; ++round) {
    const int s = kShifts[round];
    c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFFu;
    d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFFu;
    const uint64_t cd = (uint64_t{c} << 28) | d;
    uint64_t words = 0;
    for (int piece = 0; piece < 8; ++piece) words |= kPC2Table[piece][(cd >> (49 - 7 * piece)) & 0x7F];
    ks.subkeys[round] = {static_cast<uint32_t>(words >> 32), static_cast<uint32_t>(words)};
  }
  return ks;
}

const KeySchedule& CachedKeySchedule(const uint8_t key[8]) {
  struct Entry {
    uint64_t key = 0;
    bool used = false;
    KeySchedule schedule;
  };
  // The client key, the two-pass cipher's second key and room for a caller
  // with a key of its own; replaced in turn.
  constexpr size_t kEntries = 4;
  thread_local Entry entries[kEntries];
  thread_local size_t next = 0;
  const uint64_t k = LoadBigEndian(key);
  for (auto& e : entries)
    if (e.used && e.key == k) return e.schedule;
  Entry& e = entries[next];
  next = (next + 1) % kEntries;
  e.key = k;
  e.used = true;
  e.schedule = MakeKeySchedule(key);
  return e.schedule;
}

uint64_t CryptBlock(const KeySchedule& schedule, uint64_t block, bool encrypt) {
  uint8_t b[8];
  StoreBigEndian(block, b);
  CryptBlock(schedule, b, b, encrypt);
  return LoadBigEndian(b);
}

void CryptBlock(const KeySchedule& schedule, const uint8_t in[8], uint8_t out[8], bool encrypt) {
  const KeySchedule* const one[1] = {&schedule};
  if (encrypt) CryptGroup<true, 1>(one, in, out);
  else CryptGroup<false, 1>(one, in, out);
}

void CryptBlocks(const KeySchedule& schedule, const uint8_t* in, uint8_t* out, size_t blocks,
                 bool encrypt) {
  const KeySchedule* const one[1] = {&schedule};
  CryptRun(one, in, out, blocks, encrypt);
}

void CryptBlocksTwice(const KeySchedule& first, const KeySchedule& second, const uint8_t* in,
                      uint8_t* out, size_t blocks, bool encrypt) {
  const KeySchedule* const two[2] = {&first, &second};
  CryptRun(two, in, out, blocks, encrypt);
}

}  // namespace kelv::des
