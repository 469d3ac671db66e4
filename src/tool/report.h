// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "run_state.h"

namespace tarn {

// Statistics of one slot table; all fields wrap modulo 2^32.
struct SlotStats {
  std::uint32_t free_slots = 0;       // counters equal to 0
  std::uint32_t max_count = 0;        // highest counter value
  std::uint32_t max_count_slots = 0;  // counters equal to max_count
  std::uint32_t collisions = 0;       // sum of (counter - 1) over counters > 1
};

// Sweeps the three slot tables of `state` twice (the second sweep needs the
// final maxima of the first) and fills one SlotStats per table.
void compute_slot_stats(const RunState& state, SlotStats (&stats)[kHashCount]);

// Prints the ratio line, one statistics line per hash function, the line
// totals and the throughput: file_size per millisecond since clock_start,
// the clock read after everything else has been printed.
void print_report(const RunState& state);

}  // namespace tarn
