// SPDX-License-Identifier: MIT
// Java's HashMap, in three passes (java_table.h says what the table does):
//   1. the table's capacities as the keys go in: from 16 bins (or the
//      capacity asked) doubling past 0.75 of the bins, and below 64 bins
//      also when a key finds 8 nodes in its bin;
//   2. which bins can ever hold a tree: a tree starts in a bin that held 9
//      nodes at some capacity of 64 bins or more, and its nodes stay in the
//      bins that descend from that one (the bins b + j c of the capacities
//      after c). Counting each capacity's bins over the keys it held finds
//      every such group of bins, the first capacity where a group started
//      naming it; a count that the whole key set cannot reach (the final
//      counts folded down) is not made;
//   3. every other bin is a list that kept its keys in insertion order
//      through every resize, whose figures come from the keys' counts as
//      for any list; the groups' keys alone are inserted node by node into
//      the table's bins, resize after resize, as HashMap inserts them (a
//      group's bins hold none but its own keys once it started, and before
//      it started its keys' bins were lists short of 9 nodes, in which the
//      other keys change nothing), and their lookups walk those nodes.
// Nodes are the keys' indices; a tree has no parent links (an insertion
// keeps its path from the root) and keeps each node's colour in the top bit
// of its left link.
#include "java_table.h"

#include <array>
#include <bit>
#include <limits>

#include "engine.h"

