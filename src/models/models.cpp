// SPDX-License-Identifier: MIT
#include "models.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tarn::models {
namespace {

// libstdc++'s bucket counts (libstdc++-v3/src/shared/hashtable-aux.cc,
// __prime_list), up to the first past 2^32, which no run of 32-bit hashes of
// distinct keys needs to pass.
constexpr std::uint64_t kPrimes[] = {
    2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73, 79,
    83, 89, 97, 103, 109, 113, 127, 137, 139, 149, 157, 167, 179, 193, 199, 211, 227,
    241, 257, 277, 293, 313, 337, 359, 383, 409, 439, 467, 503, 541, 577, 619, 661, 709,
    761, 823, 887, 953, 1031, 1109, 1193, 1289, 1381, 1493, 1613, 1741, 1879, 2029, 2179,
    2357, 2549, 2753, 2971, 3209, 3469, 3739, 4027, 4349, 4703, 5087, 5503, 5953, 6427,
    6949, 7517, 8123, 8783, 9497, 10273, 11113, 12011, 12983, 14033, 15173, 16411, 17749,
    19183, 20753, 22447, 24281, 26267, 28411, 30727, 33223, 35933, 38873, 42043, 45481,
    49201, 53201, 57557, 62233, 67307, 72817, 78779, 85229, 92203, 99733, 107897, 116731,
    126271, 136607, 147793, 159871, 172933, 187091, 202409, 218971, 236897, 256279,
    277261, 299951, 324503, 351061, 379787, 410857, 444487, 480881, 520241, 562841,
    608903, 658753, 712697, 771049, 834181, 902483, 976369, 1056323, 1142821, 1236397,
    1337629, 1447153, 1565659, 1693859, 1832561, 1982627, 2144977, 2320627, 2510653,
    2716249, 2938679, 3179303, 3439651, 3721303, 4026031, 4355707, 4712381, 5098259,
    5515729, 5967347, 6456007, 6984629, 7556579, 8175383, 8844859, 9569143, 10352717,
    11200489, 12117689, 13109983, 14183539, 15345007, 16601593, 17961079, 19431899,
    21023161, 22744717, 24607243, 26622317, 28802401, 31160981, 33712729, 36473443,
    39460231, 42691603, 46187573, 49969847, 54061849, 58488943, 63278561, 68460391,
    74066549, 80131819, 86693767, 93793069, 101473717, 109783337, 118773397, 128499677,
    139022417, 150406843, 162723577, 176048909, 190465427, 206062531, 222936881,
    241193053, 260944219, 282312799, 305431229, 330442829, 357502601, 386778277,
    418451333, 452718089, 489790921, 529899637, 573292817, 620239453, 671030513,
    725980837, 785430967, 849749479, 919334987, 994618837, 1076067617, 1164186217,
    1259520799, 1362662261, 1474249943, 1594975441, 1725587117, 1866894511, 2019773507,
    2185171673, 2364114217, 2557710269, 2767159799, 2993761039, 3238918481, 3504151727,
    3791104843, 4101556399, 4294967291, 6442450933, 8589934583, 12884901857};

// The rows of kModels hold a span over this array, so it needs static storage and must be defined
// before them. A load asked for as 0.75 parses to the same double as the literal here, which is
// how model_configs recognises it as a duplicate.
constexpr std::array<double, 3> kLinearLoads = {0.5, 0.75, 0.9};

// Each model's parameters, checked against the table's public source.
const std::array<Model, 12> kModels = {{
    {"libstdc++", "std::unordered_map with GCC's libstdc++ (GCC 11 and later) and a hasher "
     "not marked noexcept, as most are, or std::hash<std::string>: each node keeps its hash",
     "gcc-mirror/gcc libstdc++-v3/include/bits/hashtable.h (__cache_default), "
     "hashtable_policy.h, src/c++11/hashtable_c++0x.cc, src/shared/hashtable-aux.cc (GCC 11 "
     "and later)",
     Kind::chain_prime_cached,
     "hash % p over the whole 64-bit hash, p from libstdc++'s prime list", "none",
     "- (each node keeps the 64-bit hash; a key is compared only where that equals the hash "
     "sought)",
     "singly linked list per bucket, a new key at the front",
     "max load 1.0: the first key makes 13 buckets; past p keys, the least listed prime >= 2p",
     "", 1.0, false, true, true, {}, 1},
    {"libstdc++-noexcept",
     "std::unordered_map with GCC's libstdc++ (GCC 11 and later) and a hasher marked noexcept: "
     "no hash kept",
     "gcc-mirror/gcc libstdc++-v3/include/bits/hashtable.h (__cache_default), "
     "hashtable_policy.h, src/c++11/hashtable_c++0x.cc, src/shared/hashtable-aux.cc (GCC 11 "
     "and later)",
     Kind::chain_prime, "hash % p over the whole 64-bit hash, p from libstdc++'s prime list",
     "none", "- (no hash kept: a noexcept hasher of one's own counts as fast, so every node "
     "read is compared)",
     "singly linked list per bucket, a new key at the front",
     "max load 1.0: the first key makes 13 buckets; past p keys, the least listed prime >= 2p",
     "", 1.0, false, true, true, {}, 1},
    {"java", "java.util.HashMap, JDK 8 and later",
     "openjdk/jdk src/java.base/share/classes/java/util/HashMap.java (JDK 8 and later; "
     "checked against OpenJDK 17 and 25)",
     Kind::chain_java, "(h ^ h >>> 16) & (2^k - 1) on the 32-bit int hash",
     "h ^ h >>> 16", "- (the node keeps the 32-bit hash, compared before equals)",
     "linked list per bin, a new key at the back; a bin of 9 or more nodes is a red-black "
     "tree ordered by hash, then by the keys' own order (here their insertion order), "
     "which a lookup descends from its root",
     "max load 0.75: 16 bins, doubling when the keys pass 0.75 of the bins; a bin reaching "
     "9 nodes doubles a table of fewer than 64 bins instead of becoming a tree; a resize "
     "turns a tree's half of 6 nodes or fewer back into a list",
     "bins that are trees: each reached 9 nodes in a table of 64 bins or more", 0.75, false,
     false, true, {}, 1},
    {"linear", "open addressing over 2^k slots, linear probing",
     "the textbook table (Knuth, TAOCP vol. 3, 6.4), as LLVM's and PostgreSQL's tables "
     "place keys before their own probing",
     Kind::linear, "h & (2^k - 1), the low bits", "none", "-",
     "+1, a key in the first free slot; every key in the way compared",
     "none: reported at the fixed loads 0.5, 0.75 and 0.9", "",
     1.0, true, true, false, kLinearLoads, 1},
    {"tsl-robin", "tsl::robin_map (1.2.1, Debian 12's, and later)",
     "Tessil/robin-map include/tsl/robin_hash.h, robin_growth_policy.h (v1.2.1 to commit "
     "91362aa, 2026: the same rules)",
     Kind::robin_tsl, "h & (2^k - 1), the low bits", "none", "- (StoreHash off, the default)",
     "Robin Hood, +1; a lookup stops where a key sits nearer its home than it would",
     "max load 0.5: 2 buckets, doubling before an insert finds size >= buckets / 2; doubling "
     "too, whatever the load, before an insert that would land more than 8,192 slots from "
     "home, and before the insert after one that pushed a key past 8,192 slots",
     "doublings forced by a displacement past 8,192 slots, not by the load",
     0.5, true, true, true, {}, 1},
    {"ankerl", "ankerl::unordered_dense",
     "martinus/unordered_dense include/ankerl/unordered_dense.h (v4.9.2, commit 63ac634)", Kind::robin_ankerl,
     "mixed >> (64 - k), the high bits of the mixed hash",
     "wyhash mix: lo ^ hi of the 128-bit product h * 0x9E3779B97F4A7C15 (no is_avalanching)",
     "low 8 bits of the mixed hash, beside a 24-bit distance",
     "Robin Hood, +1, ordered by distance then fingerprint; a lookup reads 2 buckets before "
     "it may stop",
     "max load 0.8: 4 buckets, doubling when the keys pass 0.8 of them",
     "keys 2^24 or more buckets from home, where the 24-bit distance wraps",
     0.8, true, true, true, {}, 1},
    {"abseil", "absl::flat_hash_map from LTS 20250814",
     "abseil/abseil-cpp absl/container/internal/raw_hash_set.h, container_memory.h (commit "
     "926f1d0, 2026: H1 = hash, H2 = top 7 bits; the per-table seed XOR is left out, a "
     "permutation of positions)",
     Kind::swiss_abseil, "h & capacity, capacity 2^k - 1: the low bits", "none",
     "top 7 bits of the 64-bit hash",
     "16-slot windows starting at any slot, triangular: start += 16 i; below 15 slots a miss "
     "matches the slots from its start on twice",
     "max load 7/8: capacity 2k + 1 when full; up to 63 one slot left free; a resize keeps "
     "each key of its first window at its place in that window, the others placed after",
     "", 0.875, true, true, true, {}, 16},
    {"abseil-old", "absl::flat_hash_map up to LTS 20250512 (Debian 12's 20220623, Debian 13's "
     "20240722)",
     "abseil/abseil-cpp absl/container/internal/raw_hash_set.h (LTS 20220623, as Debian 12 "
     "ships it, built with NDEBUG: H1 = (hash >> 7) ^ salt, H2 = hash & 0x7F; the same split "
     "up to LTS 20250512; from 20240722 a table of fewer than 8 slots grows into one window "
     "by a shuffle of its control bytes, which the model does not follow)",
     Kind::swiss_abseil_salted,
     "((h >> 7) ^ salt) & capacity, capacity 2^k - 1: bits 7 and up (a 32-bit hash starts "
     "no key past slot 2^25); salt 0 (the table's: its control array's address >> 12, a "
     "permutation of positions)",
     "none", "low 7 bits of the hash",
     "16-slot windows starting at any slot, triangular: start += 16 i; below 15 slots a miss "
     "matches the slots from its start on twice",
     "max load 7/8: 1 slot, then 2k + 1 when full (capacity - capacity / 8 keys); a resize "
     "re-places the keys in the order of their old slots",
     "", 0.875, true, true, true, {}, 16},
    {"hashbrown", "Rust's std::collections::HashMap (hashbrown 0.12.3 and the newest layout)",
     "rust-lang/hashbrown src/raw.rs, src/control/tag.rs (commit 33adaf6, 2026; SSE2 groups; "
     "the same layout and resize as 0.12.3, against which it is checked)",
     Kind::swiss_hashbrown, "h & (2^k - 1), the low bits", "none (with a caller's hasher)",
     "top 7 bits of the 64-bit hash", "16-slot groups starting at any bucket, triangular: "
     "pos += 16 i",
     "max load 7/8: 4, 8, 16 buckets, then the least power of two >= 8/7 of the keys; a "
     "resize re-inserts the keys bucket by bucket, then the key that found the table full",
     "", 0.875, true, true, true, {}, 16},
    {"boost-flat",
     "boost::unordered_flat_map from Boost 1.82 (Ubuntu 24.04's and Debian 13's 1.83)",
     "boostorg/unordered include/boost/unordered/detail/foa/core.hpp, mulx.hpp (commit "
     "636164f, 2026; SSE2 groups; mulx since Boost 1.82)",
     Kind::boost_flat, "mixed >> (64 - k), the high bits of the mixed hash, a group of 2^k",
     "mulx: lo ^ hi of the 128-bit product h * 0x9E3779B97F4A7C15 (not marked avalanching)",
     "low byte of the mixed hash, 0 and 1 mapped to 8 and 9",
     "15-slot groups, triangular over groups; a miss stops at a group whose overflow bit "
     "h % 8 is clear",
     "max load 0.875 (2 groups fill up); growth to (keys + keys/61 + 1) / 0.875 slots, the "
     "new key placed first, then the others group by group",
     "", 0.875, true, true, true, {}, 15},
    {"boost-flat-1.81", "boost::unordered_flat_map of Boost 1.81 (Debian 12's libboost1.81-dev)",
     "boostorg/unordered include/boost/unordered/detail/foa.hpp, xmx.hpp (Boost 1.81, as "
     "Debian 12's libboost1.81-dev; SSE2 groups)",
     Kind::boost_flat_xmx, "mixed >> (64 - k), the high bits of the mixed hash, a group of 2^k",
     "xmx: z ^= z >> 23, z *= 0xff51afd7ed558ccd, z ^= z >> 23 (not marked avalanching)",
     "low byte of the mixed hash, 0 and 1 mapped to 8 and 9",
     "15-slot groups, triangular over groups; a miss stops at a group whose overflow bit "
     "h % 8 is clear",
     "max load 0.875 (2 groups fill up); growth to (keys + keys/61 + 1) / 0.875 slots, the "
     "new key placed first, then the others group by group",
     "", 0.875, true, true, true, {}, 15},
    {"python", "CPython's dict, 3.7 and later",
     "python/cpython Objects/dictobject.c (3.7 and later: GROWTH_RATE used * 3, where 3.6 "
     "grew by used * 2 + size / 2; checked against CPython 3.11)",
     Kind::python, "h & (2^k - 1), the low bits, then perturbation", "none",
     "- (the entry keeps the full hash, compared before the key)",
     "perturb >>= 5; i = (5 i + perturb + 1) & mask",
     "max load 2/3: 8 slots; when full, the least power of two >= 3 x the keys", "",
     2.0 / 3.0, true, true, true, {}, 1},
}};

// Kept out of kModels, so neither all_models nor parse_models can reach it. Its capacity counts
// the 14 slots of each chunk, of which max_fill allows 12: two chunks are 28 slots and take 24
// keys.
const Model kF14 = {
    "f14", "folly::F14 (chunked, as in its probe-length comment)",
    "facebook/folly folly/container/detail/F14Table.h", Kind::f14, "h & (chunks - 1)", "none",
    "(h >> 56) | 0x80", "14-slot chunks, double hashing: chunk += 2 tag + 1",
    "max load 12/14", "", 12.0 / 14.0, true, true, true, {}, 14};

// The lengths are compared first, so std::equal cannot read past the end of b. The casts to
// unsigned char matter because std::tolower is undefined for negative values other than EOF, which
// a plain char may hold.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the caller's text, not a copy; text of nothing but spaces comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits at commas; calls f(item) for each until it returns false.
template <class F>
bool each_item(std::string_view list, F f) {
  // An empty list still calls f once, with an empty item, and so does the gap in "a,,b" or after a
  // trailing comma. The callers rely on this to refuse empty entries instead of skipping them.
  std::size_t start = 0;
  while (true) {
    // find gives npos after the last comma; the min turns that into the end of the list, which
    // also marks the last item. For "a, b" the first comma is at 1, the next item starts at 2, and
    // the end, 4, closes it.
    const std::size_t comma = std::min(list.find(',', start), list.size());
    if (!f(trim(list.substr(start, comma - start)))) return false;
    if (comma == list.size()) return true;
    start = comma + 1;
  }
}

// Gives 1 for x of 0 or 1, x itself for a power of two, and otherwise the next one up: 24 gives
// 32. x must be at most 2^63, the largest power p can hold.
std::uint64_t pow2_at_least(std::uint64_t x) {
  std::uint64_t p = 1;
  while (p < x) p <<= 1;
  return p;
}

// The smallest capacity the table can have.
std::uint64_t smallest_capacity(Kind kind) {
  // fixed_load_config climbs from this value with next_capacity, so it has to be a member of the
  // same sequence: the first entry of kPrimes for the chained kinds, 2^k - 1 for abseil, whole
  // groups less one slot for boost.
  switch (kind) {
    case Kind::chain_prime:
    case Kind::chain_prime_cached: return 2;
    case Kind::chain_java: return 1;
    case Kind::linear: return 2;
    case Kind::robin_tsl: return 2;
    case Kind::robin_ankerl: return 4;
    case Kind::swiss_abseil:
    case Kind::swiss_abseil_salted: return 1;
    case Kind::swiss_hashbrown: return 4;
    case Kind::boost_flat:
    case Kind::boost_flat_xmx: return 2 * 15 - 1;
    case Kind::f14: return 14;
    case Kind::python: return 8;
  }
  // Reached only by a value outside the enumerators.
  return 1;
}

// The next capacity the table can have above c (c itself one it can have).
std::uint64_t next_capacity(Kind kind, std::uint64_t c) {
  switch (kind) {
    case Kind::chain_prime:
    case Kind::chain_prime_cached: {
      // upper_bound finds the first prime strictly above c. At the end of the list the last prime
      // is returned again, so a result not above c tells fixed_load_config that there is nowhere
      // further to go.
      const auto* it = std::upper_bound(std::begin(kPrimes), std::end(kPrimes), c);
      return it == std::end(kPrimes) ? kPrimes[std::size(kPrimes) - 1] : *it;
    }
    case Kind::swiss_abseil:
    // Keeps the form 2^k - 1: 1, 3, 7, 15 and so on. A plain doubling would break the mask that h
    // & capacity depends on.
    case Kind::swiss_abseil_salted: return 2 * c + 1;
    case Kind::boost_flat:
    // Adds the sentinel slot back to count the groups, doubles them and takes the slot off again:
    // 29 is 2 groups, so the next capacity is 4 groups, 59.
    case Kind::boost_flat_xmx: return ((c + 1) / 15) * 2 * 15 - 1;
    case Kind::f14: return c * 2;
    default: return c * 2;
  }
}

// The most keys the table holds at capacity c before its next insert grows it.
std::uint64_t max_fill(Kind kind, std::uint64_t c) {
  // These limits decide when grown_capacity takes a step, so rounding counts here. The float
  // products are cut down to whole keys: 16 Java bins hold 12 keys, 4 ankerl buckets hold 3 (3.2
  // cut), 2 tsl-robin buckets hold 1.
  switch (kind) {
    case Kind::chain_prime:
    case Kind::chain_prime_cached: return c;
    case Kind::chain_java: return static_cast<std::uint64_t>(static_cast<float>(c) * 0.75f);
    case Kind::linear: return c * 3 / 4;
    case Kind::robin_tsl: return static_cast<std::uint64_t>(static_cast<float>(c) * 0.5f);
    case Kind::robin_ankerl: return static_cast<std::uint64_t>(static_cast<float>(c) * 0.8f);
    // Below 15 slots the table may fill completely; 15, 31 and 63 keep one slot free, and larger
    // ones an eighth: 127 slots take 127 - 15 = 112 keys.
    case Kind::swiss_abseil: return c <= 63 ? c - (c >= 15 ? 1 : 0) : c - c / 8;
    // Integer division makes the reserve 0 below 8 slots, so 7 slots take 7 keys, while 15 take 14
    // and 63 take 56, fewer than the 62 of the newer layout.
    case Kind::swiss_abseil_salted: return c - c / 8;
    // A table of 4 buckets takes 3 keys and one of 8 takes 7 under either branch's rule; from
    // there seven eighths apply, so 16 take 14.
    case Kind::swiss_hashbrown: return c < 8 ? c - 1 : c / 8 * 7;
    case Kind::boost_flat:
    case Kind::boost_flat_xmx:
      // The two-group table of 29 slots fills up; 59 slots take 51 keys, from 51.625 cut down.
      return c <= 29 ? c : static_cast<std::uint64_t>(0.875f * static_cast<float>(c));
    case Kind::f14: return c / 14 * 12;
    // 8 slots take 16 / 3 = 5 keys, 16 take 10 and 32 take 21.
    case Kind::python: return (c << 1) / 3;
  }
  return c;
}

// The capacity the table moves to when an insert finds `size` keys at
// capacity c, which holds no more.
std::uint64_t grow(Kind kind, std::uint64_t c, std::uint64_t size) {
  // The kinds differ in what they grow from: the prime tables from the old capacity, boost and
  // python from the number of keys, the rest by a plain step of next_capacity that ignores size.
  switch (kind) {
    case Kind::chain_prime:
    case Kind::chain_prime_cached: {
      // lower_bound accepts a prime equal to 2c or above it, so the steps skip most of the list:
      // 13 asks for 26 and gets 29, and 29 asks for 58 and gets 59. next_capacity instead visits
      // each listed prime.
      const auto* it = std::lower_bound(std::begin(kPrimes), std::end(kPrimes), 2 * c);
      return it == std::end(kPrimes) ? kPrimes[std::size(kPrimes) - 1] : *it;
    }
    case Kind::boost_flat:
    case Kind::boost_flat_xmx: {
      // With 29 keys, 30 / 0.875 rounds up to 35 slots; 35 / 15 + 1 is 3 groups, raised to 4, so
      // the capacity is 59. The + 1 on the quotient leaves room for the sentinel slot, and the
      // division stays in float because a different rounding could change the group count.
      const auto slots = static_cast<std::uint64_t>(
          std::ceil(static_cast<float>(size + size / 61 + 1) / 0.875f));
      return std::max<std::uint64_t>(2, pow2_at_least(slots / 15 + 1)) * 15 - 1;
    }
    // A full table of 8 slots holds 5 keys, and 15 rounds up to 16; 16 slots hold 10, and 30
    // rounds up to 32. The old capacity does not enter.
    case Kind::python: return pow2_at_least(3 * size);
    default: return next_capacity(kind, c);
  }
}

// The capacity right after the first insert.
std::uint64_t first_capacity(Kind kind) {
  // Differs from smallest_capacity for the chained tables, which can be built smaller than their
  // growth starts: a fixed load may use 1 Java bin or 2 libstdc++ buckets, but growth by inserts
  // begins at 16 or 13.
  switch (kind) {
    case Kind::chain_prime:
    case Kind::chain_prime_cached: return 13;
    case Kind::chain_java: return 16;
    default: return smallest_capacity(kind);
  }
}

}  // namespace

