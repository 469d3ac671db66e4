// SPDX-License-Identifier: MIT
// The key lengths of an input and how many keys have each: one entry a
// length met, so that a few long keys take a few entries, not one for every
// length up to theirs.
#pragma once

#include <cstdint>
#include <vector>

namespace tarn::compare {

struct LengthCount {
  std::uint32_t length = 0;
  std::uint64_t keys = 0;  // above 0
  bool operator==(const LengthCount&) const = default;
};

// Ascending lengths, each once.
using LengthCounts = std::vector<LengthCount>;

}  // namespace tarn::compare
