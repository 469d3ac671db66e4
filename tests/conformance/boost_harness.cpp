// SPDX-License-Identifier: MIT
// boost::unordered_flat_set from Boost 1.81 (Debian's libboost1.81-dev,
// unpacked by tools/install-deps and first on this file's include path),
// fed a case's hashes, for both release lines:
//   boost-flat-1.81  a plain hasher, which 1.81 post-mixes with xmx;
//   boost-flat       a hasher marked avalanching (is_avalanching) that
//                    applies mulx itself, which 1.81 then leaves alone: the
//                    positions, tags and overflow bits a table from 1.82 on
//                    gives a plain hasher, whose mix is mulx, on the same
//                    group layout.
// Sized cases construct it with the case's capacity, grown ones default.
//
// The groups are read where the public interface shows no probes (the
// private members opened before the header): a hit reads the groups of its
// probe sequence up to the one its key is in (the key's element found by
// find), a miss up to the first group whose overflow bit for its hash is
// clear, as find_impl stops; the comparisons are the equality's calls.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <emmintrin.h>

#include <boost/assert.hpp>
#include <boost/config.hpp>
#include <boost/config/workaround.hpp>
#include <boost/core/allocator_access.hpp>
#include <boost/core/allocator_traits.hpp>
#include <boost/core/bit.hpp>
#include <boost/core/empty_value.hpp>
#include <boost/core/no_exceptions_support.hpp>
#include <boost/core/pointer_traits.hpp>
#include <boost/cstdint.hpp>
#include <boost/functional/hash.hpp>
#include <boost/predef.h>
#include <boost/type_traits/is_nothrow_swappable.hpp>
#include <boost/unordered/detail/type_traits.hpp>
#include <boost/unordered/detail/xmx.hpp>
#include <boost/unordered/hash_traits.hpp>
#include <boost/unordered/unordered_flat_set_fwd.hpp>
#include <boost/version.hpp>

#include "harness.h"

#define private public
#include <boost/unordered/unordered_flat_set.hpp>
#undef private

static_assert(BOOST_VERSION == 108100, "the boost harness reads Boost 1.81's table");

namespace {

using tarn::conformance::Case;
using tarn::conformance::compared;
using tarn::conformance::Equal;
using tarn::conformance::Figures;
using tarn::conformance::Key;

struct PlainHasher {
  std::size_t operator()(const Key& k) const noexcept { return k.hash; }
};

// mulx as Boost 1.82 and later apply it to a plain hasher's result: the
// 128-bit product with 0x9E3779B97F4A7C15 folded, low half ^ high half.
struct MulxHasher {
  using is_avalanching = void;
  std::size_t operator()(const Key& k) const noexcept {
    const unsigned __int128 r = static_cast<unsigned __int128>(k.hash) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  }
};

static_assert(!boost::unordered::hash_is_avalanching<PlainHasher>::value);
static_assert(boost::unordered::hash_is_avalanching<MulxHasher>::value);

template <class Hasher>
using Set = boost::unordered_flat_set<Key, Hasher, Equal>;

// The set keeps its table in a member of the class's default access, which
// no macro opens: an explicit instantiation may name it, and gives its
// pointer to a friend declared here.
template <class Hasher>
struct TableOf {};
template <class Tag, auto Member>
struct Opened {
  friend constexpr auto member(Tag) { return Member; }
};
constexpr auto member(TableOf<PlainHasher>);
constexpr auto member(TableOf<MulxHasher>);
template struct Opened<TableOf<PlainHasher>, &Set<PlainHasher>::table_>;
template struct Opened<TableOf<MulxHasher>, &Set<MulxHasher>::table_>;

template <class Hasher>
Figures run(const Case& c) {
  Set<Hasher> set = c.capacity != 0 ? Set<Hasher>(c.capacity) : Set<Hasher>();
  auto& table = set.*member(TableOf<Hasher>{});
  if (c.capacity != 0 && table.capacity() != c.capacity) {
    throw std::runtime_error("the table did not take the case's capacity");
  }
  for (std::size_t i = 0; i < c.keys.size(); ++i) set.insert({c.keys[i], i});
  const auto& arrays = table.arrays;
  constexpr std::size_t kWidth = 15;
  using Prober = boost::unordered::detail::foa::pow2_quadratic_prober;

  Figures f;
  f.capacity = table.capacity();
  f.keys = set.size();
  for (std::size_t i = 0; i < c.keys.size(); ++i) {
    const Key key{c.keys[i], i};
    compared = 0;
    const auto it = set.find(key);
    if (it == set.end()) throw std::runtime_error("a key was lost");
    const auto group = static_cast<std::size_t>(it.p - arrays.elements) / kWidth;
    const std::size_t hash = table.hash_for(key);
    Prober probe(table.position_for(hash));
    std::uint64_t read = 1;
    while (probe.get() != group) {
      if (!probe.next(arrays.groups_size_mask)) throw std::runtime_error("a key off its path");
      ++read;
    }
    f.hit.add(read, compared);
  }
  for (std::size_t j = 0; j < c.queries.size(); ++j) {
    const Key query{c.queries[j], c.keys.size() + j};
    compared = 0;
    if (set.find(query) != set.end()) throw std::runtime_error("an absent key was found");
    const std::size_t hash = table.hash_for(query);
    Prober probe(table.position_for(hash));
    std::uint64_t read = 0;
    do {
      ++read;
      if (arrays.groups[probe.get()].is_not_overflowed(hash)) break;
    } while (probe.next(arrays.groups_size_mask));
    f.miss.add(read, compared);
  }
  const std::size_t groups = arrays.groups_size_mask + 1;
  std::vector<bool> full(groups * kWidth);
  for (std::size_t g = 0; g < groups; ++g) {
    const int occupied = arrays.groups[g].match_really_occupied();
    for (std::size_t s = 0; s < kWidth; ++s) full[g * kWidth + s] = (occupied >> s) & 1;
  }
  f.longest_run = tarn::conformance::longest_run(full);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  return tarn::conformance::harness_main(argc, argv, [](const Case& c) {
    if (c.model == "boost-flat-1.81") return run<PlainHasher>(c);
    if (c.model == "boost-flat") return run<MulxHasher>(c);
    throw std::runtime_error("no boost table for model " + c.model);
  });
}