// parse_widen matches the user's text against these words, so changing one changes what the option
// accepts.
const char* widen_text(Widen widen) {
  switch (widen) {
    case Widen::zero: return "zero";
    case Widen::replicate: return "replicate";
    case Widen::mix: return "mix";
  }
  return "zero";
}

// The result is a bijection onto its image for each way of widening: two different x cannot become
// the same 64-bit hash, so any collision in a model comes from its own reduction.
std::uint64_t widen(std::uint32_t x, Widen how) {
  switch (how) {
    // The upper half stays 0, so a table that takes its tag from the top 7 bits of the hash gives
    // all keys the tag 0.
    case Widen::zero: return x;
    case Widen::replicate: return (std::uint64_t{x} << 32) | x;
    case Widen::mix: {
      // z must be 64 bits wide before the shifts and products, which wrap modulo 2^64. Both
      // multipliers are odd and each shift-xor can be undone, so no two inputs meet. An x of 0
      // stays 0.
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      return z ^ (z >> 31);
    }
  }
  return x;
}

// The span and pointers to its elements stay valid for the rest of the run, as the array is
// static.
std::span<const Model> all_models() { return kModels; }

// Goes by the kind alone: the model's max_load is not read here, so a change to a growth rule has
// to be made both in max_fill and in the model's row.
std::uint64_t max_keys(const Model& model, std::uint64_t capacity) {
  return max_fill(model.kind, capacity);
}

