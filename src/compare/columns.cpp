/*
 * Sorts a function's 32-bit hashes on several threads and counts how many keys fall in each slot
 * of tables of many sizes. Both sorts first scatter the values into 256 buckets by their top 8
 * bits, then order each bucket on the other 24. The ascending result is what occupancy_of_sorted
 * needs: it cuts the array into segments, counts each on its own and merges the parts. A table of
 * counters needs no sort and goes straight to occupancy_of_table. Threads write to ranges or parts
 * of their own, so they take no locks.
 */
#include "columns.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include <sys/mman.h>

namespace tarn::compare {
namespace {

// Runs fn(t) for t = 0 .. threads - 1, each on a thread of its own (the
// first on the calling thread).
template <class Fn>
void parallel(unsigned threads, Fn fn) {
  if (threads <= 1) {
    fn(0u);
    return;
  }
  // The jthreads join when this vector goes out of scope, even if fn(0) throws, so their reference
  // to fn stays valid until they are done.
  std::vector<std::jthread> others;
  others.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) others.emplace_back([&fn, t] { fn(t); });
  fn(0u);
}

// Buckets of the first pass: the top 8 bits.
constexpr unsigned kTopBits = 8;
constexpr std::size_t kBuckets = std::size_t{1} << kTopBits;
// Below this many values a bucket is sorted by comparison.
constexpr std::uint64_t kSmallBucket = 256;

std::uint32_t transformed(std::uint32_t v, BitsFrom from) {
  return from == BitsFrom::low ? reverse_bits(v) : v;
}

// The first pass: every value of `pieces` (read in order, `from` applied)
// into its top-8-bit bucket of `to`, stable. Returns the buckets' starts
// (kBuckets + 1 entries).
std::vector<std::uint64_t> scatter(std::span<const std::span<const std::uint32_t>> pieces,
                                   BitsFrom from, std::uint32_t* to, unsigned threads) {
  const std::size_t p = pieces.size();
  threads = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, p)));
  std::vector<std::vector<std::uint64_t>> counts(threads, std::vector<std::uint64_t>(kBuckets));
  // Ten pieces on four threads start at 0, 2, 5 and 7. Both passes must use the same split, or the
  // places taken from the counts would not match the values.
  auto first_piece = [&](unsigned t) { return p * t / threads; };
  parallel(threads, [&](unsigned t) {
    auto& c = counts[t];
    for (std::size_t i = first_piece(t); i < first_piece(t + 1); ++i) {
      for (const std::uint32_t v : pieces[i]) ++c[transformed(v, from) >> (32 - kTopBits)];
    }
  });
  std::vector<std::uint64_t> starts(kBuckets + 1);
  std::vector<std::vector<std::uint64_t>> at(threads, std::vector<std::uint64_t>(kBuckets));
  std::uint64_t total = 0;
  // Within a bucket the threads' places follow in piece order, which keeps the pass stable and the
  // writes apart. If two threads count 3 and 2 values for bucket 0, they write from 0 and from 3,
  // and bucket 1 starts at 5.
  for (std::size_t d = 0; d < kBuckets; ++d) {
    starts[d] = total;
    for (unsigned t = 0; t < threads; ++t) {
      at[t][d] = total;
      total += counts[t][d];
    }
  }
  starts[kBuckets] = total;
  parallel(threads, [&](unsigned t) {
    auto& a = at[t];
    for (std::size_t i = first_piece(t); i < first_piece(t + 1); ++i) {
      for (const std::uint32_t v : pieces[i]) {
        const std::uint32_t x = transformed(v, from);
        to[a[x >> (32 - kTopBits)]++] = x;
      }
    }
  });
  return starts;
}

// One least-significant-digit pass on the 8 bits at `shift`, stable.
void lsd_pass(const std::uint32_t* from, std::uint32_t* to, std::uint64_t n, unsigned shift) {
  std::uint64_t count[256] = {};
  for (std::uint64_t i = 0; i < n; ++i) ++count[(from[i] >> shift) & 0xFF];
  std::uint64_t at[256];
  std::uint64_t total = 0;
  for (unsigned d = 0; d < 256; ++d) {
    at[d] = total;
    total += count[d];
  }
  for (std::uint64_t i = 0; i < n; ++i) to[at[(from[i] >> shift) & 0xFF]++] = from[i];
}

