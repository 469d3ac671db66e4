// SPDX-License-Identifier: MIT
#include "report.h"

#include "clock.h"
#include "group_decimal.h"
#include "output.h"

namespace tarn {
namespace {

// Turns the finished slot tables and line totals into the printed report. print_report prints the
// ratio of keys to slots, has compute_slot_stats sweep the tables, then prints the statistics
// lines, the line totals and the throughput. The tables must have their final counts by then,
// because the second sweep compares each counter with the maxima found by the first. Statistics
// and digit texts sit in file-level arrays that each report overwrites, so two reports must not
// run at once.
SlotStats g_slot_stats[kHashCount];
// One buffer per value of a statistics line.
DecimalBuffer g_text[6];

// Same order as RunState::slot_tables, since one index picks both the line and its statistics. The
// arguments follow the placeholders: keys, slots at the maximum, the maximum, free slots,
// utilization, collisions.
const char* const kStatsFormat[kHashCount] = {
    "FNV1A_Brisvalen         : Keys = %s; %s x MAXcollisionsAtSomeSlots = %s; "
    "HASHfreeSLOTS = %s; HashUtilization = %s%%; Collisions = %s\n",
    "FNV1A_CalderwispTRIADii : Keys = %s; %s x MAXcollisionsAtSomeSlots = %s; "
    "HASHfreeSLOTS = %s; HashUtilization = %s%%; Collisions = %s\n",
    "CRC32C2_8slice          : Keys = %s; %s x MAXcollisionsAtSomeSlots = %s; "
    "HASHfreeSLOTS = %s; HashUtilization = %s%%; Collisions = %s\n",
};

// Both sweeps are branch-free loops over the three tables side by side, so
// that the compiler vectorises them; the AVX2 clone runs where the CPU has it.
struct FirstSweep {
  std::uint32_t free_slots[kHashCount];
  std::uint32_t max_count[kHashCount];
};

// The clones are picked by an ifunc resolver at load time, which may run before
// a sanitizer runtime is ready; sanitizer builds keep the portable form.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARN_NO_CLONES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARN_NO_CLONES 1
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(TARN_NO_CLONES)
#define TARN_SWEEP_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TARN_SWEEP_CLONES
#endif

// The __restrict promise holds because each table is a separate allocation. With at most 2^31
// slots, the 32-bit free counts cannot wrap.
TARN_SWEEP_CLONES
void first_sweep(const std::uint32_t* __restrict t0,
                 const std::uint32_t* __restrict t1,
                 const std::uint32_t* __restrict t2, std::uint64_t count,
                 FirstSweep& out) {
  std::uint32_t free0 = 0, free1 = 0, free2 = 0;
  std::uint32_t max0 = 0, max1 = 0, max2 = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t c0 = t0[i], c1 = t1[i], c2 = t2[i];
    free0 += c0 == 0;
    free1 += c1 == 0;
    free2 += c2 == 0;
    max0 = c0 > max0 ? c0 : max0;
    max1 = c1 > max1 ? c1 : max1;
    max2 = c2 > max2 ? c2 : max2;
  }
  out = FirstSweep{{free0, free1, free2}, {max0, max1, max2}};
}

// Needs the maxima of these same, unchanged tables. Counters 0, 1, 3, 3 have the maximum 3, so two
// slots are at it and the collisions are 0 + 0 + 2 + 2 = 4. When no key was counted the maximum is
// 0, and every slot counts as being at it.
TARN_SWEEP_CLONES
void second_sweep(const std::uint32_t* __restrict t0,
                  const std::uint32_t* __restrict t1,
                  const std::uint32_t* __restrict t2, std::uint64_t count,
                  const std::uint32_t (&max_count)[kHashCount],
                  std::uint32_t (&max_slots)[kHashCount],
                  std::uint32_t (&collisions)[kHashCount]) {
  const std::uint32_t top0 = max_count[0], top1 = max_count[1],
                      top2 = max_count[2];
  std::uint32_t at0 = 0, at1 = 0, at2 = 0;
  std::uint32_t sum0 = 0, sum1 = 0, sum2 = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t c0 = t0[i], c1 = t1[i], c2 = t2[i];
    at0 += c0 == top0;
    at1 += c1 == top1;
    at2 += c2 == top2;
    // c - 1 for counters above 1, else 0; the sums wrap modulo 2^32.
    sum0 += c0 - (c0 != 0);
    sum1 += c1 - (c1 != 0);
    sum2 += c2 - (c2 != 0);
  }
  max_slots[0] = at0, max_slots[1] = at1, max_slots[2] = at2;
  collisions[0] = sum0, collisions[1] = sum1, collisions[2] = sum2;
}

}  // namespace