const Model& f14_model() { return kF14; }

bool parse_models(std::string_view text, std::vector<const Model*>& out, std::string& error) {
  out.clear();
  // Comparing pointers is enough to spot a repeat, because each one added points into kModels. The
  // linear search keeps the order in which names were given.
  auto add = [&out](const Model* m) {
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  };
  return each_item(text, [&](std::string_view name) {
    // "all" expands where it stands: "java,all" puts java first and the others after it in report
    // order, without a second java.
    if (same_name(name, "all")) {
      for (const Model& m : kModels) add(&m);
      return true;
    }
    for (const Model& m : kModels) {
      if (same_name(m.name, name)) {
        add(&m);
        return true;
      }
    }
    // The list of valid names is built from kModels, so a new model shows up by itself. Models
    // resolved before the bad name remain in out, which a caller should ignore on false.
    error = name.empty() ? "--table: empty name in the list"
                         : "--table: unknown model '" + std::string(name) + "'";
    error += "; valid: all";
    for (const Model& m : kModels) error += ", " + std::string(m.name);
    return false;
  });
}

bool parse_widen(std::string_view text, Widen& out, std::string& error) {
  // A new Widen value has to be added to this list and to the error text below, or it cannot be
  // chosen. On failure out keeps its old value.
  for (const Widen w : {Widen::zero, Widen::replicate, Widen::mix}) {
    if (same_name(trim(text), widen_text(w))) {
      out = w;
      return true;
    }
  }
  error = "--widen: unknown widening '" + std::string(text) + "'; valid: zero, replicate, mix";
  return false;
}

