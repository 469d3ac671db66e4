// SPDX-License-Identifier: MIT
// The table models: growth rules counted by hand from each table's source,
// Knuth's exact forms against the simulator, the published figures of good
// hashes, the tag collapse of a zero-extended 32-bit hash, a weak function
// flagged by each model where it matters and passed where it does not, and
// the rate at which a random function gets ok.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "models.h"
#include "reference.h"
#include "model_run.h"

namespace {

using namespace tarn::models;
using tarn::stats::Verdict;

const Model& model(std::string_view name) {
  std::vector<const Model*> out;
  std::string error;
  EXPECT_TRUE(parse_models(name, out, error)) << error;
  return *out.at(0);
}

std::vector<std::uint32_t> random_column(std::size_t n, std::uint64_t seed) {
  SplitMix64 g{seed};
  std::vector<std::uint32_t> v(n);
  for (auto& x : v) x = static_cast<std::uint32_t>(g.next() >> 32);
  return v;
}

// n distinct random values below 2^bits, shifted left by `shift`: a function
// weak in some bits that still tells every key apart.
std::vector<std::uint32_t> distinct_column(std::size_t n, unsigned bits, unsigned shift,
                                           std::uint64_t seed) {
  SplitMix64 g{seed};
  std::vector<std::uint32_t> v;
  std::vector<bool> seen(std::size_t{1} << bits, false);
  while (v.size() < n) {
    const auto x = static_cast<std::uint32_t>(g.next() >> (64 - bits));
    if (seen[x]) continue;
    seen[x] = true;
    v.push_back(x << shift);
  }
  return v;
}

// Capacity after n keys, from each table's growth rule worked by hand:
// libstdc++ 13 buckets, then the least listed prime >= 2p once the keys pass
// p; Java 16 bins doubling past 0.75; tsl at most half full; ankerl at most
// floor(0.8 m); abseil 2^k - 1 with cap - 1 usable up to 63, then 7/8;
// hashbrown 4, 8, 16 buckets then 8/7 of the keys rounded up to a power of
// two; boost 29 slots, then (size + size/61 + 1) / 0.875 slots in groups of
// 15; python at most 2/3 full; linear at most 3/4.
struct GrowthCase {
  const char* model;
  std::uint64_t keys, capacity;
};

// Slot-by-slot forms of three tables, written as their sources read: keys
// inserted one at a time (Robin Hood by swapping, ankerl by shifting up),
// lookups walking the slots. The engines build the same tables without the
// quadratic walks (Robin Hood from its layout sorted by home); every figure
// must agree exactly.
struct SlowFigures {
  std::vector<std::uint64_t> hit_probes, hit_comparisons, miss_probes, miss_comparisons;
};

std::uint64_t fold(std::uint64_t h) {
  const unsigned __int128 r = static_cast<unsigned __int128>(h) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

SlowFigures slow_table(Kind kind, std::uint64_t m, const std::vector<std::uint64_t>& keys,
                       const std::vector<std::uint64_t>& queries) {
  const std::uint64_t mask = m - 1;
  const unsigned shift = 64 - static_cast<unsigned>(std::countr_zero(m));
  SlowFigures out;
  if (kind == Kind::robin_ankerl) {
    // bucket: (distance + 1) << 8 | fingerprint, 0 empty; who[]: the key.
    std::vector<std::uint32_t> daf(m, 0);
    std::vector<std::size_t> who(m, 0);
    auto start = [&](std::uint64_t h, std::uint64_t& idx) {
      const std::uint64_t x = fold(h);
      idx = x >> shift;
      return static_cast<std::uint32_t>(256 | (x & 0xFF));
    };
    for (std::size_t k = 0; k < keys.size(); ++k) {
      std::uint64_t idx = 0;
      std::uint32_t d = start(keys[k], idx);
      while (d <= daf[idx]) {
        d += 256;
        idx = (idx + 1) & mask;
      }
      std::size_t key = k;
      while (daf[idx] != 0) {
        std::swap(d, daf[idx]);
        std::swap(key, who[idx]);
        d += 256;
        idx = (idx + 1) & mask;
      }
      daf[idx] = d;
      who[idx] = key;
    }
    // ankerl's find: two buckets checked for equality only, then the loop
    // that also stops where the bucket's value is below the query's.
    auto find = [&](std::uint64_t h, std::size_t key, std::uint64_t& probes,
                    std::uint64_t& compared) {
      std::uint64_t idx = 0;
      std::uint32_t d = start(h, idx);
      probes = compared = 0;
      for (int i = 0;; ++i) {
        ++probes;
        if (d == daf[idx]) {
          ++compared;
          if (who[idx] == key) return;
        } else if (i >= 2 && d > daf[idx]) {
          return;
        }
        d += 256;
        idx = (idx + 1) & mask;
      }
    };
    for (std::size_t k = 0; k < keys.size(); ++k) {
      std::uint64_t p = 0, c = 0;
      find(keys[k], k, p, c);
      out.hit_probes.push_back(p);
      out.hit_comparisons.push_back(c);
    }
    for (const auto q : queries) {
      std::uint64_t p = 0, c = 0;
      find(q, SIZE_MAX, p, c);
      out.miss_probes.push_back(p);
      out.miss_comparisons.push_back(c);
    }
    return out;
  }
  // linear and tsl: dist[] the slot's distance from home, -1 empty.
  std::vector<std::int64_t> dist(m, -1);
  std::vector<std::size_t> who(m, 0);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    std::uint64_t idx = keys[k] & mask;
    std::int64_t d = 0;
    if (kind == Kind::linear) {
      while (dist[idx] >= 0) {
        idx = (idx + 1) & mask;
        ++d;
      }
      dist[idx] = d;
      who[idx] = k;
      continue;
    }
    while (d <= dist[idx]) {
      idx = (idx + 1) & mask;
      ++d;
    }
    std::size_t key = k;
    while (dist[idx] >= 0) {  // tsl's insert_value_impl: swap where the key sits nearer home
      if (d > dist[idx]) {
        std::swap(d, dist[idx]);
        std::swap(key, who[idx]);
      }
      idx = (idx + 1) & mask;
      ++d;
    }
    dist[idx] = d;
    who[idx] = key;
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    std::uint64_t idx = keys[k] & mask, p = 1;
    while (who[idx] != k || dist[idx] < 0) {
      idx = (idx + 1) & mask;
      ++p;
    }
    out.hit_probes.push_back(p);
    out.hit_comparisons.push_back(p);
  }
  for (const auto q : queries) {
    std::uint64_t idx = q & mask;
    std::int64_t d = 0;
    // linear stops at a free slot; tsl where the slot's key sits nearer home.
    while (kind == Kind::linear ? dist[idx] >= 0 : d <= dist[idx]) {
      idx = (idx + 1) & mask;
      ++d;
    }
    out.miss_probes.push_back(static_cast<std::uint64_t>(d) + 1);
    out.miss_comparisons.push_back(static_cast<std::uint64_t>(d));
  }
  return out;
}

// tsl::robin_map as robin_hash.h inserts (insert_impl, insert_value_impl,
// rehash_on_extreme_load, rehash_impl): the key's place found, then the
// table doubled while a key pushed past the limit on the insert before, a
// landing more than 8,192 slots from home or the load (size >= half the
// buckets) asks, every key re-placed in bucket order; then the key placed
// by swapping, the flag set where a pushed key past the limit takes a
// nearer one's slot. Grown: from no buckets, as a default-constructed map.
struct SlowTsl {
  SlowFigures figures;
  std::uint64_t capacity = 0, forced = 0, longest_run = 0;
  bool endless = false;  // doubled past 2^22 slots: keys on one hash, with no end to it
};

SlowTsl slow_tsl(std::uint64_t m, const std::vector<std::uint64_t>& keys,
                 const std::vector<std::uint64_t>& queries) {
  constexpr std::int64_t kLimit = 8192;
  SlowTsl out;
  std::vector<std::int64_t> dist(m, -1);
  std::vector<std::size_t> who(m, 0);
  std::uint64_t size = 0;
  bool flag = false;
  auto threshold = [&] { return static_cast<std::uint64_t>(static_cast<float>(m) * 0.5f); };
  auto rehash = [&] {
    const std::vector<std::int64_t> old_dist = std::move(dist);
    const std::vector<std::size_t> old_who = std::move(who);
    m = m == 0 ? 2 : 2 * m;
    dist.assign(m, -1);
    who.assign(m, 0);
    for (std::size_t b = 0; b < old_dist.size(); ++b) {
      if (old_dist[b] < 0) continue;
      std::size_t key = old_who[b];
      std::uint64_t i = keys[key] & (m - 1);
      for (std::int64_t d = 0;; ++d, i = (i + 1) & (m - 1)) {
        if (d <= dist[i]) continue;
        if (dist[i] < 0) {
          dist[i] = d;
          who[i] = key;
          break;
        }
        std::swap(d, dist[i]);
        std::swap(key, who[i]);
      }
    }
  };
  auto landing = [&](std::uint64_t h, std::uint64_t& i) {
    i = m == 0 ? 0 : h & (m - 1);
    std::int64_t d = 0;
    while (m != 0 && d <= dist[i]) {
      i = (i + 1) & (m - 1);
      ++d;
    }
    return d;
  };
  for (std::size_t k = 0; k < keys.size() && !out.endless; ++k) {
    std::uint64_t i = 0;
    std::int64_t d = landing(keys[k], i);
    while (flag || d > kLimit || size >= threshold()) {
      if (size < threshold()) ++out.forced;
      if (2 * m > (std::uint64_t{1} << 22)) {
        out.endless = true;
        break;
      }
      rehash();
      flag = false;
      d = landing(keys[k], i);
    }
    if (out.endless) break;
    std::size_t key = k;
    while (dist[i] >= 0) {
      if (d > dist[i]) {
        if (key != k && d > kLimit) flag = true;
        std::swap(d, dist[i]);
        std::swap(key, who[i]);
      }
      i = (i + 1) & (m - 1);
      ++d;
    }
    dist[i] = d;
    who[i] = key;
    ++size;
  }
  out.capacity = m;
  if (out.endless) return out;
  for (std::uint64_t i = 0, run = 0; i < 2 * m; ++i) {  // twice round: runs that wrap
    run = dist[i % m] >= 0 ? run + 1 : 0;
    out.longest_run = std::max(out.longest_run, std::min(run, m));
  }
  std::vector<std::uint64_t> slot_of(keys.size());
  for (std::uint64_t i = 0; i < m; ++i) {
    if (dist[i] >= 0) slot_of[who[i]] = i;
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::uint64_t p = ((slot_of[k] - keys[k]) & (m - 1)) + 1;
    out.figures.hit_probes.push_back(p);
    out.figures.hit_comparisons.push_back(p);
  }
  for (const auto q : queries) {
    std::uint64_t i = 0;
    const auto d = static_cast<std::uint64_t>(landing(q, i));
    out.figures.miss_probes.push_back(d + 1);
    out.figures.miss_comparisons.push_back(d);
  }
  return out;
}

void expect_same(const Lookups& fast, const std::vector<std::uint64_t>& probes,
                 const std::vector<std::uint64_t>& compared, const std::string& what) {
  std::uint64_t p = 0, c = 0, max = 0;
  std::vector<std::uint64_t> histogram(kHistogramBins, 0);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    p += probes[i];
    c += compared[i];
    max = std::max(max, probes[i]);
    ++histogram[std::min<std::size_t>(probes[i], kHistogramBins - 1)];
  }
  const auto n = static_cast<double>(probes.size());
  EXPECT_EQ(fast.mean_probes, static_cast<double>(p) / n) << what;
  EXPECT_EQ(fast.mean_comparisons, static_cast<double>(c) / n) << what;
  EXPECT_EQ(fast.max, max) << what;
  EXPECT_EQ(fast.histogram, histogram) << what;
  // The 99th percentile: the length of the r-th shortest lookup, r the
  // least count that is 99% of them.
  std::vector<std::uint64_t> sorted = probes;
  std::sort(sorted.begin(), sorted.end());
  std::size_t r = 1;
  while (static_cast<double>(r) < 0.99 * n) ++r;
  if (!sorted.empty()) {
    EXPECT_EQ(fast.p99, sorted[r - 1]) << what;
  }
}

