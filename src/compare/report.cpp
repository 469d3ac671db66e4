#include "report.h"

#include <algorithm>
#include <cmath>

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
  std::uint64_t in_use = 0;
  std::vector<std::uint64_t> histogram(64);
  bool histogram_kept = true;
  for (std::uint64_t i = 0; i < row.slots; ++i) {
    const std::uint64_t c = table[i];
    if (c == 0) {
      ++row.free;
    } else {
      ++in_use;
      row.collisions += c - 1;
    }
    if (c > row.largest) {
      row.largest = c;
      row.largest_slots = 0;
    }
    if (c == row.largest) ++row.largest_slots;
    if (c >= histogram.size() && histogram_kept) {
      if (c >= kHistogramLimit) {
        histogram_kept = false;
      } else {
        histogram.resize(std::max<std::size_t>(c + 1, histogram.size() * 2));
      }
    }
    if (histogram_kept) ++histogram[c];
  }
  row.expected = stats::random_expectation(keys, row.slots);
  row.collisions_z = stats::collisions_z(row.collisions, row.expected);
  if (histogram_kept) {
    histogram.resize(row.largest + 1);
    row.chi_square = stats::occupancy_chi_square(histogram, keys, row.slots);
    row.histogram_expected =
        stats::expected_occupancy(keys, row.slots, histogram.size());
    row.histogram = std::move(histogram);
  } else {
    row.chi_square = {0, 0, 1};  // nothing tested
  }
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
    row.verdict = stats::verdict(row.collisions, row.expected, row.chi_square, threshold);
  }
  return threshold;
}

}  // namespace tarn::compare
