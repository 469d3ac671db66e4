// SPDX-License-Identifier: MIT
// One table against the random hash: every law's figures and tests of its
// occupancy, in one call per table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "collisions.h"
#include "expectation.h"
#include "histogram.h"
#include "occupancy_chi_square.h"
#include "pairs.h"

namespace tarn::stats {

// Every figure of one table against the random hash's.
struct Occupancy {
  Tally observed;
  RandomExpectation expected;
  std::optional<double> collisions_z, pairs_z;  // absent where certain
  double collisions_p_value = 1;  // collisions_p_value()
  Tails pairs_test{1, 1, 1};      // pairs_tails()
  ChiSquare chi_square{0, 0, 1};  // dof 0 without a histogram
};

// The figures of a table with n keys in m slots from its occupancy
// histogram (as for tally(); its sums must be n and m). This is the one call
// per table: a histogram of any length will do (the work is linear in it).
Occupancy analyse_occupancy(std::span<const std::uint64_t> slots_holding,
                            std::uint64_t keys, std::uint64_t slots);
// The same from a sparse histogram; the work is linear in its entries.
Occupancy analyse_occupancy(std::span<const SlotCount> histogram, std::uint64_t keys,
                            std::uint64_t slots);

// The most heap memory one analyse_occupancy call takes for n keys in m
// slots beside the histogram it is given, whatever the counts: the largest
// of the tables of its exact laws (the fullest slot's up to
// kExactLargestKeys keys, the occupied slots', the pairs' joint law and
// their shapes, the chi-square's cells), each given back before the next
// is made.
std::uint64_t analysis_scratch_bytes(std::uint64_t keys, std::uint64_t slots);

// The same without a histogram, from counts taken elsewhere (a table whose
// histogram was not kept: its chi-square has dof 0 and is not tested; the
// collisions and pairs are).
Occupancy analyse_occupancy(const Tally& counts);

}  // namespace tarn::stats
