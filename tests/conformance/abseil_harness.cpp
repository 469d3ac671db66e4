// SPDX-License-Identifier: MIT
// absl::flat_hash_set from the machine's abseil, fed a case's hashes through
// a hasher that returns them as they are.
//   - Salts: the table mixes its control array's address >> 12 into every
//     position, a new one at each allocation. A recording allocator keeps
//     the addresses; they go back to the model as the parameter "salts"
//     (hex, in allocation order).
//   - Windows read: abseil's debug probe count adds one for each window
//     after the first and one for each tag match whose key differs; the
//     comparisons counted by the equality are taken back out of it.
//   - Comparisons: calls of the equality during find.
//   - Longest run: the control bytes of the last allocation, full where
//     the byte is not negative, read up to the sentinel.
// Built with NDEBUG, as a user's release build is: without it the table
// fills a window from its back at random. Debian's libabsl_raw_hash_set
// holds an instance of find_first_non_full built without NDEBUG, which a
// call the compiler does not inline reaches (clang's resize does); this
// program instantiates its own, so that every insert takes the NDEBUG path
// that the header reads.
#include <absl/container/flat_hash_set.h>
#include <absl/container/internal/hashtable_debug.h>

#include <cstdint>
#include <memory>

#include "harness.h"

#ifndef NDEBUG
#error "abseil places keys at random without NDEBUG"
#endif

template absl::container_internal::FindInfo absl::container_internal::find_first_non_full(
    const absl::container_internal::ctrl_t*, std::size_t, std::size_t);

namespace {

using tarn::conformance::Case;
using tarn::conformance::compared;
using tarn::conformance::Equal;
using tarn::conformance::Figures;
using tarn::conformance::Key;

std::vector<std::uintptr_t> allocations;

struct Hasher {
  std::size_t operator()(const Key& k) const { return k.hash; }
};

template <class T>
struct Recording {
  using value_type = T;
  Recording() = default;
  template <class U>
  Recording(const Recording<U>&) {}  // NOLINT: rebinding, as std::allocator does
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>{}.allocate(n);
    allocations.push_back(reinterpret_cast<std::uintptr_t>(p));
    return p;
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>{}.deallocate(p, n); }
  template <class U>
  bool operator==(const Recording<U>&) const {
    return true;
  }
};

using Set = absl::flat_hash_set<Key, Hasher, Equal, Recording<Key>>;

// Windows read by a lookup of `k`, and its comparisons.
std::pair<std::uint64_t, std::uint64_t> lookup(const Set& set, const Key& k, bool present) {
  compared = 0;
  if ((set.find(k) != set.end()) != present) throw std::runtime_error("a lookup went wrong");
  const std::uint64_t found_with = compared;
  compared = 0;
  const std::uint64_t debug = absl::container_internal::GetHashtableDebugNumProbes(set, k);
  if (compared != found_with) throw std::runtime_error("the debug probe took another path");
  const std::uint64_t differing = present ? found_with - 1 : found_with;
  return {debug - differing + 1, found_with};
}

Figures run(const Case& c) {
  allocations.clear();
  Set set(c.capacity);
  for (std::size_t i = 0; i < c.keys.size(); ++i) set.insert({c.keys[i], i});
  Figures f;
  f.capacity = set.capacity();
  f.keys = set.size();
  for (std::size_t i = 0; i < c.keys.size(); ++i) {
    const auto [windows, comparisons] = lookup(set, {c.keys[i], i}, true);
    f.hit.add(windows, comparisons);
  }
  for (std::size_t j = 0; j < c.queries.size(); ++j) {
    const auto [windows, comparisons] = lookup(set, {c.queries[j], c.keys.size() + j}, false);
    f.miss.add(windows, comparisons);
  }
  if (!allocations.empty()) {
    const auto* ctrl = reinterpret_cast<const signed char*>(allocations.back());
    std::vector<bool> full(f.capacity + 1, false);  // the sentinel ends a run
    for (std::uint64_t s = 0; s < f.capacity; ++s) full[s] = ctrl[s] >= 0;
    f.longest_run = tarn::conformance::longest_run(full);
  }
  std::string salts;
  for (const auto a : allocations) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%" PRIx64, salts.empty() ? "" : ",",
                  static_cast<std::uint64_t>(a >> 12));
    salts += text;
  }
  if (!salts.empty()) f.parameters.emplace_back("salts", salts);
  return f;
}

}  // namespace

int main(int argc, char** argv) { return tarn::conformance::harness_main(argc, argv, run); }
