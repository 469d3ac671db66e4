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

#include "engine.h"
#include "java_table.h"

namespace tarn::models {
namespace {

// The 64 x 64 -> 128-bit product folded to 64 bits, lo ^ hi: boost's mulx
// and ankerl's wyhash mix, both with 0x9E3779B97F4A7C15.
std::uint64_t fold_multiply(std::uint64_t h) {
  const unsigned __int128 r = static_cast<unsigned __int128>(h) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

unsigned log2_of(std::uint64_t power) { return static_cast<unsigned>(std::countr_zero(power)); }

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

// Chains longer than this are sorted by hash for libstdc++'s cached hashes,
// so that a weak hash's long chains are counted in n log n.
constexpr std::ptrdiff_t kSortedChain = 16;

// The keys' hashes of one bucket, sorted where there are many, and how many
// of them equal h.
std::uint64_t equal_in(std::uint64_t* first, std::uint64_t* last, std::uint64_t h) {
  if (last - first > kSortedChain) {
    const auto [a, b] = std::equal_range(first, last, h);
    return static_cast<std::uint64_t>(b - a);
  }
  return static_cast<std::uint64_t>(std::count(first, last, h));
}

TableFigures chain(const Model& model, std::uint64_t m, std::span<const std::uint64_t> hashes,
                   std::span<const std::uint64_t> queries, Workspace& work) {
  const bool java = model.kind == Kind::chain_java;
  const bool cached = model.kind == Kind::chain_prime_cached;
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
  // libstdc++'s cached hash, compared before the key: a hit compares its
  // own key and each one before it in the chain with the same 64-bit hash.
  // Those all share its bucket, so c keys of one hash compare 0 + 1 + ... +
  // (c - 1) others between them, in whatever order the chain holds them.
  auto& stored = work.wide;
  if (cached) {
    offset.resize(m + 1);
    stored.resize(hashes.size());
    place_by_bucket(count, offset, [&](auto put) {
      for (const auto h : hashes) put(bucket(h), h);
    }, stored);
    std::uint64_t total = hashes.size();
    for (std::uint64_t b = 0; b < m; ++b) {
      const auto c = static_cast<std::ptrdiff_t>(count[b]);
      if (c < 2) continue;
      std::uint64_t* first = stored.data() + offset[b];
      std::uint64_t* last = first + c;
      const bool sorted = c > kSortedChain;
      if (sorted) std::sort(first, last);
      // Each pair counted once, from its second member.
      for (std::uint64_t* i = first; i != last; ++i) {
        total += static_cast<std::uint64_t>(sorted ? i - std::lower_bound(first, i, *i)
                                                   : std::count(first, i, *i));
      }
    }
    hit.set_comparisons(total);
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
    } else if (cached) {
      compared = equal_in(stored.data() + offset[b], stored.data() + offset[b] + c, q);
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
  std::uint64_t ankerl_compared = 0;
  for (std::uint64_t j = 0; j < m; ++j) {
    const std::uint64_t h = (e + 1 + j) & mask;
    const std::uint64_t first = std::max(j, cursor);
    disp[h] = static_cast<std::uint32_t>(first - j);
    const std::uint32_t c = count[h];
    for (std::uint32_t t = 0; t < c; ++t) {
      const std::uint64_t dist = first - j + t;
      hit.add(dist + 1, dist + 1);
      // ankerl stores the distance counted from 1 in 24 bits.
      if (ankerl && dist + 1 >= (std::uint64_t{1} << 24)) ++out.hard_limit;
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

// tsl-robin's growth on a long displacement (robin_hash.h, insert_impl and
// insert_value_impl). An insert finds where the new key lands, d slots from
// home, after the keys of homes up to its own; then, before placing it, the
// table doubles while a flag is set, or d > kTslLimit, or the size has
// reached its load threshold, the key's place found again after each. The
// flag is set by the insert before, when the keys it pushed on carried one
// more than kTslLimit slots from home into a slot it took from a key nearer
// home: the last of each home's keys pushed along, except for the last home
// pushed, whose key lands in the free slot unchecked. Growth re-places every
// key, which the layout by home does not remember: the figures depend only
// on how many keys each home has.
constexpr std::uint64_t kTslLimit = 8192;
// tsl keeps a key's distance in 16 bits: past this a layout is not its own.
constexpr std::uint64_t kTslDistanceMax = 32767;

// Whether some aligned block of kTslBlock homes of m holds more keys than
// homes. Where none does, no key sits more than kTslLimit slots from home:
// a key d slots from home b has, for the home a where its run begins, at
// least d + w keys with homes among the w = b - a + 1 from a to b (they
// fill every slot from a to its own), and w homes meet at most
// w / kTslBlock + 2 blocks, which hold at most w + 2 kTslBlock =
// w + kTslLimit keys. A random hash at load 0.5 fills a block half.
constexpr std::uint64_t kTslBlock = kTslLimit / 2;

bool crowded_block(std::span<const std::uint64_t> hashes, std::uint64_t m,
                   std::vector<std::uint32_t>& count) {
  if (m <= kTslBlock) return hashes.size() > m;
  count.assign(m / kTslBlock, 0);
  const unsigned shift = static_cast<unsigned>(std::countr_zero(kTslBlock));
  bool crowded = false;
  for (const auto h : hashes) crowded |= ++count[(h & (m - 1)) >> shift] > kTslBlock;
  return crowded;
}

// The longest displacement of the first `keys` hashes at m slots: the
// homes' counts parked round the ring twice to find a free slot, then each
// home's keys after those of the homes before it.
std::uint64_t robin_longest_displacement(std::span<const std::uint64_t> hashes, std::uint64_t m,
                                         std::vector<std::uint32_t>& count) {
  const std::uint64_t mask = m - 1;
  count.assign(m, 0);
  for (const auto h : hashes) ++count[h & mask];
  std::uint64_t carry = 0, free = 0;
  for (std::uint64_t i = 0; i < m; ++i) carry -= carry > 0 ? 1 : 0, carry += count[i];
  for (std::uint64_t i = 0; i < m; ++i) {
    carry += count[i];
    if (carry == 0) {
      free = i;
      break;
    }
    --carry;
  }
  std::uint64_t cursor = 0, longest = 0;
  for (std::uint64_t j = 0; j < m; ++j) {
    const std::uint64_t h = (free + 1 + j) & mask;
    const std::uint64_t first = std::max(j, cursor);
    if (count[h] != 0) longest = std::max(longest, first - j + count[h] - 1);
    cursor = first + count[h];
  }
  return longest;
}

// The table by home while it changes: every distinct home of the keys at the
// current capacity (inserted or not), sorted, and for each its keys so far
// and its end, the slot after its last key, or where its first would go
// (end(r) = max(home(r), end(r - 1)) + keys(r), the first homes' from the
// spill of the last round the ring). Ends are kept as end - home.
class TslHomes {
 public:
  TslHomes(std::span<const std::uint64_t> hashes, Workspace& work)
      : hashes_(hashes), n_(hashes.size()), joint_(work.a), after_(work.b) {}

  // The table at m slots holding the first `keys` keys.
  void build(std::uint64_t m, std::uint64_t keys) {
    m_ = m;
    mask_ = m - 1;
    joint_.resize(2 * n_);
    after_.resize(n_);
    std::uint32_t* order = joint_.data();
    for (std::uint64_t i = 0; i < n_; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order, order + n_, [&](std::uint32_t a, std::uint32_t b) {
      return (hashes_[a] & mask_) < (hashes_[b] & mask_);
    });
    homes_ = 0;
    for (std::uint64_t i = 0; i < n_; ++i) {
      const std::uint32_t k = order[i];
      if (homes_ == 0 || home(homes_ - 1) != (hashes_[k] & mask_)) {
        order[homes_] = k;  // never past i
        count()[homes_++] = 0;
      }
      count()[homes_ - 1] += k < keys;
    }
    // Round the ring until the spill into its start no longer changes.
    std::uint64_t spill = 0, before = ~std::uint64_t{0};
    while (spill != before) {
      before = spill;
      std::uint64_t end = spill;
      for (std::uint64_t r = 0; r < homes_; ++r) {
        end = std::max(home(r), end) + count()[r];
        after_[r] = static_cast<std::uint32_t>(end - home(r));
      }
      spill = end > m_ ? end - m_ : 0;
    }
  }

  std::uint64_t home(std::uint64_t r) const { return hashes_[joint_[r]] & mask_; }
  std::uint32_t* count() { return joint_.data() + n_; }
  std::uint64_t homes() const { return homes_; }
  // end(r) - home(r): for an inserted key's home, one past its longest
  // displacement; for a new key, the distance it lands at.
  std::uint64_t after(std::uint64_t r) const { return after_[r]; }

  std::uint64_t rank(std::uint64_t h) const {
    std::uint64_t lo = 0, hi = homes_;
    h &= mask_;
    while (lo < hi) {
      const std::uint64_t mid = (lo + hi) / 2;
      if (home(mid) < h) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // Inserts a key of home rank r: every end from r's on moves one slot
  // while the keys after it began at or before its old end. Returns the
  // homes moved; sets `pushed_past` where a home's last key pushed past the
  // limit took the slot of a key nearer home (not the last home moved).
  std::uint64_t insert(std::uint64_t r, bool& pushed_past) {
    ++count()[r];
    std::uint64_t old_end = home(r) + after_[r]++;
    bool last_over = false;
    std::uint64_t moved = 0, offset = 0;
    for (std::uint64_t t = r + 1;; ++t) {
      if (t == homes_) {
        t = 0;
        offset = m_;
      }
      if (t == r) break;
      const std::uint64_t h = home(t) + offset;
      if (old_end < h) break;
      old_end = h + after_[t]++;
      ++moved;
      if (count()[t] != 0) {
        pushed_past = pushed_past || last_over;
        last_over = after_[t] - 1 > kTslLimit;
      }
    }
    return moved;
  }

  // How far past home a lookup of h reads: to the end of h's home if it has
  // keys, else to the end of the homes before it that reach past it.
  std::uint64_t stop(std::uint64_t h) const {
    h &= mask_;
    const std::uint64_t r = rank(h);
    if (r < homes_ && home(r) == h) return after_[r];
    if (homes_ == 0) return 0;
    // The home before h's place; before the first, the last one's spill.
    const std::uint64_t p = r == 0 ? homes_ - 1 : r - 1;
    std::uint64_t end = home(p) + after_[p];
    if (r == 0) end = end > m_ ? end - m_ : 0;
    return end > h ? end - h : 0;
  }

  // Occupied slots in a row round the ring: each home's keys follow the
  // homes' before them where they begin at their end.
  std::uint64_t longest_run() {
    std::uint64_t best = 0, first_start = 0, first_length = 0, start = 0, end = 0;
    bool any = false, closed = false;
    for (std::uint64_t r = 0; r < homes_; ++r) {
      const std::uint64_t c = count()[r];
      if (c == 0) continue;
      const std::uint64_t e = home(r) + after_[r];
      if (any && e - c == end) {
        end = e;
        continue;
      }
      if (any) {
        if (!closed) first_start = start, first_length = end - start;
        closed = true;
        best = std::max(best, end - start);
      }
      any = true;
      start = e - c;
      end = e;
    }
    if (!any) return 0;
    std::uint64_t last = end - start;
    if (!closed) return std::min(last, m_);
    // The last run goes on into the first where that starts at its spill.
    if (end >= m_ && first_start == end - m_) last += first_length;
    return std::max(best, last);
  }

  // The longest displacement of an inserted key.
  std::uint64_t longest() {
    std::uint64_t most = 0;
    for (std::uint64_t r = 0; r < homes_; ++r) {
      if (count()[r] != 0) most = std::max<std::uint64_t>(most, after_[r] - 1);
    }
    return most;
  }

 private:
  std::span<const std::uint64_t> hashes_;
  std::uint64_t n_;
  std::vector<std::uint32_t>& joint_;  // the homes' keys (a key of each), then their counts
  std::vector<std::uint32_t>& after_;
  std::uint64_t m_ = 0, mask_ = 0, homes_ = 0;
};

// tsl-robin: the layout of robin() unless some key of the table, or of
// one the growth rule passes through, sits more than kTslLimit slots from
// home; then the inserts one by one from the first table where one could,
// by home (TslHomes), with the growths they force.
TableFigures tsl(const Model& model, std::uint64_t capacity, std::span<const std::uint64_t> hashes,
                 std::span<const std::uint64_t> queries, Workspace& work, bool grown) {
  const std::uint64_t n = hashes.size();
  std::uint64_t from = 0, present = 0;  // the first table to follow, and its keys then
  {
    TableFigures out = robin(model, capacity, hashes, queries, work);
    if (grown) {
      // A table that the load alone would take through holds the first
      // keys it has room for; displacements only grow while it does.
      std::uint64_t before = 0, c = grown_capacity(model, 1);
      for (; c < capacity && from == 0; before = c, c = next_grown_capacity(model, c)) {
        const std::uint64_t keys = std::min(n, max_keys(model, c));
        if (keys > kTslLimit && crowded_block(hashes.first(keys), c, work.a) &&
            robin_longest_displacement(hashes.first(keys), c, work.a) > kTslLimit) {
          from = c;
          present = before == 0 ? 0 : max_keys(model, before);
        }
      }
      if (from == 0 && out.hit.max > kTslLimit + 1) {
        from = capacity;
        present = before == 0 ? 0 : max_keys(model, before);
      }
    } else if (out.hit.max > kTslLimit + 1 || n > max_keys(model, capacity)) {
      from = capacity;
    }
    if (from == 0) return out;
  }  // the figures of robin() go before the history runs

  TableFigures slow;
  slow.keys = n;
  const std::uint64_t budget = kWorkPerKey * (n + queries.size()) + 65536;
  std::uint64_t work_done = 0, m = from, inserted = present;
  TslHomes table(hashes, work);
  table.build(m, present);
  bool pushed_past = false;
  for (; inserted < n && !slow.over_budget; ++inserted) {
    std::uint64_t r = table.rank(hashes[inserted]);
    while (pushed_past || table.after(r) > kTslLimit || inserted >= max_keys(model, m)) {
      if (inserted < max_keys(model, m)) ++slow.hard_limit;
      pushed_past = false;
      if (2 * m > kMaxFixedCapacity) {
        slow.over_budget = slow.endless = true;  // more keys on one hash than the limit
        break;
      }
      m *= 2;
      table.build(m, inserted);
      work_done += n;
      if (table.longest() > kTslDistanceMax) slow.over_budget = true;
      r = table.rank(hashes[inserted]);
    }
    if (slow.over_budget) break;
    work_done += table.insert(r, pushed_past);
    if (work_done > budget) slow.over_budget = true;
  }
  if (table.longest() > kTslDistanceMax) slow.over_budget = true;
  slow.capacity = m;

  Tally hit(n);
  for (std::uint64_t r = 0; r < table.homes(); ++r) {
    const std::uint64_t c = table.count()[r];
    for (std::uint64_t d = table.after(r) - c; d < table.after(r); ++d) hit.add(d + 1, d + 1);
  }
  slow.hit = hit.finish(false);
  Tally miss(queries.size());
  for (const auto q : queries) {
    const std::uint64_t stop = table.stop(q);
    miss.add(stop + 1, stop);
  }
  slow.miss = miss.finish(false);
  slow.longest_run = table.longest_run();
  return slow;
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

// boost 1.81's post-mix of a hasher not marked avalanching.
std::uint64_t xmx(std::uint64_t z) {
  z ^= z >> 23;
  z *= 0xff51afd7ed558ccdULL;
  return z ^ (z >> 23);
}

// One instance per kind, so that the kind's choices leave the inner loops.
// `salt`: abseil-old's per-table salt. `slot_of`, where given, receives each
// key's slot. `laid_out`: the keys are already in work.bytes (the
// slot bytes), work.a (windows a hit reads) and work.places (its slot in
// the last of them), and are only looked up. `grown_by`, where given
// (boost-flat), is the model whose
// growth the table follows from empty: boost places the key that finds it
// full first in the new arrays, then every key of the old ones, group by
// group and slot by slot; `capacity` is then the one that growth reaches.
template <Kind kind>
TableFigures groups(std::uint64_t capacity, std::span<const std::uint64_t> hashes,
                    std::span<const std::uint64_t> queries, Workspace& work,
                    std::uint64_t salt = 0, std::vector<std::uint32_t>* slot_of = nullptr,
                    bool laid_out = false, const Model* grown_by = nullptr) {
  constexpr bool boost = kind == Kind::boost_flat || kind == Kind::boost_flat_xmx;
  constexpr bool abseil = kind == Kind::swiss_abseil || kind == Kind::swiss_abseil_salted;
  GroupShape shape{};
  unsigned span_width = 0;
  std::uint64_t cap = 0, ring_mask = 0, group_mask = 0;
  unsigned group_shift = 0;
  auto& slot = work.bytes;
  auto& overflow_bits = work.bytes2;
  auto& overflow_count = work.c;
  // An empty table of c slots.
  auto empty_table = [&](std::uint64_t c) {
    cap = c;
    switch (kind) {
      case Kind::swiss_abseil:
      case Kind::swiss_abseil_salted:
        shape = {16, c + 1, 0, false, 1.0 / 128};
        break;
      case Kind::swiss_hashbrown:
        shape = {16, c, 0, false, 1.0 / 128};
        break;
      case Kind::boost_flat:
      case Kind::boost_flat_xmx:
        shape = {15, c + 1, (c + 1) / 15, true, 260.0 / 65536};
        break;
      default:  // f14
        shape = {14, c, c / 14, true, 1.0 / 128};
        break;
    }
    span_width = static_cast<unsigned>(std::min<std::uint64_t>(shape.width, shape.ring));
    if (!shape.aligned) shape.groups = std::max<std::uint64_t>(1, shape.ring / shape.width);
    ring_mask = shape.ring - 1;  // windows: the ring is a power of two
    group_mask = shape.groups - 1;
    group_shift = shape.aligned ? 64 - log2_of(shape.groups) : 0;
    if (!laid_out) slot.assign(shape.ring, 0);
    if (abseil) slot[c] = kSentinel;
    if (boost) slot[shape.ring - 1] = kSentinel;
    if (boost) overflow_bits.assign(shape.groups, 0);
    if (kind == Kind::f14) overflow_count.assign(shape.groups, 0);
  };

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
      case Kind::boost_flat:
      case Kind::boost_flat_xmx: {
        const std::uint64_t x = kind == Kind::boost_flat ? fold_multiply(h) : xmx(h);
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
      case Kind::boost_flat:
      case Kind::boost_flat_xmx: return (at + i) & group_mask;
      default: return (at + p.step) & group_mask;
    }
  };
  auto slot_at = [&](std::uint64_t at, unsigned j) -> std::uint64_t {
    return shape.aligned ? at * shape.width + j : (at + j) & ring_mask;
  };

  TableFigures out;
  out.keys = hashes.size();
  const std::uint64_t budget = kWorkPerKey * (hashes.size() + queries.size()) + 65536;
  std::uint64_t work_done = 0;
  auto& probes = work.a;
  auto& where = work.places;  // the slot in the key's last window, below 16
  if (!laid_out) {
    probes.assign(hashes.size(), 0);
    where.assign(hashes.size(), 0);
  }
  if (slot_of != nullptr) slot_of->assign(hashes.size(), 0);
  // Key k into the first free slot of its probe sequence, marking the
  // overflow of each full group passed.
  auto place = [&](std::size_t k) {
    const Probe p = probe_of(hashes[k]);
    std::uint64_t at = p.start;
    for (std::uint64_t i = 0; i < shape.groups; ++i) {
      if (i != 0) at = advance(at, i, p);
      ++work_done;
      for (unsigned j = 0; j < span_width; ++j) {
        const std::uint64_t s = slot_at(at, j);
        if (slot[s] == 0) {
          slot[s] = p.tag;
          if (slot_of != nullptr) (*slot_of)[k] = static_cast<std::uint32_t>(s);
          probes[k] = static_cast<std::uint32_t>(i + 1);
          where[k] = static_cast<std::uint8_t>(j);
          return;
        }
      }
      if (boost) overflow_bits[at] |= static_cast<std::uint8_t>(1u << p.bit);
      if (kind == Kind::f14) ++overflow_count[at];
    }
  };

  std::size_t inserted = 0;
  if (boost && grown_by != nullptr) {
    // Every array at the size of the last table first, so that no growth
    // holds two copies at once.
    slot.reserve(capacity + 1);
    overflow_bits.reserve((capacity + 1) / 15);
    auto& order = work.d;
    auto& starts = work.b;
    order.resize(hashes.size());
    starts.reserve((capacity + 1) / 15 + 1);
    auto group_of = [&](std::size_t k) {
      const Probe p = probe_of(hashes[k]);
      std::uint64_t at = p.start;
      for (std::uint64_t i = 1; i < probes[k]; ++i) at = advance(at, i, p);
      return at;
    };
    std::uint64_t fill = 0;
    empty_table(grown_capacity(*grown_by, 1));
    fill = max_keys(*grown_by, cap);
    for (; inserted < hashes.size(); ++inserted) {
      if (inserted == fill) {
        // The old arrays' order: counted by group, then each group's keys
        // (15 at most) by slot.
        starts.assign(shape.groups + 1, 0);
        for (std::size_t k = 0; k < inserted; ++k) ++starts[group_of(k) + 1];
        for (std::uint64_t g = 0; g < shape.groups; ++g) starts[g + 1] += starts[g];
        for (std::size_t k = 0; k < inserted; ++k) {
          order[starts[group_of(k)]++] = static_cast<std::uint32_t>(k);
        }
        for (std::uint64_t g = 0, begin = 0; g < shape.groups; begin = starts[g++]) {
          std::sort(order.begin() + begin, order.begin() + starts[g],
                    [&](std::uint32_t a, std::uint32_t b) { return where[a] < where[b]; });
        }
        work_done += 2 * inserted;
        empty_table(next_grown_capacity(*grown_by, cap));
        fill = max_keys(*grown_by, cap);
        place(inserted);
        for (std::size_t t = 0; t < inserted; ++t) place(order[t]);
      } else {
        place(inserted);
      }
      if (work_done > budget) {
        out.over_budget = true;
        ++inserted;
        break;
      }
    }
  } else {
    empty_table(capacity);
    if (laid_out) inserted = hashes.size();
    for (; inserted < hashes.size(); ++inserted) {
      place(inserted);
      if (work_done > budget) {
        out.over_budget = true;
        ++inserted;
        break;
      }
    }
  }
  out.capacity = cap;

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
      if (kind == Kind::swiss_abseil && cap == 1) {
        matches = slot[0] > kSentinel;
      } else if (abseil && cap < shape.width - 1) {
        for (std::uint64_t s = at; s < cap; ++s) {
          others += slot[s] > kSentinel;
          matches += slot[s] == p.tag;
        }
      }
      const bool has_free = free != 0;
      const bool stop = boost                    ? (overflow_bits[at] >> p.bit & 1) == 0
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

// The hash CPython keeps for an object whose __hash__ returns h (as a
// signed 64-bit value): -1 means an error to CPython, so it becomes -2.
std::uint64_t python_hash(std::uint64_t h) { return h == ~std::uint64_t{0} ? h - 1 : h; }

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
    const std::uint64_t h = python_hash(hashes[inserted]);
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
    const std::uint64_t h = python_hash(hashes[k]);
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
    const std::uint64_t h = python_hash(queries[q]);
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
    case Kind::chain_prime_cached: return chain(model, capacity, hashes, queries, work);
    case Kind::chain_java: return java_table(capacity, false, hashes, queries, work);
    case Kind::linear: return linear(capacity, hashes, queries, work);
    case Kind::robin_tsl: return tsl(model, capacity, hashes, queries, work, false);
    case Kind::robin_ankerl: return robin(model, capacity, hashes, queries, work);
    case Kind::swiss_abseil: return groups<Kind::swiss_abseil>(capacity, hashes, queries, work);
    case Kind::swiss_abseil_salted:
      return groups<Kind::swiss_abseil_salted>(capacity, hashes, queries, work, salt);
    case Kind::swiss_hashbrown:
      return groups<Kind::swiss_hashbrown>(capacity, hashes, queries, work);
    case Kind::boost_flat: return groups<Kind::boost_flat>(capacity, hashes, queries, work);
    case Kind::boost_flat_xmx:
      return groups<Kind::boost_flat_xmx>(capacity, hashes, queries, work);
    case Kind::f14: return groups<Kind::f14>(capacity, hashes, queries, work);
    case Kind::python: return python(capacity, hashes, queries, work);
  }
  return {};
}

namespace {

// A grown table whose resize re-inserts the old table's keys in the order
// of their slots and then places the key that found it full (abseil-old,
// hashbrown). So the table at each capacity is one built by inserting, in
// order, the previous table's keys by slot and then the keys that came after
// its resize: each step is a simulate of that order.
//   abseil-old: the first insert allocates 1 slot; an insert that finds the
//     table holding max_keys(capacity) keys resizes it to 2c + 1, placing
//     each key at the first free slot of its probe sequence under the new
//     allocation's salt (`salts`, in allocation order; 0 past their end).
//   hashbrown (src/raw/mod.rs, resize_inner, in 0.12.3 as in the newest
//     source): the first key makes 4 buckets; an insert that finds
//     max_keys(buckets) keys doubles them.
template <Kind kind>
TableFigures grown_by_reinsertion(const Model& model, std::span<const std::uint64_t> hashes,
                                  std::span<const std::uint64_t> queries, Workspace& work,
                                  std::span<const std::uint64_t> salts) {
  static_assert(kind == Kind::swiss_abseil_salted || kind == Kind::swiss_hashbrown);
  constexpr bool abseil = kind == Kind::swiss_abseil_salted;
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
  work.bytes.reserve(abseil ? last + 1 : last);  // abseil's control bytes end in a sentinel
  std::uint64_t capacity = abseil ? 1 : 4;
  std::size_t allocation = 0, taken = 0;
  while (true) {
    const std::uint64_t room = max_keys(model, capacity);
    while (taken < hashes.size() && order.size() < room) order.push_back(hashes[taken++]);
    if (taken == hashes.size()) break;
    const TableFigures placed =
        groups<kind>(capacity, order, {}, work, salt(allocation), &slot_of);
    if (placed.over_budget) {
      TableFigures out = placed;
      out.capacity = last;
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
    capacity = abseil ? 2 * capacity + 1 : 2 * capacity;
    ++allocation;
  }
  return groups<kind>(capacity, order, queries, work, salt(allocation));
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
    return grown_by_reinsertion<Kind::swiss_abseil_salted>(model, hashes, queries, work, salts);
  }
  if (model.kind == Kind::swiss_abseil && !hashes.empty()) {
    return grown_abseil(model, hashes, queries, work);
  }
  if (model.kind == Kind::chain_java) {
    return java_table(grown_capacity(model, hashes.size()), true, hashes, queries, work);
  }
  if (model.kind == Kind::swiss_hashbrown && !hashes.empty()) {
    return grown_by_reinsertion<Kind::swiss_hashbrown>(model, hashes, queries, work, {});
  }
  const std::uint64_t capacity = grown_capacity(model, hashes.size());
  switch (model.kind) {
    case Kind::robin_tsl: return tsl(model, capacity, hashes, queries, work, true);
    case Kind::boost_flat:
      return groups<Kind::boost_flat>(capacity, hashes, queries, work, 0, nullptr, false, &model);
    case Kind::boost_flat_xmx:
      return groups<Kind::boost_flat_xmx>(capacity, hashes, queries, work, 0, nullptr, false,
                                          &model);
    default: break;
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
    // count, offsets and the buckets' hashes.
    case Kind::chain_prime_cached: return 4 * m + 4 * (m + 1) + 8 * n + chains + tallies;
    case Kind::chain_java: return java_table_bytes(m, n) + chains + tallies;
    // next or count, free-run lengths or displacements, a byte a slot; a
    // tsl-robin table that follows its growth keeps a key a home, each
    // home's keys and end in the first two (12 bytes a key, at most 6 a
    // slot at its load of 0.5).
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
    // grown: as abseil-old's below, with the table before of m / 2 buckets.
    case Kind::swiss_hashbrown:
      return (m + 1) + 5 * n + tallies + (grown ? 20 * n + 2 * m : 0);
    // grown, beside the last table: the keys in their order and the next,
    // each key's slot, and the slots' keys of the table before, (m - 1) / 2.
    case Kind::swiss_abseil_salted:
      return (m + 1) + 5 * n + tallies + (grown ? 20 * n + 2 * (m - 1) : 0);
    // Grown, boost-flat also orders the keys by group for each growth.
    case Kind::boost_flat:
    case Kind::boost_flat_xmx:
      return (m + 1) + (m + 1) / 15 + 5 * n + (grown ? 4 * n + 4 * ((m + 1) / 15 + 1) : 0) +
             tallies;
    case Kind::f14: return m + 4 * (m / 14) + 5 * n + tallies;
  }
  return 0;
}

}  // namespace tarn::models