namespace tarn::models {
namespace {

constexpr std::uint32_t kNil = 0x7FFFFFFF;           // no node
constexpr std::uint32_t kRed = 0x80000000;           // in a left link: the node is red
constexpr std::uint32_t kTreeBin = 0x80000000;       // in a bin's head: the bin is a tree
constexpr std::uint32_t kAbsentRank = kNil - 1;      // an absent key's place in the keys' order
constexpr std::uint32_t kListMax = 8;                // TREEIFY_THRESHOLD: nodes a list may hold
constexpr std::uint32_t kUntreeify = 6;              // UNTREEIFY_THRESHOLD
constexpr std::uint64_t kMinTreeifyBins = 64;        // MIN_TREEIFY_CAPACITY
constexpr std::uint64_t kMaxBins = std::uint64_t{1} << 30;  // MAXIMUM_CAPACITY
constexpr std::uint64_t kNoThreshold = std::numeric_limits<std::int32_t>::max();
// A bin's byte in pass 2: below kGroup a count of keys (held at kListMax + 1
// at the most), from kGroup on the bin's group, started at 2^(byte - kGroup)
// bins.
constexpr std::uint8_t kGroup = 64;
// A red-black tree of fewer than 2^31 nodes is less than 62 nodes deep.
constexpr unsigned kMaxDepth = 64;

// HashMap.hash(): the int hash with its high half folded into the low.
std::uint32_t spread(std::uint64_t h) {
  const auto x = static_cast<std::uint32_t>(h);
  return x ^ (x >> 16);
}

bool above(std::uint32_t a, std::uint32_t b) {  // int comparison of two spread hashes
  return static_cast<std::int32_t>(a) > static_cast<std::int32_t>(b);
}

unsigned log2_of(std::uint64_t power) { return static_cast<unsigned>(std::countr_zero(power)); }

struct Growth {
  std::uint64_t bins, threshold;
};

// HashMap.resize() on a table that has bins.
void resize(Growth& g) {
  if (g.bins >= kMaxBins) {
    g.threshold = kNoThreshold;
    return;
  }
  const std::uint64_t old = g.bins;
  g.bins = old * 2;
  if (g.bins < kMaxBins && old >= 16) {
    g.threshold *= 2;
  } else {
    g.threshold = g.bins < kMaxBins
                      ? static_cast<std::uint64_t>(static_cast<float>(g.bins) * 0.75f)
                      : kNoThreshold;
  }
}

// The first resize: 16 bins for a default-constructed table, else the
// power of two at or above the capacity asked (tableSizeFor).
Growth first_growth(std::uint64_t capacity, bool grown) {
  if (grown) return {16, 12};
  std::uint64_t bins = 1;
  while (bins < capacity && bins < kMaxBins) bins *= 2;
  return {bins, bins < kMaxBins ? static_cast<std::uint64_t>(static_cast<float>(bins) * 0.75f)
                                : kNoThreshold};
}

// The capacities the table passes through: keys first .. (the next phase's
// first - 1) go in at `bins`; each phase has twice the bins of the one
// before.
struct Phase {
  std::uint64_t bins, first;
};

struct Schedule {
  std::array<Phase, 64> phase;
  std::size_t count = 0;
  void add(std::uint64_t bins, std::uint64_t first) { phase[count++] = {bins, first}; }
  std::uint64_t last_bins() const { return phase[count - 1].bins; }
};

Schedule schedule(std::uint64_t capacity, bool grown, std::span<const std::uint64_t> hashes) {
  Growth g = first_growth(capacity, grown);
  Schedule s;
  s.add(g.bins, 0);
  const std::uint64_t n = hashes.size();
  // Below 64 bins a key that finds 8 nodes in its bin doubles the table
  // (treeifyBin), before the load's own test.
  std::array<std::uint32_t, kMinTreeifyBins> in_bin{};
  std::uint64_t i = 0;
  auto grow = [&] {
    const std::uint64_t before = g.bins;
    resize(g);
    if (g.bins == before) return;
    s.add(g.bins, i);
    if (g.bins < kMinTreeifyBins) {
      in_bin.fill(0);
      for (std::uint64_t k = 0; k < i; ++k) ++in_bin[spread(hashes[k]) & (g.bins - 1)];
    }
  };
  while (i < n && g.bins < kMinTreeifyBins) {
    std::uint32_t& nodes = in_bin[spread(hashes[i]) & (g.bins - 1)];
    const bool too_small = nodes >= kListMax;
    ++nodes;
    ++i;
    if (too_small) grow();
    if (i > g.threshold) grow();
  }
  // From 64 bins the load alone: the key that makes the size pass the
  // threshold doubles the table after it.
  while (g.threshold < n && g.bins < kMaxBins) {
    i = g.threshold + 1;
    grow();
  }
  return s;
}

// The nodes of the groups' bins (pass 3), and HashMap's operations on them.
class Nodes {
 public:
  Nodes(std::span<const std::uint64_t> hashes, std::vector<std::uint32_t>& head,
        std::vector<std::uint32_t>& left, std::vector<std::uint32_t>& right,
        std::vector<std::uint32_t>& next)
      : hashes_(hashes), head_(head), left_(left), right_(right), next_(next) {}

  // putVal of key x into bin b, in a table of `bins` bins.
  void put(std::uint32_t x, std::uint64_t b, std::uint64_t bins) {
    left_[x] = right_[x] = next_[x] = kNil;
    std::uint32_t& h = head_[b];
    if (h == kNil) {
      h = x;
      return;
    }
    if (h & kTreeBin) {
      h = put_tree(h & ~kTreeBin, x) | kTreeBin;
      return;
    }
    std::uint32_t p = h, nodes = 1;
    while (next_[p] != kNil) {
      p = next_[p];
      ++nodes;
    }
    next_[p] = x;
    // A smaller table doubles instead: the schedule has it.
    if (nodes >= kListMax && bins >= kMinTreeifyBins) h = treeify(h) | kTreeBin;
  }

