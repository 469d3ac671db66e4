// SPDX-License-Identifier: MIT
// Table-driven CRC-32 in the reflected convention (register shifts right,
// bytes enter at the low end), initial register 0xFFFFFFFF, result complemented.
// Every instance returns what the bit-at-a-time definition gives: for each
// byte v, r ^= v, then eight times r = (r >> 1) ^ (r & 1 ? P : 0); result ~r,
// with P the instance's reflected polynomial.
//
// Each instance reads its own table set, which is zero until its build has
// run: an instance called before its build returns a value that is not its
// CRC. The builds write identical values if run again; run them before any
// thread hashes, since the sets are read without locks afterwards. All
// instances read exactly `length` bytes at `data` (any address), keep no
// state, allocate nothing and accept a length of 0 (which gives 0).
#pragma once

#include <cstdint>

namespace tarn {

// The lookup tables of one instance: Slices rows of 256 entries in one array,
// row k holding T_k. T_0[i] is the register after the byte value i entered a
// zero register; T_k[i] is the register after the byte i followed by k zero
// bytes, that is (T_{k-1}[i] >> 8) ^ T_0[T_{k-1}[i] & 0xFF].
template <unsigned Slices>
struct CrcTableSet {
  static_assert(Slices == 4 || Slices == 8);
  alignas(64) std::uint32_t rows[Slices][256];
};
static_assert(sizeof(CrcTableSet<8>) == 8192);
static_assert(sizeof(CrcTableSet<4>) == 4096);

// Fills the sets of the four slicing-by-8 instances, in the order
// 0xBA0DC66B, 0x90022004, 0x82F63B78, 0x8F6E37A0; for each, row T_0 complete
// before rows T_1 to T_7.
void build_crc_8slice_tables();

// Fills the set of CRC32_4slice (T_0, then T_1 to T_3).
void build_crc32_4slice_tables();

// Slicing-by-8 instances: 8-byte blocks from the first byte as two
// little-endian words (at any alignment) with eight independent lookups, then
// the last 1 to 7 bytes in one step of the same eight lookups; inputs below 4
// bytes go one byte at a time. Need build_crc_8slice_tables.

// Reflected polynomial 0x8F6E37A0 (normal 0x05EC76F1); "123456789" gives
// 0xAE1FA5B5. The third of Tarn's hash functions.
std::uint32_t CRC32C2_8slice(const void* data, std::uint32_t length);
// CRC-32C (CRC-32/ISCSI), reflected 0x82F63B78; "123456789" gives 0xE3069283.
std::uint32_t CRC32C_8slice(const void* data, std::uint32_t length);
// Reflected 0xBA0DC66B (normal 0xD663B05D); "123456789" gives 0xDE79F261.
std::uint32_t CRC32_BA0DC66B_8slice(const void* data, std::uint32_t length);
// Reflected 0x90022004 (normal 0x20044009); "123456789" gives 0x6BC4F277.
std::uint32_t CRC32_90022004_8slice(const void* data, std::uint32_t length);

// The standard CRC-32 (CRC-32/ISO-HDLC, as zlib's crc32), reflected
// 0xEDB88320, by slicing-by-4: 4-byte words at any alignment, then one 16-bit
// step and one byte step as the length's low bits say; "123456789" gives
// 0xCBF43926. Needs build_crc32_4slice_tables.
std::uint32_t CRC32_4slice(const void* data, std::uint32_t length);

// Read-only views of the table sets, for inspection and tests.
const CrcTableSet<8>& crc32c2_8slice_tables();
const CrcTableSet<8>& crc32c_8slice_tables();
const CrcTableSet<8>& crc32_ba0dc66b_8slice_tables();
const CrcTableSet<8>& crc32_90022004_8slice_tables();
const CrcTableSet<4>& crc32_4slice_tables();

}  // namespace tarn
