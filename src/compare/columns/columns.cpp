// SPDX-License-Identifier: MIT
#include "columns/columns.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarn::compare {
namespace {

// How long a team's thread waits awake for the next pass before it sleeps:
// the serial steps between the passes of one column take less.
constexpr auto kTeamSpin = std::chrono::microseconds(200);

}  // namespace

struct ThreadTeam::State {
  // Only the maker's thread reads these, through made_team.
  unsigned size = 1;  // threads, the maker's included
  bool in_pass = false;
  // The pass: call(context, t) for t = 1 .. count - 1 on the team's
  // threads (those past count sit it out); published by a new generation,
  // done when `pending` (every team thread) reaches 0.
  void (*call)(void*, unsigned) = nullptr;
  void* context = nullptr;
  unsigned count = 0;
  std::atomic<std::uint32_t> generation{0};
  std::atomic<unsigned> pending{0};
  bool stop = false;
  std::vector<std::jthread> threads;

  void work(unsigned index) {
    for (std::uint32_t seen = 0;;) {
      seen = wait_for_change(generation, seen);
      if (stop) return;
      if (index < count) call(context, index);
      if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) pending.notify_one();
    }
  }

  // Waits, awake for kTeamSpin and then asleep, until `value` is no
  // longer `old`; returns the new value.
  template <class T>
  static T wait_for_change(const std::atomic<T>& value, T old) {
    const auto until = std::chrono::steady_clock::now() + kTeamSpin;
    for (unsigned spin = 0;; ++spin) {
      const T now = value.load(std::memory_order_acquire);
      if (now != old) return now;
      if (spin % 64 == 63 && std::chrono::steady_clock::now() > until) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    for (T now; (now = value.load(std::memory_order_acquire)) == old;) value.wait(old);
    return value.load(std::memory_order_acquire);
  }

  // Publishes a pass (a stop with fn null); wait_done waits for every team
  // thread to have seen it through.
  void run(void (*fn)(void*, unsigned), void* ctx, unsigned n) {
    call = fn;
    context = ctx;
    count = n;
    pending.store(size - 1, std::memory_order_relaxed);
    generation.fetch_add(1, std::memory_order_release);
    generation.notify_all();
  }
  void wait_done() {
    for (unsigned left; (left = pending.load(std::memory_order_acquire)) != 0;) {
      wait_for_change(pending, left);
    }
  }
};

namespace {

std::atomic<ThreadTeam::State*> team{nullptr};  // the team alive, if any
// The team this thread made, if it lives. A pass looks for its team here
// and not in `team`: another thread's pass must not read the maker's
// in_pass and size as the maker writes them, nor a State its maker is
// freeing; it never sees the team at all.
thread_local ThreadTeam::State* made_team = nullptr;

// Runs fn(t) for t = 0 .. threads - 1, each on a thread of its own (the
// first on the calling thread): the team's, where it may take the pass.
template <class Fn>
void parallel(unsigned threads, Fn fn) {
  if (threads <= 1) {
    fn(0u);
    return;
  }
  ThreadTeam::State* const t = made_team;
  if (t != nullptr && !t->in_pass && threads <= t->size) {
    t->in_pass = true;
    t->run([](void* f, unsigned i) { (*static_cast<Fn*>(f))(i); }, &fn, threads);
    // The team's threads use fn until they are through, even if fn(0) throws.
    struct Done {
      ThreadTeam::State* t;
      ~Done() {
        t->wait_done();
        t->in_pass = false;
      }
    } done{t};
    fn(0u);
    return;
  }
  std::vector<std::jthread> others;
  others.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) others.emplace_back([&fn, i] { fn(i); });
  fn(0u);
}

// Buckets of the first pass: the top 8 bits (more write streams than that
// stall the scattered stores); the other 24 bits in two passes of 12 bits
// within each bucket, which then fits the caches.
constexpr unsigned kTopBits = 8;
constexpr unsigned kLowDigitBits = 12;
static_assert(kTopBits + 2 * kLowDigitBits == 32, "the passes cover the 32 bits");
constexpr std::size_t kBuckets = std::size_t{1} << kTopBits;
// Below this many values a bucket is sorted by comparison.
constexpr std::uint64_t kSmallBucket = 64;
// Pieces of work a thread has in a pass, taken as threads come free: a
// thread slowed down (by a core it shares) then holds up the others for a
// small piece only.
constexpr std::uint64_t kSegmentsPerThread = 16;

std::uint32_t transformed(std::uint32_t v, BitsFrom from) {
  return from == BitsFrom::low ? reverse_bits(v) : v;
}

// Each byte with its bits reversed: the top 8 bits of a reversed value are
// its low byte's.
constexpr std::array<std::uint8_t, 256> kReversedBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = 0;
    for (unsigned i = 0; i < 8; ++i) r |= ((b >> i) & 1u) << (7 - i);
    t[b] = static_cast<std::uint8_t>(r);
  }
  return t;
}();

// The bucket of the first pass of a value sorted from `from`.
static_assert(kTopBits == 8, "a reversed byte is the top bucket");
std::size_t top_bucket(std::uint32_t v, BitsFrom from) {
  return from == BitsFrom::low ? kReversedBytes[v & 0xFFu] : v >> (32 - kTopBits);
}

// The value a sort orders by: the element itself, or the top half of an
// element that carries an index in its bottom half.
template <class E>
std::uint32_t key_of(E e) {
  if constexpr (sizeof(E) == sizeof(std::uint32_t)) {
    return e;
  } else {
    return static_cast<std::uint32_t>(e >> 32);
  }
}

// The first pass: every element of `pieces` (read in order, `change`
// applied) into the top-8-bit bucket of its key in `to`, stable. `bucket`
// gives that bucket from the element unchanged, which the count takes
// without the whole change. The pieces
// are cut into runs, each counted and then scattered by whichever thread
// takes it; a run's place in each bucket follows from the counts of the
// runs before it. Returns the buckets' starts (kBuckets + 1 entries).
template <class In, class E, unsigned kBits = kTopBits, class Change, class Bucket>
std::vector<std::uint64_t> scatter(std::span<const std::span<const In>> pieces, Change change,
                                   Bucket bucket, E* to, unsigned threads) {
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  const std::size_t p = pieces.size();
  const std::size_t runs = std::max<std::size_t>(
      1, std::min<std::size_t>(p, std::uint64_t{std::max(1u, threads)} * kSegmentsPerThread));
  threads = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, threads), runs));
  std::vector<std::vector<std::uint64_t>> counts(runs, std::vector<std::uint64_t>(kBuckets));
  auto first_piece = [&](std::size_t r) { return p * r / runs; };
  std::atomic<std::size_t> next{0};
  parallel(threads, [&](unsigned) {
    for (std::size_t r = next++; r < runs; r = next++) {
      auto& c = counts[r];
      for (std::size_t i = first_piece(r); i < first_piece(r + 1); ++i) {
        for (std::size_t j = 0; j < pieces[i].size(); ++j) {
          ++c[bucket(pieces[i][j])];
        }
      }
    }
  });
  // Each run's counts become its first place in each bucket.
  std::vector<std::uint64_t> starts(kBuckets + 1);
  std::uint64_t total = 0;
  for (std::size_t d = 0; d < kBuckets; ++d) {
    starts[d] = total;
    for (std::size_t r = 0; r < runs; ++r) {
      const std::uint64_t c = counts[r][d];
      counts[r][d] = total;
      total += c;
    }
  }
  starts[kBuckets] = total;
  next = 0;
  parallel(threads, [&](unsigned) {
    for (std::size_t r = next++; r < runs; r = next++) {
      auto& a = counts[r];
      for (std::size_t i = first_piece(r); i < first_piece(r + 1); ++i) {
        for (std::size_t j = 0; j < pieces[i].size(); ++j) {
          const E x = change(pieces[i][j], i, j);
          to[a[key_of(x) >> (32 - kBits)]++] = x;
        }
      }
    }
  });
  return starts;
}

// One least-significant-digit pass on the `digit` bits (at most
// kLowDigitBits) of the key at `shift`, stable.
template <class E>
void lsd_pass(const E* from, E* to, std::uint64_t n, unsigned shift, unsigned digit) {
  std::uint32_t count[std::size_t{1} << kLowDigitBits] = {};
  const std::uint32_t digits = 1u << digit;
  const std::uint32_t mask = digits - 1;
  for (std::uint64_t i = 0; i < n; ++i) ++count[(key_of(from[i]) >> shift) & mask];
  std::uint32_t total = 0;
  for (unsigned d = 0; d < digits; ++d) {
    const std::uint32_t c = count[d];
    count[d] = total;
    total += c;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    to[count[(key_of(from[i]) >> shift) & mask]++] = from[i];
  }
}

