// SPDX-License-Identifier: MIT
// The scan's stores: zeroed memory, the set of distinct keys' fingerprints,
// the keys kept for --speed, and dense counter tables.
//
// Folding: the slot of a key at b bits is its hash's low b bits, so slot i
// of the table at b - 1 bits holds exactly the keys of slots i and
// i + 2^(b-1) at b bits. Adding the upper half of a table onto its lower
// half gives the table one bit smaller, the same counts a direct count at
// that size would give.
//
// Distinct keys: each key's 64-bit fingerprint goes into an open-addressing
// set; a key is counted only when its fingerprint is new. Two different keys
// with the same fingerprint would be merged into one: among d distinct keys
// that happens with probability about d^2 / 2^65.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "columns/columns.h"
#include "functions/functions.h"
#include "functions/tarn_trio.h"

namespace tarn::compare {

// Memory for counters and fingerprints: zero at the start, released with the
// object; on huge pages and mapped at once where the kernel allows, so that
// page faults and zeroing are paid before the scan. Throws std::bad_alloc
// when the mapping is refused.
class ZeroedBlock {
 public:
  explicit ZeroedBlock(std::uint64_t bytes);
  // Without taking its pages now: they are taken where first written, or by
  // populate().
  struct Lazy {};
  ZeroedBlock(std::uint64_t bytes, Lazy);
  // Takes the pages of [from, to) of the block now (a hint, as in the
  // constructor): threads may each take a share.
  void populate(std::uint64_t from, std::uint64_t to) const;
  ZeroedBlock(ZeroedBlock&& other) noexcept;
  ZeroedBlock& operator=(ZeroedBlock&& other) noexcept;
  ZeroedBlock(const ZeroedBlock&) = delete;
  ZeroedBlock& operator=(const ZeroedBlock&) = delete;
  ~ZeroedBlock();

