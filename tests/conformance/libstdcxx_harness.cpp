// SPDX-License-Identifier: MIT
// std::unordered_set from the libstdc++ this is compiled with, fed a case's
// hashes through a noexcept hasher (a "fast" hash to libstdc++, so no node
// caches its hash: every node a lookup reads is compared, and the
// comparisons counted are its probes too). The buckets' sizes come from
// bucket_size.
#include <unordered_set>

#include "harness.h"

namespace {

using tarn::conformance::Case;
using tarn::conformance::Figures;

struct Key {
  std::uint64_t hash;
  std::uint64_t id;
};

std::uint64_t compared = 0;

struct Hasher {
  std::size_t operator()(const Key& k) const noexcept { return k.hash; }
};

struct Equal {
  bool operator()(const Key& a, const Key& b) const noexcept {
    ++compared;
    return a.id == b.id;
  }
};

static_assert(!std::__cache_default<Key, Hasher>::value,
              "a noexcept fast hasher stores no hash in the nodes");

Figures run(const Case& c) {
  std::unordered_set<Key, Hasher, Equal> table;
  if (c.capacity != 0) table.rehash(c.capacity);
  for (std::size_t i = 0; i < c.keys.size(); ++i) table.insert({c.keys[i], i});
  Figures f;
  f.chaining = true;
  f.capacity = table.bucket_count();
  f.keys = table.size();
  for (std::size_t i = 0; i < c.keys.size(); ++i) {
    compared = 0;
    if (table.find({c.keys[i], i}) == table.end()) throw std::runtime_error("a key was lost");
    f.hit.add(compared, compared);
  }
  for (std::size_t j = 0; j < c.queries.size(); ++j) {
    compared = 0;
    if (table.find({c.queries[j], c.keys.size() + j}) != table.end()) {
      throw std::runtime_error("an absent key was found");
    }
    f.miss.add(compared, compared);
  }
  for (std::size_t b = 0; b < table.bucket_count(); ++b) f.add_bucket(table.bucket_size(b));
  return f;
}

}  // namespace

int main(int argc, char** argv) { return tarn::conformance::harness_main(argc, argv, run); }
