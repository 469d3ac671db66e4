// SPDX-License-Identifier: MIT
#include "scan/counting.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "line_splitter.h"

namespace tarn::compare {
namespace {

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

}  // namespace

ZeroedBlock::ZeroedBlock(std::uint64_t bytes) : ZeroedBlock(bytes, Lazy{}) { populate(0, bytes); }

ZeroedBlock::ZeroedBlock(std::uint64_t bytes, Lazy) : bytes_(bytes) {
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

void ZeroedBlock::populate([[maybe_unused]] std::uint64_t from,
                           [[maybe_unused]] std::uint64_t to) const {
#if defined(__linux__)
  // Whole pages only (madvise wants an aligned start).
  constexpr std::uint64_t kPage = 4096;
  from = (from + kPage - 1) & ~(kPage - 1);
  to = std::min(to, bytes_);
  if (data_ == nullptr || from >= to) return;
  madvise(static_cast<char*>(data_) + from, to - from, MADV_POPULATE_WRITE);
#endif
}

ZeroedBlock::ZeroedBlock(ZeroedBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)) {}

ZeroedBlock& ZeroedBlock::operator=(ZeroedBlock&& other) noexcept {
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

void fold_table(std::uint32_t* table, unsigned bits) {
  const std::uint64_t half = std::uint64_t{1} << (bits - 1);
  for (std::uint64_t i = 0; i < half; ++i) table[i] += table[i + half];
}

bool MemoryBudget::take(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + bytes > limit_ || used + bytes < used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  std::uint64_t peak = peak_.load(std::memory_order_relaxed);
  while (used + bytes > peak &&
         !peak_.compare_exchange_weak(peak, used + bytes, std::memory_order_relaxed)) {
  }
  return true;
}

std::uint64_t FingerprintSet::bytes_for(std::uint64_t expected) {
  const std::uint64_t capacity =
      (expected * kLoadDenominator + kLoadNumerator - 1) / kLoadNumerator + 1;
  return std::max(capacity, kMinCapacity) * sizeof(std::uint64_t);
}

FingerprintSet::FingerprintSet(std::uint64_t expected, unsigned skip, MemoryBudget* budget)
    : block_(0), skip_(skip), budget_(budget) {
  const std::uint64_t bytes = bytes_for(expected);
  if (budget_ != nullptr && !budget_->take(bytes)) throw BudgetExceeded{};
  block_ = ZeroedBlock(bytes);
  slots_ = block_.as<std::uint64_t>();
  capacity_ = bytes / sizeof(std::uint64_t);
}

FingerprintSet::FingerprintSet(std::uint64_t* memory, std::uint64_t slots, unsigned skip,
                               MemoryBudget* budget, bool with_values)
    : block_(0), slots_(memory), wide_(with_values ? 1 : 0), skip_(skip), capacity_(slots),
      budget_(budget) {}

FingerprintSet::FingerprintSet(WithValues, std::uint64_t expected, unsigned skip,
                               MemoryBudget* budget)
    : block_(0), wide_(1), skip_(skip), budget_(budget) {
  const std::uint64_t bytes = 2 * bytes_for(expected);
  if (budget_ != nullptr && !budget_->take(bytes)) throw BudgetExceeded{};
  block_ = ZeroedBlock(bytes);
  slots_ = block_.as<std::uint64_t>();
  capacity_ = bytes / (2 * sizeof(std::uint64_t));
}

FingerprintSet::~FingerprintSet() {
  if (budget_ != nullptr) budget_->give(block_.bytes());
}

std::uint64_t* FingerprintSet::insert_value(std::uint64_t fingerprint, bool& added) {
  for (std::uint64_t i = home(fingerprint);;) {
    std::uint64_t* at = slot(i);
    if (*at == fingerprint) {
      added = false;
      return at + 1;
    }
    if (*at == 0) {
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
    if (*at == 0) return nullptr;
    if (++i == capacity_) i = 0;
  }
}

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
  const std::uint64_t capacity = capacity_ + capacity_ / 2;
  const std::uint64_t bytes = (capacity << wide_) * sizeof(std::uint64_t);
  if (budget_ != nullptr && !budget_->take(bytes)) throw BudgetExceeded{};
  ZeroedBlock bigger(bytes);
  auto* const to = bigger.as<std::uint64_t>();
  const std::uint64_t* const from = slots_;
  const std::uint64_t old_capacity = capacity_;
  capacity_ = capacity;
  for (std::uint64_t j = 0; j < old_capacity; ++j) {
    const std::uint64_t fp = from[j << wide_];
    if (fp == 0) continue;
    std::uint64_t i = home(fp);
    while (to[i << wide_] != 0) {
      if (++i == capacity_) i = 0;
    }
    to[i << wide_] = fp;
    if (wide_ != 0) to[(i << wide_) + 1] = from[(j << wide_) + 1];
  }
  if (budget_ != nullptr) budget_->give(block_.bytes());
  block_ = std::move(bigger);
  slots_ = to;
}

void SampleChunkUnmap::operator()(unsigned char* p) const { munmap(p, bytes); }

std::uint64_t KeySample::bytes_for(std::uint64_t keys, std::uint64_t key_bytes,
                                  std::uint64_t samples) {
  static_assert(kMaxKeyLength < kLastChunk / 4);
  const std::uint64_t held = key_bytes + keys * sizeof(std::uint32_t);
  constexpr unsigned kDoublings = std::bit_width(kLastChunk / kFirstChunk);
  const std::uint64_t chunks = samples * (kDoublings + 1) + held / (kLastChunk / 4 * 3);
  return held + chunks * kChunkSlack;
}

void KeySample::add(const unsigned char* key, std::uint32_t length) {
  if (!complete_) return;
  if (key_bytes_ + length > limit_) {
    complete_ = false;  // the sample is the input's first keys, in order
    return;
  }
  if (chunks_.empty() || !chunks_.back().fits(length)) {
    const std::uint64_t next =
        chunks_.empty() ? kFirstChunk : std::min(kLastChunk, chunks_.back().capacity * 2);
    constexpr std::uint64_t kPage = 4096;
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
  std::memcpy(c.data.get() + c.used, key, length);
  c.used += length;
  ++c.keys;
  std::memcpy(c.data.get() + c.capacity - c.keys * sizeof(std::uint32_t), &length, sizeof length);
  ++keys_;
  key_bytes_ += length;
}

KeyCounter::KeyCounter(std::span<const HashFunction> functions, unsigned bits)
    : functions_(functions.begin(), functions.end()),
      bits_(bits),
      mask_(static_cast<std::uint32_t>((std::uint64_t{1} << bits) - 1)),
      ring_hashes_(kPipelineDepth * functions.size()) {
  for (std::size_t i = 0; i < functions_.size(); ++i) {
    blocks_.emplace_back(std::uint64_t{4} << bits);
    tables_.push_back(blocks_.back().as<std::uint32_t>());
  }
  if (is_tarn_trio(functions_)) crc_tables_ = &crc32c2_8slice_tables();
  for (std::size_t i = 0; i < 3 && i < tables_.size(); ++i) trio_tables_[i] = tables_[i];
  reset_trio();
}

KeyCounter::KeyCounter(std::span<const HashFunction> functions, KeyCounter& owner)
    : functions_(functions.begin(), functions.end()),
      bits_(owner.bits_),
      mask_(owner.mask_),
      tables_(owner.tables_),
      ring_hashes_(kPipelineDepth * functions.size()),
      crc_tables_(owner.crc_tables_),
      trio_tables_(owner.trio_tables_) {
  make_shared();
  if (!owner.shared_) owner.make_shared();
  reset_trio();
}

void KeyCounter::finish() {
  for (unsigned k = pending_; k > 0; --k) {
    increment((next_ + kPipelineDepth - k) % kPipelineDepth);
  }
  pending_ = 0;
  next_ = 0;
  for (const TrioSlots& slots : trio_ring_) bump(slots);
  reset_trio();
  for (HotCounter& hot : hot_) flush(hot);
}

}  // namespace tarn::compare