// Sorts each bucket [starts[d], starts[d + 1]) of `a` on the key's bits
// below the top ones as far as `bits` asks, in place: none, one pass on all
// of them (up to kLowDigitBits), or two passes of about half each, `b` the
// other side. Fewer digits keep the counts and the scattered stores' lines
// closer to the core. Buckets are taken by the threads as they come free.
template <class E>
void sort_buckets(E* a, E* b, const std::vector<std::uint64_t>& starts, unsigned bits,
                  unsigned threads) {
  if (bits <= kTopBits) return;
  const unsigned below = bits - kTopBits;  // bits to sort below the top ones
  const unsigned high = below <= kLowDigitBits ? below : below - below / 2;
  const unsigned low = below - high;
  std::atomic<std::size_t> next{0};
  parallel(threads, [&](unsigned) {
    for (std::size_t d = next++; d < kBuckets; d = next++) {
      const std::uint64_t s = starts[d];
      const std::uint64_t n = starts[d + 1] - s;
      if (n < kSmallBucket) {
        std::sort(a + s, a + s + n);
      } else if (low == 0) {
        lsd_pass(a + s, b + s, n, 32 - kTopBits - high, high);
        std::memcpy(a + s, b + s, n * sizeof(E));
      } else {
        lsd_pass(a + s, b + s, n, 32 - bits, low);
        lsd_pass(b + s, a + s, n, 32 - kTopBits - high, high);
      }
    }
  });
}

// Fixed-size pieces of an array, so that a sort's result does not depend on
// the threads.
template <class E>
std::vector<std::span<const E>> pieces_of(const E* values, std::uint64_t n) {
  std::vector<std::span<const E>> pieces;
  for (std::uint64_t i = 0; i < n; i += HashColumn::kBlockValues) {
    pieces.push_back({values + i, std::min<std::uint64_t>(HashColumn::kBlockValues, n - i)});
  }
  return pieces;
}

}  // namespace

void* map_column_block(std::uint64_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap_column_block(void* p, std::uint64_t bytes) { munmap(p, bytes); }

void discard_column_block(void* p, std::uint64_t bytes) { madvise(p, bytes, MADV_DONTNEED); }

std::vector<std::uint32_t> fingerprint_order(std::span<const FingerprintColumn> fingerprints,
                                             unsigned threads) {
  std::uint64_t n = 0;
  for (const auto& part : fingerprints) n += part.size();
  if (n > UINT32_MAX) {
    throw std::length_error("more than 4,294,967,295 distinct keys, which the table models "
                            "cannot order; no result");
  }
  // Fingerprints are distinct (equal ones were one key): bucketed by their
  // top bits, then sorted within each bucket, they are in a total order.
  struct Entry {
    std::uint64_t fingerprint;
    std::uint32_t index;
  };
  auto by_fingerprint = [](const Entry& a, const Entry& b) {
    return a.fingerprint < b.fingerprint;
  };
  constexpr unsigned kOrderBuckets = 1024;
  std::vector<std::uint64_t> starts(kOrderBuckets + 1);
  for (const auto& part : fingerprints) {
    for (std::size_t b = 0; b < part.block_count(); ++b) {
      for (const std::uint64_t fp : part.block(b)) ++starts[(fp >> 54) + 1];
    }
  }
  for (unsigned d = 0; d < kOrderBuckets; ++d) starts[d + 1] += starts[d];
  std::vector<Entry> entries(n);
  {
    std::vector<std::uint64_t> at(starts.begin(), starts.end() - 1);
    std::uint32_t index = 0;
    for (const auto& part : fingerprints) {
      for (std::size_t b = 0; b < part.block_count(); ++b) {
        for (const std::uint64_t fp : part.block(b)) entries[at[fp >> 54]++] = {fp, index++};
      }
    }
  }
  std::atomic<unsigned> next{0};
  parallel(std::max(1u, threads), [&](unsigned) {
    for (unsigned d = next++; d < kOrderBuckets; d = next++) {
      std::sort(entries.begin() + static_cast<std::ptrdiff_t>(starts[d]),
                entries.begin() + static_cast<std::ptrdiff_t>(starts[d + 1]), by_fingerprint);
    }
  });
  std::vector<std::uint32_t> order(n);
  for (std::uint64_t i = 0; i < n; ++i) order[i] = entries[i].index;
  return order;
}

std::vector<std::uint32_t> gather_in_order(std::span<HashColumn> parts,
                                           std::span<const std::uint32_t> order) {
  std::vector<std::uint32_t> all;
  std::uint64_t n = 0;
  for (const auto& part : parts) n += part.size();
  all.reserve(n);
  for (HashColumn& part : parts) {
    for (std::size_t b = 0; b < part.block_count(); ++b) {
      all.insert(all.end(), part.block(b).begin(), part.block(b).end());
    }
    part.clear();
  }
  std::vector<std::uint32_t> out(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) out[i] = all[order[i]];
  return out;
}

std::uint32_t reverse_bits(std::uint32_t v) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  return __builtin_bswap32(v);
}

ThreadTeam::ThreadTeam(unsigned threads) : state_(std::make_unique<State>()) {
  if (threads <= 1) return;
  // Its threads start once it is the team: only its maker's passes, after
  // this, use them, and none runs before the team has all it could start.
  State* none = nullptr;
  if (!team.compare_exchange_strong(none, state_.get(), std::memory_order_acq_rel)) return;
  try {
    state_->threads.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) {
      state_->threads.emplace_back([s = state_.get(), t] { s->work(t); });
    }
  } catch (const std::system_error&) {
    // Fewer threads than asked: passes of more start their own.
  }
  state_->size = static_cast<unsigned>(state_->threads.size()) + 1;
  made_team = state_.get();
}

ThreadTeam::~ThreadTeam() {
  if (team.load() != state_.get()) return;
  made_team = nullptr;
  team.store(nullptr);
  state_->stop = true;
  state_->run(nullptr, nullptr, 0);
  state_->threads.clear();
}

namespace {

// Most slots of a bucket a thread counts at once: 2^kMaxSlotBits, beside
// the bucket's top bits.
constexpr unsigned kMaxSlotBits = 16;
// A thread of count_buckets for every this many values at most.
constexpr std::uint64_t kValuesPerWorker = 4096;
// Runs a thread has in the partition's pass.
constexpr std::uint64_t kPartitionRunsPerThread = 2;
// A bucket of at most this many values is sorted through an array of its
// thread's own.
constexpr std::uint64_t kBucketScratchValues = std::uint64_t{1} << 17;

// Beside the buffers: the first pass's counts, a bucket count for each of
// its runs (16 a thread); with the
// counted sorts of a column of kCountedSortValues or more, the partition's
// counts at 2^kPartitionBits buckets (2 runs a thread), each thread's lines
// and places of them, and each thread's counts of a bucket's slots (at most
// 2^kMaxSlotBits, and n / 2^kPartitionBits, and half as many again
// folded) and its array for the passes of a bucket.
std::uint64_t scatter_bytes(std::uint64_t n, unsigned threads) {
  const std::uint64_t t = std::max(1u, threads);
  const std::uint64_t runs = t * kSegmentsPerThread;
  std::uint64_t bytes = runs * kBuckets * sizeof(std::uint64_t);
  if (n >= kCountedSortValues) {
    constexpr std::uint64_t kPartitions = std::uint64_t{1} << SortBuffers::kPartitionBits;
    const std::uint64_t slots = std::min<std::uint64_t>(
        std::uint64_t{1} << kMaxSlotBits, std::max<std::uint64_t>(1, n / kPartitions));
    const std::uint64_t workers = std::clamp<std::uint64_t>(
        std::min(t, n / kValuesPerWorker), 1, kPartitions);
    bytes = std::max(bytes, t * kPartitionRunsPerThread * kPartitions * sizeof(std::uint64_t) +
                                t * kPartitions * (64 + 2 * sizeof(std::uint64_t))) +
            workers * (slots + slots / 2 + 1 + std::min(n, kBucketScratchValues)) *
                sizeof(std::uint32_t);
  }
  return bytes;
}

}  // namespace

std::uint64_t sort_bytes(std::uint64_t n, unsigned threads) {
  return 2 * std::max<std::uint64_t>(n, 1) * sizeof(std::uint32_t) + scatter_bytes(n, threads);
}

std::uint64_t weighted_sort_bytes(std::uint64_t n, unsigned threads) {
  // The indexed elements twice, and the weights in the columns' order.
  return 3 * std::max<std::uint64_t>(n, 1) * sizeof(std::uint64_t) + scatter_bytes(n, threads);
}

template <class E>
SortBuffersOf<E>::SortBuffersOf(std::uint64_t n, unsigned threads)
    : n_(std::max<std::uint64_t>(n, 1)) {
  front_ = map(n_, threads);
  try {
    back_ = map(n_, threads);
  } catch (...) {
    munmap(front_, n_ * sizeof(E));
    throw;
  }
}

template <class E>
SortBuffersOf<E>::~SortBuffersOf() {
  munmap(front_, n_ * sizeof(E));
  munmap(back_, n_ * sizeof(E));
}

