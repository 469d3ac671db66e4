// SPDX-License-Identifier: MIT
#include "functions/absl_hash.h"

#include <cstring>

namespace tarn::compare {
namespace {

// Hashes a byte string in two layers that share one 128-bit multiply-and-fold. The state starts at
// the seed, combine_contiguous folds the bytes into it, and a last mix adds the length. Up to 16
// bytes are packed straight into one or two words, while longer input goes through low_level_hash,
// which takes the seed again for each piece. No state is kept between calls.
constexpr std::uint64_t kMul = 0x9ddfea08eb382d69u;
constexpr std::size_t kChunk = 1024;  // PiecewiseChunkSize()
// LowLevelHash's salt: digits of pi (kHashSalt in absl/hash/internal/hash.cc).
constexpr std::uint64_t kSalt[5] = {0x243F6A8885A308D3u, 0x13198A2E03707344u,
                                    0xA4093822299F31D0u, 0x082EFA98EC4E6C89u,
                                    0x452821E638D01377u};

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// lo ^ hi of the 128-bit product.
inline std::uint64_t fold_product(std::uint64_t a, std::uint64_t b) {
  // Widening one operand first keeps the high half of the product. With a = 2^63 and b = 4 the
  // product is 2^65: low half 0, high half 2, result 2.
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

// MixingHashState::Mix: the sum taken in 64 bits, then multiplied.
inline std::uint64_t mix(std::uint64_t state, std::uint64_t v) {
  return fold_product(state + v, kMul);
}

std::uint64_t low_level_hash(const unsigned char* p, std::size_t len, std::uint64_t seed) {
  const std::uint64_t starting_length = len;
  std::uint64_t state = seed ^ kSalt[0];
  // Strictly more than 64, here and in the loop, so that 1 to 64 bytes remain for the steps below:
  // 128 bytes take one round and leave 64.
  if (len > 64) {
    std::uint64_t duplicated = state;
    do {
      const std::uint64_t cs0 = fold_product(load64(p) ^ kSalt[1], load64(p + 8) ^ state);
      const std::uint64_t cs1 = fold_product(load64(p + 16) ^ kSalt[2], load64(p + 24) ^ state);
      state = cs0 ^ cs1;
      const std::uint64_t ds0 =
          fold_product(load64(p + 32) ^ kSalt[3], load64(p + 40) ^ duplicated);
      const std::uint64_t ds1 =
          fold_product(load64(p + 48) ^ kSalt[4], load64(p + 56) ^ duplicated);
      duplicated = ds0 ^ ds1;
      p += 64;
      len -= 64;
    } while (len > 64);
    state ^= duplicated;
  }
  for (; len > 16; p += 16, len -= 16) {
    state = fold_product(load64(p) ^ kSalt[1], load64(p + 8) ^ state);
  }
  std::uint64_t a = 0, b = 0;
  if (len > 8) {
    a = load64(p);
    b = load64(p + len - 8);
  } else if (len > 3) {
    a = load32(p);
    b = load32(p + len - 4);
  } else if (len > 0) {
    a = std::uint64_t{p[0]} << 16 | std::uint64_t{p[len >> 1]} << 8 | p[len - 1];
  }
  const std::uint64_t w = fold_product(a ^ kSalt[1], b ^ state);
  return fold_product(w, kSalt[1] ^ starting_length);
}

// MixingHashState::CombineContiguousImpl for an 8-byte size_t, with the
// large path's 1,024-byte pieces.
std::uint64_t combine_contiguous(std::uint64_t state, const unsigned char* p, std::size_t len,
                                 std::uint64_t seed) {
  if (len > kChunk) {
    // 2,500 bytes give two pieces and leave 452; 2,048 give two and leave none, and the state then
    // returns without a further mix.
    for (; len >= kChunk; p += kChunk, len -= kChunk) {
      state = mix(state, low_level_hash(p, kChunk, seed));
    }
  }
  std::uint64_t v;
  if (len > 16) {
    v = low_level_hash(p, len, seed);
  } else if (len > 8) {
    // Read9To16: the first 8 bytes, then the rest shifted down, zero padded.
    state = mix(state, load64(p));
    v = load64(p + len - 8) >> (128 - len * 8);
  } else if (len >= 4) {
    // For 6 bytes, bytes 2 to 5 move up 16 bits and meet bytes 0 to 3; the two shared bytes land
    // on themselves, so the OR does not change them.
    v = load32(p + len - 4) << ((len - 4) * 8) | load32(p);
  } else if (len > 0) {
    // The little-endian word of 1 to 3 bytes. The keys 61 and 61 00 both give 0x61; only the
    // length mixed in afterwards tells them apart.
    v = std::uint64_t{p[0]} | std::uint64_t{p[len / 2]} << (len / 2 * 8) |
        std::uint64_t{p[len - 1]} << ((len - 1) * 8);
  } else {
    return state;  // no bytes: no change
  }
  return mix(state, v);
}

}  // namespace

std::uint64_t absl_hash_20220623(const void* data, std::size_t length, std::uint64_t seed) {
  const std::uint64_t state =
      combine_contiguous(seed, static_cast<const unsigned char*>(data), length, seed);
  return mix(state, length);  // then the size, as one 8-byte integer
}

}  // namespace tarn::compare
