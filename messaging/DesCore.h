#pragma once
// The Data Encryption Standard (FIPS 46-3) on 8-byte blocks, the one DES of
// the program: both client body ciphers run on it. Blocks and keys are bytes
// with bit 1 of the standard being the most significant bit of byte 0; the low
// bit of every key byte (parity) is ignored.
//
// The rounds use eight combined S-box and permutation tables and subkeys laid
// out where the rounds read them, and runs of blocks are ciphered several at a
// time so that their rounds overlap. The tables are constants and schedules
// are values, so any number of threads may cipher at once.

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelv::des {

// The 16 round subkeys, each a pair of 32-bit words: word 0 holds the 6-bit
// groups of S-boxes 1, 3, 5, 7 and word 1 those of S-boxes 2, 4, 6, 8, one
// group in the low six bits of each byte, most significant byte first.
struct KeySchedule {
  std::array<std::array<uint32_t, 2>, 16> subkeys{};
};

KeySchedule MakeKeySchedule(const uint8_t key[8]);

// The schedule of key from a small cache of this thread's recent keys: the
// client key is the same for every body, so its schedule is made once per
// thread. The reference stays valid until this thread asks for several other
// keys; copy it to keep it longer.
const KeySchedule& CachedKeySchedule(const uint8_t key[8]);

// One block, standard byte order (byte 0 holds bits 1..8). in and out may be
// the same buffer.
void CryptBlock(const KeySchedule& schedule, const uint8_t in[8], uint8_t out[8], bool encrypt);

// The same on a block held as a big-endian 64-bit number (bit 1 = bit 63).
uint64_t CryptBlock(const KeySchedule& schedule, uint64_t block, bool encrypt);

// ECB over `blocks` whole blocks. in and out are the same buffer or do not
// overlap.
void CryptBlocks(const KeySchedule& schedule, const uint8_t* in, uint8_t* out, size_t blocks,
                 bool encrypt);

// Two ECB passes in one sweep: every block goes through `first`, then the
// result through `second`, both in the direction given. Same buffer rules.
void CryptBlocksTwice(const KeySchedule& first, const KeySchedule& second, const uint8_t* in,
                      uint8_t* out, size_t blocks, bool encrypt);

}  // namespace kelv::des
