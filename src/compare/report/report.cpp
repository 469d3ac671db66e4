// SPDX-License-Identifier: MIT
#include "report/report.h"

#include <algorithm>
#include <cmath>
#include <cstring>


namespace tarn::compare {
namespace {

// The length of the key at 0-based rank r among the keys sorted by length.
std::uint32_t length_at_rank(const LengthCounts& counts, std::uint64_t rank) {
  // Keys of each length take the next c.keys ranks, so the answer is the first length whose
  // running total passes the rank. With 3 keys of 5 bytes and 1 of 9, rank 2 gives 5 (3 > 2) and
  // rank 3 gives 9. This needs counts in ascending order of length.
  std::uint64_t below = 0;
  for (const LengthCount& c : counts) {
    below += c.keys;
    if (below > rank) return c.length;
  }
  return counts.back().length;
}

// The rank p of the way from 0 to n - 1 is usually a fraction, so the two neighbouring lengths are
// blended. With lengths 5, 5, 5, 9 and p = 0.75, h is 2.25, a is 5, b is 9 and the result is 6. n
// must be at least 1, or n - 1 wraps.
double quantile(const LengthCounts& counts, std::uint64_t n, double p) {
  const double h = static_cast<double>(n - 1) * p;
  const auto low = static_cast<std::uint64_t>(std::floor(h));
  const double a = length_at_rank(counts, low);
  if (low + 1 >= n) return a;
  const double b = length_at_rank(counts, low + 1);
  return a + (h - static_cast<double>(low)) * (b - a);
}

}  // namespace

LengthSummary summarize_lengths(const LengthCounts& counts) {
  LengthSummary s;
  std::uint64_t n = 0;
  double total = 0;
  bool first = true;
  for (const LengthCount& c : counts) {
    // An entry without keys must not set min or max.
    if (c.keys == 0) continue;
    if (first) s.min = c.length;
    first = false;
    s.max = c.length;
    n += c.keys;
    total += static_cast<double>(c.keys) * static_cast<double>(c.length);
  }
  // With no keys the summary stays all zeros, and quantile() is never reached with n = 0.
  if (n == 0) return s;
  s.mean = total / static_cast<double>(n);
  s.q1 = quantile(counts, n, 0.25);
  s.median = quantile(counts, n, 0.5);
  s.q3 = quantile(counts, n, 0.75);
  return s;
}

std::vector<unsigned> default_bits(std::uint64_t keys, unsigned counted_bits) {
  const double exact = keys == 0 ? 0.0 : std::log2(static_cast<double>(keys));
  const unsigned nearest = static_cast<unsigned>(std::min(32.0, std::round(exact)));
  // 1,000 keys have a log2 of about 9.97, so nearest is 10 and the sizes are 6 to 14; 5 keys give
  // 0 to 6, the subtraction being held at 0.
  const unsigned low = nearest >= 4 ? nearest - 4 : 0;
  const unsigned high = std::min(nearest + 4, counted_bits);
  std::vector<unsigned> sizes;
  // When counted_bits is below low, the loop starts at high, so one size is still returned.
  for (unsigned b = std::min(low, high); b <= high; ++b) sizes.push_back(b);
  return sizes;
}

std::uint64_t rows_bytes(std::uint64_t keys, std::span<const unsigned> sizes,
                         std::uint64_t rows_per_size) {
  // The most distinct counts above 0 that n keys fill: d(d + 1) / 2 <= n.
  auto d = static_cast<std::uint64_t>(std::sqrt(2.0 * static_cast<double>(keys)));
  while (d * (d + 1) / 2 > keys) --d;
  while ((d + 1) * (d + 2) / 2 <= keys) ++d;
  std::uint64_t entries = 0;
  for (const unsigned b : sizes) {
    // For 10 keys d is 4 (1 + 2 + 3 + 4 = 10): a table of 4 slots is charged 5 entries, one of 2
    // slots 3. The added one is for the count 0.
    entries += std::min(std::uint64_t{1} << b, d) + 1;
  }
  return entries * rows_per_size * sizeof(stats::SlotCount);
}

Row analyse_occupancy(const Occupancy& occupancy) {
  Row row;
  row.bits = occupancy.bits;
  const std::uint64_t keys = occupancy.keys, slots = occupancy.slots();
  if (occupancy.largest <= kHistogramLimit) {
    std::vector<stats::SlotCount> histogram = occupancy.sparse_histogram();
    row.figures = stats::analyse_occupancy(histogram, keys, slots);
    row.histogram = std::move(histogram);
  } else {
    // A table of a few slots with very many keys each: its figures from the
    // sums the columns give, and no histogram.
    stats::Tally counts;
    counts.keys = keys;
    counts.slots = slots;
    counts.free = slots - occupancy.occupied;
    // Each occupied slot's first key is no collision: 5 keys in 2 slots make 3.
    counts.collisions = keys - occupancy.occupied;
    counts.largest = occupancy.largest;
    counts.largest_slots = occupancy.largest_slots;
    counts.pairs = occupancy.pairs;
    row.figures = stats::analyse_occupancy(counts);
  }
  return row;
}

Row analyse_table(const std::uint32_t* table, unsigned bits, std::uint64_t keys) {
  Occupancy occupancy = occupancy_of_table(table, bits);
  // Counters wrap past 2^32 - 1 keys, as Tarn's do; the keys are as given.
  occupancy.keys = keys;
  return analyse_occupancy(occupancy);
}

stats::Threshold judge_rows(std::vector<Row>& rows, double alpha, std::uint64_t other_rows) {
  // The threshold needs the full number of rows before the first verdict, so rows appended later
  // call for judging all of them again.
  const stats::Threshold threshold{alpha, rows.size() + other_rows};
  for (auto& row : rows) row.verdict = stats::verdict(row.figures, threshold);
  return threshold;
}

}  // namespace tarn::compare
