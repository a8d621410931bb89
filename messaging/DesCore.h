#pragma once
// The Data Encryption Standard (FIPS 46-3) on 8-byte blocks, the one DES of
// the program: both client body ciphers run on it. Blocks and keys are bytes
// with bit 1 of the standard being the most significant bit of byte 0; the low
// bit of every key byte (parity) is ignored.
//
// A schedule is made once per call of a cipher and lives on the caller's
// stack; the tables are constants, so any number of threads may cipher at once.

#include <array>
#include <cstdint>

namespace kelv::des {

// The 16 round subkeys, each as its eight 6-bit groups (one per S-box).
struct KeySchedule {
  std::array<std::array<uint8_t, 8>, 16> subkeys{};
};

KeySchedule MakeKeySchedule(const uint8_t key[8]);

// One block, standard byte order (byte 0 holds bits 1..8). in and out may be
// the same buffer.
void CryptBlock(const KeySchedule& schedule, const uint8_t in[8], uint8_t out[8], bool encrypt);

// The same on a block held as a big-endian 64-bit number (bit 1 = bit 63).
uint64_t CryptBlock(const KeySchedule& schedule, uint64_t block, bool encrypt);

}  // namespace kelv::des
