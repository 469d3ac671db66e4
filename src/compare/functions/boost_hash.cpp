// SPDX-License-Identifier: MIT
#include "functions/boost_hash.h"

#include <algorithm>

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

// hash_value(char) is the char converted to size_t, sign-extended as
// x86-64's signed char is, then the 64-bit MurmurHash2 step of the old
// hash_combine mixes it alone before it meets the seed: kChar1_74[c] is
// that mixed value of byte c.
constexpr std::uint64_t kMurmur2 = 0xc6a4a7935bd1e995u;

struct CharTable {
  std::uint64_t mixed[256];
  constexpr CharTable() : mixed() {
    for (int c = 0; c < 256; ++c) {
      std::uint64_t k = static_cast<std::uint64_t>(
          static_cast<std::int64_t>(static_cast<signed char>(c)));
      k *= kMurmur2;
      k ^= k >> 47;
      k *= kMurmur2;
      mixed[c] = k;
    }
  }
};
constexpr CharTable kChar1_74;

inline std::uint64_t step_1_74(std::uint64_t h, unsigned char c) {
  h ^= kChar1_74.mixed[c];
  h *= kMurmur2;
  return h + 0xe6546b64u;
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
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < length; ++i) h = step_1_74(h, p[i]);
  return h;
}

void boost_hash_1_74_batch(const unsigned char* const* keys, const std::uint32_t* lengths,
                           std::size_t n, std::uint64_t* out) {
  // Each step waits on the last one's multiply: four keys side by side
  // keep the multiplier busy.
  constexpr std::size_t kLanes = 4;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    std::uint64_t h[kLanes] = {};
    std::uint32_t common = lengths[i];
    for (std::size_t l = 1; l < kLanes; ++l) common = std::min(common, lengths[i + l]);
    for (std::uint32_t j = 0; j < common; ++j) {
      for (std::size_t l = 0; l < kLanes; ++l) h[l] = step_1_74(h[l], keys[i + l][j]);
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
      for (std::uint32_t j = common; j < lengths[i + l]; ++j) {
        h[l] = step_1_74(h[l], keys[i + l][j]);
      }
      out[i + l] = h[l];
    }
  }
  for (; i < n; ++i) out[i] = boost_hash_1_74(keys[i], lengths[i]);
}

}  // namespace tarn::compare