// Sorts each bucket [starts[d], starts[d + 1]) of `a` on its low 24 bits,
// the result in `b` (three passes: a, b, a, b). Buckets are taken by the
// threads as they come free.
void sort_buckets(std::uint32_t* a, std::uint32_t* b, const std::vector<std::uint64_t>& starts,
                  unsigned threads) {
  std::atomic<std::size_t> next{0};
  parallel(threads, [&](unsigned) {
    for (std::size_t d = next++; d < kBuckets; d = next++) {
      const std::uint64_t s = starts[d];
      const std::uint64_t n = starts[d + 1] - s;
      // The values of a bucket share their top 8 bits, so comparing whole values gives the same
      // order as the three passes on the low 24. This sort ends in `a`, hence the copy.
      if (n < kSmallBucket) {
        std::sort(a + s, a + s + n);
        std::memcpy(b + s, a + s, n * sizeof(std::uint32_t));
        continue;
      }
      lsd_pass(a + s, b + s, n, 0);
      lsd_pass(b + s, a + s, n, 8);
      lsd_pass(a + s, b + s, n, 16);
    }
  });
}

}  // namespace

void HashColumn::Unmap::operator()(std::uint32_t* p) const { munmap(p, kBlockBytes); }

HashColumn::Block HashColumn::new_block() {
  void* p = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return Block(static_cast<std::uint32_t*>(p));
}

std::uint32_t reverse_bits(std::uint32_t v) {
  // Swaps neighbouring bits, then pairs, then the halves of each byte, and last the bytes: 1
  // becomes 2, 8, 0x80 and 0x80000000.
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  return __builtin_bswap32(v);
}

std::uint64_t sort_bytes(std::uint64_t n) { return 2 * n * sizeof(std::uint32_t); }

SortedColumn sort_column(std::span<HashColumn> parts, BitsFrom from, unsigned threads) {
  std::vector<std::span<const std::uint32_t>> pieces;
  std::uint64_t n = 0;
  for (const HashColumn& part : parts) {
    for (std::size_t i = 0; i < part.block_count(); ++i) pieces.push_back(part.block(i));
    n += part.size();
  }
  std::unique_ptr<std::uint32_t[]> a(new std::uint32_t[std::max<std::uint64_t>(n, 1)]);
  const auto starts = scatter(pieces, from, a.get(), threads);
  // The values are all in `a` by now; freeing the blocks before the second array is allocated
  // keeps three copies from being held at once.
  for (HashColumn& part : parts) part.clear();
  SortedColumn out;
  out.values.reset(new std::uint32_t[std::max<std::uint64_t>(n, 1)]);
  out.size = n;
  sort_buckets(a.get(), out.values.get(), starts, threads);
  return out;
}

void sort_values(std::span<std::uint32_t> values, unsigned threads) {
  const std::uint64_t n = values.size();
  std::unique_ptr<std::uint32_t[]> b(new std::uint32_t[std::max<std::uint64_t>(n, 1)]);
  // Pieces of a fixed size, so that the result does not depend on threads.
  std::vector<std::span<const std::uint32_t>> pieces;
  for (std::uint64_t i = 0; i < n; i += HashColumn::kBlockValues) {
    pieces.push_back(values.subspan(i, std::min<std::uint64_t>(HashColumn::kBlockValues, n - i)));
  }
  // The values are scattered as they are, so for an order on the low bits they must come in
  // already reversed. The input is overwritten only after scatter has copied all of it to `b`.
  const auto starts = scatter(pieces, BitsFrom::high, b.get(), threads);
  sort_buckets(b.get(), values.data(), starts, threads);
}

void Occupancy::add_slot(std::uint64_t count) {
  ++occupied;
  keys += count;
  // A slot of 3 keys adds 3 pairs. The product is formed in 128 bits before halving, and one of
  // its factors is even, so nothing is lost.
  pairs += static_cast<unsigned __int128>(count) * (count - 1) / 2;
  if (count > largest) {
    largest = count;
    largest_slots = 1;
  } else if (count == largest) {
    ++largest_slots;
  }
  if (count < kDenseCounts) {
    if (small.size() <= count) small.resize(std::max<std::size_t>(count + 1, 64));
    ++small[count];
  } else {
    ++large[count];
  }
}

void Occupancy::merge(const Occupancy& other) {
  occupied += other.occupied;
  keys += other.keys;
  pairs += other.pairs;
  if (other.largest > largest) {
    largest = other.largest;
    largest_slots = other.largest_slots;
  } else if (other.largest == largest) {
    largest_slots += other.largest_slots;
  }
  if (small.size() < other.small.size()) small.resize(other.small.size());
  for (std::size_t k = 0; k < other.small.size(); ++k) small[k] += other.small[k];
  for (const auto& [k, n] : other.large) large[k] += n;
}

