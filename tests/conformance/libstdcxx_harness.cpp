// SPDX-License-Identifier: MIT
// std::unordered_set from the libstdc++ this is compiled with, fed a case's
// hashes through one of two hashers, as the case's model asks:
//   libstdc++            a hasher not marked noexcept, as most that users
//                        write: each node keeps its hash, and a lookup
//                        compares a key only where that equals its own;
//   libstdc++-noexcept   a noexcept hasher, "fast" to libstdc++: no node
//                        keeps its hash, and every node a lookup reads is
//                        compared.
// The probes are the nodes a lookup reads: a hit's place in its bucket's
// chain (the bucket's local iterators, in the table's own order), the whole
// chain for a miss; the comparisons are the equality's calls.
#include <unordered_set>

#include "harness.h"

namespace {

using tarn::conformance::Case;
using tarn::conformance::compared;
using tarn::conformance::Equal;
using tarn::conformance::Figures;
using tarn::conformance::Key;

struct CachedHasher {
  std::size_t operator()(const Key& k) const { return k.hash; }
};

struct FastHasher {
  std::size_t operator()(const Key& k) const noexcept { return k.hash; }
};

static_assert(std::__cache_default<Key, CachedHasher>::value,
              "a hasher not marked noexcept has its hash stored in the nodes");
static_assert(!std::__cache_default<Key, FastHasher>::value,
              "a noexcept fast hasher stores no hash in the nodes");
// Neither is one of libstdc++'s own slow hashers, whose small tables (20
// keys or fewer) are searched by a scan of every node instead.
static_assert(std::__detail::_Hashtable_hash_traits<CachedHasher>::__small_size_threshold() == 0);
static_assert(std::__detail::_Hashtable_hash_traits<FastHasher>::__small_size_threshold() == 0);

template <class Hasher>
Figures run(const Case& c) {
  std::unordered_set<Key, Hasher, Equal> table;
  if (c.capacity != 0) table.rehash(c.capacity);
  for (std::size_t i = 0; i < c.keys.size(); ++i) table.insert({c.keys[i], i});
  Figures f;
  f.chaining = true;
  f.capacity = table.bucket_count();
  f.keys = table.size();
  for (std::size_t i = 0; i < c.keys.size(); ++i) {
    const Key key{c.keys[i], i};
    const std::size_t b = table.bucket(key);
    std::uint64_t read = 1;
    for (auto it = table.cbegin(b); it != table.cend(b) && it->id != i; ++it) ++read;
    compared = 0;
    if (table.find(key) == table.end()) throw std::runtime_error("a key was lost");
    f.hit.add(read, compared);
  }
  for (std::size_t j = 0; j < c.queries.size(); ++j) {
    const Key query{c.queries[j], c.keys.size() + j};
    compared = 0;
    if (table.find(query) != table.end()) throw std::runtime_error("an absent key was found");
    f.miss.add(table.bucket_size(table.bucket(query)), compared);
  }
  for (std::size_t b = 0; b < table.bucket_count(); ++b) f.add_bucket(table.bucket_size(b));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  return tarn::conformance::harness_main(argc, argv, [](const Case& c) {
    if (c.model == "libstdc++") return run<CachedHasher>(c);
    if (c.model == "libstdc++-noexcept") return run<FastHasher>(c);
    throw std::runtime_error("no libstdc++ table for model " + c.model);
  });
}