template <class E>
E* SortBuffersOf<E>::map(std::uint64_t n, unsigned threads) {
  const std::uint64_t bytes = n * sizeof(E);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Hints: scattered writes over a large array fault and miss the TLB less
  // on huge pages, and taking the pages now keeps the faults out of the
  // passes.
#if defined(MADV_HUGEPAGE)
  madvise(p, bytes, MADV_HUGEPAGE);
#endif
#if defined(__linux__)
  // Each thread a share of whole huge pages: zeroing them is the kernel's
  // work, on the threads that ask.
  constexpr std::uint64_t kHugePage = std::uint64_t{2} << 20;
  const std::uint64_t pages = (bytes + kHugePage - 1) / kHugePage;
  const unsigned t_count =
      static_cast<unsigned>(std::clamp<std::uint64_t>(pages, 1, std::max(1u, threads)));
  parallel(t_count, [&](unsigned t) {
    const std::uint64_t from = pages * t / t_count * kHugePage;
    const std::uint64_t to = std::min(bytes, pages * (t + 1) / t_count * kHugePage);
    if (from < to) madvise(static_cast<char*>(p) + from, to - from, 23 /* MADV_POPULATE_WRITE */);
  });
#endif
  return static_cast<E*>(p);
}

template <class E>
void SortBuffersOf<E>::sort_column(std::span<HashColumn> parts, BitsFrom from, unsigned bits,
                                   unsigned threads, std::span<const std::uint64_t> weights) {
  std::vector<std::span<const std::uint32_t>> pieces;
  std::vector<std::uint64_t> first;  // each piece's first index in the concatenation
  std::uint64_t n = 0;
  for (const HashColumn& part : parts) {
    for (std::size_t i = 0; i < part.block_count(); ++i) {
      pieces.push_back(part.block(i));
      first.push_back(n);
      n += part.block(i).size();
    }
  }
  if (n > n_) throw std::length_error("SortBuffers: column larger than the buffers");
  if (sizeof(E) > sizeof(std::uint32_t) && weights.empty() && n > UINT32_MAX + std::uint64_t{1}) {
    // The elements carry indexes into the weights, which would wrap.
    throw std::length_error("more than 4,294,967,296 distinct keys with one counted 2^32 times "
                            "or more; no result; use --part K/N");
  }
  const auto change = [&](std::uint32_t v, std::size_t piece, std::size_t j) -> E {
    if constexpr (sizeof(E) == sizeof(std::uint32_t)) {
      return transformed(v, from);
    } else {
      const std::uint64_t index = first[piece] + j;
      return (E{transformed(v, from)} << 32) | (weights.empty() ? index : weights[index]);
    }
  };
  const auto starts =
      scatter<std::uint32_t, E>(std::span<const std::span<const std::uint32_t>>(pieces), change,
                                [from](std::uint32_t v) { return top_bucket(v, from); }, front_,
                                threads);
  // The column's pages go back on every thread at once; unmapping them is
  // then quick.
  const unsigned t_count =
      static_cast<unsigned>(std::clamp<std::size_t>(parts.size(), 1, std::max(1u, threads)));
  parallel(t_count, [&](unsigned t) {
    for (std::size_t i = t; i < parts.size(); i += t_count) parts[i].discard();
  });
  for (HashColumn& part : parts) part.clear();
  sort_buckets(front_, back_, starts, bits, threads);
  size_ = n;
}

template <class E>
void SortBuffersOf<E>::sort_values(std::span<const std::uint32_t> values, BitsFrom from,
                                   unsigned bits, unsigned threads) {
  if constexpr (sizeof(E) != sizeof(std::uint32_t)) {
    throw std::logic_error("SortBuffers: values without indices");
  } else {
    if (values.size() > n_) throw std::length_error("SortBuffers: column larger than the buffers");
    const auto pieces = pieces_of(values.data(), values.size());
    const auto starts = scatter<std::uint32_t, E>(
        std::span<const std::span<const std::uint32_t>>(pieces),
        [from](std::uint32_t v, std::size_t, std::size_t) { return transformed(v, from); },
        [from](std::uint32_t v) { return top_bucket(v, from); }, front_, threads);
    sort_buckets(front_, back_, starts, bits, threads);
    size_ = values.size();
  }
}

template <class E>
void SortBuffersOf<E>::resort_reversed(unsigned bits, unsigned threads) {
  const auto pieces = pieces_of(front_, size_);
  const auto starts = scatter<E, E>(
      std::span<const std::span<const E>>(pieces),
      [](E v, std::size_t, std::size_t) -> E {
        if constexpr (sizeof(E) == sizeof(std::uint32_t)) {
          return reverse_bits(v);
        } else {
          return (E{reverse_bits(key_of(v))} << 32) | (v & 0xFFFFFFFFu);
        }
      },
      [](E v) { return top_bucket(key_of(v), BitsFrom::low); }, back_, threads);
  std::swap(front_, back_);
  sort_buckets(front_, back_, starts, bits, threads);
}

template <class E>
std::span<std::uint64_t> SortBuffersOf<E>::gather_weights(std::span<const std::uint64_t> weights,
                                                          unsigned threads) {
  if constexpr (sizeof(E) != sizeof(std::uint64_t)) {
    throw std::logic_error("SortBuffers: elements without indices");
  } else {
    // Into the other buffer, free between sorts.
    std::uint64_t* out = back_;
    const std::uint64_t n = size_;
    const unsigned t_count = std::max(1u, threads);
    parallel(t_count, [&](unsigned t) {
      for (std::uint64_t i = n * t / t_count; i < n * (t + 1) / t_count; ++i) {
        out[i] = weights[front_[i] & 0xFFFFFFFFu];
      }
    });
    return {out, n};
  }
}


void Occupancy::add_large_slot(std::uint64_t count) {
  if (count < kDenseCounts) {
    small.resize(kDenseCounts);
    ++small[count];
    return;
  }
  ++large[count];
}

void Occupancy::settle() {
  // The sums from the histogram: the dense counts once each, not per slot.
  occupied = 0;
  keys = 0;
  pairs = 0;
  largest = 0;
  largest_slots = 0;
  auto take = [&](std::uint64_t count, std::uint64_t slots) {
    if (slots == 0 || count == 0) return;
    occupied += slots;
    keys += count * slots;
    pairs += static_cast<unsigned __int128>(count) * (count - 1) / 2 * slots;
    largest = count;
    largest_slots = slots;
  };
  for (std::size_t k = 1; k < small.size(); ++k) take(k, small[k]);
  for (const auto& [k, n] : large) take(k, n);
  if (occupied == 0) largest_slots = slots();  // every slot holds the most: none
}

void Occupancy::merge(const Occupancy& other) {
  if (small.size() < other.small.size()) small.resize(other.small.size());
  for (std::size_t k = 0; k < other.small.size(); ++k) small[k] += other.small[k];
  for (const auto& [k, n] : other.large) large[k] += n;
}

std::vector<stats::SlotCount> Occupancy::sparse_histogram() const {
  std::size_t entries = slots() != occupied ? 1 : 0;
  for (std::size_t k = 1; k < small.size() && k <= largest; ++k) entries += small[k] != 0;
  entries += large.size();
  std::vector<stats::SlotCount> h;
  h.reserve(entries);
  if (slots() != occupied) h.push_back({0, slots() - occupied});
  for (std::size_t k = 1; k < small.size() && k <= largest; ++k) {
    if (small[k] != 0) h.push_back({k, small[k]});
  }
  for (const auto& [k, n] : large) h.push_back({k, n});
  return h;
}

