// SPDX-License-Identifier: MIT
#include "scan/counting.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sys/mman.h>

#include "line_splitter.h"

namespace tarn::compare {
namespace {

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

}  // namespace

// Asks the kernel to back the bytes from `from` up to `to` with memory now, so that later writes
// there do not fault page by page. The result is ignored: where the call is refused, the pages
// come at first touch instead.
void take_pages([[maybe_unused]] unsigned char* data, [[maybe_unused]] std::uint64_t bytes,
                [[maybe_unused]] std::uint64_t from, [[maybe_unused]] std::uint64_t to) {
#if defined(__linux__)
  // Whole pages only (madvise wants an aligned start).
  constexpr std::uint64_t kPage = 4096;
  // Rounded up, 5,000 becoming 8,192: a page that a range enters midway is left to the range
  // before it, whose end madvise rounds up to the whole page.
  from = (from + kPage - 1) & ~(kPage - 1);
  to = std::min(to, bytes);
  if (data == nullptr || from >= to) return;
  madvise(data + from, to - from, MADV_POPULATE_WRITE);
#endif
}

// Takes every page here, in the constructing thread; the Lazy form leaves that to populate() or to
// the first touch.
ZeroedBlock::ZeroedBlock(std::uint64_t bytes) : ZeroedBlock(bytes, Lazy{}) { populate(0, bytes); }

ZeroedBlock::ZeroedBlock(std::uint64_t bytes, Lazy) : bytes_(bytes) {
  // mmap refuses a length of 0, so an empty block simply has no mapping.
  if (bytes == 0) return;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = p;
  // A hint only: the memory is zero whether or not it is taken.
#if defined(MADV_HUGEPAGE)
  madvise(p, bytes, MADV_HUGEPAGE);
#endif
}

void ZeroedBlock::populate(std::uint64_t from, std::uint64_t to) const {
  take_pages(static_cast<unsigned char*>(data_), bytes_, from, to);
}

// The source is left null and empty, so that its destructor does not unmap the memory now held
// here.
ZeroedBlock::ZeroedBlock(ZeroedBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)) {}