TEST(Models, EnginesBuildTheTablesTheSlowFormsBuild) {
  for (const char* name : {"linear", "tsl-robin", "ankerl"}) {
    const Model& m = model(name);
    for (const std::uint64_t slots : {8u, 64u, 1024u}) {
      for (const double load : {0.3, 0.75, 0.97}) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
          SplitMix64 g{seed * 1000 + slots};
          const auto n = static_cast<std::size_t>(load * static_cast<double>(slots));
          std::vector<std::uint64_t> keys(n), queries(300);
          // Few distinct homes as well as many: a weak hash makes long runs.
          for (auto& k : keys) k = seed == 3 ? (g.next() & 0x30000000000000FFULL) : g.next();
          for (auto& q : queries) q = g.next();
          Workspace work;
          const TableFigures fast = simulate(m, slots, keys, queries, work);
          const std::string what = std::string(name) + " m " + std::to_string(slots) + " n " +
                                   std::to_string(n) + " seed " + std::to_string(seed);
          // tsl-robin doubles past half full: its slow form grows as it does.
          SlowFigures slow;
          if (m.kind == Kind::robin_tsl) {
            const SlowTsl grown = slow_tsl(slots, keys, queries);
            EXPECT_EQ(fast.capacity, grown.capacity) << what;
            EXPECT_EQ(fast.longest_run, grown.longest_run) << what;
            slow = grown.figures;
          } else {
            slow = slow_table(m.kind, slots, keys, queries);
          }
          expect_same(fast.hit, slow.hit_probes, slow.hit_comparisons, what + " hit");
          expect_same(fast.miss, slow.miss_probes, slow.miss_comparisons, what + " miss");
        }
      }
    }
  }
}

// tsl-robin where displacements pass its limit, against the slow form of
// its inserts, at a fixed capacity and grown:
//   - keys that share their low 16 bits: from 65,536 buckets it doubles
//     twice, to where bits 16 and 17 part the 20,000 keys into four homes
//     of 5,000 (hits of 1 to 5,000 probes);
//   - eight neighbouring homes, whose keys push one another on;
//   - 8,000 keys at home 1, 100 at home 2, then keys at home 0, each
//     pushing both on: home 1's last key passes 8,192 slots with the 195th
//     (7,998 + 195), which sets the flag, and the next insert doubles; home
//     2's, past it since the 96th, lands in the free slot unchecked;
//   - keys that crowd one home only in a table that the growth passes
//     through (the first 16,384 at home 0 of 32,768 buckets), which the
//     finished table does not show;
//   - more keys on one hash than the limit, which double without end.
TEST(Models, TslRobinGrowsOnALongDisplacementAsItsInsertDoes) {
  const Model& tsl = model("tsl-robin");
  SplitMix64 g{2024};
  std::vector<std::uint64_t> low16(20000), neighbours(20000), early(40000), queries(4096);
  for (std::size_t i = 0; i < low16.size(); ++i) low16[i] = i << 16 | 0x1234;
  for (auto& h : neighbours) h = (g.next() & ~std::uint64_t{0xFFFF}) | (g.next() & 7);
  std::vector<std::uint64_t> pushed;
  for (std::uint64_t i = 0; i < 8000 + 100 + 196; ++i) {
    pushed.push_back(i << 16 | (i < 8000 ? 1 : i < 8100 ? 2 : 0));
  }
  const std::vector<std::uint64_t> flagged(pushed.begin(), pushed.end() - 1);
  // The crowd, then keys whose homes keep off its runs at every size.
  for (std::size_t i = 0; i < early.size(); ++i) {
    early[i] = i < 16384 ? i << 15
                         : (g.next() & ~std::uint64_t{0xFFFF}) | (12288 + g.next() % 16384);
  }
  for (auto& q : queries) q = g.next();
  struct Case {
    const char* what;
    const std::vector<std::uint64_t>* keys;
    bool grown;
  };
  for (const Case c :
       {Case{"low 16 bits", &low16, false}, Case{"low 16 bits", &low16, true},
        Case{"neighbours", &neighbours, false}, Case{"neighbours", &neighbours, true},
        Case{"pushed past", &flagged, false}, Case{"pushed past", &pushed, false},
        Case{"early crowd", &early, true}}) {
    Workspace work;
    const TableFigures fast = c.grown ? simulate_grown(tsl, *c.keys, queries, work)
                                      : simulate(tsl, 65536, *c.keys, queries, work);
    const SlowTsl slow = slow_tsl(c.grown ? 0 : 65536, *c.keys, queries);
    const std::string what = std::string(c.what) + (c.grown ? " grown" : " sized") + " n " +
                             std::to_string(c.keys->size());
    EXPECT_FALSE(fast.over_budget) << what;
    EXPECT_EQ(fast.hard_limit, slow.forced) << what;
    EXPECT_EQ(fast.capacity, slow.capacity) << what;
    EXPECT_EQ(fast.longest_run, slow.longest_run) << what;
    expect_same(fast.hit, slow.figures.hit_probes, slow.figures.hit_comparisons, what + " hit");
    expect_same(fast.miss, slow.figures.miss_probes, slow.figures.miss_comparisons,
                what + " miss");
    if (c.keys == &low16 && !c.grown) {
      EXPECT_EQ(fast.capacity, 262144u);
      EXPECT_EQ(fast.hard_limit, 2u);
      EXPECT_EQ(fast.hit.mean_probes, 2500.5);
    }
    if (c.keys == &flagged) {
      EXPECT_EQ(fast.capacity, 65536u);
      EXPECT_EQ(fast.hit.max, 8097u + 195 + 1);  // home 2's last key, grown by nothing
    }
    if (c.keys == &pushed) {
      EXPECT_EQ(fast.capacity, 131072u);
      EXPECT_EQ(fast.hard_limit, 1u);
    }
    if (c.keys == &early) {
      EXPECT_EQ(fast.hard_limit, 1u);
    }
  }
  const std::vector<std::uint64_t> one_hash(8194, 0x5bd1e995);
  Workspace work;
  const TableFigures endless = simulate(tsl, 32768, one_hash, queries, work);
  EXPECT_TRUE(endless.over_budget && endless.endless);
  EXPECT_TRUE(slow_tsl(32768, one_hash, queries).endless);
}

// libstdc++ keeps each key's hash in its node and compares the key only
// where the whole 64-bit hash is the one sought: keys in threes on one hash
// compare 1 + 2 + 3 keys between their hits, and a miss on one of those
// hashes the three; libstdc++-noexcept compares every node it reads, on the
// same chains.
TEST(Models, LibstdcxxComparesKeysOnlyUnderEqualCachedHashes) {
  const std::size_t n = 3000;
  std::vector<std::uint64_t> keys(n), queries(4096);
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = widen(static_cast<std::uint32_t>(i / 3), Widen::mix);
  }
  SplitMix64 g{5};
  std::uint64_t on_a_key = 0;
  for (std::size_t j = 0; j < queries.size(); ++j) {
    const bool shared = j % 2 == 0;  // half of them the hash of three keys
    queries[j] = shared ? keys[3 * (j % 1000)] : g.next();
    on_a_key += shared;
  }
  const Model& cached = model("libstdc++");
  const Model& plain = model("libstdc++-noexcept");
  const std::uint64_t capacity = grown_capacity(cached, n);
  Workspace work;
  const TableFigures c = simulate(cached, capacity, keys, queries, work);
  const TableFigures p = simulate(plain, capacity, keys, queries, work);
  EXPECT_EQ(c.hit.mean_comparisons, 2.0);
  EXPECT_EQ(c.miss.mean_comparisons,
            3.0 * static_cast<double>(on_a_key) / static_cast<double>(queries.size()));
  EXPECT_EQ(p.hit.mean_comparisons, p.hit.mean_probes);
  EXPECT_EQ(p.miss.mean_comparisons, p.miss.mean_probes);
  EXPECT_EQ(c.hit.mean_probes, p.hit.mean_probes);
  EXPECT_EQ(c.miss.mean_probes, p.miss.mean_probes);
  EXPECT_EQ(c.chains, p.chains);
}

// The Swiss tables as their sources lay them out: a control byte per slot,
// the first 15 or 16 repeated past the end so that a group load at any slot
// reads 16 bytes; abseil's sentinel byte at index capacity. Tables of at
// least 16 slots, as the engine's shortcut for smaller ones is not theirs.
SlowFigures slow_swiss(bool abseil, std::uint64_t slots, const std::vector<std::uint64_t>& keys,
                       const std::vector<std::uint64_t>& queries) {
  constexpr std::uint8_t kEmpty = 0x80, kSentinel = 0xFF;
  const std::uint64_t mask = abseil ? slots : slots - 1;  // abseil: capacity 2^k - 1
  std::vector<std::uint8_t> ctrl(slots + 16, kEmpty);
  std::vector<std::size_t> who(slots + 1, SIZE_MAX);
  auto set = [&](std::uint64_t i, std::uint8_t v) {
    ctrl[i] = v;
    if (abseil && i < 15) ctrl[slots + 1 + i] = v;
    if (!abseil && i < 16) ctrl[slots + i] = v;
  };
  if (abseil) ctrl[slots] = kSentinel;
  auto tag = [](std::uint64_t h) { return static_cast<std::uint8_t>(h >> 57); };
  for (std::size_t k = 0; k < keys.size(); ++k) {
    std::uint64_t pos = keys[k] & mask, stride = 0;
    while (true) {
      int free = -1;
      for (int j = 0; j < 16 && free < 0; ++j) free = ctrl[pos + j] == kEmpty ? j : -1;
      if (free >= 0) {
        const std::uint64_t i = (pos + static_cast<unsigned>(free)) & mask;
        set(i, tag(keys[k]));
        who[i] = k;
        break;
      }
      stride += 16;
      pos = (pos + stride) & mask;
    }
  }
  SlowFigures out;
  auto find = [&](std::uint64_t h, std::size_t key, bool hit) {
    std::uint64_t pos = h & mask, stride = 0, probes = 0, compared = 0;
    while (true) {
      ++probes;
      bool empty = false;
      for (int j = 0; j < 16; ++j) {
        empty = empty || ctrl[pos + j] == kEmpty;
        if (ctrl[pos + j] == tag(h)) {
          ++compared;
          if (who[(pos + j) & mask] == key) {
            out.hit_probes.push_back(probes);
            out.hit_comparisons.push_back(compared);
            return;
          }
        }
      }
      if (empty && !hit) break;
      stride += 16;
      pos = (pos + stride) & mask;
    }
    out.miss_probes.push_back(probes);
    out.miss_comparisons.push_back(compared);
  };
  for (std::size_t k = 0; k < keys.size(); ++k) find(keys[k], k, true);
  for (const auto q : queries) find(q, SIZE_MAX, false);
  return out;
}