  // resize's split of bin b into b and b + bit, the nodes in their order.
  void split(std::uint64_t b, std::uint64_t bit) {
    const std::uint32_t h = head_[b];
    const bool tree = (h & kTreeBin) != 0;
    std::uint32_t lo = kNil, lo_tail = kNil, hi = kNil, hi_tail = kNil, lo_count = 0,
                  hi_count = 0;
    for (std::uint32_t e = h & ~kTreeBin; e != kNil;) {
      const std::uint32_t after = next_[e];
      next_[e] = kNil;
      if ((hash(e) & bit) == 0) {
        (lo_tail == kNil ? lo : next_[lo_tail]) = e;
        lo_tail = e;
        ++lo_count;
      } else {
        (hi_tail == kNil ? hi : next_[hi_tail]) = e;
        hi_tail = e;
        ++hi_count;
      }
      e = after;
    }
    head_[b] = part(lo, lo_count, tree, hi != kNil);
    head_[b + bit] = part(hi, hi_count, tree, lo != kNil);
  }

  bool is_tree(std::uint64_t b) const { return head_[b] != kNil && (head_[b] & kTreeBin); }
  std::uint32_t first(std::uint64_t b) const { return head_[b] & ~kTreeBin; }
  std::uint32_t after(std::uint32_t x) const { return next_[x]; }
  std::uint32_t hash(std::uint32_t x) const { return spread(hashes_[x]); }

  struct Cost {
    std::uint64_t probes = 0, comparisons = 0;
  };

  // getNode for the key of spread hash s and rank `rank` in bin b: a key's
  // index, or kAbsentRank.
  Cost get(std::uint64_t b, std::uint32_t s, std::uint32_t rank) const {
    Cost c;
    const std::uint32_t h = head_[b];
    if (h == kNil) return c;
    const std::uint32_t first = h & ~kTreeBin;
    c.probes = 1;
    if (hash(first) == s) {
      ++c.comparisons;
      if (first == rank) return c;
    }
    if (!(h & kTreeBin)) {
      for (std::uint32_t e = next_[first]; e != kNil; e = next_[e]) {
        ++c.probes;
        if (hash(e) == s) {
          ++c.comparisons;
          if (e == rank) return c;
        }
      }
      return c;
    }
    // TreeNode.find from the root, which is the first node, read again.
    for (std::uint32_t p = first; p != kNil;) {
      if (p != first) ++c.probes;
      const std::uint32_t ph = hash(p), pl = left(p), pr = right_[p];
      if (above(ph, s)) {
        p = pl;
      } else if (above(s, ph)) {
        p = pr;
      } else {
        ++c.comparisons;
        if (p == rank) return c;
        p = pl == kNil ? pr : pr == kNil ? pl : rank < p ? pl : pr;
      }
    }
    return c;
  }

 private:
  std::uint32_t left(std::uint32_t x) const { return left_[x] & ~kRed; }
  void set_left(std::uint32_t x, std::uint32_t l) { left_[x] = (left_[x] & kRed) | l; }
  bool red(std::uint32_t x) const { return (left_[x] & kRed) != 0; }
  void paint(std::uint32_t x, bool is_red) {
    left_[x] = is_red ? (left_[x] | kRed) : (left_[x] & ~kRed);
  }

  // Where x goes below p: left when p's hash is above x's, or the hashes
  // are equal and x comes first in the keys' order.
  bool goes_left(std::uint32_t x, std::uint32_t p) const {
    const std::uint32_t hx = hash(x), hp = hash(p);
    return above(hp, hx) || (hp == hx && x < p);
  }

  // What split leaves in one half: a list, the tree as it was, or a new tree.
  std::uint32_t part(std::uint32_t first, std::uint32_t count, bool tree, bool other_half) {
    if (first == kNil) return kNil;
    if (!tree || count <= kUntreeify) return first;
    if (!other_half) return first | kTreeBin;
    return treeify(first) | kTreeBin;
  }

  // TreeNode.treeify of the list from `first`, in its order; the root.
  std::uint32_t treeify(std::uint32_t first) {
    std::uint32_t root = kNil;
    for (std::uint32_t x = first; x != kNil; x = next_[x]) {
      left_[x] = right_[x] = kNil;
      root = root == kNil ? x : attach(root, x, false);
    }
    return move_root_to_front(first, root);
  }

