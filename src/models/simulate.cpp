// SPDX-License-Identifier: MIT
// The engines, one per kind of table. Every one is linear in n and the
// capacity for a hash that spreads (the work budget stops one that does not):
//   - chaining counts the keys per bucket; a hit at depth k costs k nodes;
//   - linear probing finds each key's slot with a union-find over the free
//     slots (each filled slot points at the next one);
//   - Robin Hood tables are built without shifting: their final layout is
//     the same whatever the insertion order (keys sorted by home, then by
//     fingerprint descending for ankerl, in the slots that linear probing
//     fills), and the slots that linear probing fills are found by parking
//     the keys twice round the ring;
//   - group tables and python insert key by key along their probe sequences.
#include "simulate.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tarn::models {
namespace {

// The 64 x 64 -> 128-bit product folded to 64 bits, lo ^ hi: boost's mulx
// and ankerl's wyhash mix, both with 0x9E3779B97F4A7C15.
std::uint64_t fold_multiply(std::uint64_t h) {
  const unsigned __int128 r = static_cast<unsigned __int128>(h) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

unsigned log2_of(std::uint64_t power) { return static_cast<unsigned>(std::countr_zero(power)); }

// Lookups' probe lengths: counted one by one below kDense, the longer ones
// kept only as far as the 99th percentile needs them, the largest hundredth
// of the lookups. So what a tally holds is known before the first lookup
// (tally_bytes), whatever the function does to the probe lengths.
constexpr std::size_t kDense = 4096;
static_assert(kDense >= kHistogramBins);

// Lengths past kDense kept for `lookups` lookups: at least one more than
// the lookups above the 99th percentile, however few are made.
std::uint64_t kept_long(std::uint64_t lookups) { return lookups / 100 + 2; }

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
std::uint64_t tally_bytes(std::uint64_t lookups) {
  return 8 * kDense + 8 * kept_long(lookups) + 8 * kHistogramBins;
}

// Longest run of occupied slots round the ring (full[i] != 0 and != skip).
std::uint64_t longest_run(const std::uint8_t* full, std::uint64_t ring, std::uint8_t skip) {
  std::uint64_t best = 0, run = 0, first = 0;
  bool leading = true;
  for (std::uint64_t i = 0; i < ring; ++i) {
    if (full[i] != 0 && full[i] != skip) {
      ++run;
    } else {
      if (leading) first = run;
      leading = false;
      best = std::max(best, run);
      run = 0;
    }
  }
  if (leading) return ring;  // every slot full
  return std::max(best, run + first);
}

// Two LSD passes of 16 bits: sorts `v` with `scratch` of the same size.
void radix_sort(std::vector<std::uint32_t>& v, std::vector<std::uint32_t>& scratch) {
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

TableFigures chain(const Model& model, std::uint64_t m, std::span<const std::uint64_t> hashes,
                   std::span<const std::uint64_t> queries, Workspace& work) {
  const bool java = model.kind == Kind::chain_java;
  auto spread = [](std::uint64_t h) {
    const auto x = static_cast<std::uint32_t>(h);
    return x ^ (x >> 16);
  };
  auto bucket = [&](std::uint64_t h) -> std::uint64_t {
    return java ? (spread(h) & (m - 1)) : h % m;
  };
  TableFigures out;
  out.capacity = m;
  out.keys = hashes.size();
  auto& count = work.a;
  count.assign(m, 0);
  for (const auto h : hashes) ++count[bucket(h)];

  Tally hit(hashes.size());
  for (std::uint64_t b = 0; b < m; ++b) {
    const std::uint32_t c = count[b];
    if (c >= out.chains.size()) out.chains.resize(c + 1, 0);
    ++out.chains[c];
    for (std::uint32_t k = 1; k <= c; ++k) hit.add(k, k);
    if (java && c > 8) ++out.hard_limit;
  }
  // Java compares the stored hashes first: a hit calls equals on the key and
  // on each key before it in the bin with the same 32-bit hash.
  auto& members = work.b;
  auto& offset = work.c;
  if (java) {
    auto& sorted = work.d;
    sorted.resize(hashes.size());
    for (std::size_t i = 0; i < hashes.size(); ++i) sorted[i] = spread(hashes[i]);
    radix_sort(sorted, members);
    std::uint64_t total = hashes.size();
    for (std::size_t i = 0; i < sorted.size();) {
      std::size_t j = i;
      while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
      const std::uint64_t c = j - i;
      total += c * (c - 1) / 2;
      i = j;
    }
    hit.set_comparisons(total);
    // The bins' hashes, bin by bin, for the misses.
    offset.resize(m + 1);
    members.resize(hashes.size());
    place_by_bucket(count, offset, [&](auto put) {
      for (const auto h : hashes) put(bucket(h), spread(h));
    }, members);
  }
  out.hit = hit.finish(false);

  Tally miss(queries.size());
  for (const auto q : queries) {
    const std::uint64_t b = bucket(q);
    const std::uint32_t c = count[b];
    std::uint64_t compared = c;
    if (java) {
      compared = 0;
      const std::uint32_t s = spread(q);
      for (std::uint32_t i = offset[b]; i < offset[b] + c; ++i) compared += members[i] == s;
    }
    miss.add(c, compared);
  }
  out.miss = miss.finish(false);
  return out;
}

TableFigures linear(std::uint64_t m, std::span<const std::uint64_t> hashes,
                    std::span<const std::uint64_t> queries, Workspace& work) {
  TableFigures out;
  out.capacity = m;
  out.keys = hashes.size();
  const std::uint64_t mask = m - 1;
  // next[i] == i: slot i is free; else a slot at or before the first free
  // one after i.
  auto& next = work.a;
  next.resize(m);
  for (std::uint64_t i = 0; i < m; ++i) next[i] = static_cast<std::uint32_t>(i);
  auto& full = work.bytes;
  full.assign(m, 0);
  auto find = [&next](std::uint32_t i) {
    while (next[i] != i) {
      next[i] = next[next[i]];
      i = next[i];
    }
    return i;
  };
  Tally hit(hashes.size());
  for (const auto h : hashes) {
    const auto home = static_cast<std::uint32_t>(h & mask);
    const std::uint32_t slot = find(home);
    const std::uint64_t dist = (slot - home) & mask;
    hit.add(dist + 1, dist + 1);
    full[slot] = 1;
    next[slot] = static_cast<std::uint32_t>((slot + 1) & mask);
  }
  out.hit = hit.finish(false);
  // to_free[i]: full slots from i to the next free one.
  auto& to_free = work.b;
  to_free.assign(m, 0);
  std::uint64_t e = 0;
  while (full[e]) ++e;
  for (std::uint64_t k = 1; k < m; ++k) {
    const std::uint64_t i = (e + m - k) & mask;
    to_free[i] = full[i] ? to_free[(i + 1) & mask] + 1 : 0;
  }
  Tally miss(queries.size());
  for (const auto q : queries) {
    const std::uint32_t d = to_free[q & mask];
    miss.add(d + 1, d);
  }
  out.miss = miss.finish(false);
  out.longest_run = longest_run(full.data(), m, 0);
  return out;
}

TableFigures robin(const Model& model, std::uint64_t m, std::span<const std::uint64_t> hashes,
                   std::span<const std::uint64_t> queries, Workspace& work) {
  const bool ankerl = model.kind == Kind::robin_ankerl;
  const std::uint64_t mask = m - 1;
  const unsigned shift = 64 - log2_of(m);
  TableFigures out;
  out.capacity = m;
  out.keys = hashes.size();
  const std::uint64_t budget = kWorkPerKey * (hashes.size() + queries.size()) + 65536;
  std::uint64_t work_done = 0;
  auto place = [&](std::uint64_t h, std::uint8_t& fp) -> std::uint64_t {
    if (!ankerl) {
      fp = 0;
      return h & mask;
    }
    const std::uint64_t x = fold_multiply(h);
    fp = static_cast<std::uint8_t>(x);
    return x >> shift;
  };

  auto& count = work.a;
  count.assign(m, 0);
  std::uint8_t fp = 0;
  for (const auto h : hashes) ++count[place(h, fp)];
  // The keys' fingerprints grouped by home (ankerl): start[h] .. start[h+1].
  auto& start = work.c;
  auto& fps = work.bytes2;
  if (ankerl) {
    start.resize(m + 1);
    fps.resize(hashes.size());
    place_by_bucket(count, start, [&](auto put) {
      for (const auto h : hashes) {
        const std::uint64_t home = place(h, fp);
        put(home, fp);
      }
    }, fps);
    for (std::uint64_t i = 0; i < m; ++i) {
      if (count[i] > 1) std::sort(fps.begin() + start[i], fps.begin() + start[i + 1],
                                  std::greater<>());
    }
  }
  // Which slots are full: park the keys twice round the ring, carrying those
  // that find their slot taken; the second round starts with the true carry.
  auto& full = work.bytes;
  full.assign(m, 0);
  std::uint64_t carry = 0;
  for (int round = 0; round < 2; ++round) {
    for (std::uint64_t i = 0; i < m; ++i) {
      carry += count[i];
      full[i] = carry > 0;
      if (carry > 0) --carry;
    }
  }
  std::uint64_t e = 0;
  while (full[e]) ++e;
  // From the slot after a free one, each home's keys take the next slots at
  // or after it: disp[h] is how far past h the first of them sits.
  auto& disp = work.b;
  disp.assign(m, 0);
  Tally hit(hashes.size());
  std::uint64_t cursor = 0;
  const std::uint64_t limit = ankerl ? (std::uint64_t{1} << 24) : 8192;
  std::uint64_t ankerl_compared = 0;
  for (std::uint64_t j = 0; j < m; ++j) {
    const std::uint64_t h = (e + 1 + j) & mask;
    const std::uint64_t first = std::max(j, cursor);
    disp[h] = static_cast<std::uint32_t>(first - j);
    const std::uint32_t c = count[h];
    for (std::uint32_t t = 0; t < c; ++t) {
      const std::uint64_t dist = first - j + t;
      hit.add(dist + 1, dist + 1);
      // tsl compares its limit with the distance counted from 0, ankerl
      // stores it counted from 1.
      if (dist + (ankerl ? 1 : 0) > limit - (ankerl ? 1 : 0)) ++out.hard_limit;
    }
    if (ankerl) {
      for (std::uint32_t t = 0; t < c;) {
        std::uint32_t u = t;
        while (u < c && fps[start[h] + u] == fps[start[h] + t]) ++u;
        const std::uint64_t run = u - t;
        ankerl_compared += run * (run + 1) / 2;
        t = u;
      }
    }
    cursor = first + c;
  }
  if (ankerl) hit.set_comparisons(ankerl_compared);
  out.hit = hit.finish(false);

  Tally miss(queries.size());
  for (const auto q : queries) {
    const std::uint64_t h = place(q, fp);
    const std::uint32_t c = count[h];
    if (!ankerl) {
      // Every slot from home to the end of this home's keys holds a key at
      // least as far from home: all compared; the next one stops the search.
      const std::uint64_t stop = disp[h] + std::uint64_t{c};
      miss.add(stop + 1, stop);
      continue;
    }
    // ankerl stops at the first slot whose (distance, fingerprint) is below
    // the query's: inside this home's keys, the first smaller fingerprint.
    std::uint64_t t = 0, compared = 0;
    while (t < c && fps[start[h] + t] >= fp) {
      compared += fps[start[h] + t] == fp;
      ++t;
    }
    work_done += t;
    const std::uint64_t stop = disp[h] + t;
    miss.add(std::max<std::uint64_t>(stop + 1, 3), compared);
    if (work_done > budget) {
      out.over_budget = true;
      break;
    }
  }
  out.miss = miss.finish(false);
  out.longest_run = longest_run(full.data(), m, 0);
  return out;
}

// Group tables. Slot bytes: 0 free, kSentinel for abseil's and boost's
// sentinel slot (never free, never a match), else the stored tag, 2 to 255.
constexpr std::uint8_t kSentinel = 1;

struct GroupShape {
  unsigned width;        // slots per window or group
  std::uint64_t ring;    // slot positions, the sentinel included
  std::uint64_t groups;  // aligned groups (boost, F14), or windows to cover the ring
  bool aligned;
  double p_tag;          // chance that a random tag matches a given full slot
};

// One instance per kind, so that the kind's choices leave the inner loops.
// `salt`: abseil-old's per-table salt. `slot_of`, where given, receives each
// key's slot. `laid_out`: the keys are already in work.bytes (the
// slot bytes), work.a (windows a hit reads) and work.places (its slot in
// the last of them), and are only looked up.
template <Kind kind>
TableFigures groups(std::uint64_t capacity, std::span<const std::uint64_t> hashes,
                    std::span<const std::uint64_t> queries, Workspace& work,
                    std::uint64_t salt = 0, std::vector<std::uint32_t>* slot_of = nullptr,
                    bool laid_out = false) {
  GroupShape shape{};
  switch (kind) {
    case Kind::swiss_abseil:
    case Kind::swiss_abseil_salted:
      shape = {16, capacity + 1, 0, false, 1.0 / 128};
      break;
    case Kind::swiss_hashbrown:
      shape = {16, capacity, 0, false, 1.0 / 128};
      break;
    case Kind::boost_flat:
      shape = {15, capacity + 1, (capacity + 1) / 15, true, 260.0 / 65536};
      break;
    default:  // f14
      shape = {14, capacity, capacity / 14, true, 1.0 / 128};
      break;
  }
  const unsigned span_width =
      static_cast<unsigned>(std::min<std::uint64_t>(shape.width, shape.ring));
  if (!shape.aligned) shape.groups = std::max<std::uint64_t>(1, shape.ring / shape.width);
  const std::uint64_t ring_mask = shape.ring - 1;  // windows: the ring is a power of two
  const std::uint64_t group_mask = shape.groups - 1;
  const unsigned group_shift = shape.aligned ? 64 - log2_of(shape.groups) : 0;

  TableFigures out;
  out.capacity = capacity;
  out.keys = hashes.size();
  auto& slot = work.bytes;
  if (!laid_out) slot.assign(shape.ring, 0);
  if (kind == Kind::swiss_abseil || kind == Kind::swiss_abseil_salted) {
    slot[capacity] = kSentinel;
  }
  if (kind == Kind::boost_flat) slot[shape.ring - 1] = kSentinel;
  auto& overflow_bits = work.bytes2;
  auto& overflow_count = work.c;
  if (kind == Kind::boost_flat) overflow_bits.assign(shape.groups, 0);
  if (kind == Kind::f14) overflow_count.assign(shape.groups, 0);

  // A hash's probe start, stored tag, step and overflow bit.
  struct Probe {
    std::uint64_t start;
    std::uint8_t tag;
    std::uint64_t step;
    unsigned bit;
  };
  auto probe_of = [&](std::uint64_t h) -> Probe {
    switch (kind) {
      case Kind::swiss_abseil:
      case Kind::swiss_hashbrown:
        return {h & ring_mask, static_cast<std::uint8_t>((h >> 57) + 2), 0, 0};
      case Kind::swiss_abseil_salted:
        return {((h >> 7) ^ salt) & ring_mask, static_cast<std::uint8_t>((h & 0x7F) + 2), 0, 0};
      case Kind::boost_flat: {
        const std::uint64_t x = fold_multiply(h);
        std::uint8_t tag = static_cast<std::uint8_t>(x);
        if (tag < 2) tag = static_cast<std::uint8_t>(tag + 8);
        return {x >> group_shift, tag, 0, static_cast<unsigned>(x % 8)};
      }
      default: {  // f14
        const auto tag = static_cast<std::uint8_t>((h >> 56) | 0x80);
        return {h & group_mask, tag, 2 * std::uint64_t{tag} + 1, 0};
      }
    }
  };
  // The i-th window's first slot (windows) or group (aligned), from the
  // (i-1)-th: triangular for all but F14.
  auto advance = [&](std::uint64_t at, std::uint64_t i, const Probe& p) -> std::uint64_t {
    switch (kind) {
      case Kind::swiss_abseil:
      case Kind::swiss_abseil_salted:
      case Kind::swiss_hashbrown: return (at + shape.width * i) & ring_mask;
      case Kind::boost_flat: return (at + i) & group_mask;
      default: return (at + p.step) & group_mask;
    }
  };
  auto slot_at = [&](std::uint64_t at, unsigned j) -> std::uint64_t {
    return shape.aligned ? at * shape.width + j : (at + j) & ring_mask;
  };

  const std::uint64_t budget = kWorkPerKey * (hashes.size() + queries.size()) + 65536;
  std::uint64_t work_done = 0;
  auto& probes = work.a;
  auto& where = work.places;  // the slot in the key's last window, below 16
  if (!laid_out) {
    probes.assign(hashes.size(), 0);
    where.assign(hashes.size(), 0);
  }
  if (slot_of != nullptr) slot_of->assign(hashes.size(), 0);
  std::size_t inserted = laid_out ? hashes.size() : 0;
  for (; inserted < hashes.size(); ++inserted) {
    const Probe p = probe_of(hashes[inserted]);
    std::uint64_t at = p.start;
    bool placed = false;
    for (std::uint64_t i = 0; i < shape.groups && !placed; ++i) {
      if (i != 0) at = advance(at, i, p);
      ++work_done;
      for (unsigned j = 0; j < span_width; ++j) {
        const std::uint64_t s = slot_at(at, j);
        if (slot[s] == 0) {
          slot[s] = p.tag;
          if (slot_of != nullptr) (*slot_of)[inserted] = static_cast<std::uint32_t>(s);
          probes[inserted] = static_cast<std::uint32_t>(i + 1);
          where[inserted] = static_cast<std::uint8_t>(j);
          placed = true;
          break;
        }
      }
      if (!placed) {
        if (kind == Kind::boost_flat) overflow_bits[at] |= static_cast<std::uint8_t>(1u << p.bit);
        if (kind == Kind::f14) ++overflow_count[at];
      }
    }
    if (work_done > budget) {
      out.over_budget = true;
      ++inserted;
      break;
    }
  }

  // Hits, on the finished table: the tag matches of the windows before the
  // key's own, and in its own those before it.
  Tally hit(hashes.size());
  for (std::size_t k = 0; k < inserted && !out.over_budget; ++k) {
    const Probe p = probe_of(hashes[k]);
    std::uint64_t at = p.start, matches = 1, others = 0;
    for (std::uint64_t i = 0; i < probes[k]; ++i) {
      if (i != 0) at = advance(at, i, p);
      const unsigned upto = i + 1 == probes[k] ? where[k] : span_width;
      for (unsigned j = 0; j < upto; ++j) {  // no branch on the slot: it is random
        const std::uint8_t b = slot[slot_at(at, j)];
        others += b > kSentinel;
        matches += b == p.tag;
      }
    }
    hit.add(probes[k], matches);
    hit.add_tag_path(1 + static_cast<double>(others) * shape.p_tag);
  }
  out.hit = hit.finish(true);

  Tally miss(queries.size());
  for (std::size_t q = 0; q < queries.size() && !out.over_budget; ++q) {
    const Probe p = probe_of(queries[q]);
    std::uint64_t at = p.start, matches = 0, others = 0, read = 0;
    for (std::uint64_t i = 0; i < shape.groups; ++i) {
      if (i != 0) at = advance(at, i, p);
      ++read;
      unsigned free = 0;
      for (unsigned j = 0; j < span_width; ++j) {
        const std::uint8_t b = slot[slot_at(at, j)];
        free += b == 0;
        others += b > kSentinel;
        matches += b == p.tag;
      }
      // A table smaller than a window (abseil below 15 slots) reads its
      // control bytes from the start slot to the sentinel, then a copy of
      // every slot: those from the start on are matched twice. A hit stops
      // at its key before the second reading; a miss makes both. abseil
      // from LTS 20250814 compares the key of a 1-slot table without a tag.
      if (kind == Kind::swiss_abseil && capacity == 1) {
        matches = slot[0] > kSentinel;
      } else if ((kind == Kind::swiss_abseil_salted || kind == Kind::swiss_abseil) &&
                 capacity < shape.width - 1) {
        for (std::uint64_t s = at; s < capacity; ++s) {
          others += slot[s] > kSentinel;
          matches += slot[s] == p.tag;
        }
      }
      const bool has_free = free != 0;
      const bool stop = kind == Kind::boost_flat ? (overflow_bits[at] >> p.bit & 1) == 0
                        : kind == Kind::f14      ? overflow_count[at] == 0
                                                 : has_free;
      if (stop) break;
    }
    work_done += read;
    miss.add(read, matches);
    miss.add_tag_path(static_cast<double>(others) * shape.p_tag);
    if (work_done > budget) {
      out.over_budget = true;
      break;
    }
  }
  out.miss = miss.finish(true);
  out.longest_run = longest_run(slot.data(), shape.ring, kSentinel);
  return out;
}

TableFigures python(std::uint64_t m, std::span<const std::uint64_t> hashes,
                    std::span<const std::uint64_t> queries, Workspace& work) {
  TableFigures out;
  out.capacity = m;
  out.keys = hashes.size();
  const std::uint64_t mask = m - 1;
  auto& stored = work.wide;
  stored.assign(m, 0);
  auto& full = work.bytes;
  full.assign(m, 0);
  auto& probes = work.a;
  probes.assign(hashes.size(), 0);
  const std::uint64_t budget = kWorkPerKey * (hashes.size() + queries.size()) + 65536;
  std::uint64_t work_done = 0;
  // Calls f(slot) along h's perturbation sequence until f returns false.
  auto walk = [mask](std::uint64_t h, auto f) {
    std::uint64_t i = h & mask, perturb = h;
    while (f(i)) {
      perturb >>= 5;
      i = (5 * i + perturb + 1) & mask;
    }
  };
  std::size_t inserted = 0;
  for (; inserted < hashes.size(); ++inserted) {
    const std::uint64_t h = hashes[inserted];
    std::uint32_t read = 0;
    walk(h, [&](std::uint64_t i) {
      ++read;
      if (full[i]) return true;
      full[i] = 1;
      stored[i] = h;
      return false;
    });
    probes[inserted] = read;
    work_done += read;
    if (work_done > budget) {
      out.over_budget = true;
      ++inserted;
      break;
    }
  }
  // A hit reads the same slots again, the key's own last; CPython compares
  // the stored hash before the key.
  Tally hit(hashes.size());
  for (std::size_t k = 0; k < inserted && !out.over_budget; ++k) {
    const std::uint64_t h = hashes[k];
    std::uint64_t matches = 0, left = probes[k];
    walk(h, [&](std::uint64_t i) {
      matches += stored[i] == h;
      return --left != 0;
    });
    hit.add(probes[k], matches);
  }
  out.hit = hit.finish(false);
  Tally miss(queries.size());
  for (std::size_t q = 0; q < queries.size() && !out.over_budget; ++q) {
    const std::uint64_t h = queries[q];
    std::uint64_t matches = 0, read = 0;
    walk(h, [&](std::uint64_t i) {
      ++read;
      if (!full[i]) return false;
      matches += stored[i] == h;
      return true;
    });
    work_done += read;
    miss.add(read, matches);
    if (work_done > budget) {
      out.over_budget = true;
      break;
    }
  }
  out.miss = miss.finish(false);
  out.longest_run = longest_run(full.data(), m, 0);
  return out;
}

}  // namespace

TableFigures simulate(const Model& model, std::uint64_t capacity,
                      std::span<const std::uint64_t> hashes,
                      std::span<const std::uint64_t> queries, Workspace& work,
                      std::uint64_t salt) {
  switch (model.kind) {
    case Kind::chain_prime:
    case Kind::chain_java: return chain(model, capacity, hashes, queries, work);
    case Kind::linear: return linear(capacity, hashes, queries, work);
    case Kind::robin_tsl:
    case Kind::robin_ankerl: return robin(model, capacity, hashes, queries, work);
    case Kind::swiss_abseil: return groups<Kind::swiss_abseil>(capacity, hashes, queries, work);
    case Kind::swiss_abseil_salted:
      return groups<Kind::swiss_abseil_salted>(capacity, hashes, queries, work, salt);
    case Kind::swiss_hashbrown:
      return groups<Kind::swiss_hashbrown>(capacity, hashes, queries, work);
    case Kind::boost_flat: return groups<Kind::boost_flat>(capacity, hashes, queries, work);
    case Kind::f14: return groups<Kind::f14>(capacity, hashes, queries, work);
    case Kind::python: return python(capacity, hashes, queries, work);
  }
  return {};
}

namespace {

// abseil-old grown: the first insert allocates 1 slot; an insert that finds
// the table holding max_keys(capacity) keys first resizes it to 2c + 1,
// which visits the old slots in index order and places each key at the
// first free slot of its probe sequence under the new allocation's salt,
// then places the new key. So the table at each capacity is one built by
// inserting, in order, the previous table's keys by slot and then the keys
// that came after its resize: each step is a simulate of that order.
TableFigures grown_salted(const Model& model, std::span<const std::uint64_t> hashes,
                          std::span<const std::uint64_t> queries, Workspace& work,
                          std::span<const std::uint64_t> salts) {
  auto salt = [&](std::size_t allocation) {
    return allocation < salts.size() ? salts[allocation] : std::uint64_t{0};
  };
  auto& order = work.wide;
  auto& next = work.wide2;
  auto& slot_of = work.b;
  auto& owner = work.d;  // the entry of `order` in each slot, + 1; 0 for none
  // Every array at the size of the last table first, so that no step's
  // growth holds two copies at once.
  const std::uint64_t last = grown_capacity(model, hashes.size());
  order.clear();
  order.reserve(hashes.size());
  next.reserve(hashes.size());
  slot_of.reserve(hashes.size());
  owner.reserve(last / 2);
  work.a.reserve(hashes.size());
  work.places.reserve(hashes.size());
  work.bytes.reserve(last + 1);
  std::uint64_t capacity = 1;
  std::size_t allocation = 0, taken = 0;
  while (true) {
    const std::uint64_t room = max_keys(model, capacity);
    while (taken < hashes.size() && order.size() < room) order.push_back(hashes[taken++]);
    if (taken == hashes.size()) break;
    const TableFigures placed = groups<Kind::swiss_abseil_salted>(capacity, order, {}, work,
                                                                  salt(allocation), &slot_of);
    if (placed.over_budget) {
      TableFigures out = placed;
      out.capacity = grown_capacity(model, hashes.size());
      out.keys = hashes.size();
      return out;
    }
    owner.assign(capacity, 0);
    for (std::size_t k = 0; k < order.size(); ++k) {
      owner[slot_of[k]] = static_cast<std::uint32_t>(k + 1);
    }
    next.clear();
    for (const std::uint32_t k : owner) {
      if (k != 0) next.push_back(order[k - 1]);
    }
    order.swap(next);
    capacity = 2 * capacity + 1;
    ++allocation;
  }
  return groups<Kind::swiss_abseil_salted>(capacity, order, queries, work, salt(allocation));
}

// abseil from LTS 20250814 grown, as raw_hash_set.cc (commit 926f1d0)
// reads for a table whose slots take no small-object mode, with the
// per-table seed 0. The first key makes 1 slot; an insert that finds
// max_keys(capacity) keys grows the table to 2c + 1 first:
//   - into one window (3, 7, 15 slots): old slot i goes to i + 1, the new
//     key to slot 0 or the last (1 -> 3: to 0 or 2), by bit 0 (bit 1) of
//     its hash;
//   - else old slot by old slot: a key in the first window of its probe
//     sequence keeps its place in that window, (h1 + offset) & new
//     capacity; another goes to the first free slot of its new first window
//     where that window lies in the part of the new table already laid out
//     (bytes not yet laid out count as full), and else waits; the waiting
//     keys, in old slot order, then take the first free slot of their
//     probe sequence; then the new key.
// The layout then goes to the group engine for its lookups.
TableFigures grown_abseil(const Model& model, std::span<const std::uint64_t> hashes,
                          std::span<const std::uint64_t> queries, Workspace& work) {
  const std::uint64_t n = hashes.size(), last = grown_capacity(model, n);
  auto& tag = work.bytes;  // 0 free, kSentinel at index capacity, else the tag
  auto& next_tag = work.bytes2;
  auto& owner = work.d;  // the key in each slot
  auto& next_owner = work.c;
  auto& waiting = work.b;
  auto& probes = work.a;
  auto& where = work.places;
  for (auto* v : {&tag, &next_tag}) v->reserve(last + 1);
  for (auto* v : {&owner, &next_owner}) v->reserve(last + 1);
  waiting.reserve(n);
  probes.reserve(n);
  where.reserve(n);
  const std::uint64_t budget = kWorkPerKey * (n + queries.size()) + 65536;
  std::uint64_t work_done = 0;
  auto tag_of = [&](std::uint32_t k) { return static_cast<std::uint8_t>((hashes[k] >> 57) + 2); };
  // Places key k at the first free slot of its probe sequence.
  auto insert = [&](std::vector<std::uint8_t>& t, std::vector<std::uint32_t>& o,
                    std::uint64_t c, std::uint32_t k) {
    const unsigned width = static_cast<unsigned>(std::min<std::uint64_t>(16, c + 1));
    std::uint64_t at = hashes[k] & c;
    for (std::uint64_t i = 0;; ++i) {
      if (i != 0) at = (at + 16 * i) & c;
      ++work_done;
      for (unsigned j = 0; j < width; ++j) {
        const std::uint64_t s = (at + j) & c;
        if (t[s] == 0) {
          t[s] = tag_of(k);
          o[s] = k;
          return;
        }
      }
    }
  };
  auto fresh = [](std::vector<std::uint8_t>& t, std::vector<std::uint32_t>& o, std::uint64_t c) {
    t.assign(c + 1, 0);
    t[c] = kSentinel;
    o.assign(c + 1, 0);
  };
  std::uint64_t c = 1;
  fresh(tag, owner, c);
  std::uint64_t size = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    if (work_done > budget) {
      TableFigures out;
      out.capacity = last;
      out.keys = n;
      out.over_budget = true;
      return out;
    }
    if (size < max_keys(model, c)) {
      insert(tag, owner, c, k);
      ++size;
      continue;
    }
    const std::uint64_t grown = 2 * c + 1;
    fresh(next_tag, next_owner, grown);
    if (grown <= 16) {
      const std::uint64_t h = hashes[k];
      for (std::uint64_t i = 0; i < c; ++i) {
        next_tag[i + 1] = tag[i];
        next_owner[i + 1] = owner[i];
      }
      const std::uint64_t s = c == 1 ? (h & 2) : (h & 1) ? 0 : grown - 1;
      next_tag[s] = tag_of(k);
      next_owner[s] = k;
    } else {
      waiting.clear();
      for (std::uint64_t group = 0; group < c; group += 16) {
        // Laid out so far: the new table's windows [0, group + 16) and
        // [c + 1, c + 1 + group + 16).
        auto laid = [&](std::uint64_t p) {
          return p < group + 16 || (p > c && p < c + 17 + group);
        };
        for (std::uint64_t i = group; i < group + 16 && i < c; ++i) {
          if (tag[i] == 0) continue;
          const std::uint32_t key = owner[i];
          const std::uint64_t h1 = hashes[key];
          std::uint64_t diff = i - h1;
          const std::uint64_t offset = diff & 15;
          diff -= offset;
          std::uint64_t to = grown + 1;  // none
          if ((diff & c) == 0) {
            to = (h1 + offset) & grown;
          } else if ((h1 & c) < i) {
            const std::uint64_t start = h1 & grown;
            for (std::uint64_t j = 0; j < 16 && to > grown; ++j) {
              const std::uint64_t p = start + j;
              if (p < grown && laid(p) && next_tag[p] == 0) to = p;
            }
          }
          if (to > grown) {
            waiting.push_back(key);
            continue;
          }
          next_tag[to] = tag_of(key);
          next_owner[to] = key;
        }
      }
      for (const std::uint32_t key : waiting) insert(next_tag, next_owner, grown, key);
      insert(next_tag, next_owner, grown, k);
    }
    tag.swap(next_tag);
    owner.swap(next_owner);
    c = grown;
    ++size;
  }
  // Each key's windows read by a hit and its place in the last.
  probes.assign(n, 0);
  where.assign(n, 0);
  for (std::uint64_t s = 0; s < c; ++s) {
    if (tag[s] == 0) continue;
    const std::uint32_t k = owner[s];
    std::uint64_t at = hashes[k] & c;
    for (std::uint64_t i = 0;; ++i) {
      if (i != 0) at = (at + 16 * i) & c;
      const std::uint64_t j = (s - at) & c;
      if (j < 16) {
        probes[k] = static_cast<std::uint32_t>(i + 1);
        where[k] = static_cast<std::uint8_t>(j);
        break;
      }
    }
  }
  return groups<Kind::swiss_abseil>(c, hashes, queries, work, 0, nullptr, true);
}

}  // namespace

TableFigures simulate_grown(const Model& model, std::span<const std::uint64_t> hashes,
                            std::span<const std::uint64_t> queries, Workspace& work,
                            std::span<const std::uint64_t> salts) {
  if (model.kind == Kind::swiss_abseil_salted && !hashes.empty()) {
    return grown_salted(model, hashes, queries, work, salts);
  }
  if (model.kind == Kind::swiss_abseil && !hashes.empty()) {
    return grown_abseil(model, hashes, queries, work);
  }
  return simulate(model, grown_capacity(model, hashes.size()), hashes, queries, work,
                  salts.empty() ? 0 : salts.back());
}

TableFigures simulate(const Model& model, const Config& config,
                      std::span<const std::uint64_t> hashes,
                      std::span<const std::uint64_t> queries, Workspace& work) {
  return config.grown ? simulate_grown(model, hashes, queries, work)
                      : simulate(model, config.capacity, hashes, queries, work);
}

std::uint64_t simulate_bytes(const Model& model, std::uint64_t capacity, std::uint64_t n,
                             std::uint64_t u, bool grown) {
  const std::uint64_t m = capacity;
  // The hit and miss tallies, and for chaining the buckets by the keys they
  // hold, counted as a random hash's longest chains need them: a function
  // whose longest chain passes kHistogramBins - 1 keys keeps 8 bytes more a
  // key of it.
  const std::uint64_t tallies = tally_bytes(n) + tally_bytes(u);
  const std::uint64_t chains = 8 * kHistogramBins;
  // The engines' arrays (Workspace), as each engine above sizes them.
  switch (model.kind) {
    case Kind::chain_prime: return 4 * m + chains + tallies;
    // count, offsets, the sorted hashes and the bins' hashes; the radix
    // sort's counts while it runs.
    case Kind::chain_java: return 4 * m + 4 * (m + 1) + 8 * n + 4 * 65537 + chains + tallies;
    // next or count, free-run lengths or displacements, a byte a slot.
    case Kind::linear:
    case Kind::robin_tsl: return 9 * m + tallies;
    // and each home's start and the fingerprints.
    case Kind::robin_ankerl: return 9 * m + 4 * (m + 1) + n + tallies;
    // the stored hashes, a byte a slot, the keys' probe lengths.
    case Kind::python: return 9 * m + 4 * n + tallies;
    // a byte a slot with the sentinel, the overflow bits or counts, and for
    // each key its windows probed and its slot in the last.
    // grown (abseil): two tables' slot bytes and keys, and the keys that
    // wait for a slot of their own during a resize.
    case Kind::swiss_abseil:
      return (m + 1) + 5 * n + tallies + (grown ? 9 * (m + 1) + 4 * n : 0);
    case Kind::swiss_hashbrown: return (m + 1) + 5 * n + tallies;
    // grown, beside the last table: the keys in their order and the next,
    // each key's slot, and the slots' keys of the table before, (m - 1) / 2.
    case Kind::swiss_abseil_salted:
      return (m + 1) + 5 * n + tallies + (grown ? 20 * n + 2 * (m - 1) : 0);
    case Kind::boost_flat: return (m + 1) + (m + 1) / 15 + 5 * n + tallies;
    case Kind::f14: return m + 4 * (m / 14) + 5 * n + tallies;
  }
  return 0;
}

}  // namespace tarn::models
