// SPDX-License-Identifier: MIT
// A key's 64-bit fingerprint, which the fingerprint set holds, inlined: the
// scan and the first read take one for nearly every line, most of them a
// few bytes long, where a call into the shared library and its checks cost
// as much as the hash.
#pragma once

#include <cstdint>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tarn::compare {

// Fingerprints are seeded so that they are not the XXH3 values that
// --hash XXH3_low32 judges.
inline constexpr std::uint64_t kFingerprintSeed = 0x7461726e636d7031u;

// XXH3 of the key with kFingerprintSeed; 1 in place of 0, which marks an
// empty slot of the set.
[[gnu::always_inline]] inline std::uint64_t key_fingerprint(const unsigned char* key,
                                                            std::uint32_t length) {
  // Most keys take XXH3's short path, called here directly: the compiler
  // does not inline the whole entry point, whose call would then be half
  // the cost of a short key. The value is the same.
  const std::uint64_t fp =
      length <= 16 ? XXH3_len_0to16_64b(key, length, XXH3_kSecret, kFingerprintSeed)
                   : XXH3_64bits_withSeed(key, length, kFingerprintSeed);
  return fp == 0 ? 1 : fp;
}

}  // namespace tarn::compare