  // TreeNode.putTreeVal of a new key x into the tree at `root`: linked
  // after its parent; the new root.
  std::uint32_t put_tree(std::uint32_t root, std::uint32_t x) {
    return move_root_to_front(root, attach(root, x, true));
  }

  // Puts x at its leaf below `root` and rebalances; the new root.
  std::uint32_t attach(std::uint32_t root, std::uint32_t x, bool link) {
    std::array<std::uint32_t, kMaxDepth> path;
    unsigned d = 0;
    for (std::uint32_t p = root;;) {
      path[d++] = p;
      const bool to_left = goes_left(x, p);
      const std::uint32_t child = to_left ? left(p) : right_[p];
      if (child != kNil) {
        p = child;
        continue;
      }
      if (to_left) {
        set_left(p, x);
      } else {
        right_[p] = x;
      }
      if (link) {
        next_[x] = next_[p];
        next_[p] = x;
      }
      break;
    }
    return balance_insertion(root, x, path.data(), d);
  }

  // The bin's nodes with the root moved to the front.
  std::uint32_t move_root_to_front(std::uint32_t first, std::uint32_t root) {
    if (root == first) return root;
    std::uint32_t p = first;
    while (next_[p] != root) p = next_[p];
    next_[p] = next_[root];
    next_[root] = first;
    return root;
  }

  // rotateLeft and rotateRight of p, whose parent is pp; the new root.
  std::uint32_t rotate_left(std::uint32_t root, std::uint32_t p, std::uint32_t pp) {
    const std::uint32_t r = right_[p];
    right_[p] = left(r);
    set_left(r, p);
    if (pp == kNil) {
      paint(r, false);
      return r;
    }
    if (left(pp) == p) {
      set_left(pp, r);
    } else {
      right_[pp] = r;
    }
    return root;
  }
  std::uint32_t rotate_right(std::uint32_t root, std::uint32_t p, std::uint32_t pp) {
    const std::uint32_t l = left(p);
    set_left(p, right_[l]);
    right_[l] = p;
    if (pp == kNil) {
      paint(l, false);
      return l;
    }
    if (right_[pp] == p) {
      right_[pp] = l;
    } else {
      set_left(pp, l);
    }
    return root;
  }

  // balanceInsertion of x, whose ancestors are path[0] (the root) to
  // path[d - 1]; the new root.
  std::uint32_t balance_insertion(std::uint32_t root, std::uint32_t x, const std::uint32_t* path,
                                  unsigned d) {
    paint(x, true);
    while (true) {
      if (d == 0) {
        paint(x, false);
        return x;
      }
      const std::uint32_t xp = path[d - 1];
      if (!red(xp) || d == 1) return root;
      const std::uint32_t xpp = path[d - 2];
      const std::uint32_t up = d >= 3 ? path[d - 3] : kNil;
      const bool on_left = xp == left(xpp);
      const std::uint32_t uncle = on_left ? right_[xpp] : left(xpp);
      if (uncle != kNil && red(uncle)) {
        paint(uncle, false);
        paint(xp, false);
        paint(xpp, true);
        x = xpp;
        d -= 2;
        continue;
      }
      // The rotations end it: the subtree's new top is black.
      std::uint32_t top = xp;
      if (on_left) {
        if (x == right_[xp]) {
          root = rotate_left(root, xp, xpp);
          top = x;
        }
        paint(top, false);
        paint(xpp, true);
        return rotate_right(root, xpp, up);
      }
      if (x == left(xp)) {
        root = rotate_right(root, xp, xpp);
        top = x;
      }
      paint(top, false);
      paint(xpp, true);
      return rotate_left(root, xpp, up);
    }
  }

