// SPDX-License-Identifier: MIT
#include "analyses/speed.h"

#include <algorithm>
#include <chrono>

namespace tarn::compare {
namespace {

// Makes one timed pass of fn over every key of every piece and returns the elapsed seconds. The
// walk through the sample and the summing fall inside the clock too.
template <class Fn>
double seconds_over(Fn fn, std::span<const KeySample> sample) {
  const auto start = std::chrono::steady_clock::now();
  decltype(fn(nullptr, 0)) sum = 0;
  for (const KeySample& piece : sample) {
    piece.for_each([&](const unsigned char* key, std::uint32_t length) { sum += fn(key, length); });
  }
  // The sum is used, so no call can be left out.
  asm volatile("" : : "r"(sum) : "memory");
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

Speed time_functions(std::span<const HashFunction> functions,
                     std::span<const KeySample> sample, bool whole, unsigned rounds) {
  Speed speed;
  for (const KeySample& piece : sample) {
    speed.sample_keys += piece.keys();
    speed.sample_bytes += piece.key_bytes();
  }
  speed.whole_input = whole;
  speed.rounds = rounds;
  std::vector<std::vector<double>> times(functions.size());
  for (unsigned r = 0; r < rounds; ++r) {
    for (std::size_t f = 0; f < functions.size(); ++f) {
      const HashFunction& h = functions[f];
      times[f].push_back(h.bits == 32 ? seconds_over(h.fn, sample) : seconds_over(h.wide, sample));
    }
  }
  for (std::size_t f = 0; f < functions.size(); ++f) {
    // A copy is sorted, because round_ns_per_key below reports the times in the order the rounds
    // ran.
    std::vector<double> t = times[f];
    std::sort(t.begin(), t.end());
    // Five rounds give t[2], the third fastest; an even number takes the upper of the two middle
    // times. With no rounds the median is 0, which skips the rates below.
    const double median = t.empty() ? 0.0 : t[t.size() / 2];
    SpeedRow row;
    row.hash = functions[f].name;
    if (speed.sample_keys != 0) {
      for (unsigned r = 0; r < rounds; ++r) {
        row.round_ns_per_key.push_back(times[f][r] * 1e9 / static_cast<double>(speed.sample_keys));
      }
    }
    if (speed.sample_keys != 0 && median > 0) {
      // A median of 0.00002 s over 1,000 keys of 16 bytes gives 20 ns per key and 0.8 GB/s.
      row.ns_per_key = median * 1e9 / static_cast<double>(speed.sample_keys);
      row.gb_per_s = static_cast<double>(speed.sample_bytes) / median / 1e9;
    }
    speed.results.push_back(std::move(row));
  }
  return speed;
}

}  // namespace tarn::compare