TEST(Models, SwissEnginesMatchTheirControlBytes) {
  for (const bool abseil : {true, false}) {
    const Model& m = model(abseil ? "abseil" : "hashbrown");
    for (const std::uint64_t size : {16u, 128u, 4096u}) {
      const std::uint64_t capacity = abseil ? size - 1 : size;
      for (const double load : {0.4, 0.875}) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
          SplitMix64 g{seed * 77 + size};
          const auto n = static_cast<std::size_t>(load * static_cast<double>(capacity));
          std::vector<std::uint64_t> keys(n), queries(300);
          // seed 3: few starts and few tags, so that groups overflow.
          for (auto& k : keys) k = seed == 3 ? (g.next() & 0xC00000000000001FULL) : g.next();
          for (auto& q : queries) q = seed == 3 ? (g.next() & 0xC00000000000001FULL) : g.next();
          Workspace work;
          const TableFigures fast = simulate(m, capacity, keys, queries, work);
          const SlowFigures slow = slow_swiss(abseil, capacity, keys, queries);
          const std::string what = std::string(m.name) + " capacity " + std::to_string(capacity) +
                                   " n " + std::to_string(n) + " seed " + std::to_string(seed);
          expect_same(fast.hit, slow.hit_probes, slow.hit_comparisons, what + " hit");
          expect_same(fast.miss, slow.miss_probes, slow.miss_comparisons, what + " miss");
        }
      }
    }
  }
}

// hashbrown's RawTable as src/raw/mod.rs (0.12.3) reads, grown from new():
// control bytes with the first 16 mirrored after the last (at i + 16 in a
// table of fewer than 16 buckets, whose group then reads EMPTY bytes past
// its end and rescans from bucket 0), find_insert_slot and find_inner over
// 16-byte groups, and resize_inner, which re-inserts the keys bucket by
// bucket into the doubled table before the key that found it full.
class SlowRawTable {
 public:
  explicit SlowRawTable(std::span<const std::uint64_t> hashes) : hashes_(hashes) {
    for (std::size_t k = 0; k < hashes.size(); ++k) {
      if (items_ == capacity()) resize();
      place(k);
    }
  }

  std::uint64_t buckets() const { return mask_ + 1; }

  // find: (groups read, equality calls) for key `key` (SIZE_MAX: absent).
  std::pair<std::uint64_t, std::uint64_t> find(std::uint64_t h, std::size_t key) const {
    std::uint64_t pos = h & mask_, stride = 0, groups = 0, compared = 0;
    while (true) {
      ++groups;
      bool empty = false;
      for (std::uint64_t j = 0; j < 16; ++j) {
        const std::uint8_t c = ctrl_[pos + j];
        empty = empty || c == kEmpty;
        if (c == tag(h) && (++compared, who_[(pos + j) & mask_] == key)) return {groups, compared};
      }
      if (empty) return {groups, compared};
      stride += 16;
      pos = (pos + stride) & mask_;
    }
  }

 private:
  static constexpr std::uint8_t kEmpty = 0xFF;
  static std::uint8_t tag(std::uint64_t h) { return static_cast<std::uint8_t>(h >> 57); }
  std::uint64_t capacity() const { return mask_ < 8 ? mask_ : (mask_ + 1) / 8 * 7; }

  void set_ctrl(std::uint64_t i, std::uint8_t c) {
    ctrl_[i] = c;
    ctrl_[((i - 16) & mask_) + 16] = c;
  }

  std::uint64_t find_insert_slot(std::uint64_t h) const {
    std::uint64_t pos = h & mask_, stride = 0;
    while (true) {
      for (std::uint64_t j = 0; j < 16; ++j) {
        if (ctrl_[pos + j] != kEmpty) continue;
        const std::uint64_t at = (pos + j) & mask_;
        if (ctrl_[at] == kEmpty) return at;
        for (std::uint64_t i = 0;; ++i) {  // past a small table's end: rescan from 0
          if (ctrl_[i] == kEmpty) return i;
        }
      }
      stride += 16;
      pos = (pos + stride) & mask_;
    }
  }

  void place(std::size_t k) {
    const std::uint64_t i = find_insert_slot(hashes_[k]);
    set_ctrl(i, tag(hashes_[k]));
    who_[i] = k;
    ++items_;
  }

  void resize() {
    const std::vector<std::size_t> old_who = who_;
    const std::vector<std::uint8_t> old_ctrl = ctrl_;
    const std::uint64_t old_buckets = items_ == 0 ? 0 : mask_ + 1;
    const std::uint64_t grown = items_ + 1 < 4 ? 4 : items_ + 1 < 8 ? 8 : 2 * (mask_ + 1);
    mask_ = grown - 1;
    ctrl_.assign(grown + 16, kEmpty);
    who_.assign(grown, SIZE_MAX);
    items_ = 0;
    for (std::uint64_t i = 0; i < old_buckets; ++i) {
      if (old_ctrl[i] != kEmpty) place(old_who[i]);
    }
  }

  std::span<const std::uint64_t> hashes_;
  std::uint64_t mask_ = 0, items_ = 0;
  std::vector<std::uint8_t> ctrl_ = std::vector<std::uint8_t>(17, kEmpty);
  std::vector<std::size_t> who_ = std::vector<std::size_t>(1, SIZE_MAX);
};

TEST(Models, GrownHashbrownMatchesItsResizes) {
  const Model& m = model("hashbrown");
  for (const std::size_t n : {3u, 7u, 14u, 30u, 500u, 6000u}) {
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
      SplitMix64 g{seed * 31 + n};
      std::vector<std::uint64_t> keys(n), queries(300);
      // seed 2: few starts and few tags, so that groups overflow.
      for (auto& k : keys) k = seed == 2 ? (g.next() & 0xC00000000000003FULL) : g.next();
      for (auto& q : queries) q = seed == 2 ? (g.next() & 0xC00000000000003FULL) : g.next();
      Workspace work;
      const TableFigures fast = simulate_grown(m, keys, queries, work);
      const SlowRawTable slow(keys);
      const std::string what = "n " + std::to_string(n) + " seed " + std::to_string(seed);
      EXPECT_EQ(fast.capacity, slow.buckets()) << what;
      SlowFigures f;
      for (std::size_t k = 0; k < n; ++k) {
        const auto [p, c] = slow.find(keys[k], k);
        f.hit_probes.push_back(p);
        f.hit_comparisons.push_back(c);
      }
      for (const auto q : queries) {
        const auto [p, c] = slow.find(q, SIZE_MAX);
        f.miss_probes.push_back(p);
        f.miss_comparisons.push_back(c);
      }
      expect_same(fast.hit, f.hit_probes, f.hit_comparisons, what + " hit");
      expect_same(fast.miss, f.miss_probes, f.miss_comparisons, what + " miss");
    }
  }
}

// Java's HashMap node by node, as java/util/HashMap.java (OpenJDK 17) reads:
// putVal, resize and TreeNode.split, treeifyBin, treeify and untreeify,
// putTreeVal, balanceInsertion and the rotations with parent links,
// moveRootToFront, getNode and TreeNode.find. Keys compare by their index,
// an absent key after every key. The engine builds trees only in the bins
// that ever reach 9 nodes, without parent links; every figure must agree.
class SlowHashMap {
 public:
  SlowHashMap(std::uint64_t capacity, std::span<const std::uint64_t> hashes) : hashes_(hashes) {
    if (capacity != 0) {  // new HashMap(capacity): tableSizeFor
      threshold_ = 1;
      while (threshold_ < capacity) threshold_ *= 2;
    }
    node_.resize(hashes.size());
    for (std::size_t k = 0; k < hashes.size(); ++k) put(static_cast<int>(k));
  }

  std::uint64_t bins() const { return tab_.size(); }
  bool tree_bin(std::size_t b) const { return tab_[b] >= 0 && node_[tab_[b]].tree; }
  std::uint64_t bin_size(std::size_t b) const {
    std::uint64_t s = 0;
    for (int e = tab_[b]; e >= 0; e = node_[e].next) ++s;
    return s;
  }

  // getNode: (nodes read, equals called); `key` -1 for an absent key.
  std::pair<std::uint64_t, std::uint64_t> get(std::uint32_t h32, int key) const {
    const std::int32_t h = hash(h32);
    std::uint64_t probes = 0, compared = 0;
    int e = tab_[static_cast<std::uint32_t>(h) & (tab_.size() - 1)];
    if (e < 0) return {0, 0};
    ++probes;
    if (node_[e].hash == h && (++compared, e == key)) return {probes, compared};
    if (node_[e].next < 0) return {probes, compared};
    if (node_[e].tree) {
      find(e, h, key, probes, compared);
      return {probes - 1, compared};  // the root, read twice, is one node
    }
    for (e = node_[e].next; e >= 0; e = node_[e].next) {
      ++probes;
      if (node_[e].hash == h && (++compared, e == key)) break;
    }
    return {probes, compared};
  }

 private:
  struct Node {
    std::int32_t hash = 0;
    int next = -1, parent = -1, left = -1, right = -1, prev = -1;
    bool red = false, tree = false;
  };

  static std::int32_t hash(std::uint32_t h) { return static_cast<std::int32_t>(h ^ (h >> 16)); }
  // compareComparables: k.compareTo(pk) of two keys' indices (-1: after all).
  static int compare(int k, int pk) {
    const auto a = static_cast<unsigned>(k), b = static_cast<unsigned>(pk);
    return a < b ? -1 : a > b ? 1 : 0;
  }

  bool find(int p, std::int32_t h, int k, std::uint64_t& probes, std::uint64_t& compared) const {
    do {
      ++probes;
      const int pl = node_[p].left, pr = node_[p].right;
      int dir = 0;
      if (node_[p].hash > h) {
        p = pl;
      } else if (node_[p].hash < h) {
        p = pr;
      } else if (++compared, p == k) {
        return true;
      } else if (pl < 0) {
        p = pr;
      } else if (pr < 0) {
        p = pl;
      } else if ((dir = compare(k, p)) != 0) {
        p = dir < 0 ? pl : pr;
      } else if (find(pr, h, k, probes, compared)) {
        return true;
      } else {
        p = pl;
      }
    } while (p >= 0);
    return false;
  }

  void put(int k) {
    node_[k].hash = hash(static_cast<std::uint32_t>(hashes_[k]));
    const std::int32_t h = node_[k].hash;
    if (tab_.empty()) resize();
    const std::size_t i = static_cast<std::uint32_t>(h) & (tab_.size() - 1);
    int p = tab_[i];
    if (p < 0) {
      tab_[i] = k;
    } else if (node_[p].tree) {
      put_tree_val(p, k);
    } else {
      for (int bin_count = 0;; ++bin_count) {
        if (node_[p].next < 0) {
          node_[p].next = k;
          if (bin_count >= 7) treeify_bin(h);
          break;
        }
        p = node_[p].next;
      }
    }
    if (++size_ > threshold_) resize();
  }

  void resize() {
    const std::uint64_t old_cap = tab_.size(), old_thr = threshold_;
    std::uint64_t new_cap = 0, new_thr = 0;
    if (old_cap > 0) {
      if (old_cap >= (1u << 30)) {
        threshold_ = 0x7FFFFFFF;
        return;
      }
      new_cap = old_cap * 2;
      if (new_cap < (1u << 30) && old_cap >= 16) new_thr = old_thr * 2;
    } else if (old_thr > 0) {
      new_cap = old_thr;
    } else {
      new_cap = 16;
      new_thr = 12;
    }
    if (new_thr == 0) new_thr = static_cast<std::uint64_t>(static_cast<float>(new_cap) * 0.75f);
    threshold_ = new_thr;
    std::vector<int> old = std::move(tab_);
    tab_.assign(new_cap, -1);
    for (std::size_t j = 0; j < old_cap; ++j) {
      int e = old[j];
      if (e < 0) continue;
      if (node_[e].next < 0) {
        tab_[static_cast<std::uint32_t>(node_[e].hash) & (new_cap - 1)] = e;
        continue;
      }
      if (node_[e].tree) {
        split(e, j, old_cap);
        continue;
      }
      int lo = -1, lo_tail = -1, hi = -1, hi_tail = -1;
      for (; e >= 0; e = node_[e].next) {
        int& head = (static_cast<std::uint32_t>(node_[e].hash) & old_cap) == 0 ? lo : hi;
        int& tail = &head == &lo ? lo_tail : hi_tail;
        (tail < 0 ? head : node_[tail].next) = e;
        tail = e;
      }
      if (lo_tail >= 0) node_[lo_tail].next = -1, tab_[j] = lo;
      if (hi_tail >= 0) node_[hi_tail].next = -1, tab_[j + old_cap] = hi;
    }
  }

