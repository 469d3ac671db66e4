// SPDX-License-Identifier: MIT
// A hash function's batch form: its values of n keys (keys[i], lengths[i])
// into out[i], a 32-bit value in the low half. It gives what n calls give,
// in one call whose loop is the function's own, so that a caller pays one
// indirect call for the batch and the function may hash several keys side
// by side. Each key has kBatchSlack readable bytes after it (their values
// do not matter), so that a batch form may take the library's forms that
// read a few bytes past the key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::compare {

inline constexpr std::uint32_t kBatchSlack = 16;

using HashBatchFn = void (*)(const unsigned char* const* keys, const std::uint32_t* lengths,
                             std::size_t n, std::uint64_t* out);

// The batch form of F, a call of it a key.
template <auto F>
void batch_of(const unsigned char* const* keys, const std::uint32_t* lengths, std::size_t n,
              std::uint64_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = F(keys[i], lengths[i]);
}

}  // namespace tarn::compare
