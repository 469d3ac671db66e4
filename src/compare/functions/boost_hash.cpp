// SPDX-License-Identifier: MIT
#include "functions/boost_hash.h"

namespace tarn::compare {
namespace {

// hash_detail::hash_mix_impl<64>::fn in 1.81.
inline std::uint64_t hash_mix_1_81(std::uint64_t x) {
  constexpr std::uint64_t m = 0x0e9846af9b1a615du;
  x ^= x >> 32;
  x *= m;
  x ^= x >> 32;
  x *= m;
  x ^= x >> 28;
  return x;
}

inline std::uint64_t combine_1_81(std::uint64_t seed, std::uint32_t word) {
  return hash_mix_1_81(seed + 0x9e3779b9u + word);
}

}  // namespace

std::uint64_t boost_hash_1_81(const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t seed = 0;
  for (; length >= 4; p += 4, length -= 4) {
    const std::uint32_t w = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                            std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    seed = combine_1_81(seed, w);
  }
  // The bytes left, with a 0x01 above them so that trailing zero bytes count.
  std::uint32_t w = 0;
  for (std::size_t i = 0; i < length; ++i) w |= std::uint32_t{p[i]} << (8 * i);
  w |= std::uint32_t{1} << (8 * length);
  return combine_1_81(seed, w);
}

std::uint64_t boost_hash_1_74(const void* data, std::size_t length) {
  constexpr std::uint64_t m = 0xc6a4a7935bd1e995u;
  const auto* p = static_cast<const signed char*>(data);
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < length; ++i) {
    // hash_value(char) is the char converted to size_t: sign-extended.
    std::uint64_t k = static_cast<std::uint64_t>(static_cast<std::int64_t>(p[i]));
    k *= m;
    k ^= k >> 47;
    k *= m;
    h ^= k;
    h *= m;
    h += 0xe6546b64u;
  }
  return h;
}

}  // namespace tarn::compare
