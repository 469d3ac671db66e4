#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "counting.h"

namespace tarn::compare {
namespace {

// The length of the key at 0-based rank r among the keys sorted by length.
std::uint32_t length_at_rank(std::span<const std::uint64_t> counts,
                             std::uint64_t rank) {
  std::uint64_t below = 0;
  for (std::size_t length = 0; length < counts.size(); ++length) {
    below += counts[length];
    if (below > rank) return static_cast<std::uint32_t>(length);
  }
  return static_cast<std::uint32_t>(counts.size() - 1);
}

double quantile(std::span<const std::uint64_t> counts, std::uint64_t n, double p) {
  const double h = static_cast<double>(n - 1) * p;
  const auto low = static_cast<std::uint64_t>(std::floor(h));
  const double a = length_at_rank(counts, low);
  if (low + 1 >= n) return a;
  const double b = length_at_rank(counts, low + 1);
  return a + (h - static_cast<double>(low)) * (b - a);
}

}  // namespace

LengthSummary summarize_lengths(std::span<const std::uint64_t> counts) {
  LengthSummary s;
  std::uint64_t n = 0;
  double total = 0;
  bool first = true;
  for (std::size_t length = 0; length < counts.size(); ++length) {
    if (counts[length] == 0) continue;
    if (first) s.min = static_cast<std::uint32_t>(length);
    first = false;
    s.max = static_cast<std::uint32_t>(length);
    n += counts[length];
    total += static_cast<double>(counts[length]) * static_cast<double>(length);
  }
  if (n == 0) return s;
  s.mean = total / static_cast<double>(n);
  s.q1 = quantile(counts, n, 0.25);
  s.median = quantile(counts, n, 0.5);
  s.q3 = quantile(counts, n, 0.75);
  return s;
}

std::vector<unsigned> default_bits(std::uint64_t keys, unsigned counted_bits) {
  const double exact = keys == 0 ? 0.0 : std::log2(static_cast<double>(keys));
  const unsigned nearest = static_cast<unsigned>(std::min(31.0, std::round(exact)));
  const unsigned low = nearest >= 4 ? nearest - 4 : 0;
  const unsigned high = std::min(nearest + 4, counted_bits);
  std::vector<unsigned> sizes;
  for (unsigned b = std::min(low, high); b <= high; ++b) sizes.push_back(b);
  return sizes;
}

Row analyse_table(const std::uint32_t* table, unsigned bits, std::uint64_t keys) {
  Row row;
  row.bits = bits;
  row.slots = std::uint64_t{1} << bits;
  row.keys = keys;
  // The occupancy histogram first; every figure of the row follows from it.
  // Counts below kSmall - 1 go to eight interleaved histograms (neighbouring
  // slots often hold the same count, and increments of one entry in a row
  // would wait for each other), larger ones to their last entry, which sends
  // the table through a second pass for them; eight empty slots in a row are
  // taken at once, as most slots of a large table are empty.
  constexpr std::uint32_t kSmall = 64;
  std::uint64_t small[8][kSmall] = {};
  std::uint64_t i = 0;
  for (; i + 8 <= row.slots; i += 8) {
    std::uint64_t words[4];
    std::memcpy(words, table + i, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) == 0) {
      small[0][0] += 8;
      continue;
    }
    for (unsigned j = 0; j < 8; ++j) {
      const std::uint32_t c = table[i + j];
      ++small[j][c < kSmall - 1 ? c : kSmall - 1];
    }
  }
  for (; i < row.slots; ++i) {
    const std::uint32_t c = table[i];
    ++small[0][c < kSmall - 1 ? c : kSmall - 1];
  }
  std::vector<std::uint64_t> histogram(kSmall - 1);
  std::uint64_t beyond = 0;  // slots holding kSmall - 1 keys or more
  for (const auto& h : small) {
    for (std::uint32_t c = 0; c < kSmall - 1; ++c) histogram[c] += h[c];
    beyond += h[kSmall - 1];
  }
  bool kept = true;
  if (beyond != 0) {
    for (std::uint64_t j = 0; j < row.slots; ++j) {
      const std::uint32_t c = table[j];
      if (c < kSmall - 1) continue;
      if (c >= kHistogramLimit || !kept) {
        kept = false;
        row.largest = std::max<std::uint64_t>(row.largest, c);
        continue;
      }
      if (c >= histogram.size()) histogram.resize(std::max<std::size_t>(c + 1, histogram.size() * 2));
      ++histogram[c];
    }
  }
  stats::Occupancy figures;
  if (kept) {
    std::size_t top = histogram.size() - 1;
    while (top > 0 && histogram[top] == 0) --top;
    histogram.resize(top + 1);
    figures = stats::analyse_occupancy(histogram, keys, row.slots);
    row.histogram_expected = stats::expected_occupancy(keys, row.slots, histogram.size());
    row.histogram = std::move(histogram);
  } else {
    // A table of a few slots with very many keys each: its figures from the
    // counters themselves, and no histogram.
    stats::Tally counts;
    counts.keys = keys;
    counts.slots = row.slots;
    counts.free = histogram[0];
    counts.largest = row.largest;
    for (std::uint64_t j = 0; j < row.slots; ++j) {
      const std::uint64_t c = table[j];
      if (c > 1) counts.collisions += c - 1;
      counts.pairs += stats::Pairs(c) * (c - 1) / 2;
      if (c == row.largest) ++counts.largest_slots;
    }
    figures = stats::analyse_occupancy(counts);
  }
  row.free = figures.observed.free;
  row.collisions = figures.observed.collisions;
  row.largest = figures.observed.largest;
  row.largest_slots = figures.observed.largest_slots;
  row.pairs = figures.observed.pairs;
  row.expected = figures.expected;
  row.collisions_z = figures.collisions_z;
  row.pairs_z = figures.pairs_z;
  row.collisions_p_value = figures.collisions_p_value;
  row.pairs_test = figures.pairs_test;
  row.chi_square = figures.chi_square;
  return row;
}

