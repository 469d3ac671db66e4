// SPDX-License-Identifier: MIT
// Timing each function over the sampled keys, in file order: the speed on
// the input's own mix of key lengths.
#pragma once

#include <span>

#include "scan/counting.h"
#include "functions/functions.h"
#include "report/report.h"

namespace tarn::compare {

inline constexpr unsigned kSpeedRounds = 5;

// Each round times every function once over the whole sample, the functions
// in turn, so that a noisy moment spreads over all of them; each function's
// figure is its median round.
// The sample may come in pieces (in input order); `whole` says that it holds
// every key of the input.
Speed time_functions(std::span<const HashFunction> functions,
                     std::span<const KeySample> sample, bool whole,
                     unsigned rounds = kSpeedRounds);

}  // namespace tarn::compare