namespace {

// The first of the n sorted elements at or after position `from` whose
// value key(i) is at least t.
template <class Key>
std::size_t first_at_least(std::size_t n, Key key, std::size_t from, std::uint64_t t) {
  std::size_t lo = from, hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (key(mid) < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Each thread's figures (parts[t][j] at size j) summed into `into`, settled.
void merge_parts(std::span<const std::vector<Occupancy>> parts, std::span<Occupancy> into) {
  for (std::size_t j = 0; j < into.size(); ++j) {
    for (const auto& part : parts) into[j].merge(part[j]);
    into[j].settle();
  }
}

// Where `segments` segments of n sorted elements begin, cut at slot
// boundaries of `cut` bits (2^cut slots, at least `segments`), and n.
template <class Key>
std::vector<std::size_t> segment_cuts(std::size_t n, Key key, unsigned cut,
                                      std::uint64_t segments) {
  const std::uint64_t slots = std::uint64_t{1} << cut;
  std::vector<std::size_t> cuts = {0};
  for (std::uint64_t k = 1; k < segments; ++k) {
    cuts.push_back(first_at_least(n, key, 0, (slots * k / segments) << (32 - cut)));
  }
  cuts.push_back(n);
  return cuts;
}

// The sizes below `cut` (the first `below` of `sizes`), which have too few
// slots to cut the work into enough pieces: the keys in each slot of 2^cut,
// then summed down to each of those sizes, into total[0 .. below).
template <bool kWeighted, class Key, class Weight>
void occupancy_below_cut(std::size_t n, Key key, Weight weight, std::span<const unsigned> sizes,
                         std::size_t below, unsigned cut, std::span<Occupancy> total) {
  const std::uint64_t slots_cut = std::uint64_t{1} << cut;
  std::vector<std::uint64_t> counts(slots_cut);
  std::size_t at = 0;
  for (std::uint64_t k = 0; k < slots_cut; ++k) {
    const std::size_t end = first_at_least(n, key, at, (k + 1) << (32 - cut));
    if constexpr (kWeighted) {
      for (std::size_t i = at; i < end; ++i) counts[k] += weight(i);
    } else {
      counts[k] = end - at;
    }
    at = end;
  }
  for (std::size_t j = below; j-- > 0;) {
    const unsigned b = sizes[j];
    const std::uint64_t per = std::uint64_t{1} << (cut - b);
    for (std::uint64_t slot = 0; slot < (std::uint64_t{1} << b); ++slot) {
      std::uint64_t keys = 0;
      for (std::uint64_t i = slot * per; i < (slot + 1) * per; ++i) keys += counts[i];
      if (keys != 0) total[j].add_slot(keys);
    }
    total[j].settle();
  }
}

// One thread's share of the occupancy pass at `sizes` (the cut sizes): the
// slots of each segment it takes, summed into figures of its own.
//
// Only slots of two keys or more are counted one by one: between neighbours
// i - 1 and i, the sizes from first_closed[shared] up end a slot, and those
// from `fresh` up (the sizes at which i - 1 began a slot) end one of a
// single element. start[j] is kept for the sizes below `fresh`; at and
// above it a slot began at i - 1. The slots of one key follow from the
// occupied slots, which are the slot boundaries counted by `shared` (four
// interleaved counts, so that neighbouring increments do not wait for each
// other).
//
// With weights, an element alone in its slot at sizes [from, s) holds
// weight(i) keys, where that is more than one: a slot of that many keys at
// each of those sizes, marked once at `from` and summed over the sizes at
// the end (a weight below kDenseCounts), or counted one by one.
template <bool kWeighted, class Key, class Weight>
class SegmentSlots {
 public:
  // first_closed[L]: the first size (index into `sizes`) above L, whose
  // runs end between two neighbours sharing their top L bits.
  SegmentSlots(Key key, Weight weight, std::span<const unsigned> sizes,
               const std::size_t* first_closed, std::vector<Occupancy>& occ)
      : key_(key),
        weight_(weight),
        sizes_(sizes),
        first_closed_(first_closed),
        occ_(occ),
        start_(sizes.size()),
        singles_(sizes.size()),
        multi_(sizes.size()),
        alone_from_(kWeighted ? (sizes.size() + 1) * kDense : 0) {}

  // The slots of the elements [begin, end), a segment no slot leaves.
  void count(std::size_t begin, std::size_t end) {
    const std::size_t s = sizes_.size();
    const Key key = key_;
    const Weight weight = weight_;
    const std::size_t* const first_closed = first_closed_;
    Occupancy* const occ = occ_.data();
    std::uint64_t* const start = start_.data();
    std::uint64_t* const multi = multi_.data();
    std::uint64_t* const alone_from = alone_from_.data();
    auto alone = [&](std::size_t i, std::size_t from) {
      if constexpr (kWeighted) {
        const std::uint64_t w = weight(i);
        if (w <= 1 || from == s) return;
        if (w < kDense) {
          ++alone_from[from * kDense + w];
          return;
        }
        for (std::size_t j = from; j < s; ++j) {
          occ[j].add_slot(w);
          ++multi[j];
        }
      } else {
        (void)i;
        (void)from;
      }
    };
    std::uint64_t boundaries[4][33] = {};
    std::size_t fresh = 0;  // at i = begin + 1 every size began at begin
    std::fill(start, start + s, 0);
    std::fill(multi, multi + s, 0);
    std::uint64_t before = 0;  // keys of the elements before i - 1 in the segment
    for (std::size_t i = begin + 1; i < end; ++i) {
      const std::uint32_t x = key(i - 1) ^ key(i);
      const unsigned shared = x == 0 ? 32 : static_cast<unsigned>(__builtin_clz(x));
      ++boundaries[i & 3][shared];
      const std::size_t closed = first_closed[shared];
      // Keys before i, and before i - 1, from the segment's start.
      const std::uint64_t upto = kWeighted ? before + weight(i - 1) : i - begin;
      const std::uint64_t previous = kWeighted ? before : i - 1 - begin;
      if (closed < fresh) {
        for (std::size_t j = closed; j < fresh; ++j) {
          occ[j].add_slot(upto - start[j]);  // two elements or more
          ++multi[j];
          start[j] = upto;
        }
      } else {
        for (std::size_t j = fresh; j < closed; ++j) start[j] = previous;
      }
      alone(i - 1, std::max(fresh, closed));
      fresh = closed;
      if constexpr (kWeighted) before = upto;
    }
    const std::uint64_t all = kWeighted ? before + weight(end - 1) : end - begin;
    for (std::size_t j = 0; j < fresh; ++j) {
      occ[j].add_slot(all - start[j]);
      ++multi[j];
    }
    alone(end - 1, fresh);
    for (std::size_t j = 0; j < s; ++j) {
      // Slots at size sizes[j]: one, and one more at every neighbour pair
      // sharing fewer than sizes[j] top bits.
      std::uint64_t occupied = 1;
      for (unsigned l = 0; l < sizes_[j]; ++l) {
        occupied += boundaries[0][l] + boundaries[1][l] + boundaries[2][l] + boundaries[3][l];
      }
      singles_[j] += occupied - multi[j];
    }
  }

  // The slots of one key, and with weights the marked slots, into the
  // figures, after the last segment.
  void finish() {
    const std::size_t s = sizes_.size();
    if constexpr (kWeighted) {
      // The marked slots of one heavy element, at every size from their mark
      // up; they are not single keys.
      std::vector<std::uint64_t> running(kDense);
      for (std::size_t j = 0; j < s; ++j) {
        std::uint64_t slots = 0;
        for (std::size_t w = 2; w < kDense; ++w) {
          running[w] += alone_from_[j * kDense + w];
          slots += running[w];
        }
        if (slots == 0) continue;
        if (occ_[j].small.size() < kDense) occ_[j].small.resize(kDense);
        for (std::size_t w = 2; w < kDense; ++w) occ_[j].small[w] += running[w];
        singles_[j] -= slots;
      }
    }
    for (std::size_t j = 0; j < s; ++j) {
      occ_[j].bits = sizes_[j];
      if (singles_[j] == 0) continue;
      if (occ_[j].small.size() < 2) occ_[j].small.resize(Occupancy::kDenseCounts);
      occ_[j].small[1] += singles_[j];
    }
  }

 private:
  static constexpr std::size_t kDense = kWeighted ? Occupancy::kDenseCounts : 0;
  Key key_;
  Weight weight_;
  std::span<const unsigned> sizes_;
  const std::size_t* first_closed_;
  std::vector<Occupancy>& occ_;
  // Where each size's current slot began: an element's position, or with
  // weights the keys before it in the segment.
  std::vector<std::uint64_t> start_;
  std::vector<std::uint64_t> singles_;  // slots of one key, over the segments
  std::vector<std::uint64_t> multi_;    // slots counted one by one, in this segment
  std::vector<std::uint64_t> alone_from_;  // with weights: [from][weight] marks
};

// The occupancy pass over n sorted elements, key(i) the element's value
// (sorted on its top bits) and weight(i) the keys it stands for: 1 for each
// key itself (kWeighted false), or a distinct key's count.
template <bool kWeighted, class Key, class Weight>
std::vector<Occupancy> occupancy_pass(std::size_t n, Key key, Weight weight,
                                      std::span<const unsigned> sizes, unsigned threads) {
  const std::size_t all_sizes = sizes.size();
  std::vector<Occupancy> total(all_sizes);
  for (std::size_t j = 0; j < all_sizes; ++j) total[j].bits = sizes[j];
  if (all_sizes == 0 || n == 0) return total;
  // The values are cut into segments at slot boundaries of `cut` bits, so
  // that no slot of the sizes from `cut` up spans two of them. The sizes
  // below have too few slots to cut the work into enough pieces (the
  // default starts at one slot): their slots' counts are sums of the counts
  // at `cut` bits, which the segment boundaries give.
  const unsigned wanted = static_cast<unsigned>(
      std::bit_width(std::max(1u, threads) * kSegmentsPerThread - 1));
  const unsigned cut = std::max(sizes.front(), std::min(wanted, sizes.back()));
  const std::size_t first_cut =
      static_cast<std::size_t>(std::lower_bound(sizes.begin(), sizes.end(), cut) - sizes.begin());
  if (first_cut != 0) {
    occupancy_below_cut<kWeighted>(n, key, weight, sizes, first_cut, cut, total);
  }
  const std::span<const unsigned> cut_sizes = sizes.subspan(first_cut);
  const std::size_t s = cut_sizes.size();
  if (s == 0) return total;
  const std::uint64_t segments =
      std::min<std::uint64_t>(std::uint64_t{1} << cut, std::max(1u, threads) * kSegmentsPerThread);
  const std::vector<std::size_t> cuts = segment_cuts(n, key, cut, segments);
  std::size_t first_closed[33];
  for (unsigned l = 0; l <= 32; ++l) {
    first_closed[l] = static_cast<std::size_t>(
        std::upper_bound(cut_sizes.begin(), cut_sizes.end(), l) - cut_sizes.begin());
  }
  // Each thread sums the segments it takes into figures of its own; they
  // are merged once at the end.
  const unsigned workers =
      static_cast<unsigned>(std::min<std::uint64_t>(std::max(1u, threads), segments));
  std::vector<std::vector<Occupancy>> parts(workers, std::vector<Occupancy>(s));
  std::atomic<std::uint64_t> next{0};
  parallel(workers, [&](unsigned t) {
    SegmentSlots<kWeighted, Key, Weight> slots(key, weight, cut_sizes, first_closed, parts[t]);
    for (std::uint64_t g = next++; g < segments; g = next++) {
      if (cuts[g] != cuts[g + 1]) slots.count(cuts[g], cuts[g + 1]);
    }
    slots.finish();
  });
  merge_parts(parts, std::span(total).subspan(first_cut));
  return total;
}

// The slots of one level of the fold, counts[0 .. width), into `occ`: a
// slot of c >= 1 keys (none for 0).
void add_counted_slots(const std::uint32_t* counts, std::uint64_t width, Occupancy& occ) {
  if (occ.small.size() < Occupancy::kDenseCounts) occ.small.resize(Occupancy::kDenseCounts);
  std::uint64_t* small = occ.small.data();
  // Empty slots land in small[0], which is cleared after: no branch on them.
  for (std::uint64_t k = 0; k < width; ++k) {
    const std::uint32_t c = counts[k];
    if (c < Occupancy::kDenseCounts) [[likely]] {
      ++small[c];
    } else {
      occ.add_slot(c);
    }
  }
  small[0] = 0;
}

// The occupancy at `sizes` (ascending, the largest `top` with 2^top <=
// counts.size()) of n values sorted on their top bits: the keys of each
// slot of 2^top counted into `counts`, then each level summed pairwise into
// the one below, in place. The slots are cut into 2^low segments, each
// counted and folded down to one slot by a thread; the levels below `low`
// are folded from the segments' totals.
template <class Key>
std::vector<Occupancy> folded_occupancy(std::size_t n, Key key, std::span<const unsigned> sizes,
                                        std::span<std::uint32_t> counts, unsigned threads) {
  const unsigned top = sizes.back();
  const std::size_t s = sizes.size();
  const unsigned low = std::min(
      top, static_cast<unsigned>(std::bit_width(std::max(1u, threads) * std::uint64_t{4} - 1)));
  const std::uint64_t segments = std::uint64_t{1} << low;
  const std::uint64_t per = std::uint64_t{1} << (top - low);  // slots of 2^top a segment
  // The first element whose top `top` bits are at least `slot`.
  auto first_of = [&](std::uint64_t slot) { return first_at_least(n, key, 0, slot << (32 - top)); };
  // index_of[b]: the index in `sizes` of size b, or s.
  std::size_t index_of[33];
  std::fill(std::begin(index_of), std::end(index_of), s);
  for (std::size_t j = 0; j < s; ++j) index_of[sizes[j]] = j;
  const unsigned workers =
      static_cast<unsigned>(std::min<std::uint64_t>(std::max(1u, threads), segments));
  std::vector<std::vector<Occupancy>> parts(workers, std::vector<Occupancy>(s));
  std::atomic<std::uint64_t> next{0};
  parallel(workers, [&](unsigned t) {
    for (std::uint64_t g = next++; g < segments; g = next++) {
      std::uint32_t* c = counts.data() + g * per;
      std::fill(c, c + per, 0u);
      const std::size_t end = first_of((g + 1) * per);
      const unsigned shift = 32 - top;
      for (std::size_t i = first_of(g * per); i < end; ++i) {
        ++c[(std::uint64_t{key(i)} >> shift) - g * per];
      }
      for (unsigned b = top;; --b) {
        const std::uint64_t width = per >> (top - b);
        if (index_of[b] != s) add_counted_slots(c, width, parts[t][index_of[b]]);
        if (b == low) break;
        for (std::uint64_t k = 0; k < width / 2; ++k) c[k] = c[2 * k] + c[2 * k + 1];
      }
    }
  });
  // The segments' totals, at 2^low slots, folded down to the smallest size.
  std::vector<std::uint32_t> totals(segments);
  for (std::uint64_t g = 0; g < segments; ++g) totals[g] = counts[g * per];
  std::vector<Occupancy> total(s);
  for (unsigned b = low; b-- > sizes.front();) {
    const std::uint64_t width = std::uint64_t{1} << b;
    for (std::uint64_t k = 0; k < width; ++k) totals[k] = totals[2 * k] + totals[2 * k + 1];
    if (index_of[b] != s) add_counted_slots(totals.data(), width, total[index_of[b]]);
  }
  for (std::size_t j = 0; j < s; ++j) total[j].bits = sizes[j];
  merge_parts(parts, total);
  return total;
}

// The slots of 1 to kWindow - 1 keys at each size, from the counts of the
// pairs (q(i), least q of the next k - 1) that run_occupancy takes, and the
// slots of kWindow keys or more it measured, into `occ`.
template <unsigned kWindow, unsigned kQ>
void add_short_runs(const std::vector<std::uint32_t>& pairs,
                    const std::vector<std::uint64_t>& long_slots,
                    std::span<const unsigned> sizes, std::span<Occupancy> occ) {
  for (std::size_t j = 0; j < sizes.size(); ++j) {
    const unsigned b = sizes[j];
    // at_least[k - 1]: slots of k keys or more.
    std::uint64_t at_least[kWindow] = {};
    for (unsigned a = 0; a <= b; ++a) {
      at_least[0] += pairs[a * kQ];
      for (unsigned k = 2; k < kWindow; ++k) {
        for (unsigned c = b + 1; c < kQ; ++c) at_least[k - 1] += pairs[((k - 1) * kQ + a) * kQ + c];
      }
    }
    at_least[kWindow - 1] = long_slots[j];
    if (occ[j].small.size() < kWindow) occ[j].small.resize(Occupancy::kDenseCounts);
    for (unsigned k = 1; k < kWindow; ++k) occ[j].small[k] += at_least[k - 1] - at_least[k];
  }
}

// The occupancy at `sizes` (ascending, each at least 1) of sorted values,
// for sizes where most slots hold a key or two, taken segment by segment
// (no slot of the smallest size spanning two). With q(i) one more than the
// top bits that element i shares with element i - 1 (0 at a segment's
// ends), a slot of size b begins at i where q(i) <= b and holds k keys or
// more where q(i + 1) .. q(i + k - 1) all exceed b. So the slots of at least
// k keys, k < kWindow, are counted at every size at once from how often
// each pair (q(i), least of the next k - 1) occurs: a few increments an
// element and no branch on how the slots fall. A slot of kWindow keys or
// more is rare at these sizes and measured one by one.
class RunSlots {
 public:
  RunSlots(std::span<const unsigned> sizes, std::span<Occupancy> occ)
      : sizes_(sizes), occ_(occ), pairs_((kWindow - 1) * kQ * kQ), long_slots_(sizes.size()) {}

  // The slots of the elements [begin, end), key(i) element i's value.
  template <class Key>
  void count(Key key, std::size_t begin, std::size_t end) {
    const std::size_t s = sizes_.size();
    const std::span<const unsigned> sizes = sizes_;
    const unsigned first = sizes.front();
    std::uint32_t* const pairs = pairs_.data();
    // The shared bits plus one, 33 for equal values: the bit below the
    // 32 stops the count there without a branch.
    auto q_within = [&](std::size_t i) -> unsigned {
      const std::uint64_t x = std::uint64_t{key(i - 1) ^ key(i)} << 32 | 0x80000000u;
      return static_cast<unsigned>(__builtin_clzll(x)) + 1;
    };
    auto q = [&](std::size_t i) -> unsigned { return i < end ? q_within(i) : 0; };
    unsigned w0 = 0, w1 = q(begin + 1), w2 = q(begin + 2), w3 = q(begin + 3);
    for (std::size_t i = begin; i < end; ++i) {
      const unsigned m3 = std::min(w1, w2);
      const unsigned m4 = std::min(m3, w3);
      ++pairs[w0 * kQ];
      ++pairs[(kQ + w0) * kQ + w1];
      ++pairs[(2 * kQ + w0) * kQ + m3];
      if (m4 > std::max(w0, first)) [[unlikely]] {
        // A slot of kWindow keys or more begins here at the sizes b with
        // w0 <= b < m4.
        for (std::size_t j = 0; j < s; ++j) {
          const unsigned b = sizes[j];
          if (b < w0 || b >= m4) continue;
          std::uint64_t keys = kWindow;
          for (std::size_t at = i + kWindow; q(at) > b; ++at) ++keys;
          occ_[j].add_slot(keys);
          ++long_slots_[j];
        }
      }
      w0 = w1;
      w1 = w2;
      w2 = w3;
      w3 = i + 4 < end ? q_within(i + 4) : 0;
    }
  }

  // The slots of fewer than kWindow keys, into the figures, after the last
  // segment.
  void finish() { add_short_runs<kWindow, kQ>(pairs_, long_slots_, sizes_, occ_); }

 private:
  static constexpr unsigned kWindow = 4;
  static constexpr unsigned kQ = 34;  // q takes 0 .. 33
  std::span<const unsigned> sizes_;
  std::span<Occupancy> occ_;
  // [k - 1][q(i)][least q of the next k - 1]: counts of 32 bits, since n
  // is below 2^32 (k = 1 uses the first row of each q(i)).
  std::vector<std::uint32_t> pairs_;
  std::vector<std::uint64_t> long_slots_;  // of kWindow keys or more, by size
};

// The occupancy at `sizes` of n values sorted on their top bits, by their
// runs (RunSlots), the values cut where no slot of the smallest size spans
// two segments.
template <class Key>
std::vector<Occupancy> run_occupancy(std::size_t n, Key key, std::span<const unsigned> sizes,
                                     unsigned threads) {
  const std::size_t s = sizes.size();
  const unsigned cut = sizes.front();
  const std::uint64_t slots = std::uint64_t{1} << cut;
  const std::uint64_t segments =
      std::min<std::uint64_t>(slots, std::max(1u, threads) * std::uint64_t{4});
  const std::vector<std::size_t> cuts = segment_cuts(n, key, cut, segments);
  const unsigned workers =
      static_cast<unsigned>(std::min<std::uint64_t>(std::max(1u, threads), segments));
  std::vector<std::vector<Occupancy>> parts(workers, std::vector<Occupancy>(s));
  std::atomic<std::uint64_t> next{0};
  parallel(workers, [&](unsigned t) {
    RunSlots runs(sizes, parts[t]);
    for (std::uint64_t g = next++; g < segments; g = next++) runs.count(key, cuts[g], cuts[g + 1]);
    runs.finish();
  });
  std::vector<Occupancy> total(s);
  for (std::size_t j = 0; j < s; ++j) total[j].bits = sizes[j];
  merge_parts(parts, total);
  return total;
}

}  // namespace

std::vector<Occupancy> occupancy_of_sorted(std::span<const std::uint32_t> sorted,
                                           std::span<const unsigned> sizes,
                                           unsigned threads,
                                           std::span<std::uint32_t> scratch) {
  auto key = [sorted](std::size_t i) { return sorted[i]; };
  auto one = [](std::size_t) { return std::uint64_t{1}; };
  // The sizes whose slots the scratch array holds, counted there (a slot's
  // count fits its 32 bits).
  std::size_t folded = 0;
  if (sorted.size() <= UINT32_MAX) {
    while (folded < sizes.size() && sizes[folded] < 32 &&
           (std::uint64_t{1} << sizes[folded]) <= scratch.size()) {
      ++folded;
    }
  }
  if (folded == 0 || sorted.empty()) {
    return occupancy_pass<false>(sorted.size(), key, one, sizes, threads);
  }
  std::vector<Occupancy> total =
      folded_occupancy(sorted.size(), key, sizes.first(folded), scratch, threads);
  if (folded < sizes.size()) {
    std::vector<Occupancy> sparse =
        run_occupancy(sorted.size(), key, sizes.subspan(folded), threads);
    for (Occupancy& occ : sparse) total.push_back(std::move(occ));
  }
  return total;
}

std::vector<Occupancy> occupancy_of_sorted(std::span<const std::uint64_t> sorted,
                                           std::span<const unsigned> sizes, unsigned threads) {
  return occupancy_pass<true>(
      sorted.size(),
      [sorted](std::size_t i) { return static_cast<std::uint32_t>(sorted[i] >> 32); },
      [sorted](std::size_t i) { return sorted[i] & 0xFFFFFFFFu; }, sizes, threads);
}

std::vector<Occupancy> occupancy_of_sorted(std::span<const std::uint64_t> sorted,
                                           std::span<const std::uint64_t> weights,
                                           std::span<const unsigned> sizes, unsigned threads) {
  return occupancy_pass<true>(
      sorted.size(),
      [sorted](std::size_t i) { return static_cast<std::uint32_t>(sorted[i] >> 32); },
      [weights](std::size_t i) { return weights[i]; }, sizes, threads);
}

std::uint64_t occupancy_pass_bytes(std::uint64_t keys, std::span<const unsigned> sizes,
                                   unsigned threads, bool weighted) {
  // A node of `large` as the allocator rounds it: two counts and the links.
  constexpr std::uint64_t kLargeNode = 64;
  const std::uint64_t s = sizes.size();
  const std::uint64_t dense = Occupancy::kDenseCounts * sizeof(std::uint64_t);
  // Each thread's figures and positions at every size (and with weights, the
  // heavy elements' marks), and the merged figures.
  const std::uint64_t per_thread = s * (sizeof(Occupancy) + dense + 3 * sizeof(std::uint64_t)) +
                                   (weighted ? (s + 1) * dense : 0);
  // Distinct counts of kDenseCounts keys or more: k of them hold at least
  // k kDenseCounts + k (k - 1) / 2 keys.
  const double c = static_cast<double>(Occupancy::kDenseCounts) - 0.5;
  const auto distinct_large =
      static_cast<std::uint64_t>(std::sqrt(c * c + 2.0 * static_cast<double>(keys)) - c) + 1;
  std::uint64_t large = 0;
  for (const unsigned b : sizes) {
    large += std::min({std::uint64_t{1} << b, keys / Occupancy::kDenseCounts, distinct_large}) *
             kLargeNode;
  }
  return (std::uint64_t{std::max(1u, threads)} + 1) * per_thread + s * (sizeof(Occupancy) + dense) +
         2 * large;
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
  for (; i < slots; ++i) {
    if (table[i] != 0) occ.add_slot(table[i]);
  }
  occ.settle();
  return occ;
}

namespace {

// Each of a[0 .. n) bit-reversed, in place: reverse_bits four values at a
// time where the processor allows (its byte swap in shifts too).
void reverse_each(std::uint32_t* a, std::uint64_t n) {
  std::uint64_t i = 0;
#if defined(__SSE2__)
  const auto swap = [](__m128i v, int bits, std::uint32_t mask) {
    const __m128i m = _mm_set1_epi32(static_cast<int>(mask));
    return _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, bits), m),
                        _mm_slli_epi32(_mm_and_si128(v, m), bits));
  };
  for (; i + 4 <= n; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    v = swap(v, 1, 0x55555555u);
    v = swap(v, 2, 0x33333333u);
    v = swap(v, 4, 0x0F0F0F0Fu);
    v = swap(v, 8, 0x00FF00FFu);
    v = _mm_or_si128(_mm_srli_epi32(v, 16), _mm_slli_epi32(v, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + i), v);
  }
#endif
  for (; i < n; ++i) a[i] = reverse_bits(a[i]);
}