  template <class T>
  T* as() const { return static_cast<T*>(data_); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void* data_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// Takes the pages of bytes [from, to) of the `bytes` mapped at `data` now,
// where the kernel allows (a hint: they are zero whether or not it does).
void take_pages(unsigned char* data, std::uint64_t bytes, std::uint64_t from, std::uint64_t to);

// Folds a table of 2^bits counters (bits >= 1) to 2^(bits-1), in place: the
// first half receives the second. Counters are unsigned 32-bit and wrap past
// 4,294,967,295, as Tarn's do; with fewer keys than that no slot can wrap.
void fold_table(std::uint32_t* table, unsigned bits);

// The 64-bit fingerprints of the distinct keys met so far.
//
// A set may be one partition of a larger one, holding only fingerprints
// whose top `skip` bits are the same: its slots are then found from the bits
// below those. Each growth is charged to a MemoryBudget first; when the
// budget refuses, insert throws BudgetExceeded and the set is unchanged.
struct BudgetExceeded {};

// Bytes that the growing parts of a run may take together, shared by its
// threads.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}
  // Takes `bytes` if they fit under the limit; false (nothing taken) if not.
  bool take(std::uint64_t bytes);
  void give(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::uint64_t peak() const { return peak_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> peak_{0};
};

// Each set on cache lines of its own: its owner writes its count at every
// new key, and a line shared with a partition another thread owns would
// bounce between their cores under every probe's first loads.
class alignas(64) FingerprintSet {
 public:
  // Load past which the set grows by half: at most 0.7 full.
  static constexpr std::uint64_t kLoadNumerator = 7, kLoadDenominator = 10;
  static constexpr std::uint64_t kMinCapacity = 1024;

  // Room for `expected` fingerprints before the set first grows; the
  // fingerprints' top `skip` bits are all the same. The first block is
  // charged to `budget` too (null: no limit); throws BudgetExceeded.
  explicit FingerprintSet(std::uint64_t expected, unsigned skip = 0,
                          MemoryBudget* budget = nullptr);
  // A set in memory that the caller owns and has charged: `slots` zeroed
  // slots (at least kMinCapacity) of one word, or of two with `with_values`
  // (the fingerprint, then its value). It moves to memory of its own,
  // charged to `budget`, if it grows.
  FingerprintSet(std::uint64_t* memory, std::uint64_t slots, unsigned skip,
                 MemoryBudget* budget, bool with_values = false);
  // A set that keeps a 64-bit value beside each fingerprint, in the same
  // slot: a probe that finds the one finds the other on the same line.
  struct WithValues {};
  FingerprintSet(WithValues, std::uint64_t expected, unsigned skip, MemoryBudget* budget);
  ~FingerprintSet();
  FingerprintSet(const FingerprintSet&) = delete;
  FingerprintSet& operator=(const FingerprintSet&) = delete;

  // Bytes a set made for `expected` fingerprints takes (without values;
  // values take as much again).
  static std::uint64_t bytes_for(std::uint64_t expected);

  void prefetch(std::uint64_t fingerprint) const {
    __builtin_prefetch(slots_ + (home(fingerprint) << wide_), 1);
  }
  // Where a fingerprint's probe starts.
  const std::uint64_t* home_slot(std::uint64_t fingerprint) const {
    return slots_ + (home(fingerprint) << wide_);
  }
  // Adds the fingerprint; true if it was not there yet.
  bool insert(std::uint64_t fingerprint);
  // In a set with values: adds the fingerprint if it is not there yet
  // (`added` says which) and returns its value, 0 when just added; the
  // pointer holds until the next insert.
  std::uint64_t* insert_value(std::uint64_t fingerprint, bool& added);
  // In a set with values: the value of a fingerprint in the set, or null.
  std::uint64_t* find_value(std::uint64_t fingerprint);
  // In a set with values: fn(value) for every fingerprint in the set.
  template <class Fn>
  void for_each_value(Fn fn) const {
    for (std::uint64_t i = 0; i < capacity_; ++i) {
      if (slots_[2 * i] != 0) fn(slots_[2 * i + 1]);
    }
  }
  std::uint64_t size() const { return size_; }
  std::uint64_t bytes() const { return block_.bytes(); }

 private:
  // The slot from the 32 bits below the skipped ones, scaled to the
  // capacity (which need not be a power of two, so that a set sized for
  // a known count takes what it needs).
  std::uint64_t home(std::uint64_t fingerprint) const {
    return (((fingerprint << skip_) >> 32) * capacity_) >> 32;
  }
  void grow();

  // Slot i's fingerprint; its value follows it in a set with values.
  std::uint64_t* slot(std::uint64_t i) { return slots_ + (i << wide_); }

  ZeroedBlock block_;
  std::uint64_t* slots_ = nullptr;  // 0 is an empty slot; no fingerprint is 0
  unsigned wide_ = 0;  // 1 in a set with values: slots of two words
  unsigned skip_;
  std::uint64_t capacity_ = 0;
  std::uint64_t size_ = 0;
  MemoryBudget* budget_;
};

// The value beside a key's fingerprint where every key is counted by its
// distinct keys and their counts: the key's index in its owner's weight
// column (top half) and the keys counted since its weight there was last
// brought up to date (bottom half). Its weight is weights[index] plus the
// bottom half, and no count wraps: one that would pass 2^32 - 1 moves,
// whole, to weights[index].
struct KeyCount {
  static constexpr std::uint64_t kCount = 0xFFFFFFFFu;
  // The value of a key just met once, its weight at weights[index] (0).
  static std::uint64_t first(std::uint64_t index) { return index << 32 | 1; }
  // `keys` more of the key (below 2^64 - 2^32).
  static void add(std::uint64_t& value, std::uint64_t keys, WeightColumn& weights) {
    std::uint64_t count = (value & kCount) + keys;
    if (count > kCount) {
      weights.at(value >> 32) += count;
      count = 0;
    }
    value = (value & ~kCount) | count;
  }
  // Moves the count left in `value` to the key's weight, at the end.
  static void settle(std::uint64_t value, WeightColumn& weights) {
    weights.at(value >> 32) += value & kCount;
  }
};

// Unmaps a KeySample's chunk.
struct SampleChunkUnmap {
  std::uint64_t bytes = 0;
  void operator()(unsigned char* p) const;
};

// Keys kept for --speed, in input order, up to a byte limit. They sit in
// mapped chunks: the keys back to back from a chunk's start and their
// lengths from its end down, so that the pages between, not yet written,
// take no memory. A chunk never moves or grows: the sample takes its keys'
// bytes and 4 bytes a key, and at most kChunkSlack a chunk, however it grows.
class KeySample {
 public:
  // Two pages part written, where the keys and the lengths stopped.
  static constexpr std::uint64_t kChunkSlack = 2 * 4096;
  // The chunks start at kFirstChunk bytes and double up to kLastChunk (a
  // longer key takes a chunk of its own size).
  static constexpr std::uint64_t kFirstChunk = std::uint64_t{1} << 16;
  static constexpr std::uint64_t kLastChunk = std::uint64_t{1} << 23;

  explicit KeySample(std::uint64_t limit) : limit_(limit) {}
  // Bytes of `keys` kept keys of `key_bytes` bytes in all: their bytes and
  // a length each, and the part-written pages of their chunks, in `samples`
  // samples (a file's ranges each keep one). A sample's chunks double from
  // the first size, and the largest is at least 3/4 used when the next
  // begins (keys are shorter than a quarter of it).
  static std::uint64_t bytes_for(std::uint64_t keys, std::uint64_t key_bytes,
                                 std::uint64_t samples);
  KeySample(KeySample&&) noexcept = default;
  KeySample& operator=(KeySample&&) noexcept = default;

  void add(const unsigned char* key, std::uint32_t length);
  // Every key of the input is in the sample (none was left out at the limit).
  bool complete() const { return complete_; }
  std::uint64_t keys() const { return keys_; }
  std::uint64_t key_bytes() const { return key_bytes_; }
  std::size_t chunks() const { return chunks_.size(); }
  // visit(key, length) for each key, in order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const Chunk& c : chunks_) {
      const unsigned char* p = c.data.get();
      const std::uint32_t* length = c.lengths_end();
      for (std::uint64_t i = 0; i < c.keys; ++i) {
        const std::uint32_t n = *--length;
        visit(p, n);
        p += n;
      }
    }
  }

 private:
  struct Chunk {
    std::unique_ptr<unsigned char[], SampleChunkUnmap> data;
    std::uint64_t capacity = 0;
    std::uint64_t used = 0;  // key bytes from the front
    std::uint64_t keys = 0;  // lengths from the back
    const std::uint32_t* lengths_end() const {
      return reinterpret_cast<const std::uint32_t*>(data.get() + capacity);
    }
    bool fits(std::uint32_t length) const {
      return used + length + (keys + 1) * sizeof(std::uint32_t) <= capacity;
    }
  };
  std::uint64_t limit_;
  std::vector<Chunk> chunks_;
  std::uint64_t keys_ = 0;
  std::uint64_t key_bytes_ = 0;
  bool complete_ = true;
};

// Dense tables for --all-lines on inputs too large for columns: one table of
// 2^bits counters per function, each key's counters prefetched when it is
// hashed and incremented kPipelineDepth keys later (increments commute, so
// the counts are those of settling each key at once).
//
// Threads counting into one set of tables each own a slice of every table
// (of 2^bits slots, slot s is in counter s * sharers / 2^bits's slice, the
// quotient rounded down), and only a slice's owner adds into it: a counter's line then stays in one core's cache. Were
// every thread to add where it meets a key, the lines of a log's hot and
// warm keys would travel between the cores on nearly every line (and an
// atomic add waits for its line). A thread posts each slot it counts to
// the slice's owner, in batches of kBatch slots, a ring of kRing batches
// for each owner and function; each time a thread hands a batch on, it adds
// up the batches posted to its own slice. A thread whose next batch is
// still unread adds it into that slice itself, under the slice's lock,
// which its owner takes too: no thread waits for one that has stopped
// counting.
//
// Before that, each thread keeps the keys it met last in a small
// direct-mapped cache, each as its counters' slots (one lookup a key, and
// two keys with the same slots are the same counters): a key met again
// there is counted in the cache, and its count is posted to each of its
// counters (the slot, then the count) when another key takes its place, or
// at finish(). A key not in the cache is posted at once and takes the
// place unless the key there was met since another last wanted it: the hot
// keys stay, and the keys of a log met once pass through without pushing
// them out. The tables are read after every thread's finish(), so the
// counts are those of adding each key at once.
class KeyCounter {
 public:
  static constexpr unsigned kPipelineDepth = 16;  // keys whose counters are in flight
  // The cache of hot keys takes at most this, a power of two.
  static constexpr std::uint64_t kHotBytes = std::uint64_t{128} << 10;
  static constexpr std::uint32_t kBatch = 1024;  // slots a batch
  static constexpr unsigned kRing = 2;           // batches from one thread to one owner's table

