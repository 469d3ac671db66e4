// SPDX-License-Identifier: MIT
// The 64-bit functions tarn-compare can judge: the peers that return 64 bits
// and the hashers that real tables get by default, each as the table reads
// it, with nothing truncated. Every entry maps (bytes, 32-bit length) to 64
// bits.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "functions/batch.h"

namespace tarn::compare {

using WideHashFn = std::uint64_t (*)(const void* data, std::uint32_t length);

struct WideHash {
  std::string_view name;        // the --hash name
  WideHashFn fn;
  std::string_view stands_for;  // the function, its library and release
  HashBatchFn batch;            // fn over several keys (functions/functions.h)
};

// In display order: XXH3_64bits, XXH64, wyhash, std_hash, absl::Hash under
// each of kAbslSeeds, boost::hash 1.81 and 1.74, CPython's str hash, Rust's
// SipHash-1-3 and FxHash.
std::span<const WideHash> wide_hashes();

}  // namespace tarn::compare
