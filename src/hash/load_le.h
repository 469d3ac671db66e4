// SPDX-License-Identifier: MIT
// Unaligned little-endian loads. Every multi-byte read of key bytes in the
// hash module goes through these helpers: memcpy compiles to one plain load on
// hosts that allow unaligned access and stays correct on those that do not,
// and the byte swap is compiled in only on big-endian hosts.
//
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tarn::detail {

inline std::uint32_t load_le32(const unsigned char* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) {
    value = __builtin_bswap32(value);
  }
  return value;
}

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) {
    value = __builtin_bswap64(value);
  }
  return value;
}

inline std::uint32_t load_le16(const unsigned char* p) {
  std::uint16_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) {
    value = __builtin_bswap16(value);
  }
  return value;
}

// 1 when x >= k, else 0 (k from 1 to 2^32 - 1), from the carry of a 64-bit
// sum. A compare would do, but compilers set its result into a byte
// register, and on some cores that write waits for the register's previous
// value: a caller's unrelated value (say, the sum of earlier hashes) then
// becomes an input of the hash.
inline std::uint32_t at_least(std::uint32_t x, std::uint32_t k) {
  return static_cast<std::uint32_t>((std::uint64_t{x} + (0x100000000u - k)) >>
                                    32);
}

}  // namespace tarn::detail