  // Tables of 2^bits counters, which `sharers` counters (this one and
  // sharers - 1 made from it) count into, each on a thread of its own.
  KeyCounter(std::span<const HashFunction> functions, unsigned bits, unsigned sharers = 1);
  // One more counter into the tables of `owner`, made with room for it
  // (`owner` must outlive this counter).
  KeyCounter(std::span<const HashFunction> functions, KeyCounter& owner);

  void key(const unsigned char* key, std::uint32_t length) {
    if (shared_) {
      // Posted at once: their lines are their owners' to fetch.
      std::uint32_t* slots = key_slots_.data();
      for (std::size_t i = 0; i < functions_.size(); ++i) {
        slots[i] = low_word(functions_[i], key, length) & mask_;
      }
      add_shared(slots, functions_.size());
      return;
    }
    std::uint32_t* hashes = next_hashes();
    // The tables read the low bits: a 64-bit value's low word.
    for (std::size_t i = 0; i < functions_.size(); ++i) {
      hashes[i] = low_word(functions_[i], key, length);
    }
    prefetch(hashes);
  }
  // The same for a key with kTrioSlack readable bytes after it (in the line
  // splitter's key buffer): Tarn's three, when they are the functions, in
  // their inlined forms.
  [[gnu::always_inline]] void key_with_slack(const unsigned char* key, std::uint32_t length) {
    if (crc_tables_ == nullptr) {
      this->key(key, length);
      return;
    }
    std::uint32_t h[3];
    tarn_trio_slack(*crc_tables_, key, length, h);
    if (shared_) {
      // Each slot read from h alone: read two at a time (as the compiler
      // would, to mask them together) they wait for the words' separate
      // stores to reach the cache. The empty asm keeps each a word.
      std::uint32_t slots[3];
      for (int i = 0; i < 3; ++i) {
        slots[i] = h[i];
        asm("" : "+r"(slots[i]));
        slots[i] &= mask_;
      }
      add_shared(slots, 3);
      return;
    }
    // The three counters of each key in flight, kept as pointers: the ring
    // starts full of a scratch counter, so that no branch asks whether it
    // is full yet.
    TrioSlots& oldest = trio_ring_[trio_next_++ % kPipelineDepth];
    bump(oldest);
    for (int i = 0; i < 3; ++i) {
      // Each pointer alone into the ring: built side by side and copied as
      // one, they waited on their separate stores.
      std::uint32_t slot = h[i];
      asm("" : "+r"(slot));
      oldest[i] = trio_tables_[i] + (slot & mask_);
      __builtin_prefetch(oldest[i], 1);
    }
  }

