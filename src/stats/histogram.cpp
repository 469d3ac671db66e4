// SPDX-License-Identifier: MIT
#include "histogram.h"

#include <algorithm>

#include "numerics.h"

namespace tarn::stats {

using detail::Binomial;

std::vector<double> expected_occupancy(std::uint64_t keys, std::uint64_t slots,
                                       std::size_t up_to) {
  std::vector<double> expected(up_to, 0.0);
  expected_occupancy(keys, slots, 0, expected);
  return expected;
}

void expected_occupancy(std::uint64_t keys, std::uint64_t slots, std::uint64_t from,
                        std::span<double> out) {
  std::fill(out.begin(), out.end(), 0.0);
  // Past these exits 1 / m is finite, out.size() - 1 cannot wrap, and from <= to holds, as
  // std::clamp needs below.
  if (slots == 0 || out.empty() || from > keys) return;
  const Binomial slot(double(keys), 1.0 / double(slots));
  const double m = double(slots);
  const std::uint64_t to = std::min<std::uint64_t>(from + out.size() - 1, keys);
  // The mode, floor((n + 1) / m), clamped into [from, to]: outward from it,
  // each side stops at its first 0 (the underflow of a falling law).
  const std::uint64_t mode = std::clamp<std::uint64_t>((keys + 1) / slots, from, to);
  // Both loops may stop early; the entries they do not reach keep the 0 of the fill above.
  for (std::uint64_t k = mode; k <= to; ++k) {
    out[k - from] = m * pdf(slot, double(k));
    if (out[k - from] == 0.0) break;
  }
  // The test reads k before the decrement, so this side starts at mode - 1 and ends after k = from
  // without wrapping, even when from is 0.
  for (std::uint64_t k = mode; k-- > from;) {
    out[k - from] = m * pdf(slot, double(k));
    if (out[k - from] == 0.0) break;
  }
}

std::vector<SlotCount> sparse_histogram(std::span<const std::uint64_t> slots_holding) {
  std::vector<SlotCount> sparse;
  for (std::size_t k = 0; k < slots_holding.size(); ++k) {
    if (slots_holding[k] != 0) sparse.push_back({k, slots_holding[k]});
  }
  return sparse;
}

Tally tally(std::span<const std::uint64_t> slots_holding) {
  return tally(sparse_histogram(slots_holding));
}

Tally tally(std::span<const SlotCount> histogram) {
  Tally t;
  for (const auto& [k, h] : histogram) {
    if (h == 0) continue;
    t.slots += h;
    t.keys += h * k;
    // Without the guard k - 1 would wrap for the empty slots.
    if (k >= 2) t.collisions += h * (k - 1);
    // Widened before multiplying: 3 slots of 4 keys add 3 * 6 = 18 pairs, against 9 collisions.
    t.pairs += Pairs(h) * (Pairs(k) * (k - 1) / 2);
    // Overwritten at each nonzero entry, so the entries must ascend in k.
    t.largest = k;
    t.largest_slots = h;
    if (k == 0) t.free = h;
  }
  return t;
}

}  // namespace tarn::stats