  void treeify_bin(std::int32_t h) {
    if (tab_.size() < 64) {
      resize();
      return;
    }
    const int first = tab_[static_cast<std::uint32_t>(h) & (tab_.size() - 1)];
    int tail = -1;
    for (int e = first; e >= 0; e = node_[e].next) {
      node_[e] = Node{node_[e].hash, node_[e].next, -1, -1, -1, tail, false, true};
      tail = e;
    }
    treeify(first);
  }

  void treeify(int first) {
    int root = -1;
    for (int x = first, next; x >= 0; x = next) {
      next = node_[x].next;
      node_[x].left = node_[x].right = -1;
      if (root < 0) {
        node_[x].parent = -1;
        node_[x].red = false;
        root = x;
        continue;
      }
      for (int p = root;;) {
        int dir = node_[p].hash > node_[x].hash ? -1 : node_[p].hash < node_[x].hash ? 1 : 0;
        if (dir == 0) dir = compare(x, p);
        const int xp = p;
        p = dir <= 0 ? node_[p].left : node_[p].right;
        if (p < 0) {
          node_[x].parent = xp;
          (dir <= 0 ? node_[xp].left : node_[xp].right) = x;
          root = balance_insertion(root, x);
          break;
        }
      }
    }
    move_root_to_front(root);
  }

  void untreeify(int first) {
    for (int q = first; q >= 0; q = node_[q].next) node_[q].tree = false;
  }

  void put_tree_val(int root, int k) {
    for (int p = root;;) {
      int dir = node_[p].hash > node_[k].hash ? -1 : node_[p].hash < node_[k].hash ? 1 : 0;
      if (dir == 0) dir = compare(k, p);  // equals is false: the keys differ
      const int xp = p;
      p = dir <= 0 ? node_[p].left : node_[p].right;
      if (p < 0) {
        const int xpn = node_[xp].next;
        node_[k] = Node{node_[k].hash, xpn, xp, -1, -1, xp, false, true};
        (dir <= 0 ? node_[xp].left : node_[xp].right) = k;
        node_[xp].next = k;
        if (xpn >= 0) node_[xpn].prev = k;
        move_root_to_front(balance_insertion(root, k));
        return;
      }
    }
  }

  void split(int b, std::size_t index, std::uint64_t bit) {
    int lo = -1, lo_tail = -1, hi = -1, hi_tail = -1;
    std::uint64_t lc = 0, hc = 0;
    for (int e = b, next; e >= 0; e = next) {
      next = node_[e].next;
      node_[e].next = -1;
      const bool low = (static_cast<std::uint32_t>(node_[e].hash) & bit) == 0;
      int& head = low ? lo : hi;
      int& tail = low ? lo_tail : hi_tail;
      node_[e].prev = tail;
      (tail < 0 ? head : node_[tail].next) = e;
      tail = e;
      ++(low ? lc : hc);
    }
    if (lo >= 0) {
      tab_[index] = lo;
      if (lc <= 6) {
        untreeify(lo);
      } else if (hi >= 0) {
        treeify(lo);
      }
    }
    if (hi >= 0) {
      tab_[index + bit] = hi;
      if (hc <= 6) {
        untreeify(hi);
      } else if (lo >= 0) {
        treeify(hi);
      }
    }
  }

  void move_root_to_front(int root) {
    const std::size_t index = static_cast<std::uint32_t>(node_[root].hash) & (tab_.size() - 1);
    const int first = tab_[index];
    if (root == first) return;
    tab_[index] = root;
    const int rp = node_[root].prev, rn = node_[root].next;
    if (rn >= 0) node_[rn].prev = rp;
    if (rp >= 0) node_[rp].next = rn;
    if (first >= 0) node_[first].prev = root;
    node_[root].next = first;
    node_[root].prev = -1;
  }

  int rotate_left(int root, int p) {
    const int r = node_[p].right;
    if (p < 0 || r < 0) return root;
    const int rl = node_[p].right = node_[r].left;
    if (rl >= 0) node_[rl].parent = p;
    const int pp = node_[r].parent = node_[p].parent;
    if (pp < 0) {
      root = r;
      node_[r].red = false;
    } else if (node_[pp].left == p) {
      node_[pp].left = r;
    } else {
      node_[pp].right = r;
    }
    node_[r].left = p;
    node_[p].parent = r;
    return root;
  }

  int rotate_right(int root, int p) {
    const int l = node_[p].left;
    if (p < 0 || l < 0) return root;
    const int lr = node_[p].left = node_[l].right;
    if (lr >= 0) node_[lr].parent = p;
    const int pp = node_[l].parent = node_[p].parent;
    if (pp < 0) {
      root = l;
      node_[l].red = false;
    } else if (node_[pp].right == p) {
      node_[pp].right = l;
    } else {
      node_[pp].left = l;
    }
    node_[l].right = p;
    node_[p].parent = l;
    return root;
  }

  int balance_insertion(int root, int x) {
    node_[x].red = true;
    for (int xp, xpp, xppl, xppr;;) {
      if ((xp = node_[x].parent) < 0) {
        node_[x].red = false;
        return x;
      }
      if (!node_[xp].red || (xpp = node_[xp].parent) < 0) return root;
      if (xp == (xppl = node_[xpp].left)) {
        if ((xppr = node_[xpp].right) >= 0 && node_[xppr].red) {
          node_[xppr].red = false;
          node_[xp].red = false;
          node_[xpp].red = true;
          x = xpp;
        } else {
          if (x == node_[xp].right) {
            root = rotate_left(root, x = xp);
            xpp = (xp = node_[x].parent) < 0 ? -1 : node_[xp].parent;
          }
          if (xp >= 0) {
            node_[xp].red = false;
            if (xpp >= 0) {
              node_[xpp].red = true;
              root = rotate_right(root, xpp);
            }
          }
        }
      } else {
        if (xppl >= 0 && node_[xppl].red) {
          node_[xppl].red = false;
          node_[xp].red = false;
          node_[xpp].red = true;
          x = xpp;
        } else {
          if (x == node_[xp].left) {
            root = rotate_right(root, x = xp);
            xpp = (xp = node_[x].parent) < 0 ? -1 : node_[xp].parent;
          }
          if (xp >= 0) {
            node_[xp].red = false;
            if (xpp >= 0) {
              node_[xpp].red = true;
              root = rotate_left(root, xpp);
            }
          }
        }
      }
    }
  }

  std::span<const std::uint64_t> hashes_;
  std::vector<Node> node_;
  std::vector<int> tab_;
  std::uint64_t threshold_ = 0, size_ = 0;
};

TEST(Models, JavaTreeBinsAgreeWithHashMapNodeByNode) {
  const Model& java = model("java");
  struct KeySet {
    const char* name;
    std::size_t n;
    std::uint32_t (*hash)(std::size_t i, SplitMix64& g);
  };
  const KeySet sets[] = {
      {"random", 3000, [](std::size_t, SplitMix64& g) { return static_cast<std::uint32_t>(g.next()); }},
      // h ^ h >>> 16 = i << 16: every key in bin 0, one tree.
      {"bin 0", 2000, [](std::size_t i, SplitMix64&) { return static_cast<std::uint32_t>(i * 65537); }},
      {"one hash", 3000, [](std::size_t, SplitMix64&) { return 7u; }},
      // 40 hashes of 75 keys: trees of equal and unequal hashes.
      {"40 hashes", 3000, [](std::size_t i, SplitMix64&) { return static_cast<std::uint32_t>(i % 40 * 16); }},
      // Multiples of 16 in a scrambled order, 6 to 12 keys a bin at every
      // capacity: trees split, turn back into lists and into trees again.
      {"stride 16", 3000, [](std::size_t i, SplitMix64&) {
         return static_cast<std::uint32_t>(16 * (i * 2654435761u % 4096));
       }},
      // Below 64 bins a bin's 9th node doubles the table.
      {"20 in bin 0", 20, [](std::size_t i, SplitMix64&) { return static_cast<std::uint32_t>(i * 65537); }},
      // Few bits, in both halves that the spread folds together.
      {"masked", 5000, [](std::size_t, SplitMix64& g) { return static_cast<std::uint32_t>(g.next()) & 0x00F300FFu; }},
  };
  for (const KeySet& s : sets) {
    SplitMix64 g{99};
    std::vector<std::uint64_t> all(s.n);
    for (std::size_t i = 0; i < s.n; ++i) all[i] = s.hash(i, g);
    // Absent keys: random hashes, and the keys' own hashes, which meet
    // equal hashes down the trees.
    std::vector<std::uint64_t> queries(600);
    for (std::size_t j = 0; j < queries.size(); ++j) {
      queries[j] = j % 2 ? all[g.next() % s.n] : static_cast<std::uint32_t>(g.next());
    }
    struct Made {
      std::uint64_t capacity, keys;
      bool grown;
    };
    const Config half = fixed_load_config(java, s.n, 0.5), full = fixed_load_config(java, s.n, 0.75);
    for (const Made made : {Made{grown_capacity(java, s.n), s.n, true}, Made{64, s.n, false},
                            Made{half.capacity, half.keys, false}, Made{full.capacity, full.keys, false}}) {
      const std::span<const std::uint64_t> keys(all.data(), made.keys);
      const SlowHashMap slow(made.grown ? 0 : made.capacity, keys);
      Workspace work;
      const TableFigures fast = made.grown ? simulate_grown(java, keys, queries, work)
                                           : simulate(java, made.capacity, keys, queries, work);
      const std::string what = std::string(s.name) + " capacity " + std::to_string(made.capacity) +
                               " keys " + std::to_string(made.keys) + (made.grown ? " grown" : "");
      EXPECT_EQ(fast.capacity, slow.bins()) << what;
      SlowFigures f;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        const auto [p, c] = slow.get(static_cast<std::uint32_t>(keys[k]), static_cast<int>(k));
        f.hit_probes.push_back(p);
        f.hit_comparisons.push_back(c);
      }
      for (const auto q : queries) {
        const auto [p, c] = slow.get(static_cast<std::uint32_t>(q), -1);
        f.miss_probes.push_back(p);
        f.miss_comparisons.push_back(c);
      }
      expect_same(fast.hit, f.hit_probes, f.hit_comparisons, what + " hit");
      expect_same(fast.miss, f.miss_probes, f.miss_comparisons, what + " miss");
      std::vector<std::uint64_t> chains;
      std::uint64_t trees = 0;
      for (std::size_t b = 0; b < slow.bins(); ++b) {
        const std::uint64_t size = slow.bin_size(b);
        if (chains.size() <= size) chains.resize(size + 1, 0);
        ++chains[size];
        trees += slow.tree_bin(b);
      }
      EXPECT_EQ(fast.chains, chains) << what;
      EXPECT_EQ(fast.hard_limit, trees) << what;
    }
  }
}