  // Settles the keys still in flight, and with shared tables adds up what
  // this counter posted and what the others have handed on; call after the
  // last key. With shared tables, each counter's finish() may run while
  // others still count.
  void finish();

  unsigned bits() const { return bits_; }
  std::size_t function_count() const { return functions_.size(); }
  // The table of function i, 2^bits counters (folding changes it in place).
  std::uint32_t* table(std::size_t i) { return tables_[i]; }

  // Bytes the tables of such a counter take.
  static std::uint64_t bytes_for(std::size_t functions, unsigned bits) {
    return functions * (std::uint64_t{4} << bits);
  }
  // Bytes that `sharers` counters sharing tables take beside them: each
  // one's cache of hot keys, a key's slots, batches to every owner for
  // every function and their places, and the slices' locks.
  static std::uint64_t sharing_bytes(std::size_t functions, unsigned sharers) {
    if (sharers <= 1) return 0;
    const std::uint64_t each = hot_keys(functions) * hot_stride(functions) * sizeof(std::uint32_t) +
                               functions * sizeof(std::uint32_t) +
                               std::uint64_t{sharers} * functions *
                                   (kRing * sizeof(Batch) + sizeof(Filling)) +
                               sizeof(Slice);
    return sharers * each + sizeof(Sharing);
  }

 private:
  // The ring entry for the next key's hashes, once the oldest key in flight
  // has been counted.
  std::uint32_t* next_hashes() {
    if (pending_ == kPipelineDepth) {
      increment(next_);
    } else {
      ++pending_;
    }
    return &ring_hashes_[next_ * functions_.size()];
  }
  void prefetch(const std::uint32_t* hashes) {
    for (std::size_t i = 0; i < functions_.size(); ++i) {
      __builtin_prefetch(tables_[i] + (hashes[i] & mask_), 1);
    }
    next_ = (next_ + 1) % kPipelineDepth;
  }
  using TrioSlots = std::array<std::uint32_t*, 3>;
  void bump(const TrioSlots& slots) {
    for (std::uint32_t* counter : slots) ++*counter;
  }