// One thread's share of count_buckets: each bucket it takes (the values of
// one slot of 2^kPartitionBits) sorted between `in` and `out`, and counted
// at the sizes from kPartitionBits up.
//
// The bucket's keys are counted in its slots of 2^group (about one key a
// slot in all), which gives the sizes up to `group` by summing siblings
// pairwise. The bucket is sorted by least-significant-digit passes within
// the cache: on the bits below `group` that the sort asks, then on those
// from the bucket's to `group`, whose counts are those slots' keys. The
// larger sizes are then the runs of the sorted bucket (RunSlots). Every
// bucket takes the same passes: the sorted values end in `out` after an
// odd number of them, else in `in`.
class BucketCounter {
 public:
  BucketCounter(unsigned group, unsigned bits, std::span<const unsigned> sizes,
                std::vector<Occupancy>& occ)
      : group_(group),
        sizes_(sizes),
        occ_(occ),
        counts_(std::size_t{1} << (group - kPartition)),
        folded_(std::max<std::size_t>(1, counts_.size() / 2)),
        first_sparse_(static_cast<std::size_t>(
            std::upper_bound(sizes.begin(), sizes.end(), group) - sizes.begin())),
        runs_(sizes.subspan(first_sparse_), std::span(occ).subspan(first_sparse_)) {
    std::fill(std::begin(index_of_), std::end(index_of_), sizes.size());
    for (std::size_t j = 0; j < sizes.size(); ++j) index_of_[sizes[j]] = j;
    const unsigned rest = bits > group ? bits - group : 0;
    static_assert(32 - kPartition <= 2 * kLowDigitBits, "two passes sort the rest");
    if (rest > kLowDigitBits) {
      passes_.push_back({32 - bits, rest / 2});
      passes_.push_back({32 - bits + rest / 2, rest - rest / 2});
    } else if (rest > 0) {
      passes_.push_back({32 - bits, rest});
    }
  }