std::vector<Row> analyse_counter(KeyCounter& counter,
                                 std::span<const std::string> names,
                                 std::span<const unsigned> sizes) {
  std::vector<Row> rows;
  if (sizes.empty()) return rows;
  // Per function from the largest size down, then in display order.
  std::vector<std::vector<Row>> by_function(counter.function_count());
  for (std::size_t f = 0; f < counter.function_count(); ++f) {
    std::uint32_t* table = counter.table(f);
    unsigned bits = counter.bits();
    for (auto size = sizes.rbegin(); size != sizes.rend(); ++size) {
      for (; bits > *size; --bits) fold_table(table, bits);
      Row row = analyse_table(table, bits, counter.counted());
      row.hash = names[f];
      by_function[f].push_back(std::move(row));
    }
  }
  for (std::size_t s = sizes.size(); s > 0; --s) {
    for (auto& function_rows : by_function) {
      rows.push_back(std::move(function_rows[s - 1]));
    }
  }
  return rows;
}

stats::Threshold judge_rows(std::vector<Row>& rows, double alpha) {
  const stats::Threshold threshold{alpha, rows.size()};
  for (auto& row : rows) {
    stats::Occupancy figures;
    figures.observed = {row.keys, row.slots, row.free, row.collisions,
                        row.largest, row.largest_slots, row.pairs};
    figures.expected = row.expected;
    figures.collisions_z = row.collisions_z;
    figures.pairs_z = row.pairs_z;
    figures.collisions_p_value = row.collisions_p_value;
    figures.pairs_test = row.pairs_test;
    figures.chi_square = row.chi_square;
    row.verdict = stats::verdict(figures, threshold);
  }
  return threshold;
}

}  // namespace tarn::compare