void compute_slot_stats(const RunState& state,
                        SlotStats (&stats)[kHashCount]) {
  const std::uint64_t count = slot_count(state);
  const std::uint32_t* t0 = slot_counters(state.slot_tables[0]);
  const std::uint32_t* t1 = slot_counters(state.slot_tables[1]);
  const std::uint32_t* t2 = slot_counters(state.slot_tables[2]);
  FirstSweep first;
  first_sweep(t0, t1, t2, count, first);
  std::uint32_t max_slots[kHashCount];
  std::uint32_t collisions[kHashCount];
  second_sweep(t0, t1, t2, count, first.max_count, max_slots, collisions);
  for (int h = 0; h < kHashCount; ++h) {
    stats[h] = SlotStats{first.free_slots[h], first.max_count[h],
                         max_slots[h], collisions[h]};
  }
}

void print_report(const RunState& state) {
  const LineStats& lines = state.line_stats;
  const std::uint64_t slots = slot_count(state);
  for (SlotStats& s : g_slot_stats) s = SlotStats{};

  // The ratio is an integer division that drops the remainder: 7 keys in 2 slots print 3:1, and
  // fewer keys than slots print 0:1. Each value has its own buffer because all three texts must
  // still exist when the line is printed.
  tarn_print("Keys vs Slots ratio: %s:1 or %s:%s\n",
             group_decimal(lines.keys / slots, g_text[0]),
             group_decimal(lines.keys, g_text[1]),
             group_decimal(slots, g_text[2]));

  compute_slot_stats(state, g_slot_stats);

  for (int h = 0; h < kHashCount; ++h) {
    const SlotStats& s = g_slot_stats[h];
    // Share of slots in use, rounded down: 1 free slot of 8 gives 700 / 8 = 87. There is at least
    // one slot, so the divisor is never 0, and the 64-bit product cannot overflow.
    const std::uint64_t utilization = (slots - s.free_slots) * 100 / slots;
    // The added offsets skip the front of a field's text, so only its tail is printed; the key
    // count keeps the whole field.
    tarn_print(kStatsFormat[h], group_decimal_field(lines.keys, g_text[0]),
               group_decimal_field(s.max_count_slots, g_text[1]) +
                   kTailNineDigits,
               group_decimal_field(s.max_count, g_text[2]) + kTailTenDigits,
               group_decimal_field(s.free_slots, g_text[3]) + kTailTenDigits,
               group_decimal_field(utilization, g_text[4]) + kTailThreeDigits,
               group_decimal_field(s.collisions, g_text[5]) + kTailTenDigits);
  }

  // One buffer serves all three lines, as each is printed before the next conversion.
  tarn_print("Physical Lines: %s\n",
             group_decimal(lines.physical_lines, g_text[0]));
  tarn_print("Shortest Line : %s\n", group_decimal(lines.shortest, g_text[0]));
  tarn_print("Longest Line  : %s\n", group_decimal(lines.longest, g_text[0]));

  // Subtracting as unsigned keeps the difference right when the clock wraps between the readings:
  // from 2147483640 to -2147483640 is 16 ms. The time covers the scan, both sweeps and the
  // printing above.
  const std::int32_t elapsed = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(clock_ms()) -
      static_cast<std::uint32_t>(state.clock_start));
  tarn_print("Performance: %.3f bytes per clock\n",
             static_cast<double>(state.file_size) /
                 static_cast<double>(elapsed));
}

}  // namespace tarn