  // Passes each bucket takes: an odd number leaves it in `out`.
  std::size_t passes() const { return passes_.size() + (group_ > kPartition ? 1 : 0); }

  void bucket(std::uint32_t* in, std::uint32_t* out, std::uint64_t n) {
    const std::size_t width = counts_.size();
    std::uint32_t* const c = counts_.data();
    const unsigned shift = 32 - group_;
    const std::uint32_t mask = static_cast<std::uint32_t>(width - 1);
    std::fill(c, c + width, 0u);
    // Every pass's digits counted in one read of the bucket.
    for (std::size_t p = 0; p < passes_.size(); ++p) {
      std::fill_n(digit_counts_[p].begin(), std::size_t{1} << passes_[p].digit, 0u);
    }
    if (passes_.empty()) {
      if (width == 1) {
        c[0] = static_cast<std::uint32_t>(n);
      } else {
        for (std::uint64_t i = 0; i < n; ++i) ++c[(in[i] >> shift) & mask];
      }
    } else {
      std::uint32_t* const d0 = digit_counts_[0].data();
      const unsigned s0 = passes_[0].shift;
      const std::uint32_t m0 = (1u << passes_[0].digit) - 1;
      if (passes_.size() == 1) {
        for (std::uint64_t i = 0; i < n; ++i) {
          const std::uint32_t v = in[i];
          ++c[(v >> shift) & mask];
          ++d0[(v >> s0) & m0];
        }
      } else {
        std::uint32_t* const d1 = digit_counts_[1].data();
        const unsigned s1 = passes_[1].shift;
        const std::uint32_t m1 = (1u << passes_[1].digit) - 1;
        for (std::uint64_t i = 0; i < n; ++i) {
          const std::uint32_t v = in[i];
          ++c[(v >> shift) & mask];
          ++d0[(v >> s0) & m0];
          ++d1[(v >> s1) & m1];
        }
      }
    }
    count_dense();
    std::uint32_t* from = in;
    std::uint32_t* to = out;
    for (std::size_t p = 0; p < passes_.size(); ++p) {
      std::uint32_t* const d = digit_counts_[p].data();
      const unsigned digits = 1u << passes_[p].digit;
      std::uint32_t total = 0;
      for (unsigned k = 0; k < digits; ++k) {
        const std::uint32_t count = d[k];
        d[k] = total;
        total += count;
      }
      const unsigned sp = passes_[p].shift;
      const std::uint32_t mp = digits - 1;
      for (std::uint64_t i = 0; i < n; ++i) to[d[(from[i] >> sp) & mp]++] = from[i];
      std::swap(from, to);
    }
    if (group_ > kPartition) {
      std::uint32_t total = 0;
      for (std::size_t k = 0; k < width; ++k) {
        const std::uint32_t count = c[k];
        c[k] = total;
        total += count;
      }
      for (std::uint64_t i = 0; i < n; ++i) to[c[(from[i] >> shift) & mask]++] = from[i];
      std::swap(from, to);
    }
    if (first_sparse_ < sizes_.size()) runs_.count([from](std::size_t i) { return from[i]; }, 0, n);
  }