// CPython turns a __hash__ of -1 into -2: a table of keys hashing to -1
// and -2, asked for -1, is the table of two keys hashing to -2, asked for
// -2, whose keys share a stored hash and so compare each other.
TEST(Models, PythonStoresMinusOneAsMinusTwo) {
  const std::uint64_t minus1 = ~std::uint64_t{0}, minus2 = minus1 - 1;
  const std::vector<std::uint64_t> keys = {minus1, minus2}, twice = {minus2, minus2};
  const std::vector<std::uint64_t> asked = {minus1}, asked2 = {minus2};
  Workspace work;
  const TableFigures f = simulate(model("python"), 8, keys, asked, work);
  const TableFigures g = simulate(model("python"), 8, twice, asked2, work);
  EXPECT_GT(g.hit.mean_comparisons, 1.0);
  for (const auto& [a, b] : {std::pair{f.hit, g.hit}, std::pair{f.miss, g.miss}}) {
    EXPECT_EQ(a.mean_probes, b.mean_probes);
    EXPECT_EQ(a.mean_comparisons, b.mean_comparisons);
    EXPECT_EQ(a.histogram, b.histogram);
  }
  EXPECT_EQ(f.longest_run, g.longest_run);
}

TEST(Models, GrowthRulesReachTheTablesCapacities) {
  const GrowthCase cases[] = {
      {"libstdc++", 1, 13},  {"libstdc++", 13, 13},  {"libstdc++", 14, 29},
      {"libstdc++", 30, 59}, {"libstdc++", 60, 127}, {"java", 12, 16},
      {"java", 13, 32},      {"java", 24, 32},       {"java", 25, 64},
      {"tsl-robin", 1, 2},   {"tsl-robin", 2, 4},    {"tsl-robin", 3, 8},
      {"ankerl", 3, 4},      {"ankerl", 4, 8},       {"ankerl", 13, 32},
      {"abseil", 7, 7},      {"abseil", 8, 15},      {"abseil", 14, 15},
      {"abseil", 15, 31},    {"abseil", 62, 63},     {"abseil", 63, 127},
      {"abseil", 112, 127},  {"abseil", 113, 255},   {"hashbrown", 3, 4},
      {"hashbrown", 4, 8},   {"hashbrown", 8, 16},   {"hashbrown", 14, 16},
      {"hashbrown", 15, 32}, {"hashbrown", 29, 64},  {"boost-flat", 29, 29},
      {"boost-flat", 30, 59}, {"boost-flat", 51, 59}, {"boost-flat", 52, 119},
      {"python", 5, 8},      {"python", 6, 16},      {"python", 11, 32},
      {"python", 21, 32},    {"python", 22, 64},     {"linear", 3, 4},
      {"linear", 4, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grown_capacity(model(c.model), c.keys), c.capacity) << c.model << " " << c.keys;
  }
}

TEST(Models, FixedLoadTakesTheLargestCapacityAndTheFirstKeys) {
  // 1,000 keys at 0.5 in linear: 2,048 slots would need 1,024 keys.
  const Config c = fixed_load_config(model("linear"), 1000, 0.5);
  EXPECT_EQ(c.capacity, 1024u);
  EXPECT_EQ(c.keys, 512u);
  // libstdc++ at 1.0: 997 is not listed; 953 is the largest listed prime <= 1000.
  const Config p = fixed_load_config(model("libstdc++"), 1000, 1.0);
  EXPECT_EQ(p.capacity, 953u);
  EXPECT_EQ(p.keys, 953u);
  // Too few keys for the smallest table: all of them in it.
  const Config s = fixed_load_config(model("python"), 3, 0.5);
  EXPECT_EQ(s.capacity, 8u);
  EXPECT_EQ(s.keys, 3u);
  // A load so small that doubling would pass 2^64 slots: the largest table
  // allowed, at that load (a key), for the plan to refuse.
  for (const char* name : {"java", "linear", "abseil", "boost-flat"}) {
    const Config tiny = fixed_load_config(model(name), 20000, 1e-300);
    EXPECT_LE(tiny.capacity, kMaxFixedCapacity) << name;
    EXPECT_GT(tiny.capacity, kMaxFixedCapacity / 4) << name;
    EXPECT_EQ(tiny.keys, 1u) << name;
  }
}

TEST(Models, ParsingListsTheValidNamesAndChecksLoads) {
  std::vector<const Model*> chosen;
  std::string error;
  ASSERT_TRUE(parse_models("all", chosen, error));
  EXPECT_EQ(chosen.size(), all_models().size());
  ASSERT_TRUE(parse_models("Abseil,java,abseil", chosen, error));
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0]->name, "abseil");
  EXPECT_FALSE(parse_models("abseil,folly", chosen, error));
  for (const Model& m : all_models()) EXPECT_NE(error.find(std::string(m.name)), std::string::npos);
  EXPECT_NE(error.find("'folly'"), std::string::npos);

  Widen w{};
  EXPECT_TRUE(parse_widen("replicate", w, error));
  EXPECT_EQ(w, Widen::replicate);
  EXPECT_FALSE(parse_widen("sign", w, error));

  struct LoadCase {
    const char* models;
    const char* loads;
    bool ok;
  };
  const LoadCase loads[] = {
      {"linear", "0.5,0.75,0.5", true}, {"linear", "1", false},   {"linear", "0", false},
      {"linear", "-0.5", false},        {"linear", "half", false}, {"linear", "0.5,", false},
      {"abseil", "0.875", true},        {"abseil", "0.9", false},  {"libstdc++", "1.0", true},
      {"libstdc++", "1.5", false},      {"java", "0.8", false},    {"tsl-robin", "0.6", false},
      // Each model takes the loads it can; a load none takes is refused.
      {"all", "0.75", true},            {"tsl-robin,linear", "0.9", true},
      {"java,tsl-robin", "0.8", false}, {"all", "1.5", false},
  };
  for (const auto& c : loads) {
    ASSERT_TRUE(parse_models(c.models, chosen, error));
    std::vector<double> out;
    EXPECT_EQ(parse_loads(c.loads, chosen, out, error), c.ok) << c.models << " " << c.loads;
    if (c.ok && std::string(c.loads) == "0.5,0.75,0.5") {
      EXPECT_EQ(out.size(), 2u);
    }
  }
  // --table all --load 0.75: a fixed-load table at 0.75 in every model but
  // those whose growth stops below it (tsl-robin at 0.5, python at 2/3).
  const double asked[] = {0.75};
  for (const Model& m : all_models()) {
    const auto configs = model_configs(m, 10000, asked);
    const bool run = std::any_of(configs.begin(), configs.end(),
                                 [](const Config& c) { return c.asked_load == 0.75; });
    EXPECT_EQ(run, m.name != "tsl-robin" && m.name != "python") << m.name;
    EXPECT_EQ(load_refusal(m, 0.75).empty(), run) << m.name;
  }
}

TEST(Models, WideningReplicatesOrMixes) {
  EXPECT_EQ(widen(0x12345678u, Widen::zero), 0x12345678u);
  EXPECT_EQ(widen(0x12345678u, Widen::replicate), 0x1234567812345678ULL);
  // SplitMix64's finaliser of 1: its output at the state that one step of
  // 0x9E3779B97F4A7C15 takes to 1.
  SplitMix64 g{1 - 0x9E3779B97F4A7C15ULL};
  EXPECT_EQ(widen(1, Widen::mix), g.next());
}

// Knuth's check value, and his finite sums against the simulated random hash
// at several sizes, small tables included: within 4 standard errors of the
// runs' mean.
TEST(Models, KnuthExactFormsAgreeWithTheSimulator) {
  EXPECT_NEAR(linear_hit_probes(128, 112), 3.514, 0.0005);
  EXPECT_NEAR(linear_miss_probes(128, 112), 17.44, 0.005);
  struct Size {
    std::uint64_t m, n;
    unsigned runs;
  };
  for (const Size s : {Size{8, 4, 4000}, Size{16, 15, 4000}, Size{128, 112, 2000},
                       Size{1024, 900, 400}, Size{65536, 32768, 64}}) {
    const Config c{s.m, s.n, static_cast<double>(s.n) / static_cast<double>(s.m), false, 0};
    const RandomFigures r = random_reference(model("linear"), c, s.runs, 4, 7);
    const double se = std::sqrt(static_cast<double>(s.runs));
    EXPECT_NEAR(r.hit_probes.mean, r.hit_probes.exact, 4 * r.hit_probes.sd / se) << s.m << " " << s.n;
    EXPECT_NEAR(r.miss_probes.mean, r.miss_probes.exact, 4 * r.miss_probes.sd / se) << s.m << " " << s.n;
    // Robin Hood moves keys, not the sum of their displacements (in the
    // tables tsl-robin holds, at most half full: it doubles past that).
    if (s.n > s.m / 2) continue;
    const RandomFigures t = random_reference(model("tsl-robin"), c, s.runs, 4, 7);
    EXPECT_NEAR(t.hit_probes.mean, r.hit_probes.exact, 4 * t.hit_probes.sd / se)
        << s.m << " " << s.n;
  }
}

TEST(Models, ChainingMeansAgreeWithTheSimulator) {
  struct Case {
    const char* name;
    double load;
  };
  for (const Case k : {Case{"libstdc++", 0.1}, Case{"libstdc++", 1.0},
                       Case{"libstdc++-noexcept", 1.0}, Case{"java", 0.1}, Case{"java", 0.75}}) {
    const char* name = k.name;
    const Config c = fixed_load_config(model(name), 3000, k.load);
    const RandomFigures r = random_reference(model(name), c, 400, 4, 3);
    const double se = std::sqrt(400.0);
    EXPECT_NEAR(r.hit_probes.mean, r.hit_probes.exact, 4 * r.hit_probes.sd / se) << name;
    EXPECT_NEAR(r.miss_probes.mean, r.miss_probes.exact, 4 * r.miss_probes.sd / se) << name;
    // Java's equal 32-bit hashes are rare (n^2 / 2^33 pairs): at most one
    // pair's worth off.
    EXPECT_NEAR(r.hit_comparisons.mean, r.hit_comparisons.exact,
                4 * r.hit_comparisons.sd / se + 1.0 / 2250) << name;
    EXPECT_NEAR(r.miss_comparisons.mean, r.miss_comparisons.exact,
                4 * r.miss_comparisons.sd / se + 1.0 / 4096) << name;
  }
}

TEST(Models, RunsDoNotDependOnThreads) {
  const Config c = fixed_load_config(model("abseil"), 5000, 0.8);
  const RandomFigures one = random_reference(model("abseil"), c, 9, 1, 11);
  const RandomFigures four = random_reference(model("abseil"), c, 9, 4, 11);
  EXPECT_EQ(one.hit_comparisons.mean, four.hit_comparisons.mean);
  EXPECT_EQ(one.miss_probes.sd, four.miss_probes.sd);
  EXPECT_EQ(one.hit_histogram_mean, four.hit_histogram_mean);

  const auto a = random_column(3000, 1), b = random_column(3000, 2), c3 = random_column(3000, 3);
  const FunctionColumn columns[] = {{"a", a}, {"b", b}, {"c", c3}};
  RunOptions o;
  o.random_runs = 4;
  o.threads = 1;
  const ModelReport serial = run_model(model("python"), columns, o);
  o.threads = 3;
  const ModelReport spread = run_model(model("python"), columns, o);
  for (std::size_t f = 0; f < 3; ++f) {
    const auto& x = serial.blocks.at(0).rows.at(f);
    const auto& y = spread.blocks.at(0).rows.at(f);
    EXPECT_EQ(x.hash, y.hash);
    EXPECT_EQ(x.figures.miss.mean_comparisons, y.figures.miss.mean_comparisons);
    EXPECT_EQ(x.figures.hit.histogram, y.figures.hit.histogram);
    EXPECT_EQ(x.verdict.p_value, y.verdict.p_value);
  }
}