ZeroedBlock& ZeroedBlock::operator=(ZeroedBlock&& other) noexcept {
  // Without this test a move to itself would unmap the block and then keep the pointer to it.
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, bytes_);
    data_ = std::exchange(other.data_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ZeroedBlock::~ZeroedBlock() {
  if (data_ != nullptr) munmap(data_, bytes_);
}

// Halves a table whose slots are a hash's low bits: slots i and i + half differ only in the top
// bit, which the smaller table ignores. For 8 slots, table[1] gains table[5]. The upper half keeps
// its old counters, and `bits` must be at least 1.
void fold_table(std::uint32_t* table, unsigned bits) {
  const std::uint64_t half = std::uint64_t{1} << (bits - 1);
  for (std::uint64_t i = 0; i < half; ++i) table[i] += table[i + half];
}

bool MemoryBudget::take(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // The second comparison catches a sum that wraps past 2^64, which would otherwise look small
    // enough. A failed exchange reloads `used`, so the limit is tested again against the current
    // total.
    if (used + bytes > limit_ || used + bytes < used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  std::uint64_t peak = peak_.load(std::memory_order_relaxed);
  // Raises the peak unless another thread has recorded a higher one meanwhile; a failed exchange
  // reloads `peak` for the next test.
  while (used + bytes > peak &&
         !peak_.compare_exchange_weak(peak, used + bytes, std::memory_order_relaxed)) {
  }
  return true;
}

// The division rounds up, so `expected` fingerprints fit within the load limit that the inserts
// test, and a set given a true upper estimate does not grow.
std::uint64_t FingerprintSet::bytes_for(std::uint64_t expected) {
  const std::uint64_t capacity =
      (expected * kLoadDenominator + kLoadNumerator - 1) / kLoadNumerator + 1;
  return std::max(capacity, kMinCapacity) * sizeof(std::uint64_t);
}

FingerprintSet::FingerprintSet(std::uint64_t expected, unsigned skip, MemoryBudget* budget)
    : block_(0), skip_(skip), budget_(budget) {
  const std::uint64_t bytes = bytes_for(expected);
  // Charged before mapping, so a set over its budget maps nothing.
  if (budget_ != nullptr && !budget_->take(bytes)) throw BudgetExceeded{};
  block_ = ZeroedBlock(bytes);
  slots_ = block_.as<std::uint64_t>();
  capacity_ = bytes / sizeof(std::uint64_t);
}

// Starts in memory the caller provides and keeps owning: block_ is empty, and the first grow()
// moves the entries into a block of the set's own. A slot of 0 counts as free, so the memory must
// come zeroed, with two words a slot when values are kept.
FingerprintSet::FingerprintSet(std::uint64_t* memory, std::uint64_t slots, unsigned skip,
                               MemoryBudget* budget, bool with_values)
    : block_(0), slots_(memory), wide_(with_values ? 1 : 0), skip_(skip), capacity_(slots),
      budget_(budget) {}

FingerprintSet::FingerprintSet(WithValues, std::uint64_t expected, unsigned skip,
                               MemoryBudget* budget)
    : block_(0), wide_(1), skip_(skip), budget_(budget) {
  // Each slot is two neighbouring words, the fingerprint and then its value, so the bytes double
  // while the capacity still counts slots.
  const std::uint64_t bytes = 2 * bytes_for(expected);
  if (budget_ != nullptr && !budget_->take(bytes)) throw BudgetExceeded{};
  block_ = ZeroedBlock(bytes);
  slots_ = block_.as<std::uint64_t>();
  capacity_ = bytes / (2 * sizeof(std::uint64_t));
}

FingerprintSet::~FingerprintSet() {
  if (budget_ != nullptr) budget_->give(block_.bytes());
}

// Probes slot by slot from the fingerprint's home until it meets the fingerprint or a free slot.
// The pointer returned is to the value's word and holds only until the next insertion that grows
// the set. A fingerprint of 0 cannot be stored, since 0 marks a free slot.
std::uint64_t* FingerprintSet::insert_value(std::uint64_t fingerprint, bool& added) {
  for (std::uint64_t i = home(fingerprint);;) {
    std::uint64_t* at = slot(i);
    if (*at == fingerprint) {
      added = false;
      return at + 1;
    }
    if (*at == 0) {
      // Tested only for a fingerprint that is really new, so duplicates never make the set grow.
      // Growing moves the entries, which makes i stale, and the search starts over.
      if ((size_ + 1) * kLoadDenominator > capacity_ * kLoadNumerator) {
        grow();
        return insert_value(fingerprint, added);
      }
      *at = fingerprint;
      ++size_;
      added = true;
      return at + 1;
    }
    if (++i == capacity_) i = 0;
  }
}

std::uint64_t* FingerprintSet::find_value(std::uint64_t fingerprint) {
  for (std::uint64_t i = home(fingerprint);;) {
    std::uint64_t* at = slot(i);
    if (*at == fingerprint) return at + 1;
    // An insertion would have used this free slot, so the fingerprint cannot lie further on. That
    // holds only while no entry is ever cleared on its own.
    if (*at == 0) return nullptr;
    if (++i == capacity_) i = 0;
  }
}

// The same probe without a value; true means the fingerprint was new. The load limit keeps some
// slots free, which is what ends the loop for an absent fingerprint.
bool FingerprintSet::insert(std::uint64_t fingerprint) {
  for (std::uint64_t i = home(fingerprint);;) {
    std::uint64_t* at = slot(i);
    if (*at == fingerprint) return false;
    if (*at == 0) {
      if ((size_ + 1) * kLoadDenominator > capacity_ * kLoadNumerator) {
        grow();
        return insert(fingerprint);
      }
      *at = fingerprint;
      ++size_;
      return true;
    }
    if (++i == capacity_) i = 0;
  }
}

void FingerprintSet::grow() {
  // Grows by half, so 1,000 slots become 1,500: capacities are not powers of two, and probes wrap
  // by comparison, not by a mask.
  const std::uint64_t capacity = capacity_ + capacity_ / 2;
  const std::uint64_t bytes = (capacity << wide_) * sizeof(std::uint64_t);
  // The old block stays charged until the copy is done, as both exist meanwhile: going from 1,000
  // to 1,500 slots needs room for 2,500.
  if (budget_ != nullptr && !budget_->take(bytes)) throw BudgetExceeded{};
  ZeroedBlock bigger(bytes);
  auto* const to = bigger.as<std::uint64_t>();
  const std::uint64_t* const from = slots_;
  const std::uint64_t old_capacity = capacity_;
  // Set before the entries move, because their probes must start and wrap within the new capacity.
  capacity_ = capacity;
  for (std::uint64_t j = 0; j < old_capacity; ++j) {
    const std::uint64_t fp = from[j << wide_];
    if (fp == 0) continue;
    std::uint64_t i = home(fp);
    // The old entries are all different, so a free slot is enough and no fingerprints are
    // compared.
    while (to[i << wide_] != 0) {
      if (++i == capacity_) i = 0;
    }
    to[i << wide_] = fp;
    if (wide_ != 0) to[(i << wide_) + 1] = from[(j << wide_) + 1];
  }
  // Must come before the move, while block_ still tells the old size.
  if (budget_ != nullptr) budget_->give(block_.bytes());
  block_ = std::move(bigger);
  slots_ = to;
}

// munmap needs the length of the mapping, so each chunk's deleter carries it.
void SampleChunkUnmap::operator()(unsigned char* p) const { munmap(p, bytes); }

std::uint64_t KeySample::bytes_for(std::uint64_t keys, std::uint64_t key_bytes,
                                  std::uint64_t samples) {
  // A chunk is left for the next one when a key does not fit. With keys below a quarter of the
  // largest chunk, such a chunk is about three quarters full at least, which the division below
  // counts on.
  static_assert(kMaxKeyLength < kLastChunk / 4);
  const std::uint64_t held = key_bytes + keys * sizeof(std::uint32_t);
  constexpr unsigned kDoublings = std::bit_width(kLastChunk / kFirstChunk);
  // An upper bound: for each sample the chunks made while sizes double, and then the full-sized
  // ones.
  const std::uint64_t chunks = samples * (kDoublings + 1) + held / (kLastChunk / 4 * 3);
  return held + chunks * kChunkSlack;
}

void KeySample::add(const unsigned char* key, std::uint32_t length) {
  // Once one key is turned away, later ones are too, even if shorter, or the sample would have
  // gaps.
  if (!complete_) return;
  if (key_bytes_ + length > limit_) {
    complete_ = false;  // the sample is the input's first keys, in order
    return;
  }
  if (chunks_.empty() || !chunks_.back().fits(length)) {
    const std::uint64_t next =
        chunks_.empty() ? kFirstChunk : std::min(kLastChunk, chunks_.back().capacity * 2);
    constexpr std::uint64_t kPage = 4096;
    // The room this key and its length need, in whole pages: 5,000 bytes and 4 for the length take
    // 8,192. A key longer than the next regular chunk thus gets a chunk that holds it.
    const std::uint64_t own = (length + sizeof(std::uint32_t) + kPage - 1) / kPage * kPage;
    Chunk c;
    c.capacity = std::max(next, own);
    void* p = mmap(nullptr, c.capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    c.data = std::unique_ptr<unsigned char[], SampleChunkUnmap>(static_cast<unsigned char*>(p),
                                                                SampleChunkUnmap{c.capacity});
    chunks_.push_back(std::move(c));
  }
  Chunk& c = chunks_.back();
  // Keys fill the chunk from the front and their lengths from the back, so the two must not meet.
  // In a chunk of 8,192 bytes the first length lies at 8,188 and the second at 8,184, hence
  // ++c.keys before the length is written.
  std::memcpy(c.data.get() + c.used, key, length);
  c.used += length;
  ++c.keys;
  std::memcpy(c.data.get() + c.capacity - c.keys * sizeof(std::uint32_t), &length, sizeof length);
  ++keys_;
  key_bytes_ += length;
}

// Makes one table of 2^bits 32-bit counters for each function. With more than one sharer it also
// makes the batches through which the threads pass slots to one another, and takes index 0 itself.
// The mask is computed in 64 bits, so that 32 bits give all ones.
KeyCounter::KeyCounter(std::span<const HashFunction> functions, unsigned bits, unsigned sharers)
    : functions_(functions.begin(), functions.end()),
      bits_(bits),
      mask_(static_cast<std::uint32_t>((std::uint64_t{1} << bits) - 1)),
      ring_hashes_(kPipelineDepth * functions.size()) {
  for (std::size_t i = 0; i < functions_.size(); ++i) {
    // Shared tables' pages are taken by the owners of their slices, each
    // its own, where one thread would clear them all before the scan.
    if (sharers > 1) {
      blocks_.emplace_back(std::uint64_t{4} << bits, ZeroedBlock::Lazy{});
    } else {
      blocks_.emplace_back(std::uint64_t{4} << bits);
    }
    tables_.push_back(blocks_.back().as<std::uint32_t>());
  }
  if (is_tarn_trio(functions_)) crc_tables_ = &crc32c2_8slice_tables();
  for (std::size_t i = 0; i < 3 && i < tables_.size(); ++i) trio_tables_[i] = tables_[i];
  reset_trio();
  if (sharers > 1) {
    // A posted slot's top bit marks a count (see Batch).
    if (bits > 31) throw std::invalid_argument("shared tables of more than 2^31 counters");
    own_sharing_ = std::make_unique<Sharing>();
    Sharing& sharing = *own_sharing_;
    sharing.sharers = sharers;
    sharing.functions = functions_.size();
    // One ring of kRing batches for each poster, owner and function, so a batch has a single
    // thread that fills it.
    sharing.batches = std::make_unique<Batch[]>(std::size_t{sharers} * sharers *
                                                functions_.size() * kRing);
    sharing.slices = std::make_unique<Slice[]>(sharers);
    make_shared(sharing, 0);
  }
}

// Joins the tables of `owner` by pointer and maps none of its own, so the owner must outlive this
// counter. The pipeline's ring of hashes is its own. The functions must be the owner's, in the
// same order, as tables are found by function index.
KeyCounter::KeyCounter(std::span<const HashFunction> functions, KeyCounter& owner)
    : functions_(functions.begin(), functions.end()),
      bits_(owner.bits_),
      mask_(owner.mask_),
      tables_(owner.tables_),
      ring_hashes_(kPipelineDepth * functions.size()),
      crc_tables_(owner.crc_tables_),
      trio_tables_(owner.trio_tables_) {
  reset_trio();
  Sharing* sharing = owner.sharing_;
  if (sharing == nullptr || sharing->joined == sharing->sharers) {
    throw std::logic_error("a counter joined tables made for fewer");
  }
  make_shared(*sharing, sharing->joined++);
}

void KeyCounter::make_shared(Sharing& sharing, unsigned index) {
  shared_ = true;
  sharing_ = &sharing;
  sharers_ = sharing.sharers;
  index_ = index;
  hot_.assign(hot_keys(functions_.size()) * hot_stride(functions_.size()), 0);
  // Leaves the top bits of a 64-bit value as an index: 1,024 entries would give a shift of 54. The
  // number of entries must be a power of two.
  hot_shift_ = 64 - static_cast<unsigned>(std::countr_zero(hot_keys(functions_.size())));
  key_slots_.resize(functions_.size());
  filling_.resize(std::size_t{sharers_} * functions_.size());
  for (unsigned o = 0; o < sharers_; ++o) {
    for (std::size_t f = 0; f < functions_.size(); ++f) {
      filling_[o * functions_.size() + f].batch = &sharing.batch(index_, o, f, 0);
    }
  }
}

// Adds n words to one function's table. A plain word is a slot to raise by 1; a word with kCounted
// set is followed by the amount to add. The words 5, 7 | kCounted, 3 add 1 to slot 5 and 3 to slot
// 7. Both words of a pair must lie within the same n.
void KeyCounter::add_slots(std::size_t f, const std::uint32_t* slots, std::uint32_t n) {
  std::uint32_t* const table = tables_[f];
  // The slots are known ahead: their lines are fetched kAhead adds early
  // (a store waiting for its line would hold up every store behind it).
  constexpr std::uint32_t kAhead = 128;
  for (std::uint32_t i = 0; i < std::min(n, kAhead); ++i) {
    __builtin_prefetch(table + (slots[i] & mask_), 1);
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    // The word ahead may be an amount and not a slot; the mask keeps the address in the table, and
    // the fetch is then merely wasted.
    if (i + kAhead < n) __builtin_prefetch(table + (slots[i + kAhead] & mask_), 1);
    const std::uint32_t slot = slots[i];
    if ((slot & kCounted) == 0) {
      ++table[slot];
    } else {
      table[slot & ~kCounted] += slots[++i];
    }
  }
}

// The caller holds the lock of the slice, as two threads adding there at once would lose counts.
// The acquiring load pairs with the release in hand_on(), which makes the poster's words visible
// here. A size of 0 means that there is nothing to add, or that another thread has added it
// already.
void KeyCounter::add_batch(std::size_t f, Batch& batch) {
  const std::uint32_t n = batch.size.load(std::memory_order_acquire);
  if (n == 0) return;
  add_slots(f, batch.slots, n);
  // Its poster may fill it again once it reads 0.
  batch.size.store(0, std::memory_order_release);
}

// Adds what all the threads, this one included, have posted to one owner. The caller holds that
// slice's lock.
void KeyCounter::add_posted(unsigned owner) {
  for (unsigned p = 0; p < sharers_; ++p) {
    for (std::size_t f = 0; f < functions_.size(); ++f) {
      for (unsigned r = 0; r < kRing; ++r) add_batch(f, sharing_->batch(p, owner, f, r));
    }
  }
}

void KeyCounter::hand_on(unsigned owner, std::size_t f) {
  Filling& to = filling_[owner * functions_.size() + f];
  // Publishes the batch: the slots must be written before this store, and the poster leaves them
  // alone until the size reads 0 again.
  to.batch->size.store(to.used, std::memory_order_release);
  to.ring = (to.ring + 1) % kRing;
  to.batch = &sharing_->batch(index_, owner, f, to.ring);
  to.used = 0;
  // Its owner has not added it yet (it has stopped counting, or is off its
  // core): this thread adds it, so that none waits for another to run. The
  // slice's lock is only tried, never slept on: while another holds it,
  // this thread adds what was posted to its own slice, and tries again.
  for (unsigned tries = 0; to.batch->size.load(std::memory_order_acquire) != 0; ++tries) {
    // The owner may empty the batch between the loop's test and this lock; add_batch() then finds
    // 0 and adds nothing twice.
    std::unique_lock lock(sharing_->slices[owner].adding, std::try_to_lock);
    if (lock.owns_lock()) {
      add_batch(f, *to.batch);
      break;
    }
    if (!populated_) take_own_pages();
    add_own_slice();
    // After every 64 failed tries the core is offered to others, perhaps to the thread that holds
    // the lock.
    if (tries % 64 == 63) std::this_thread::yield();
  }
  // Each batch handed on also pays for a pass over this thread's own slice, which keeps the
  // others' rings from filling up.
  if (!populated_) take_own_pages();
  add_own_slice();
}

void KeyCounter::take_own_pages() {
  // Before its first adds, and not under the slice's lock, which the others
  // would wait on meanwhile (where the host has yet to give the memory,
  // that takes tens of milliseconds).
  const std::uint64_t size = std::uint64_t{4} << bits_;
  // Multiplying before dividing makes neighbouring slices meet and the last one end with the
  // table: 16 slots among 3 threads split at 5 and 10, which are bytes 20 and 40.
  const std::uint64_t from = (std::uint64_t{index_} << bits_) / sharers_ * 4;
  const std::uint64_t to = ((std::uint64_t{index_} + 1) << bits_) / sharers_ * 4;
  for (std::size_t t = 0; t < functions_.size(); ++t) {
    take_pages(reinterpret_cast<unsigned char*>(tables_[t]), size, from, to);
  }
  populated_ = true;
}

void KeyCounter::add_own_slice() {
  // The lock a batch at a time, and only where one is waiting: a thread
  // adding a batch of its own there waits for one batch at most.
  for (unsigned p = 0; p < sharers_; ++p) {
    for (std::size_t f = 0; f < functions_.size(); ++f) {
      for (unsigned r = 0; r < kRing; ++r) {
        Batch& batch = sharing_->batch(p, index_, f, r);
        // An unlocked glance that only saves taking the lock. A batch missed here is found by a
        // later pass or by finish(); one seen here is read again under the lock.
        if (batch.size.load(std::memory_order_relaxed) == 0) continue;
        std::unique_lock lock(sharing_->slices[index_].adding, std::try_to_lock);
        if (!lock.owns_lock()) return;  // another adds a batch of its own there
        add_batch(f, batch);
      }
    }
  }
}

void KeyCounter::finish() {
  // Counts the keys still in the pipeline, oldest first. With a depth of 8, next_ at 2 and 3
  // pending, the places are 7, 0 and 1.
  for (unsigned k = pending_; k > 0; --k) {
    increment((next_ + kPipelineDepth - k) % kPipelineDepth);
  }
  pending_ = 0;
  next_ = 0;
  if (!shared_) {
    for (const TrioSlots& slots : trio_ring_) bump(slots);
    reset_trio();
    return;
  }
  // Before the loop below, so that whatever this puts into the filling batches is still added.
  for (std::size_t e = 0; e < hot_.size(); e += hot_stride(functions_.size())) flush(&hot_[e]);
  // What every thread has handed on, and what this one holds yet.
  for (unsigned o = 0; o < sharers_; ++o) {
    // Here the lock is waited for, unlike while counting: this is the thread's last pass, and what
    // it holds must reach the tables before it returns. The shared tables are complete only when
    // every sharer has finished.
    std::lock_guard lock(sharing_->slices[o].adding);
    add_posted(o);
    for (std::size_t f = 0; f < functions_.size(); ++f) {
      Filling& to = filling_[o * functions_.size() + f];
      // The part-filled batch goes straight to the table. Its size was never published, so no
      // other thread can add it as well.
      add_slots(f, to.batch->slots, to.used);
      to.used = 0;
    }
  }
}

}  // namespace tarn::compare