  // The runs' slots of fewer keys into the figures, after the last bucket.
  void finish() {
    if (first_sparse_ < sizes_.size()) runs_.finish();
  }

 private:
  static constexpr unsigned kPartition = SortBuffers::kPartitionBits;
  struct Pass {
    unsigned shift;
    unsigned digit;
  };

  // The sizes from kPartitionBits to `group`, from the counts folded
  // pairwise.
  void count_dense() {
    std::size_t width = counts_.size();
    const std::uint32_t* level = counts_.data();
    for (unsigned b = group_;; --b) {
      if (index_of_[b] != sizes_.size()) add_counted(level, width, occ_[index_of_[b]]);
      if (b == kPartition) break;
      width /= 2;
      std::uint32_t* f = folded_.data();
      for (std::size_t k = 0; k < width; ++k) f[k] = level[2 * k] + level[2 * k + 1];
      level = f;
    }
  }

  // The slots of one level, counts[0 .. width), into `occ`. Neighbouring
  // slots mostly hold as many keys as each other: four histograms taken in
  // turn keep each increment from waiting for the one before.
  static void add_counted(const std::uint32_t* counts, std::size_t width, Occupancy& occ) {
    constexpr std::uint32_t kFew = 64;
    std::uint32_t few[4][kFew] = {};
    std::size_t k = 0;
    auto one = [&](unsigned h, std::uint32_t c) {
      if (c < kFew) [[likely]] {
        ++few[h][c];
      } else {
        occ.add_slot(c);
      }
    };
    for (; k + 4 <= width; k += 4) {
      one(0, counts[k]);
      one(1, counts[k + 1]);
      one(2, counts[k + 2]);
      one(3, counts[k + 3]);
    }
    for (; k < width; ++k) one(0, counts[k]);
    if (occ.small.size() < Occupancy::kDenseCounts) occ.small.resize(Occupancy::kDenseCounts);
    // Empty slots are not kept: small[0] stays as it was.
    for (std::uint32_t c = 1; c < kFew; ++c) {
      occ.small[c] += std::uint64_t{few[0][c]} + few[1][c] + few[2][c] + few[3][c];
    }
  }

  unsigned group_;
  std::span<const unsigned> sizes_;
  std::vector<Occupancy>& occ_;
  std::size_t index_of_[33];
  std::vector<std::uint32_t> counts_;  // [slot of 2^group within the bucket]
  std::vector<std::uint32_t> folded_;  // the levels below, summed
  std::vector<Pass> passes_;           // below `group`, lowest first
  std::array<std::array<std::uint32_t, std::size_t{1} << kLowDigitBits>, 2> digit_counts_;
  std::size_t first_sparse_;           // the first size above `group`
  RunSlots runs_;                      // the sizes from there up
};

}  // namespace

namespace {

// The values of `pieces` into the buckets of the top kPartitionBits bits of
// their keys (each value or its bits reversed) in `to`, stable, as scatter
// does, but as they are: `raw` is the bucket's index from the value, and
// `bucket_of_raw` the bucket that index stands for. Reversing each value
// costs more than the rest of the pass; count_buckets reverses them in
// cache, several at a time. The stores go through a line of each bucket kept in cache and
// written out whole, past the caches where the processor allows, so that
// the writes into thousands of buckets neither read the lines they fill nor
// evict each other's. Returns the buckets' starts.
template <class Raw>
std::vector<std::uint64_t> partition(std::span<const std::span<const std::uint32_t>> pieces,
                                     Raw raw,
                                     std::span<const std::uint16_t> bucket_of_raw,
                                     std::uint32_t* to, unsigned threads) {
  constexpr unsigned kBits = SortBuffers::kPartitionBits;
  constexpr std::size_t kBucketCount = std::size_t{1} << kBits;
  constexpr std::size_t kLine = 64 / sizeof(std::uint32_t);
  const std::size_t p = pieces.size();
  // Fewer runs than the sorts' scatter takes: the first and last line of
  // each bucket in a run are written a value at a time.
  const std::size_t runs = std::max<std::size_t>(
      1, std::min<std::size_t>(p, std::uint64_t{std::max(1u, threads)} * kPartitionRunsPerThread));
  threads = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, threads), runs));
  std::vector<std::vector<std::uint64_t>> counts(runs, std::vector<std::uint64_t>(kBucketCount));
  auto first_piece = [&](std::size_t r) { return p * r / runs; };
  std::atomic<std::size_t> next{0};
  parallel(threads, [&](unsigned) {
    for (std::size_t r = next++; r < runs; r = next++) {
      std::uint64_t by_raw[kBucketCount] = {};
      for (std::size_t i = first_piece(r); i < first_piece(r + 1); ++i) {
        for (const std::uint32_t v : pieces[i]) ++by_raw[raw(v)];
      }
      for (std::size_t k = 0; k < kBucketCount; ++k) counts[r][bucket_of_raw[k]] = by_raw[k];
    }
  });
  std::vector<std::uint64_t> starts(kBucketCount + 1);
  std::uint64_t total = 0;
  for (std::size_t d = 0; d < kBucketCount; ++d) {
    starts[d] = total;
    for (std::size_t r = 0; r < runs; ++r) {
      const std::uint64_t c = counts[r][d];
      counts[r][d] = total;
      total += c;
    }
  }
  starts[kBucketCount] = total;
  next = 0;
  parallel(threads, [&](unsigned) {
    struct alignas(64) Line {
      std::uint32_t v[kLine];
    };
    std::vector<Line> lines(kBucketCount);
    // Each bucket's next place and the run's first, side by side: one line
    // read for both.
    struct Place {
      std::uint64_t at;
      std::uint64_t first;
    };
    std::vector<Place> places(kBucketCount);
    for (std::size_t r = next++; r < runs; r = next++) {
      for (std::size_t d = 0; d < kBucketCount; ++d) places[d] = {counts[r][d], counts[r][d]};
      Place* const place = places.data();
      // A whole line of the run's own goes out in one; the first and last
      // of each bucket may share theirs with another run.
      auto write_line = [&](std::size_t d) {
        const std::uint64_t end = place[d].at;
        const std::uint64_t begin = end - kLine;
        if (begin >= place[d].first) {
#if defined(__SSE2__)
          auto* out = reinterpret_cast<__m128i*>(to + begin);
          const auto* in = reinterpret_cast<const __m128i*>(lines[d].v);
          _mm_stream_si128(out, _mm_load_si128(in));
          _mm_stream_si128(out + 1, _mm_load_si128(in + 1));
          _mm_stream_si128(out + 2, _mm_load_si128(in + 2));
          _mm_stream_si128(out + 3, _mm_load_si128(in + 3));
#else
          std::memcpy(to + begin, lines[d].v, sizeof(Line));
#endif
        } else {
          for (std::uint64_t i = place[d].first; i < end; ++i) to[i] = lines[d].v[i % kLine];
        }
      };
      for (std::size_t i = first_piece(r); i < first_piece(r + 1); ++i) {
        for (const std::uint32_t v : pieces[i]) {
          const std::size_t d = bucket_of_raw[raw(v)];
          const std::uint64_t at = place[d].at++;
          lines[d].v[at % kLine] = v;
          if ((at + 1) % kLine == 0) write_line(d);
        }
      }
      for (std::size_t d = 0; d < kBucketCount; ++d) {
        const std::uint64_t line = place[d].at / kLine * kLine;
        for (std::uint64_t i = std::max(line, place[d].first); i < place[d].at; ++i) {
          to[i] = lines[d].v[i % kLine];
        }
      }
    }
#if defined(__SSE2__)
    _mm_sfence();  // the streamed lines are seen before the pass ends
#endif
  });
  return starts;
}