// Does not test for loads of 0 or less; parse_loads refuses those before asking. The
// open-addressing test comes first, so a load of 1 or more gets that reason even where max_load is
// passed too.
std::string load_refusal(const Model& model, double load) {
  if (model.open_addressing && load >= 1) {
    return "not below 1, which " + std::string(model.name) + " (open addressing) needs";
  }
  // linear has no growth rule, so being below 1 is its only bound. The message rounds the limit to
  // four digits, 2/3 printing as 0.6667, while the test uses the full double.
  if (model.grows && load > model.max_load) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.4g", model.max_load);
    return "above " + std::string(model.name) + "'s max load " + limit;
  }
  return "";
}

bool parse_loads(std::string_view text, std::span<const Model* const> models,
                 std::vector<double>& out, std::string& error) {
  out.clear();
  return each_item(text, [&](std::string_view item) {
    double load = 0;
    // from_chars ignores the locale and stops at the first character it cannot use, so end must be
    // compared with the item's end to refuse "0.5x". It also reads "inf" and "nan", which is why
    // isfinite is tested.
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), load);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size() ||
        !std::isfinite(load)) {
      error = "--load: '" + std::string(item) + "' is not a number";
      return false;
    }
    if (!(load > 0)) {
      error = "--load: " + std::string(item) + " is not above 0";
      return false;
    }
    // Each model runs the loads it takes: one that none takes is refused,
    // with the first model's reason.
    if (!models.empty() && std::all_of(models.begin(), models.end(), [&](const Model* m) {
          return !load_refusal(*m, load).empty();
        })) {
      // front() is valid because the condition requires a non-empty list. For java and hashbrown,
      // 0.9 is refused with java's limit of 0.75; with libstdc++ among the models it passes, and
      // model_configs drops it for the others.
      error = "--load: " + std::string(item) + " is " + load_refusal(*models.front(), load) +
              (models.size() > 1 ? ", and no other model asked takes it" : "");
      return false;
    }
    // Repeats are found by parsed value, not by spelling: "0.5,0.50" keeps one load.
    if (std::find(out.begin(), out.end(), load) == out.end()) out.push_back(load);
    return true;
  });
}

