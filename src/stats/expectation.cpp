// SPDX-License-Identifier: MIT
#include "expectation.h"

#include <cmath>

#include "free_slots.h"
#include "fullest_slot.h"
#include "pairs.h"

namespace tarn::stats {

// Fills one summary from three independent calculations, taking the free-slot figures first
// because they are needed even for an empty table.
RandomExpectation random_expectation(std::uint64_t keys, std::uint64_t slots) {
  RandomExpectation e{};
  e.keys = keys;
  e.slots = slots;
  const FreeSlots f = free_slots(keys, slots);
  e.occupied_mean = f.occupied_mean;
  e.occupied_variance = f.occupied_variance;
  e.free_mean = f.free_mean;
  e.collisions_mean = f.collisions_mean;
  e.collisions_sd = std::sqrt(f.occupied_variance);
  // The zeros from e{} stand for the fullest slot and pairs here; 0 keys in 8 slots still report
  // free_mean 8.
  if (keys == 0) return e;
  e.largest_mean = largest_mean(keys, slots);
  const PairsMoments pairs = pairs_moments(keys, slots);
  e.pairs_mean = pairs.mean;
  e.pairs_sd = pairs.sd;
  return e;
}

}  // namespace tarn::stats
