// SPDX-License-Identifier: MIT
#include "occupancy.h"

#include <algorithm>

#include "fullest_slot.h"

namespace tarn::stats {

std::uint64_t analysis_scratch_bytes(std::uint64_t keys, std::uint64_t slots) {
  return std::max({largest_mean_scratch_bytes(keys, slots), collisions_scratch_bytes(keys, slots),
                   pairs_scratch_bytes(keys, slots), chi_square_scratch_bytes(keys, slots)});
}

Occupancy analyse_occupancy(const Tally& counts) {
  Occupancy o;
  o.observed = counts;
  // The four tests below share this one expectation, so the n and m in the tally affect them all.
  o.expected = random_expectation(counts.keys, counts.slots);
  o.collisions_z = collisions_z(counts.collisions, o.expected);
  o.pairs_z = pairs_z(counts.pairs, o.expected);
  o.collisions_p_value = collisions_p_value(counts.collisions, o.expected);
  o.pairs_test = pairs_tails(counts.pairs, o.expected);
  return o;
}

Occupancy analyse_occupancy(std::span<const std::uint64_t> slots_holding,
                            std::uint64_t keys, std::uint64_t slots) {
  return analyse_occupancy(sparse_histogram(slots_holding), keys, slots);
}

Occupancy analyse_occupancy(std::span<const SlotCount> histogram, std::uint64_t keys,
                            std::uint64_t slots) {
  Tally counts = tally(histogram);
  // The caller's n and m replace the tally's sums, while collisions, pairs and the fullest slot
  // still come from the histogram.
  counts.keys = keys;
  counts.slots = slots;
  Occupancy o = analyse_occupancy(counts);
  // Set after the call above, which returns a new Occupancy with chi_square at its default of dof
  // 0 and p-value 1.
  o.chi_square = occupancy_chi_square(histogram, keys, slots);
  return o;
}

}  // namespace tarn::stats