  // The cache of hot keys: hot_keys() entries of hot_stride() words, the
  // keys counted since the entry came (less the first) with kLately set if
  // it was met since another key last wanted its place, then the key's
  // slots, one for each function.
  static constexpr std::uint32_t kLately = 0x80000000u;
  static constexpr std::uint32_t kMostHot = 0x7FFFFFFFu;  // posted when reached
  static std::size_t hot_stride(std::size_t functions) { return functions + 1; }
  static std::size_t hot_keys(std::size_t functions) {
    return std::max<std::size_t>(
        2, std::bit_floor(kHotBytes / (hot_stride(functions) * sizeof(std::uint32_t))));
  }
  // A key's entry, from all of its slots: two functions that agree on a
  // key's low bits (on short keys Tarn's two FNV-1a forms can) give it the
  // same slot in their tables.
  std::uint32_t* hot_entry(const std::uint32_t* slots, std::size_t n) {
    // The products side by side, then one more multiply to mix their sum.
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < n; ++i) x += slots[i] * (0xD6E8FEB86659FD93u + 2 * i);
    return hot_.data() + ((x * 0x9E3779B97F4A7C15u) >> hot_shift_) * (n + 1);
  }
  // Where few counters come back (distinct keys), the cache costs more than
  // it saves: each kHotCycle lookups begin with kHotTrial through it, and
  // the rest go through it only if 1 in kHotShare of those was a hit.
  static constexpr std::uint32_t kHotTrial = 1u << 16, kHotCycle = 1u << 20, kHotShare = 16;
  void tick() {
    if (++hot_lookups_ == kHotTrial) {
      hot_on_ = std::uint64_t{hot_hits_} * kHotShare >= kHotTrial;
    } else if (hot_lookups_ == kHotCycle) {
      hot_lookups_ = 0;
      hot_hits_ = 0;
      hot_on_ = true;
    }
  }
  // One more key on the counters of the shared tables at `slots` (one for
  // each of the n functions), through the cache. The counts wrap as the
  // counters do: modulo 2^32, the sum is the same.
  [[gnu::always_inline]] void add_shared(const std::uint32_t* slots, std::size_t n) {
    tick();
    if (!hot_on_) {
      // Counts the cache still holds are posted later: the sum is the same.
      for (std::size_t i = 0; i < n; ++i) post(i, slots[i]);
      return;
    }
    std::uint32_t* hot = hot_entry(slots, n);
    bool same = true;
    for (std::size_t i = 0; i < n; ++i) same &= hot[1 + i] == slots[i];
    if (same) {
      hot[0] = (hot[0] + 1) | kLately;
      ++hot_hits_;
      if ((hot[0] & ~kLately) == kMostHot) flush(hot);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) post(i, slots[i]);
    if ((hot[0] & kLately) != 0) {
      hot[0] &= ~kLately;
      return;
    }
    flush(hot);
    for (std::size_t i = 0; i < n; ++i) {
      // A word at a time, as the slots were written (see key_with_slack).
      std::uint32_t slot = slots[i];
      asm("" : "+r"(slot));
      hot[1 + i] = slot;
    }
  }
  // Posts the count the cache holds for a key to each of its counters.
  void flush(std::uint32_t* hot) {
    const std::uint32_t count = hot[0] & ~kLately;
    if (count == 0) return;
    for (std::size_t f = 0; f < functions_.size(); ++f) {
      const std::uint32_t slot = hot[1 + f];
      const unsigned owner = slice_of(slot);
      Filling& to = filling_[owner * functions_.size() + f];
      // A batch is handed on with a slot to spare: a slot and its count fit.
      to.batch->slots[to.used++] = slot | kCounted;
      to.batch->slots[to.used++] = count;
      if (to.used >= kBatch - 1) hand_on(owner, f);
    }
    hot[0] &= kLately;
  }

