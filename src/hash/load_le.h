// Unaligned little-endian loads. Every multi-byte read of key bytes in the
// hash module goes through these helpers: memcpy compiles to one plain load on
// hosts that allow unaligned access and stays correct on those that do not,
// and the byte swap is compiled in only on big-endian hosts.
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

inline std::uint32_t load_le16(const unsigned char* p) {
  std::uint16_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) {
    value = __builtin_bswap16(value);
  }
  return value;
}

}  // namespace tarn::detail