// boost's hash-quality notes (benchmark/string_stats.cpp: 100,000 keys in a
// grown table, 8,192 groups): hit 1.062 group probes and 1.021 comparisons,
// miss 1.123 and 0.039. The hit probes come from the full table and are met
// to 0.002; the other three mix in lookups made after half the keys were
// erased (fewer tags to match, overflow bits kept) and the misses of the
// inserts, so they are met within 0.01, 0.02 and 0.02.
// folly's F14 comment: hit 1.041 and miss 1.275 chunk probes at 12/14 load.
// The simulation of the probing its code describes (F14Table.h: chunk from
// the low bits, stride 2 tag + 1, a miss ending at a chunk no insert passed)
// gives 1.083 and 1.48 at exactly 12/14; folly's pair is met near 11/14.
// 1.041 at 12/14 is below what boost's own published 1.062 implies, for
// 12 keys in 14 slots is tighter than boost's 12.2 in 15; so the tolerances
// are 0.05 and 0.25, and folly's p99 of 3 chunks for a hit is met exactly.
TEST(Models, SimulatedRandomHashesMeetPublishedFigures) {
  const Model& boost = model("boost-flat");
  const std::uint64_t cap = grown_capacity(boost, 100000);
  EXPECT_EQ(cap, 8192u * 15 - 1);
  const RandomFigures b =
      random_reference(boost, {cap, 100000, 100000.0 / static_cast<double>(cap), true, 0}, 32, 4, 5);
  EXPECT_NEAR(b.hit_probes.mean, 1.062, 0.002);
  EXPECT_NEAR(b.hit_comparisons.mean, 1.021, 0.01);
  EXPECT_NEAR(b.miss_probes.mean, 1.123, 0.02);
  EXPECT_NEAR(b.miss_comparisons.mean, 0.039, 0.02);

  const Model& f14 = f14_model();
  const RandomFigures f =
      random_reference(f14, {14 * 8192, 12 * 8192, 12.0 / 14, false, 12.0 / 14}, 32, 4, 5);
  EXPECT_NEAR(f.hit_probes.mean, 1.041, 0.05);
  EXPECT_NEAR(f.miss_probes.mean, 1.275, 0.25);
  EXPECT_NEAR(f.hit_p99.mean, 3, 0.5);
}

RunOptions options(Widen w) {
  RunOptions o;
  o.widen = w;
  o.random_runs = 32;
  o.threads = 4;
  o.seed = 99;
  o.per_row_alpha = 1e-3;
  return o;
}

// A zero-extended 32-bit hash gives every key the top-7 tag 0 in abseil and
// hashbrown: every full slot of a window matches, so a miss compares every
// key its window holds (about 10 at load 0.61) and a hit every key before
// it in its window. Random tags on the same probe paths would compare about
// 1 and 0.08. Replicated or mixed, the same function is ok.
TEST(Models, ZeroExtendedHashesShareOneTagInSwissTables) {
  const auto column = random_column(20000, 1234);
  const FunctionColumn f{"random32", column};
  for (const char* name : {"abseil", "hashbrown"}) {
    const ModelReport zero = run_model(model(name), {&f, 1}, options(Widen::zero));
    const FunctionRow& row = zero.blocks.at(0).rows.at(0);
    EXPECT_EQ(row.verdict.verdict, Verdict::worse_than_random) << name;
    EXPECT_GT(row.figures.hit.mean_comparisons, 1.5) << name;
    EXPECT_GT(row.figures.miss.mean_comparisons, 8) << name;
    EXPECT_LT(row.figures.hit.tag_path_comparisons, 1.02) << name;
    EXPECT_LT(row.figures.miss.tag_path_comparisons, 0.1) << name;
    EXPECT_NEAR(zero.blocks[0].random.hit_comparisons.mean, 1.0, 0.05) << name;
    for (const Widen w : {Widen::replicate, Widen::mix}) {
      const ModelReport good = run_model(model(name), {&f, 1}, options(w));
      EXPECT_EQ(good.blocks.at(0).rows.at(0).verdict.verdict, Verdict::ok)
          << name << " " << widen_text(w);
    }
  }
}

// A 64-bit column goes in whole: random low and high halves are ok in
// every model. The same low halves under one high half give every key the
// same top-7 tag in abseil and hashbrown, where a hit then compares every
// key before it in its window; and high halves equal to the low ones fold to 0 in Java's table
// (h ^ h >>> 32, as Long.hashCode), one bin for every key. Tables that read
// the low bits alone do not see either.
TEST(Models, SixtyFourBitColumnsGoInWhole) {
  const std::size_t n = 6000;
  const auto low = random_column(n, 4321);
  const auto high = random_column(n, 8765);
  const std::vector<std::uint32_t> one_high(n, 0x5A5A5A5Au);
  const FunctionColumn random{"random64", low, high, 64};
  const FunctionColumn same_top{"same top", low, one_high, 64};
  const FunctionColumn doubled{"doubled", low, low, 64};
  RunOptions o = options(Widen::zero);
  o.wide_functions = true;
  for (const Model& m : all_models()) {
    const FunctionColumn columns[] = {random, same_top, doubled};
    const ModelReport r = run_model(m, columns, o);
    for (const ConfigBlock& b : r.blocks) {
      const std::string what = std::string(m.name) + " load " + std::to_string(b.config.load);
      EXPECT_EQ(b.rows.at(0).verdict.verdict, Verdict::ok) << what;
      const bool tags = m.kind == Kind::swiss_abseil || m.kind == Kind::swiss_hashbrown;
      EXPECT_EQ(b.rows.at(1).verdict.verdict, tags ? Verdict::worse_than_random : Verdict::ok)
          << what;
      if (tags) {
        EXPECT_GT(b.rows[1].figures.hit.mean_comparisons, 1.5) << what;
      }
      if (m.kind == Kind::chain_java) {
        EXPECT_EQ(b.rows.at(2).verdict.verdict, Verdict::worse_than_random) << what;
        EXPECT_EQ(b.rows[2].figures.chains.size(), n + 1) << what;  // one bin of n keys
      }
      if (m.kind == Kind::linear || m.kind == Kind::python) {
        EXPECT_EQ(b.rows.at(2).verdict.verdict, Verdict::ok) << what;
      }
    }
  }
}

// Keys i * d for a convergent denominator d of 0x9E3779B97F4A7C15 / 2^64:
// d times the multiplier is within 2^64 / d' of a multiple of 2^64, so the
// top bits of the product, which boost's and ankerl's mixes place by, crowd
// into a few groups.
std::vector<std::uint32_t> fibonacci_crowd(std::size_t n) {
  using u128 = unsigned __int128;
  u128 a = u128{1} << 64, b = 0x9E3779B97F4A7C15ULL;  // continued fraction of b / a
  std::uint64_t q_prev = 0, q = 1, best = 1;
  std::swap(a, b);  // b/a < 1: first quotient 0
  while (b != 0) {
    const u128 t = a / b;
    const u128 next = t * q + q_prev;
    if (next * n >= (u128{1} << 32)) break;
    q_prev = q;
    q = static_cast<std::uint64_t>(next);
    best = q;
    const u128 r = a % b;
    a = b;
    b = r;
  }
  std::vector<std::uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>((i + 1) * best);
  return v;
}

// For each model, a function it flags where its table is weak and one it
// passes where the same weakness does not reach the table.
TEST(Models, EachModelFlagsAWeaknessWhereItMatters) {
  const std::size_t n = 4000;
  const auto random = random_column(n, 77);
  const auto shifted_left = distinct_column(n, 20, 12, 78);  // low 12 bits all 0
  const auto shifted_right = distinct_column(n, 20, 0, 79);  // high 12 bits all 0
  const auto high_only = distinct_column(n, 12, 20, 80);     // only the top 12 bits vary
  const std::uint64_t prime = grown_capacity(model("libstdc++"), n);
  std::vector<std::uint32_t> multiples(n);
  for (std::size_t i = 0; i < n; ++i) multiples[i] = static_cast<std::uint32_t>((i + 1) * prime);
  const auto crowd = fibonacci_crowd(n);
  // The same for boost 1.81's xmx: 376 is a convergent denominator of
  // 0xff51afd7ed558ccd / 2^64, and below 2^23 the first xorshift changes
  // nothing.
  std::vector<std::uint32_t> xmx_crowd(n);
  for (std::size_t i = 0; i < n; ++i) xmx_crowd[i] = static_cast<std::uint32_t>(376 * i);

  struct Case {
    const char* model;
    Widen widen;
    const std::vector<std::uint32_t>* bad;
    const std::vector<std::uint32_t>* good;
  };
  const Case cases[] = {
      {"libstdc++", Widen::zero, &multiples, &shifted_left},  // % p reads every bit
      {"libstdc++-noexcept", Widen::zero, &multiples, &shifted_left},
      {"java", Widen::zero, &high_only, &shifted_left},       // h ^ h >>> 16 saves bits 16..27
      {"linear", Widen::zero, &shifted_left, &shifted_right},
      {"tsl-robin", Widen::zero, &shifted_left, &shifted_right},
      {"python", Widen::zero, &shifted_left, &shifted_right},
      {"abseil", Widen::replicate, &shifted_left, &random},
      {"hashbrown", Widen::replicate, &shifted_left, &random},
      {"ankerl", Widen::zero, &crowd, &shifted_left},  // the mix spreads weak low bits
      {"boost-flat", Widen::zero, &crowd, &shifted_left},
      {"boost-flat-1.81", Widen::zero, &xmx_crowd, &shifted_left},
  };
  for (const Case& c : cases) {
    const FunctionColumn columns[] = {{"bad", *c.bad}, {"good", *c.good}};
    const ModelReport r = run_model(model(c.model), columns, options(c.widen));
    for (const ConfigBlock& b : r.blocks) {
      EXPECT_EQ(b.rows.at(0).verdict.verdict, Verdict::worse_than_random)
          << c.model << " load " << b.config.load;
      EXPECT_EQ(b.rows.at(1).verdict.verdict, Verdict::ok)
          << c.model << " load " << b.config.load << " " << b.rows[1].verdict.deciding << " p "
          << b.rows[1].verdict.p_value;
    }
  }
}

// A random function on seeded random keys, in every model: each row is
// tested at 0.01, so at most 1% of rows may come out other than ok. Over N
// rows that is at most 0.01 N + 3.1 sqrt(0.01 0.99 N) + 1 (above the
// binomial's 0.999 quantile). 1,000 keys make small tables, where the
// figures are most skewed (a few overflows make the mean); each
// configuration's reference (1,024 runs at that size) is drawn once and
// judges 1,000 tables, each with its own keys and queries.
TEST(Models, RandomFunctionsAreOkAtTheStatedRate) {
  const std::size_t n = 1000;
  for (const Model& m : all_models()) {
    int flagged = 0, rows = 0;
    const Widen w = m.wide ? Widen::mix : Widen::zero;
    for (const Config& c : model_configs(m, n, {})) {
      const RandomFigures reference = random_reference(m, c, 32, 4, 12345);
      EXPECT_EQ(reference.runs, kMaxReferenceRuns);
      Workspace work;
      for (std::uint64_t t = 0; t < 1000; ++t) {
        SplitMix64 g{90000 + t};
        std::vector<std::uint64_t> keys(c.keys), queries(query_count(c.keys));
        for (auto& k : keys) k = widen(static_cast<std::uint32_t>(g.next() >> 32), w);
        for (auto& q : queries) q = widen(static_cast<std::uint32_t>(g.next() >> 32), w);
        const TableFigures f = simulate(m, c, keys, queries, work);
        flagged += judge(f, reference, 0.01).verdict != Verdict::ok;
        ++rows;
      }
    }
    EXPECT_LE(flagged, 0.01 * rows + 3.1 * std::sqrt(0.01 * 0.99 * rows) + 1) << m.name;
  }
}