  // A batch of slots posted to the owner of their slice of one function's
  // table: `size` slots once handed on, 0 while its poster fills it and once
  // they are added. A slot with kCounted set stands for the count in the
  // next word (slots are below 2^31).
  static constexpr std::uint32_t kCounted = 0x80000000u;
  struct Batch {
    alignas(64) std::atomic<std::uint32_t> size{0};
    alignas(64) std::uint32_t slots[kBatch];  // on lines of their own
  };
  // A slice's lock, held while anyone adds into it.
  struct alignas(64) Slice {
    std::mutex adding;
  };
  // What the counters of one set of tables share, made by the first.
  struct Sharing {
    unsigned sharers;
    std::size_t functions;
    std::unique_ptr<Batch[]> batches;  // [poster][owner][function][ring]
    std::unique_ptr<Slice[]> slices;   // by owner
    unsigned joined = 1;               // counters made so far
    Batch& batch(unsigned poster, unsigned owner, std::size_t f, unsigned ring) {
      return batches[((std::size_t{poster} * sharers + owner) * functions + f) * kRing + ring];
    }
  };
  // The batch this counter fills for one owner and function.
  struct Filling {
    Batch* batch = nullptr;
    std::uint32_t used = 0;
    unsigned ring = 0;
  };
  unsigned slice_of(std::uint32_t slot) const {
    return static_cast<unsigned>((std::uint64_t{slot} * sharers_) >> bits_);
  }
  [[gnu::always_inline]] void post(std::size_t f, std::uint32_t slot) {
    const unsigned owner = slice_of(slot);
    Filling& to = filling_[owner * functions_.size() + f];
    // The batch's next line, which its owner read last, is fetched ahead
    // (for writing): a store waiting for it would hold up every store
    // after it.
    if (to.used % kLineSlots == 0 && to.used + kLineSlots < kBatch) {
      __builtin_prefetch(to.batch->slots + to.used + kLineSlots, 1);
    }
    to.batch->slots[to.used++] = slot;
    if (to.used >= kBatch - 1) hand_on(owner, f);
  }
  static constexpr std::uint32_t kLineSlots = 64 / sizeof(std::uint32_t);
  // Hands the batch filled for an owner and function on, takes the next
  // (adding it into the slice first if its owner has not yet), and adds up
  // the batches posted to this counter's own slice.
  void hand_on(unsigned owner, std::size_t f);
  // Adds the slots of function f's batch into its table and frees the
  // batch; the slice's lock is held.
  void add_batch(std::size_t f, Batch& batch);
  void add_slots(std::size_t f, const std::uint32_t* slots, std::uint32_t n);
  // Adds every batch handed on to an owner (the slice's lock is held).
  void add_posted(unsigned owner);
  // Adds the batches handed on to this counter's slice, each under the
  // slice's lock where it is free.
  void add_own_slice();
  // Takes the pages of this counter's slice of every table.
  void take_own_pages();
  void make_shared(Sharing& sharing, unsigned index);

  void increment(unsigned entry) {
    const std::uint32_t* hashes = &ring_hashes_[entry * functions_.size()];
    for (std::size_t i = 0; i < functions_.size(); ++i) {
      ++tables_[i][hashes[i] & mask_];
    }
  }
  void reset_trio() {
    for (TrioSlots& slots : trio_ring_) slots = {&trio_scratch_, &trio_scratch_, &trio_scratch_};
  }

  std::vector<HashFunction> functions_;
  unsigned bits_;
  std::uint32_t mask_;
  std::vector<ZeroedBlock> blocks_;
  std::vector<std::uint32_t*> tables_;
  std::vector<std::uint32_t> ring_hashes_;  // kPipelineDepth x functions
  unsigned next_ = 0;
  unsigned pending_ = 0;
  bool shared_ = false;  // the tables are counted into by several threads
  // With shared_: the tables' sharing (the first counter owns it), this
  // counter's slice, and the batches it fills, [owner][function].
  std::unique_ptr<Sharing> own_sharing_;
  Sharing* sharing_ = nullptr;
  unsigned sharers_ = 1;
  unsigned index_ = 0;
  bool populated_ = false;  // this counter's slice's pages taken
  std::vector<Filling> filling_;
  std::vector<std::uint32_t> key_slots_;  // with shared_: one key's, through key()
  // With shared_: the cache of hot keys, and the shift that takes its
  // entry's index from a 64-bit mix.
  std::vector<std::uint32_t> hot_;
  unsigned hot_shift_ = 64;
  bool hot_on_ = true;            // the cache is in use
  std::uint32_t hot_lookups_ = 0;  // in this cycle
  std::uint32_t hot_hits_ = 0;     // in this cycle's trial
  // CRC32C2_8slice's tables where the functions are Tarn's three, in order,
  // and the ring of key_with_slack.
  const CrcTableSet<8>* crc_tables_ = nullptr;
  std::array<std::uint32_t*, 3> trio_tables_{};
  std::array<TrioSlots, kPipelineDepth> trio_ring_{};
  std::uint32_t trio_next_ = 0;  // wraps: kPipelineDepth divides 2^32
  std::uint32_t trio_scratch_ = 0;
};

}  // namespace tarn::compare