std::uint64_t grown_capacity(const Model& model, std::uint64_t n) {
  if (!model.grows) {  // linear: the least power of two at load <= 0.75
    // Doubles from 2 slots: for 100 keys, 128 slots allow 96, so the result is 256.
    std::uint64_t c = smallest_capacity(model.kind);
    while (max_fill(model.kind, c) < n) c *= 2;
    return c;
  }
  // With no insert there is no first growth: an empty libstdc++ table reports 2 buckets, not 13.
  if (n == 0) return smallest_capacity(model.kind);
  const bool boost = model.kind == Kind::boost_flat || model.kind == Kind::boost_flat_xmx;
  // Boost's start comes from its own growth formula with no keys, which gives 29. The loop then
  // replays the growths, each at the moment the table is full: 100 keys take libstdc++ through 13,
  // 29 and 59 to 127. A table holding exactly max_fill keys has not grown yet.
  std::uint64_t c = boost ? grow(model.kind, 0, 0)
                                                    : first_capacity(model.kind);
  while (max_fill(model.kind, c) < n) c = grow(model.kind, c, max_fill(model.kind, c));
  return c;
}

// Must stay the same step as the loop in grown_capacity, or a table grown insert by insert would
// end at another size than the one reported.
std::uint64_t next_grown_capacity(const Model& model, std::uint64_t capacity) {
  return grow(model.kind, capacity, max_fill(model.kind, capacity));
}