// Each raw bucket index as it is: the top bits of a value sorted as it is.
const std::array<std::uint16_t, std::size_t{1} << SortBuffers::kPartitionBits> kSameBuckets = [] {
  std::array<std::uint16_t, std::size_t{1} << SortBuffers::kPartitionBits> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint16_t>(i);
  return t;
}();
// The low bits of a value, reversed: the top bits of the value reversed.
const std::array<std::uint16_t, std::size_t{1} << SortBuffers::kPartitionBits> kReversedBuckets =
    [] {
      constexpr unsigned kBits = SortBuffers::kPartitionBits;
      std::array<std::uint16_t, std::size_t{1} << kBits> t{};
      for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = static_cast<std::uint16_t>(reverse_bits(static_cast<std::uint32_t>(i)) >>
                                          (32 - kBits));
      }
      return t;
    }();

// A column's values into the partition's buckets, sorted from `from` (left
// as they are: reversed by count_buckets for the low bits).
std::vector<std::uint64_t> partition_from(std::span<const std::span<const std::uint32_t>> pieces,
                                          BitsFrom from, std::uint32_t* to, unsigned threads) {
  constexpr unsigned kBits = SortBuffers::kPartitionBits;
  if (from == BitsFrom::low) {
    return partition(
        pieces, [](std::uint32_t v) { return v & ((1u << kBits) - 1); }, kReversedBuckets, to,
        threads);
  }
  return partition(
      pieces, [](std::uint32_t v) { return v >> (32 - kBits); }, kSameBuckets, to, threads);
}

}  // namespace

template <class E>
std::vector<Occupancy> SortBuffersOf<E>::count_buckets(std::span<const std::uint64_t> starts,
                                                       bool reversed, unsigned bits,
                                                       std::span<const unsigned> sizes,
                                                       unsigned threads) {
  if constexpr (sizeof(E) != sizeof(std::uint32_t)) {
    throw std::logic_error("SortBuffers: counted sorts of 32-bit values only");
  } else {
    constexpr std::size_t kPartitions = std::size_t{1} << kPartitionBits;
    const std::uint64_t n = starts[kPartitions];
    size_ = n;
    // The slots counted within a bucket: about one key a slot in all, at
    // least the bucket's own, and no finer than the sort asks.
    const auto log_n = static_cast<unsigned>(std::bit_width(n)) - 1;
    const unsigned group = std::min(
        std::clamp(log_n, kPartitionBits, std::min(32u, kPartitionBits + kMaxSlotBits)),
        std::max(bits, kPartitionBits));
    const std::size_t first_split =
        static_cast<std::size_t>(std::lower_bound(sizes.begin(), sizes.end(), kPartitionBits) -
                                 sizes.begin());
    const std::span<const unsigned> split = sizes.subspan(first_split);
    // A thread for every few thousand values at most: a small column's
    // buckets take less than starting threads.
    const unsigned workers = static_cast<unsigned>(std::clamp<std::uint64_t>(
        std::min<std::uint64_t>(threads, n / kValuesPerWorker), 1, kPartitions));
    std::vector<std::vector<Occupancy>> parts(workers, std::vector<Occupancy>(split.size()));
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> passes{0};
    // The other side of each bucket's passes: a thread's own array, which
    // stays in cache from one bucket to the next, for a bucket it holds, or
    // the bucket's place in front_.
    std::uint64_t largest = 0;
    for (std::size_t d = 0; d < kPartitions; ++d) {
      largest = std::max(largest, starts[d + 1] - starts[d]);
    }
    const std::uint64_t own = std::min(largest, kBucketScratchValues);
    parallel(workers, [&](unsigned t) {
      BucketCounter counter(group, bits, split, parts[t]);
      if (t == 0) passes = counter.passes();
      std::vector<std::uint32_t> scratch(own);
      for (std::size_t d = next++; d < kPartitions; d = next++) {
        if (starts[d] != starts[d + 1]) {
          std::uint32_t* const in = back_ + starts[d];
          const std::uint64_t m = starts[d + 1] - starts[d];
          // Apart from the count, so that it takes several values at once.
          if (reversed) reverse_each(in, m);
          if (m > own) {
            counter.bucket(in, front_ + starts[d], m);
          } else {
            counter.bucket(in, scratch.data(), m);
            if (counter.passes() % 2 == 1) {
              std::memcpy(front_ + starts[d], scratch.data(), m * sizeof(std::uint32_t));
            }
          }
        }
      }
      counter.finish();
    });
    if (passes % 2 == 0) std::swap(front_, back_);
    std::vector<Occupancy> total(sizes.size());
    for (std::size_t j = 0; j < sizes.size(); ++j) total[j].bits = sizes[j];
    merge_parts(parts, std::span(total).subspan(first_split));
    // The sizes below the buckets: their keys, summed pairwise.
    std::vector<std::uint64_t> keys(kPartitions);
    for (std::size_t d = 0; d < kPartitions; ++d) keys[d] = starts[d + 1] - starts[d];
    std::size_t width = kPartitions;
    for (std::size_t j = first_split; j-- > 0;) {
      for (; width > (std::size_t{1} << sizes[j]); width /= 2) {
        for (std::size_t k = 0; k < width / 2; ++k) keys[k] = keys[2 * k] + keys[2 * k + 1];
      }
      for (std::size_t k = 0; k < width; ++k) {
        if (keys[k] != 0) total[j].add_slot(keys[k]);
      }
      total[j].settle();
    }
    return total;
  }
}

template <class E>
std::vector<Occupancy> SortBuffersOf<E>::sort_and_count_column(std::span<HashColumn> parts,
                                                               BitsFrom from, unsigned bits,
                                                               std::span<const unsigned> sizes,
                                                               unsigned threads) {
  if constexpr (sizeof(E) != sizeof(std::uint32_t)) {
    throw std::logic_error("SortBuffers: counted sorts of 32-bit values only");
  } else {
  std::uint64_t n = 0;
  for (const HashColumn& part : parts) n += part.size();
  if (n == 0 || n > UINT32_MAX) {
    sort_column(parts, from, bits, threads);
    return occupancy_of_sorted(sorted(), sizes, threads, scratch());
  }
  if (n > n_) throw std::length_error("SortBuffers: column larger than the buffers");
  std::vector<std::span<const std::uint32_t>> pieces;
  for (const HashColumn& part : parts) {
    for (std::size_t i = 0; i < part.block_count(); ++i) pieces.push_back(part.block(i));
  }
  const auto starts =
      partition_from(std::span<const std::span<const std::uint32_t>>(pieces), from, back_, threads);
  const bool reversed = from == BitsFrom::low;
  const unsigned t_count =
      static_cast<unsigned>(std::clamp<std::size_t>(parts.size(), 1, std::max(1u, threads)));
  parallel(t_count, [&](unsigned t) {
    for (std::size_t i = t; i < parts.size(); i += t_count) parts[i].discard();
  });
  for (HashColumn& part : parts) part.clear();
  return count_buckets(starts, reversed, bits, sizes, threads);
  }
}

template <class E>
std::vector<Occupancy> SortBuffersOf<E>::sort_and_count_values(
    std::span<const std::uint32_t> values, BitsFrom from, unsigned bits,
    std::span<const unsigned> sizes, unsigned threads) {
  if constexpr (sizeof(E) != sizeof(std::uint32_t)) {
    throw std::logic_error("SortBuffers: counted sorts of 32-bit values only");
  } else {
  if (values.empty() || values.size() > UINT32_MAX) {
    sort_values(values, from, bits, threads);
    return occupancy_of_sorted(sorted(), sizes, threads, scratch());
  }
  if (values.size() > n_) throw std::length_error("SortBuffers: column larger than the buffers");
  const auto pieces = pieces_of(values.data(), values.size());
  const auto starts =
      partition_from(std::span<const std::span<const std::uint32_t>>(pieces), from, back_, threads);
  const bool reversed = from == BitsFrom::low;
  return count_buckets(starts, reversed, bits, sizes, threads);
  }
}

template <class E>
std::vector<Occupancy> SortBuffersOf<E>::resort_reversed_and_count(unsigned bits,
                                                                   std::span<const unsigned> sizes,
                                                                   unsigned threads) {
  if constexpr (sizeof(E) != sizeof(std::uint32_t)) {
    throw std::logic_error("SortBuffers: counted sorts of 32-bit values only");
  } else {
  if (size_ == 0 || size_ > UINT32_MAX) {
    resort_reversed(bits, threads);
    return occupancy_of_sorted(sorted(), sizes, threads, scratch());
  }
  const auto pieces = pieces_of(front_, size_);
  const auto starts = partition_from(std::span<const std::span<const std::uint32_t>>(pieces),
                                     BitsFrom::low, back_, threads);
  const bool reversed = true;
  return count_buckets(starts, reversed, bits, sizes, threads);
  }
}

template class SortBuffersOf<std::uint32_t>;
template class SortBuffersOf<std::uint64_t>;

}  // namespace tarn::compare