// Every key with one hash: worse than random everywhere, and no model
// takes more than its work budget to say so (group tables and python stop
// there; the text shows no figure of their own). tsl-robin doubles without
// end once more keys share a home than its displacement limit: unfinished
// too.
TEST(Models, OneHashForEveryKeyIsWorseAndStaysLinear) {
  const std::vector<std::uint32_t> same(20000, 0x9E3779B9u);
  const FunctionColumn f{"constant", same};
  RunOptions o = options(Widen::zero);
  o.random_runs = 4;
  for (const Model& m : all_models()) {
    const ModelReport r = run_model(m, {&f, 1}, o);
    for (const ConfigBlock& b : r.blocks) {
      EXPECT_EQ(b.rows.at(0).verdict.verdict, Verdict::worse_than_random) << m.name;
    }
    const bool probing = m.group_width > 1 || m.kind == Kind::python;
    const bool endless = m.kind == Kind::robin_tsl;
    EXPECT_EQ(r.blocks.at(0).rows.at(0).figures.over_budget, probing || endless) << m.name;
    if (probing) {
      EXPECT_NE(model_text(r).find("over 256 probes a key"), std::string::npos) << m.name;
    }
    if (endless) {
      EXPECT_NE(model_text(r).find("grows without end"), std::string::npos);
    }
  }
}

// Every key at one home: the k-th key inserted takes k probes in a chain,
// and k slots from home where the next slot is the next in line, so the
// hits' lengths are 1 to n, whatever the tables do to keep the longest of
// them (lengths in the thousands) within a memory known beforehand.
// tsl-robin places 8,193 keys at one home, the last 8,192 slots from it;
// one more would make it double.
TEST(Models, OneHomeForEveryKeyKeepsTheLongestLookups) {
  struct Case {
    const char* model;
    std::uint64_t keys;
  };
  for (const Case c : {Case{"libstdc++", 9999}, Case{"linear", 10000}, Case{"tsl-robin", 8193},
                       Case{"ankerl", 10000}}) {
    const Model& m = model(c.model);
    const std::vector<std::uint64_t> keys(c.keys, 0x9E3779B9u);
    SplitMix64 g{4};
    std::vector<std::uint64_t> queries(query_count(c.keys));
    for (auto& q : queries) q = g.next();
    Workspace work;
    const TableFigures f = simulate(m, grown_capacity(m, c.keys), keys, queries, work);
    EXPECT_EQ(f.hit.count, c.keys) << c.model;
    EXPECT_EQ(f.hit.mean_probes, static_cast<double>(c.keys + 1) / 2) << c.model;
    EXPECT_EQ(f.hit.max, c.keys) << c.model;
    EXPECT_EQ(f.hit.p99, static_cast<std::uint64_t>(std::ceil(0.99 * static_cast<double>(c.keys))))
        << c.model;
    EXPECT_EQ(f.hit.histogram.back(), c.keys - (kHistogramBins - 2)) << c.model;
  }
  // Java's bin of them all is one red-black tree: no lookup reads more
  // nodes than its height, at least log2(n + 1) and at most twice that.
  const Model& java = model("java");
  const std::vector<std::uint64_t> keys(10000, 0x9E3779B9u), queries(query_count(10000), 1);
  Workspace work;
  const TableFigures f = simulate_grown(java, keys, queries, work);
  EXPECT_EQ(f.hard_limit, 1u);
  EXPECT_GE(static_cast<double>(f.hit.max), std::log2(10001.0));
  EXPECT_LE(static_cast<double>(f.hit.max), 2 * std::log2(10001.0));
  EXPECT_EQ(f.chains.back(), 1u);
  EXPECT_EQ(f.chains.size(), 10001u);
}

TEST(Models, NoKeysMakeAnEmptyTable) {
  const std::vector<std::uint32_t> none;
  const FunctionColumn f{"none", none};
  RunOptions o = options(Widen::zero);
  o.loads = {0.5};
  for (const Model& m : all_models()) {
    const ModelReport r = run_model(m, {&f, 1}, o);
    for (const ConfigBlock& b : r.blocks) {
      EXPECT_EQ(b.config.keys, 0u) << m.name;
      EXPECT_EQ(b.rows.at(0).figures.hit.count, 0u) << m.name;
      EXPECT_EQ(b.rows.at(0).verdict.verdict, Verdict::ok) << m.name;
    }
  }
}

// The run states its memory before it starts: for each thread of the
// random runs one table (a byte a slot at the least) with its keys and
// queries, 8 bytes each. (models_memory_test checks the figure against
// what the runs allocate.)
TEST(Models, MemoryCountsATablePerThread) {
  RunOptions one = options(Widen::zero), four = one;
  one.threads = 1;
  four.threads = 4;
  for (const Model& m : all_models()) {
    const std::uint64_t n = 100000;
    const std::uint64_t capacity = grown_capacity(m, n);
    const std::uint64_t a = model_memory_bytes(m, n, one, 1), b = model_memory_bytes(m, n, four, 1);
    EXPECT_GE(a, 16 * n + capacity) << m.name;
    EXPECT_GE(b - a, 3 * (16 * n + capacity)) << m.name;
  }
}

// One key grown in abseil-old takes its first allocation, a single slot.
TEST(Models, ReportCountsOneSlotAndOneKeyInTheSingular) {
  const auto column = random_column(1, 8);
  const FunctionColumn f{"random", column};
  const std::string text = model_text(run_model(model("abseil-old"), {&f, 1}, options(Widen::mix)));
  EXPECT_NE(text.find("Capacity 1 slot, 1 key, load 1.0000"), std::string::npos) << text;
}

TEST(Models, ReportShowsEachFigureAndVerdict) {
  const auto column = random_column(3000, 8);
  const FunctionColumn f{"random", column};
  RunOptions o = options(Widen::mix);
  o.loads = {0.5};
  const ModelReport r = run_model(model("abseil"), {&f, 1}, o);
  const std::string text = model_text(r);
  EXPECT_NE(text.find("Table model abseil"), std::string::npos);
  EXPECT_NE(text.find("Capacity 4,095 slots, 3,000 keys"), std::string::npos);
  EXPECT_NE(text.find("Capacity 4,095 slots, 2,047 keys"), std::string::npos);
  EXPECT_NE(text.find(" ok"), std::string::npos);
  const ModelReport reports[] = {r};
  const std::string summary = models_summary_text(reports);
  EXPECT_NE(summary.find("abseil"), std::string::npos);
  EXPECT_NE(summary.find("ok/ok"), std::string::npos);
  // Chaining tables show the buckets by the keys they hold, beside the
  // binomial's expectation.
  const ModelReport chained = run_model(model("java"), {&f, 1}, o);
  const std::string java = model_text(chained);
  EXPECT_NE(java.find("buckets holding"), std::string::npos);
  EXPECT_NE(java.find("8+"), std::string::npos);
  const auto json = model_json(r);
  EXPECT_EQ(json["model"], "abseil");
  EXPECT_EQ(json["configs"].size(), 2u);
  EXPECT_EQ(json["configs"][0]["rows"][0]["verdict"], "ok");
  EXPECT_EQ(json["configs"][0]["rows"][0]["hit"]["histogram"].size(), kHistogramBins);
}

// abseil's tables as raw_hash_set.h and .cc read with NDEBUG, a control
// byte per slot: kEmpty, kSentinel at index capacity, a full slot's byte its
// H2, and 15 cloned bytes past the sentinel (SetCtrl writes ctrl[i] and
// ctrl[((i - 15) & capacity) + (15 & capacity)]); the rest kEmpty. A probe
// reads 16 bytes from ctrl + offset, offset starting at H1 & capacity, then
// offset += 16 i; an insert takes the first empty byte of the first window
// that has one.
//   - Up to LTS 20250512 (LTS 20220623): H1 = (hash >> 7) ^ salt, H2 = hash
//     & 0x7F. An insert that finds capacity - capacity / 8 keys first
//     resizes to 2 capacity + 1 (1 from empty), visiting the old slots in
//     index order, under the next salt.
//   - From LTS 20250814 (commit 926f1d0, seed 0, no small-object mode): H1 =
//     hash, H2 = hash >> 57; growth at capacity - 1 keys from 15 to 63
//     slots, capacity below, 7/8 above. Into a table of at most 16 slots
//     the old bytes move one slot up and the new key goes to slot 0 or the
//     last by bit 0 of its hash (1 -> 3: old to 1, new to hash & 2).
//     Larger: the new control bytes start as zeroed memory (full); group
//     by group, 16 bytes at the group and 16 at group + old capacity + 1
//     become kEmpty, then each full old slot of the group goes, if it sits
//     in the first window of its probe sequence, to the same place in that
//     window of the new table; else, if its new first window starts before
//     it, to the first non-full byte there if there is one (never the
//     sentinel's index); else it waits. Then the clones are copied, the
//     waiting keys placed in order as an insert places them, and the new
//     key. A 1-slot table compares its key without a tag.
class SlowAbseil {
 public:
  SlowAbseil(bool newest, std::vector<std::uint64_t> salts)
      : newest_(newest), salts_(std::move(salts)) {}

  void reserve(std::uint64_t capacity) { allocate(capacity); }

  void insert(std::uint64_t h) {
    if (capacity_ == 0 || size_ == growth()) grow(h);
    else place(h);
  }

  // Windows read and keys compared by a lookup of hash h (the key itself
  // sits in the slot whose stored hash is h, or nowhere).
  std::pair<std::uint64_t, std::uint64_t> find(std::uint64_t h, bool present) const {
    if (newest_ && capacity_ == 1) return {1, size_};
    std::uint64_t offset = H1(h) & capacity_, index = 0, windows = 0, compared = 0;
    while (true) {
      ++windows;
      bool empty = false;
      for (std::uint64_t j = 0; j < 16; ++j) {
        const std::int8_t c = ctrl_[offset + j];
        empty = empty || c == kEmpty;
        if (c == H2(h)) {
          ++compared;
          if (present && hash_[(offset + j) & capacity_] == h) return {windows, compared};
        }
      }
      if (empty && !present) return {windows, compared};
      index += 16;
      offset = (offset + index) & capacity_;
    }
  }

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t longest_run() const {
    std::uint64_t best = 0, run = 0;
    for (std::uint64_t i = 0; i < capacity_; ++i) {
      run = ctrl_[i] >= 0 ? run + 1 : 0;
      best = std::max(best, run);
    }
    return best;
  }

 private:
  static constexpr std::int8_t kEmpty = -128, kSentinel = -1;

  std::uint64_t H1(std::uint64_t h) const { return newest_ ? h : (h >> 7) ^ salt_; }
  std::int8_t H2(std::uint64_t h) const {
    return static_cast<std::int8_t>(newest_ ? h >> 57 : h & 0x7F);
  }
  std::uint64_t growth() const {
    if (newest_ && capacity_ <= 63) return capacity_ - (capacity_ >= 15 ? 1 : 0);
    return capacity_ - capacity_ / 8;
  }

  void allocate(std::uint64_t capacity) {
    capacity_ = capacity;
    salt_ = allocations_ < salts_.size() ? salts_[allocations_] : 0;
    ++allocations_;
    ctrl_.assign(capacity + 16, kEmpty);
    ctrl_.at(capacity) = kSentinel;
    hash_.assign(capacity, 0);
    size_ = 0;
  }

  void set(std::uint64_t i, std::uint64_t h) {
    ctrl_[i] = H2(h);
    ctrl_[((i - 15) & capacity_) + (15 & capacity_)] = ctrl_[i];
    hash_[i] = h;
    ++size_;
  }

  void place(std::uint64_t h) {
    std::uint64_t offset = H1(h) & capacity_, index = 0;
    while (true) {
      for (std::uint64_t j = 0; j < 16; ++j) {
        if (ctrl_[offset + j] == kEmpty) return set((offset + j) & capacity_, h);
      }
      index += 16;
      offset = (offset + index) & capacity_;
    }
  }