std::vector<std::uint64_t> Occupancy::histogram(std::uint64_t limit) const {
  if (largest > limit) return {};
  std::vector<std::uint64_t> h(largest + 1);
  h[0] = slots() - occupied;
  // `small` has at least 64 entries once used, so it may reach past `largest`, where h has no
  // entry.
  for (std::size_t k = 1; k < small.size() && k <= largest; ++k) h[k] = small[k];
  for (const auto& [k, n] : large) h[k] = n;
  return h;
}

std::vector<Occupancy> occupancy_of_sorted(std::span<const std::uint32_t> sorted,
                                           std::span<const unsigned> sizes,
                                           unsigned threads) {
  const std::size_t s = sizes.size();
  std::vector<Occupancy> total(s);
  for (std::size_t j = 0; j < s; ++j) total[j].bits = sizes[j];
  if (s == 0 || sorted.empty()) return total;
  // Cuts at slot boundaries of the smallest size: no slot of any size
  // asked for spans two segments.
  const unsigned b0 = sizes.front();
  const std::uint64_t slots0 = std::uint64_t{1} << b0;
  const std::uint64_t segments =
      std::min<std::uint64_t>(slots0, std::max(1u, threads) * std::uint64_t{4});
  std::vector<std::size_t> cuts = {0};
  for (std::uint64_t k = 1; k < segments; ++k) {
    // With a smallest size of 4 bits and one thread there are 16 slots and 4 segments, so the
    // first cut is at slot 4, value 0x40000000.
    const std::uint64_t threshold = (slots0 * k / segments) << (32 - b0);
    cuts.push_back(static_cast<std::size_t>(
        std::lower_bound(sorted.begin(), sorted.end(), threshold,
                         [](std::uint32_t v, std::uint64_t t) { return v < t; }) -
        sorted.begin()));
  }
  cuts.push_back(sorted.size());
  std::vector<std::vector<Occupancy>> parts(segments, total);
  std::atomic<std::uint64_t> next{0};
  parallel(std::max(1u, threads), [&](unsigned) {
    std::vector<std::size_t> start(s);
    for (std::uint64_t g = next++; g < segments; g = next++) {
      const std::size_t begin = cuts[g];
      const std::size_t end = cuts[g + 1];
      // Without this, the closing add_slot below would count an occupied slot of 0 keys.
      if (begin == end) continue;
      auto& occ = parts[g];
      std::fill(start.begin(), start.end(), begin);
      for (std::size_t i = begin + 1; i < end; ++i) {
        const std::uint32_t x = sorted[i - 1] ^ sorted[i];
        const unsigned shared = x == 0 ? 32 : static_cast<unsigned>(__builtin_clz(x));
        // Neighbours 0x40000000 and 0x60000000 share 2 top bits, so only sizes of 3 bits or more
        // end a slot here. The sizes ascend, so the walk from the largest down stops at the first
        // that keeps both in one slot.
        for (std::size_t j = s; j > 0 && sizes[j - 1] > shared; --j) {
          occ[j - 1].add_slot(i - start[j - 1]);
          start[j - 1] = i;
        }
      }
      // No later neighbour closes the last slot of each size, so the segment's end does.
      for (std::size_t j = 0; j < s; ++j) occ[j].add_slot(end - start[j]);
    }
  });
  for (const auto& part : parts) {
    for (std::size_t j = 0; j < s; ++j) total[j].merge(part[j]);
  }
  return total;
}

Occupancy occupancy_of_table(const std::uint32_t* table, unsigned bits) {
  Occupancy occ;
  occ.bits = bits;
  const std::uint64_t slots = std::uint64_t{1} << bits;
  std::uint64_t i = 0;
  // Most slots of a large table are empty: eight at a time.
  for (; i + 8 <= slots; i += 8) {
    std::uint64_t words[4];
    std::memcpy(words, table + i, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) == 0) continue;
    for (unsigned j = 0; j < 8; ++j) {
      if (table[i + j] != 0) occ.add_slot(table[i + j]);
    }
  }
  // Runs only for tables of fewer than 8 slots, as a larger power of two leaves no rest.
  for (; i < slots; ++i) {
    if (table[i] != 0) occ.add_slot(table[i]);
  }
  return occ;
}

}  // namespace tarn::compare