  std::span<const std::uint64_t> hashes_;
  std::vector<std::uint32_t>& head_;
  std::vector<std::uint32_t>& left_;
  std::vector<std::uint32_t>& right_;
  std::vector<std::uint32_t>& next_;
};

// The bins the final table ends at for n keys, whatever the hashes: the
// load's doublings from the first capacity, and 64 bins where a small
// table's full bins can take it there first.
std::uint64_t bins_bound(std::uint64_t capacity, bool grown, std::uint64_t n) {
  Growth g = first_growth(capacity, grown);
  while (g.threshold < n && g.bins < kMaxBins) resize(g);
  return std::max(g.bins, kMinTreeifyBins);
}

}  // namespace

TableFigures java_table(std::uint64_t capacity, bool grown, std::span<const std::uint64_t> hashes,
                        std::span<const std::uint64_t> queries, Workspace& work) {
  const std::uint64_t n = hashes.size();
  TableFigures out;
  out.keys = n;
  if (n == 0) {  // no key, no table: every bin empty
    out.capacity = capacity;
    out.chains = {capacity};
    out.hit = Tally(0).finish(false);
    Tally miss(queries.size());
    for (std::size_t q = 0; q < queries.size(); ++q) miss.add(0, 0);
    out.miss = miss.finish(false);
    return out;
  }

  // 1. The capacities.
  const Schedule plan = schedule(capacity, grown, hashes);
  const std::uint64_t m = plan.last_bins(), mask = m - 1;
  out.capacity = m;

  // 2. The groups of bins that can hold trees. The final counts, folded
  // down, bound each smaller capacity's counts.
  auto& count = work.a;
  count.assign(m, 0);
  for (const auto h : hashes) ++count[spread(h) & mask];
  auto& scratch = work.c;
  scratch.assign(std::max(m + 1, n), 0);
  std::array<bool, 64> may_reach_nine{};
  {
    const std::uint32_t* from = count.data();
    for (std::uint64_t width = m / 2; width >= kMinTreeifyBins; width /= 2) {
      bool any = false;
      for (std::uint64_t a = 0; a < width; ++a) {
        scratch[a] = from[a] + from[a + width];
        any = any || scratch[a] > kListMax;
      }
      may_reach_nine[log2_of(width)] = any;
      from = scratch.data();
    }
  }
  auto& group = work.bytes;
  group.assign(m, 0);
  for (std::size_t k = 0; k + 1 < plan.count; ++k) {
    const std::uint64_t c = plan.phase[k].bins, next = plan.phase[k + 1].bins;
    if (c >= kMinTreeifyBins && may_reach_nine[log2_of(c)]) {
      for (std::uint64_t i = 0; i < plan.phase[k + 1].first; ++i) {
        std::uint8_t& g = group[spread(hashes[i]) & (c - 1)];
        if (g <= kListMax) ++g;
      }
      for (std::uint64_t b = 0; b < c; ++b) {
        if (group[b] < kGroup) {
          group[b] = group[b] > kListMax ? static_cast<std::uint8_t>(kGroup + log2_of(c)) : 0;
        }
      }
    }
    for (std::uint64_t b = c; b < next; ++b) group[b] = group[b & (c - 1)];
  }
  bool grouped = false;
  for (std::uint64_t b = 0; b < m; ++b) {
    if (group[b] < kGroup && count[b] > kListMax && m >= kMinTreeifyBins) {
      group[b] = static_cast<std::uint8_t>(kGroup + log2_of(m));
    }
    grouped = grouped || group[b] >= kGroup;
  }
  auto in_group = [&](std::uint64_t b) { return grouped && group[b] >= kGroup; };

  // 3. The lists, from the counts.
  for (std::uint64_t b = 0; b < m; ++b) {
    const std::uint32_t c = count[b];
    if (c >= out.chains.size()) out.chains.resize(c + 1, 0);
    ++out.chains[c];
  }
  Tally hit(n);
  std::uint64_t compared = 0;
  for (std::uint64_t b = 0; b < m; ++b) {
    if (in_group(b)) {
      count[b] = 0;  // the groups' bins are read node by node below
      continue;
    }
    for (std::uint32_t k = 1; k <= count[b]; ++k) hit.add(k, 0);
  }
  // A hit calls equals on its key and on each key before it in the list
  // with the same stored hash: keys of one hash share a bin.
  auto& members = work.b;
  auto& sorted = work.d;
  members.resize(n);
  sorted.resize(n);
  std::size_t listed = 0;
  for (const auto h : hashes) {
    if (!in_group(spread(h) & mask)) sorted[listed++] = spread(h);
  }
  sorted.resize(listed);
  radix_sort(sorted, members);
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    const std::uint64_t c = j - i;
    compared += c + c * (c - 1) / 2;
    i = j;
  }
  // The lists' stored hashes, bin by bin, for the misses.
  members.resize(n);
  sorted.resize(n);
  auto& offset = scratch;
  offset.resize(m + 1);
  place_by_bucket(count, offset, [&](auto put) {
    for (const auto h : hashes) {
      if (!in_group(spread(h) & mask)) put(spread(h) & mask, spread(h));
    }
  }, members);
  Tally miss(queries.size());
  for (const auto q : queries) {
    const std::uint32_t s = spread(q);
    const std::uint64_t b = s & mask;
    if (in_group(b)) continue;
    const std::uint32_t c = count[b];
    std::uint64_t equal = 0;
    for (std::uint32_t i = offset[b]; i < offset[b] + c; ++i) equal += members[i] == s;
    miss.add(c, equal);
  }