  void grow(std::uint64_t h) {
    const std::vector<std::int8_t> old_ctrl = ctrl_;
    const std::vector<std::uint64_t> old_hash = hash_;
    const std::uint64_t old = capacity_;
    allocate(old == 0 ? 1 : 2 * old + 1);
    if (!newest_ || old == 0) {
      for (std::uint64_t i = 0; i < old; ++i) {
        if (old_ctrl[i] >= 0) place(old_hash[i]);
      }
      return place(h);
    }
    if (capacity_ <= 16) {
      for (std::uint64_t i = 0; i < old; ++i) set(i + 1, old_hash[i]);
      return set(old == 1 ? (h & 2) : (h & 1) ? 0 : capacity_ - 1, h);
    }
    std::fill(ctrl_.begin(), ctrl_.end(), 0);
    std::vector<std::uint64_t> waiting;
    for (std::uint64_t group = 0; group < old; group += 16) {
      std::fill_n(ctrl_.begin() + static_cast<std::ptrdiff_t>(group), 16, kEmpty);
      std::fill_n(ctrl_.begin() + static_cast<std::ptrdiff_t>(group + old + 1), 16, kEmpty);
      for (std::uint64_t i = group; i < group + 16; ++i) {
        if (old_ctrl[i] < 0) continue;
        const std::uint64_t h1 = old_hash[i];
        if (((i - h1) & old) < 16) {
          ctrl_[(h1 + ((i - h1) & 15)) & capacity_] = H2(h1);
          hash_[(h1 + ((i - h1) & 15)) & capacity_] = h1;
          ++size_;
          continue;
        }
        bool moved = false;
        if ((h1 & old) < i) {
          const std::uint64_t offset = h1 & capacity_;
          for (std::uint64_t j = 0; j < 16 && !moved; ++j) {
            if (ctrl_[offset + j] < 0 && offset + j != capacity_) {
              ctrl_[offset + j] = H2(h1);
              hash_[offset + j] = h1;
              ++size_;
              moved = true;
            }
          }
        }
        if (!moved) waiting.push_back(h1);
      }
    }
    for (std::uint64_t j = 0; j < 15; ++j) ctrl_[capacity_ + 1 + j] = ctrl_[j];
    ctrl_[capacity_] = kSentinel;
    for (const auto w : waiting) place(w);
    place(h);
  }

  bool newest_;
  std::vector<std::uint64_t> salts_;
  std::size_t allocations_ = 0;
  std::uint64_t capacity_ = 0, salt_ = 0, size_ = 0;
  std::vector<std::int8_t> ctrl_;
  std::vector<std::uint64_t> hash_;
};

// The engines against that slow form, sized (abseil-old with one salt) and
// grown (a salt per allocation), from tables smaller than a window up:
// random hashes, and hashes with few starts and few tags that overflow
// their windows. The keys' hashes are distinct, as the slow form finds a
// key by its hash.
TEST(Models, AbseilFollowsItsControlBytes) {
  for (const bool newest : {false, true}) {
    const Model& m = model(newest ? "abseil" : "abseil-old");
    // Few starts and few tags: 32 starts and 8 tags, random elsewhere so
    // that the hashes stay distinct.
    const std::uint64_t weak = newest ? 0xE0000000FFF001F0ULL : 0xFFFFFF0000000F87ULL;
    for (const std::uint64_t n : {1u, 2u, 3u, 6u, 7u, 8u, 13u, 14u, 15u, 29u, 200u, 3000u}) {
      for (std::uint64_t seed = 1; seed <= 2; ++seed) {
        SplitMix64 g{seed * 1000 + n};
        std::vector<std::uint64_t> keys, queries(400);
        while (keys.size() < n) {
          const std::uint64_t h = seed == 2 ? (g.next() & weak) : g.next();
          if (std::find(keys.begin(), keys.end(), h) == keys.end()) keys.push_back(h);
        }
        for (auto& q : queries) q = seed == 2 ? (g.next() & weak) : g.next();
        std::vector<std::uint64_t> salts(20, 0);
        if (!newest) {
          for (auto& s : salts) s = g.next() >> 20;
        }
        const std::uint64_t sized = fixed_load_config(m, n, 0.875).capacity;
        for (const bool grown : {false, true}) {
          SlowAbseil slow(newest, grown ? salts : std::vector<std::uint64_t>{salts[0]});
          if (!grown) slow.reserve(sized);
          const std::size_t count = grown ? n : std::min<std::uint64_t>(n, max_keys(m, sized));
          for (std::size_t k = 0; k < count; ++k) slow.insert(keys[k]);
          const std::span<const std::uint64_t> in(keys.data(), count);
          Workspace work;
          const TableFigures fast = grown ? simulate_grown(m, in, queries, work, salts)
                                          : simulate(m, sized, in, queries, work, salts[0]);
          SlowFigures want;
          for (const auto h : in) {
            const auto [windows, compared] = slow.find(h, true);
            want.hit_probes.push_back(windows);
            want.hit_comparisons.push_back(compared);
          }
          for (const auto q : queries) {
            const auto [windows, compared] = slow.find(q, false);
            want.miss_probes.push_back(windows);
            want.miss_comparisons.push_back(compared);
          }
          const std::string what = std::string(m.name) + (grown ? " grown n " : " sized n ") +
                                   std::to_string(n) + " seed " + std::to_string(seed);
          EXPECT_EQ(fast.capacity, slow.capacity()) << what;
          EXPECT_EQ(fast.longest_run, slow.longest_run()) << what;
          expect_same(fast.hit, want.hit_probes, want.hit_comparisons, what + " hit");
          expect_same(fast.miss, want.miss_probes, want.miss_comparisons, what + " miss");
        }
      }
    }
  }
}

// abseil from LTS 20250814 grown: a resize keeps each key at its place in
// its first window instead of packing the window again, so a window's keys
// are not all at its front and a hit checks more tags before its own. The
// newest abseil, grown on the sample's 19,939 keys, measured 0.73 to 1.70
// more comparisons a hit than re-inserting gives with a zero-widened 32-bit
// hash (every tag 0), and 0.005 to 0.009 more with it mixed to 64 bits.
TEST(Models, AbseilGrownKeepsPlacesInTheirWindows) {
  const Model& m = model("abseil");
  const auto column = random_column(19939, 84);
  SplitMix64 g{85};
  std::vector<std::uint64_t> queries(query_count(column.size()));
  for (auto& q : queries) q = g.next();
  struct Case {
    Widen widen;
    double low, high;
  };
  for (const Case c : {Case{Widen::zero, 0.73, 1.70}, Case{Widen::mix, 0.005, 0.009}}) {
    std::vector<std::uint64_t> keys(column.size());
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = widen(column[i], c.widen);
    Workspace work;
    const double grown = simulate_grown(m, keys, queries, work).hit.mean_comparisons;
    const double again =
        simulate(m, grown_capacity(m, keys.size()), keys, queries, work).hit.mean_comparisons;
    EXPECT_GE(grown - again, c.low) << widen_text(c.widen);
    EXPECT_LE(grown - again, c.high) << widen_text(c.widen);
  }
}

// From 1 slot, 2k + 1 when an insert finds capacity - capacity / 8 keys: 1,
// 3 and 7 fill up, 15 holds 14, 31 holds 28, 63 holds 56.
TEST(Models, AbseilOldGrowsFromOneSlot) {
  const Model& m = model("abseil-old");
  const GrowthCase cases[] = {{"abseil-old", 1, 1},   {"abseil-old", 2, 3},
                              {"abseil-old", 3, 3},   {"abseil-old", 4, 7},
                              {"abseil-old", 7, 7},   {"abseil-old", 8, 15},
                              {"abseil-old", 14, 15}, {"abseil-old", 15, 31},
                              {"abseil-old", 28, 31}, {"abseil-old", 29, 63},
                              {"abseil-old", 56, 63}, {"abseil-old", 57, 127}};
  for (const auto& c : cases) EXPECT_EQ(grown_capacity(m, c.keys), c.capacity) << c.keys;
}

// Its position is bits 7 and up: a 32-bit hash, zero-widened, starts no key
// past slot 2^25. In 2^26 - 1 slots, absent hashes whose windows lie past
// 2^25 + 16 then meet no key: one window each, nothing compared. The same
// keys mixed to 64 bits reach those windows, and the same queries compare
// some of them.
TEST(Models, AbseilOldStartsNoKeyPastSlot2To25) {
  const Model& m = model("abseil-old");
  const std::uint64_t capacity = (std::uint64_t{1} << 26) - 1, half = std::uint64_t{1} << 25;
  const auto column = random_column(std::size_t{1} << 20, 25);
  SplitMix64 g{26};
  std::vector<std::uint64_t> queries(1 << 16);
  for (auto& q : queries) {
    const std::uint64_t start = half + 16 + g.next() % (half - 32);
    q = start << 7 | (g.next() & 0x7F);
  }
  for (const Widen w : {Widen::zero, Widen::mix}) {
    std::vector<std::uint64_t> keys(column.size());
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = widen(column[i], w);
    Workspace work;
    const TableFigures f = simulate(m, capacity, keys, queries, work);
    EXPECT_EQ(f.miss.mean_probes, 1.0) << widen_text(w);
    if (w == Widen::zero) {
      EXPECT_EQ(f.miss.mean_comparisons, 0.0);
    } else {
      EXPECT_GT(f.miss.mean_comparisons, 0.0);
    }
  }
}

// Positions from bits 7 and up and the tag from the low 7 bits: a
// zero-widened random 32-bit hash is ok where the newest abseil's top-7 tag
// makes it worse than random; a hash whose low 12 bits are 0 gives every
// key tag 0 and is worse, replicated to 64 bits too.
TEST(Models, AbseilOldTagsByTheLowBits) {
  const std::size_t n = 4000;
  const auto random = random_column(n, 81);
  const auto shifted_left = distinct_column(n, 20, 12, 82);
  struct Case {
    const char* model;
    Widen widen;
    const std::vector<std::uint32_t>* column;
    Verdict verdict;
  };
  const Case cases[] = {
      {"abseil-old", Widen::zero, &random, Verdict::ok},
      {"abseil", Widen::zero, &random, Verdict::worse_than_random},
      {"abseil-old", Widen::zero, &shifted_left, Verdict::worse_than_random},
      {"abseil-old", Widen::replicate, &shifted_left, Verdict::worse_than_random},
  };
  for (const Case& c : cases) {
    const FunctionColumn f{"f", *c.column};
    const ModelReport r = run_model(model(c.model), {&f, 1}, options(c.widen));
    for (const ConfigBlock& b : r.blocks) {
      EXPECT_EQ(b.rows.at(0).verdict.verdict, c.verdict)
          << c.model << " " << widen_text(c.widen) << " load " << b.config.load;
    }
  }
}

// A table stopped at its work budget has no figure of its own: the JSON
// writes null where the text shows "-", and a finished row keeps its
// numbers.
TEST(Models, OverBudgetRowsWriteNullFigures) {
  const std::vector<std::uint32_t> same(20000, 0x9E3779B9u);
  const auto random = random_column(20000, 83);
  const FunctionColumn columns[] = {{"constant", same}, {"random", random}};
  RunOptions o = options(Widen::mix);
  o.random_runs = 4;
  const ModelReport r = run_model(model("abseil-old"), columns, o);
  const auto json = model_json(r);
  const auto& rows = json["configs"][0]["rows"];
  ASSERT_TRUE(rows[0]["over_budget"].get<bool>());
  for (const char* kind : {"hit", "miss"}) {
    for (const char* figure : {"mean_probes", "mean_comparisons", "tag_path_comparisons", "p99",
                               "max"}) {
      EXPECT_TRUE(rows[0][kind][figure].is_null()) << kind << "." << figure;
      EXPECT_TRUE(rows[1][kind][figure].is_number()) << kind << "." << figure;
    }
  }
  EXPECT_NE(model_text(r).find("over 256 probes a key"), std::string::npos);
}

}  // namespace