Config fixed_load_config(const Model& model, std::uint64_t n, double load) {
  std::uint64_t c = smallest_capacity(model.kind);
  // The smallest table is already too large for the load, so all the keys go in and the real load
  // falls short: 10 keys at 0.5 in 29 boost slots give about 0.34. With a load above 0, n = 0
  // always leaves here.
  if (load * static_cast<double>(c) > static_cast<double>(n)) {
    return {c, n, static_cast<double>(n) / static_cast<double>(c), false, load};
  }
  while (true) {
    const std::uint64_t next = next_capacity(model.kind, c);
    // The first test ends the climb at the last prime, the second bounds capacities for tiny
    // loads, and the third keeps enough keys to reach the load. For linear with 1000 keys at 0.75,
    // 1024 slots need 768 keys and 2048 would need 1536, so it stops at 1024.
    if (next <= c || next > kMaxFixedCapacity ||
        load * static_cast<double>(next) > static_cast<double>(n)) {
      break;
    }
    c = next;
  }
  // The cast cuts to whole keys, and the max keeps at least one: 1 key at load 0.1 climbs to 8
  // slots, where 0.8 would be cut to 0. The min holds the count within n should the conversion of
  // a very large n to double round up.
  const auto keys = std::min<std::uint64_t>(
      n, std::max<std::uint64_t>(1, static_cast<std::uint64_t>(load * static_cast<double>(c))));
  // Reports the load really reached beside the one asked for: 5 keys at 0.9 give 4 slots holding 3
  // keys, a load of 0.75.
  return {c, keys, static_cast<double>(keys) / static_cast<double>(c), false, load};
}

std::vector<Config> model_configs(const Model& model, std::uint64_t n,
                                  std::span<const double> loads) {
  std::vector<Config> out;
  if (model.grows) {
    const std::uint64_t c = grown_capacity(model, n);
    out.push_back({c, n, static_cast<double>(n) / static_cast<double>(c), true, 0});
  }
  // The model's own loads are taken without asking load_refusal, so they must suit the model when
  // its row is written.
  std::vector<double> asked(model.own_loads.begin(), model.own_loads.end());
  for (const double a : loads) {
    // A load this model cannot take is dropped silently, since parse_loads lets it through for the
    // sake of another model. Searching asked, which grows as the loop runs, also removes repeats
    // within loads.
    if (load_refusal(model, a).empty() && std::find(asked.begin(), asked.end(), a) == asked.end()) {
      asked.push_back(a);
    }
  }
  for (const double a : asked) out.push_back(fixed_load_config(model, n, a));
  return out;
}

}  // namespace tarn::models