  // 4. The groups' keys, node by node, and their lookups.
  if (grouped) {
    auto& head = work.a;
    head.assign(m, kNil);
    auto& left = work.b;
    auto& right = work.c;
    auto& next = work.d;
    right.resize(n);
    Nodes nodes(hashes, head, left, right, next);
    std::size_t k = 0;
    std::uint64_t bins = plan.phase[0].bins;
    auto grow = [&] {
      ++k;
      for (std::uint64_t b = 0; b < bins; ++b) {
        if (head[b] != kNil) nodes.split(b, bins);
      }
      bins = plan.phase[k].bins;
    };
    for (std::uint64_t i = 0; i < n; ++i) {
      while (k + 1 < plan.count && plan.phase[k + 1].first <= i) grow();
      const std::uint32_t s = spread(hashes[i]);
      if (in_group(s & mask)) nodes.put(static_cast<std::uint32_t>(i), s & (bins - 1), bins);
    }
    while (k + 1 < plan.count) grow();
    for (std::uint64_t b = 0; b < m; ++b) {
      if (!in_group(b)) continue;
      out.hard_limit += nodes.is_tree(b);
      for (std::uint32_t e = head[b] == kNil ? kNil : nodes.first(b); e != kNil;
           e = nodes.after(e)) {
        const Nodes::Cost c = nodes.get(b, nodes.hash(e), e);
        hit.add(c.probes, 0);
        compared += c.comparisons;
      }
    }
    for (const auto q : queries) {
      const std::uint32_t s = spread(q);
      if (!in_group(s & mask)) continue;
      const Nodes::Cost c = nodes.get(s & mask, s, kAbsentRank);
      miss.add(c.probes, c.comparisons);
    }
  }
  hit.set_comparisons(compared);
  out.hit = hit.finish(false);
  out.miss = miss.finish(false);
  return out;
}

std::uint64_t java_table_bytes(std::uint64_t capacity, std::uint64_t n) {
  // Whether grown or made at `capacity`, the table ends at no more bins
  // than the load's doublings from the larger of the two first capacities.
  const std::uint64_t m = std::max(bins_bound(capacity, false, n), bins_bound(capacity, true, n));
  // The counts, then the bins' heads; the folded counts, the lists' offsets,
  // then the right links; the lists' hashes and the sort's scratch, then
  // the left links; the sorted hashes, then the next links; a byte a bin
  // for the groups; the radix sort's counts while it runs.
  return 4 * m + 4 * std::max(m + 1, n) + 4 * n + 4 * n + m + 4 * 65537;
}

}  // namespace tarn::models
