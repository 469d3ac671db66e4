// SPDX-License-Identifier: MIT
// What the engines share: the tally of one kind of lookup, whose memory is
// known before the first lookup, and two passes over hashes that need no
// memory but their arrays. Internal to the table models.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "simulate.h"

namespace tarn::models {

// Lookups' probe lengths: counted one by one below kDense, the longer ones
// kept only as far as the 99th percentile needs them, the largest hundredth
// of the lookups. So what a tally holds is known before the first lookup
// (tally_bytes), whatever the function does to the probe lengths.
inline constexpr std::size_t kDense = 4096;
static_assert(kDense >= kHistogramBins);

// Lengths past kDense kept for `lookups` lookups: at least one more than
// the lookups above the 99th percentile, however few are made.
inline std::uint64_t kept_long(std::uint64_t lookups) { return lookups / 100 + 2; }

class Tally {
 public:
  // For at most `lookups` calls of add.
  explicit Tally(std::uint64_t lookups) : keep_(kept_long(lookups)) {}

  void add(std::uint64_t probes, std::uint64_t comparisons) {
    if (probes < dense_.size()) {
      ++dense_[probes];
    } else {
      add_long(probes);
    }
    probes_ += probes;
    comparisons_ += comparisons;
    ++count_;
  }
  void add_tag_path(double expected) { tag_path_ += expected; }
  void set_comparisons(std::uint64_t total) { comparisons_ = total; }

  Lookups finish(bool tagged) {
    Lookups out;
    out.count = count_;
    if (count_ != 0) {
      const auto n = static_cast<double>(count_);
      out.mean_probes = static_cast<double>(probes_) / n;
      out.mean_comparisons = static_cast<double>(comparisons_) / n;
      if (tagged) out.tag_path_comparisons = tag_path_ / n;
      // The least L with 99% of the lookups at or below it: in the dense
      // counts, or else among the longest kept, every dropped one being
      // shorter than those.
      std::uint64_t below = 0;
      bool found = false;
      for (std::size_t l = 0; l < dense_.size() && !found; ++l) {
        below += dense_[l];
        if (static_cast<double>(below) >= 0.99 * n) {
          out.p99 = l;
          found = true;
        }
      }
      std::sort(longest_.begin(), longest_.end());
      below += long_count_ - longest_.size();
      for (std::size_t i = 0; i < longest_.size() && !found; ++i) {
        ++below;
        if (static_cast<double>(below) >= 0.99 * n) {
          out.p99 = longest_[i];
          found = true;
        }
      }
      if (long_count_ != 0) {
        out.max = longest_.back();
      } else {
        for (std::size_t l = dense_.size(); l-- > 0;) {
          if (dense_[l] != 0) {
            out.max = l;
            break;
          }
        }
      }
      // A percentile of no probes is shown as 1 where some lookup probed.
      if (out.p99 == 0 && out.max != 0) out.p99 = 1;
    }
    out.histogram.assign(kHistogramBins, 0);
    for (std::size_t l = 0; l < dense_.size(); ++l) {
      out.histogram[std::min(l, kHistogramBins - 1)] += dense_[l];
    }
    out.histogram[kHistogramBins - 1] += long_count_;
    return out;
  }

 private:
  [[gnu::noinline, gnu::cold]] void add_long(std::uint64_t probes) {
    if (probes < kDense) {
      if (dense_.capacity() == 0) dense_.reserve(kDense);
      dense_.resize(probes + 1, 0);
      ++dense_[probes];
      return;
    }
    ++long_count_;
    // A min-heap of the keep_ longest.
    if (longest_.size() < keep_) {
      if (longest_.capacity() == 0) longest_.reserve(keep_);
      longest_.push_back(probes);
      std::push_heap(longest_.begin(), longest_.end(), std::greater<>());
    } else if (probes > longest_.front()) {
      std::pop_heap(longest_.begin(), longest_.end(), std::greater<>());
      longest_.back() = probes;
      std::push_heap(longest_.begin(), longest_.end(), std::greater<>());
    }
  }

  std::vector<std::uint64_t> dense_;    // [L] = lookups of L probes, L < kDense
  std::vector<std::uint64_t> longest_;  // the longest past kDense, keep_ at most
  std::uint64_t keep_;
  std::uint64_t long_count_ = 0;
  std::uint64_t probes_ = 0, comparisons_ = 0, count_ = 0;
  double tag_path_ = 0;
};

// What a Tally for `lookups` lookups holds at the most, and the Lookups it
// returns.
inline std::uint64_t tally_bytes(std::uint64_t lookups) {
  return 8 * kDense + 8 * kept_long(lookups) + 8 * kHistogramBins;
}

// Two LSD passes of 16 bits: sorts `v` with `scratch` of the same size.
inline void radix_sort(std::vector<std::uint32_t>& v, std::vector<std::uint32_t>& scratch) {
  scratch.resize(v.size());
  for (unsigned shift = 0; shift < 32; shift += 16) {
    std::vector<std::uint32_t> count(65537, 0);
    for (const auto x : v) ++count[((x >> shift) & 0xFFFF) + 1];
    for (std::size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
    for (const auto x : v) scratch[count[(x >> shift) & 0xFFFF]++] = x;
    v.swap(scratch);
  }
}

// Groups values by bucket, bucket after bucket: start[b] .. start[b + 1] of
// `into` are bucket b's values, in the order `each` gives them, for
// count[b] of them in bucket b. `each(put)` calls put(bucket, value) for
// every value; start has one more entry than count. Each bucket's start
// serves as its fill point, which leaves it at the next bucket's start:
// one shift puts it back, so no second array of starts is needed.
template <class Value, class Each>
void place_by_bucket(const std::vector<std::uint32_t>& count, std::vector<std::uint32_t>& start,
                     Each each, std::vector<Value>& into) {
  const std::size_t m = count.size();
  start[0] = 0;
  for (std::size_t b = 0; b < m; ++b) start[b + 1] = start[b] + count[b];
  each([&](std::uint64_t b, Value v) { into[start[b]++] = v; });
  for (std::size_t b = m; b > 0; --b) start[b] = start[b - 1];
  start[0] = 0;
}

}  // namespace tarn::models
