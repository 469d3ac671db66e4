// SPDX-License-Identifier: MIT
// tsl::robin_set from Debian's robin-map-dev, with its defaults (no stored
// hash, power-of-two buckets, max load 0.5), fed a case's hashes. Sized
// cases construct it with the case's bucket count, grown ones default.
//
// Its buckets are read where the public interface shows no probes (the
// private members opened before the header): a hit reads the slots from
// its home to its key, dist_from_ideal_bucket + 1; a miss the slots its
// find passes and the one where it stops, found by walking the real
// buckets as find does. The comparisons are the equality's calls, and a hit
// must compare every key it reads. The hard limit counts the doublings an
// insert made that the load did not ask for: before it, a size below the
// table's own load threshold.
#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <ratio>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "harness.h"

#define private public
#define protected public
#include <tsl/robin_set.h>
#undef protected
#undef private

namespace {

using tarn::conformance::Case;
using tarn::conformance::compared;
using tarn::conformance::Equal;
using tarn::conformance::Figures;
using tarn::conformance::Key;

struct Hasher {
  std::size_t operator()(const Key& k) const noexcept { return k.hash; }
};

using Set = tsl::robin_set<Key, Hasher, Equal>;

Figures run(const Case& c) {
  Set table = c.capacity != 0 ? Set(c.capacity) : Set();
  if (c.capacity != 0 && table.bucket_count() != c.capacity) {
    throw std::runtime_error("the table did not take the case's bucket count");
  }
  Figures f;
  for (std::size_t i = 0; i < c.keys.size(); ++i) {
    const std::size_t before = table.bucket_count();
    const bool load = table.size() >= table.m_ht.m_load_threshold;
    table.insert({c.keys[i], i});
    const std::size_t after = table.bucket_count();
    if (after != before) {
      const auto doublings = static_cast<std::uint64_t>(
          std::countr_zero(after) - (before == 0 ? 0 : std::countr_zero(before)));
      f.hard_limit += doublings - (load ? 1 : 0);
    }
  }
  f.capacity = table.bucket_count();
  f.keys = table.size();
  const auto& buckets = table.m_ht.m_buckets_data;
  std::vector<bool> full(buckets.size());
  std::vector<std::uint64_t> read(c.keys.size(), 0);
  for (std::size_t b = 0; b < buckets.size(); ++b) {
    full[b] = !buckets[b].empty();
    if (full[b]) {
      read[buckets[b].value().id] =
          static_cast<std::uint64_t>(buckets[b].dist_from_ideal_bucket()) + 1;
    }
  }
  for (std::size_t i = 0; i < c.keys.size(); ++i) {
    compared = 0;
    if (table.find({c.keys[i], i}) == table.end()) throw std::runtime_error("a key was lost");
    if (compared != read[i]) throw std::runtime_error("a hit compared other than it read");
    f.hit.add(read[i], compared);
  }
  for (std::size_t j = 0; j < c.queries.size(); ++j) {
    const Key query{c.queries[j], c.keys.size() + j};
    compared = 0;
    if (table.find(query) != table.end()) throw std::runtime_error("an absent key was found");
    std::size_t b = table.m_ht.bucket_for_hash(query.hash);
    std::int64_t distance = 0;
    while (distance <= buckets[b].dist_from_ideal_bucket()) {
      b = table.m_ht.next_bucket(b);
      ++distance;
    }
    f.miss.add(static_cast<std::uint64_t>(distance) + 1, compared);
  }
  f.longest_run = tarn::conformance::longest_run(full);
  return f;
}

}  // namespace

int main(int argc, char** argv) { return tarn::conformance::harness_main(argc, argv, run); }
