// SPDX-License-Identifier: MIT
// A table's occupancy histogram, [k] = the slots holding k keys, what the
// laws' tests read of it (tally), and the random hash's: each slot's count
// is Binomial(n, 1/m), P(k) = C(n,k) m^-k (1 - 1/m)^(n-k), and
// E[slots holding k keys] = m P(k).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pairs.h"

namespace tarn::stats {

// The expected occupancy histogram: [k] = m * P(k), the number of slots that
// hold exactly k keys, for k = 0 .. up_to - 1 (0 past k = n).
std::vector<double> expected_occupancy(std::uint64_t keys, std::uint64_t slots,
                                       std::size_t up_to);
// The same for k = from .. from + out.size() - 1, into `out`: a long
// histogram in pieces. P(k) rises to its mode and falls past it, so the
// entries beyond the first that underflows to 0, on either side of the mode,
// are 0 and are not computed.
void expected_occupancy(std::uint64_t keys, std::uint64_t slots, std::uint64_t from,
                        std::span<double> out);

// One entry of a sparse occupancy histogram: `slots` slots hold `keys` keys
// each. A table of few slots with very many keys each has a histogram of
// millions of entries, nearly all 0; its sparse form has at most one entry
// per slot, and at most d + 1 for n keys, d(d + 1) / 2 <= n (d distinct
// counts above 0 hold at least 1 + 2 + ... + d keys).
struct SlotCount {
  std::uint64_t keys = 0;
  std::uint64_t slots = 0;
  bool operator==(const SlotCount&) const = default;
};

// The sparse form of a histogram: its entries above 0, ascending.
std::vector<SlotCount> sparse_histogram(std::span<const std::uint64_t> slots_holding);

// What one table's occupancy histogram says: the counts (slots = sum of
// slots_holding[k], keys = sum of k slots_holding[k]).
struct Tally {
  std::uint64_t keys = 0, slots = 0;
  std::uint64_t free = 0;
  std::uint64_t collisions = 0;  // keys - slots in use
  std::uint64_t largest = 0;     // keys in the fullest slot
  std::uint64_t largest_slots = 0;  // slots holding that many
  Pairs pairs = 0;
};

// The counts of a histogram: [k] = slots holding k keys, k = 0 .. largest
// (trailing zeros allowed). The sums must fit 64 bits (and pairs 128).
Tally tally(std::span<const std::uint64_t> slots_holding);
// The same from a sparse histogram.
Tally tally(std::span<const SlotCount> histogram);

}  // namespace tarn::stats
