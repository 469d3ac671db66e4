// SPDX-License-Identifier: MIT
// Timing each function over the sampled keys, in file order: the speed on
// the input's own mix of key lengths.
#pragma once

#include <span>

#include "counting.h"
#include "hashes.h"
#include "report.h"

namespace tarn::compare {

inline constexpr unsigned kSpeedRounds = 5;
// Keys kept for timing: the input's first keys up to this many bytes.
inline constexpr std::uint64_t kSampleLimit = std::uint64_t{1} << 30;

// Each round times every function once over the whole sample, the functions
// in turn, so that a noisy moment spreads over all of them; each function's
// figure is its median round.
Speed time_functions(std::span<const HashFunction> functions,
                     const KeySample& sample, unsigned rounds = kSpeedRounds);

}  // namespace tarn::compare
