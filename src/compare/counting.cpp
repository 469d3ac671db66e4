// SPDX-License-Identifier: MIT
#include "counting.h"

#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <xxhash.h>

#include "line_splitter.h"

namespace tarn::compare {
namespace {

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

// Fingerprints are seeded so that they are not the XXH3 values that
// --hash XXH3_low32 judges.
constexpr std::uint64_t kFingerprintSeed = 0x7461726e636d7031u;

}  // namespace

// A block of 0 bytes maps nothing and keeps data_ null, which the destructor and move assignment
// test before unmapping.
ZeroedBlock::ZeroedBlock(std::uint64_t bytes) : bytes_(bytes) {
  if (bytes == 0) return;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = p;
  // Hints only: the memory is zero whether or not they are taken.
#if defined(MADV_HUGEPAGE)
  madvise(p, bytes, MADV_HUGEPAGE);
#endif
#if defined(__linux__)
  // Populating touches the pages now, so the huge page advice has to come before it to affect how
  // they are backed.
  madvise(p, bytes, MADV_POPULATE_WRITE);
#endif
}

// The source is left null with 0 bytes, so only one object unmaps the memory.
ZeroedBlock::ZeroedBlock(ZeroedBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)) {}

ZeroedBlock& ZeroedBlock::operator=(ZeroedBlock&& other) noexcept {
  // Without this test a self-move would unmap the block it is about to keep.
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

// With bits = 3, half is 4 and slot 1 gains the count of slot 5. The upper half keeps its old
// counts, so a caller reads only the first half afterwards.
void fold_table(std::uint32_t* table, unsigned bits) {
  const std::uint64_t half = std::uint64_t{1} << (bits - 1);
  for (std::uint64_t i = 0; i < half; ++i) table[i] += table[i + half];
}

// The capacity is a power of two, which the mask and the shift rely on. For 1000 expected, 1024 /
// 2 = 512 is too small and 2048 / 2 = 1024 suffices, giving 16384 bytes.
std::uint64_t FingerprintSet::bytes_for(std::uint64_t expected) {
  // At most half full: probes stay short with linear probing.
  std::uint64_t capacity = 1024;
  while (capacity / 2 < expected) capacity *= 2;
  return capacity * sizeof(std::uint64_t);
}

FingerprintSet::FingerprintSet(std::uint64_t expected)
    : block_(bytes_for(expected)),
      slots_(block_.as<std::uint64_t>()),
      shift_(64),
      capacity_(block_.bytes() / sizeof(std::uint64_t)) {
  // A capacity of 1024 is halved ten times, leaving a shift of 54: home() then takes the top 10
  // bits, an index from 0 to 1023.
  for (std::uint64_t c = capacity_; c > 1; c /= 2) --shift_;
}

std::uint64_t FingerprintSet::fingerprint(const unsigned char* key,
                                          std::uint32_t length) {
  const std::uint64_t fp = XXH3_64bits_withSeed(key, length, kFingerprintSeed);
  return fp == 0 ? 1 : fp;  // 0 marks an empty slot
}

// Probes linearly from the home slot, wrapping at the end. The loop ends because at least half of
// the slots are empty between calls.
bool FingerprintSet::insert(std::uint64_t fingerprint) {
  const std::uint64_t mask = capacity_ - 1;
  for (std::uint64_t i = home(fingerprint);; i = (i + 1) & mask) {
    if (slots_[i] == fingerprint) return false;
    if (slots_[i] == 0) {
      slots_[i] = fingerprint;
      // Growth comes after the store, so the new fingerprint is moved with the rest; at capacity
      // 1024 the 513th triggers it.
      if (++size_ > capacity_ / 2) grow();
      return true;
    }
  }
}

// Old and new tables exist together while entries move, so growing briefly takes three times the
// old size. If the mapping throws, the old table is still in place.
void FingerprintSet::grow() {
  ZeroedBlock bigger(block_.bytes() * 2);
  auto* const to = bigger.as<std::uint64_t>();
  const std::uint64_t capacity = capacity_ * 2;
  const unsigned shift = shift_ - 1;
  for (std::uint64_t j = 0; j < capacity_; ++j) {
    const std::uint64_t fp = slots_[j];
    if (fp == 0) continue;
    // One more top bit picks the home slot. Stored fingerprints are distinct, so the probe looks
    // only for an empty slot.
    std::uint64_t i = fp >> shift;
    while (to[i] != 0) i = (i + 1) & (capacity - 1);
    to[i] = fp;
  }
  // The assignment unmaps the old table, so it must follow the copying loop, and slots_ must then
  // point into the new block.
  block_ = std::move(bigger);
  slots_ = to;
  capacity_ = capacity;
  shift_ = shift;
}

// Once one key does not fit, later ones are refused too, even those short enough for the space
// left.
void KeySample::add(const unsigned char* key, std::uint32_t length) {
  if (!complete) return;
  if (bytes.size() + length > limit) {
    complete = false;  // the sample is the input's first keys, in order
    return;
  }
  bytes.insert(bytes.end(), key, key + length);
  lengths.push_back(length);
}

std::uint64_t KeyCounter::bytes_for(std::size_t functions, unsigned bits) {
  // The length counts as long as the longest key allows.
  return functions * (std::uint64_t{4} << bits) +
         (std::uint64_t{kMaxKeyLength} + 1) * sizeof(std::uint64_t);
}

KeyCounter::KeyCounter(std::span<const HashFunction> functions, unsigned bits,
                       FingerprintSet* fingerprints, KeySample* sample)
    : functions_(functions.begin(), functions.end()),
      fingerprints_(fingerprints),
      sample_(sample),
      ring_hashes_(kPipelineDepth * functions.size()),
      held_keys_(new HeldKey[kProbeDepth]),
      length_counts_(256) {
  allocate_tables(bits);
}

void KeyCounter::allocate_tables(unsigned bits) {
  bits_ = bits;
  // The shift is done in 64 bits so that bits = 32 gives a mask of all ones.
  mask_ = static_cast<std::uint32_t>((std::uint64_t{1} << bits) - 1);
  for (std::size_t i = 0; i < functions_.size(); ++i) {
    blocks_.emplace_back(std::uint64_t{4} << bits);
    tables_.push_back(blocks_.back().as<std::uint32_t>());
  }
}

KeyCounter::KeyCounter(std::span<const HashFunction> functions, Deferred deferred,
                       FingerprintSet* fingerprints, KeySample* sample)
    : functions_(functions.begin(), functions.end()),
      deferred_(true),
      bits_(0),
      mask_(0),
      fingerprints_(fingerprints),
      sample_(sample),
      ring_hashes_(kPipelineDepth * functions.size()),
      held_keys_(new HeldKey[kProbeDepth]),
      length_counts_(256) {
  // A reservation this large is mapped lazily: pages are taken as the
  // hashes fill them.
  kept_hashes_.reserve(deferred.expected * functions_.size());
}

std::uint64_t KeyCounter::deferred_bytes_for(std::size_t functions, std::uint64_t keys) {
  return keys * functions * sizeof(std::uint32_t) +
         (std::uint64_t{kMaxKeyLength} + 1) * sizeof(std::uint64_t);
}

void KeyCounter::count_into_tables(unsigned bits) {
  allocate_tables(bits);
  // The counters of the key kPipelineDepth ahead are prefetched.
  const std::size_t f = functions_.size();
  const std::uint32_t* const hashes = kept_hashes_.data();
  const std::uint64_t keys = f == 0 ? 0 : kept_hashes_.size() / f;
  for (std::uint64_t k = 0; k < keys; ++k) {
    // The last kPipelineDepth keys have none that far ahead; prefetching for them would read past
    // the kept hashes.
    if (k + kPipelineDepth < keys) {
      const std::uint32_t* ahead = hashes + (k + kPipelineDepth) * f;
      for (std::size_t i = 0; i < f; ++i) __builtin_prefetch(tables_[i] + (ahead[i] & mask_), 1);
    }
    const std::uint32_t* h = hashes + k * f;
    for (std::size_t i = 0; i < f; ++i) ++tables_[i][h[i] & mask_];
  }
  deferred_ = false;
  kept_hashes_ = {};
}

// Held keys go first, since probing a new one may call count() and add to the pending increments.
// With held_ = 3 and held_next_ = 1, entries 14, 15 and 0 are probed, in order of arrival. A
// deferred counter has nothing pending, so its missing tables are not touched.
void KeyCounter::finish() {
  // The oldest key in flight is held_ (pending_) entries behind the next.
  for (unsigned k = held_; k > 0; --k) probe((held_next_ + kProbeDepth - k) % kProbeDepth);
  held_ = 0;
  held_next_ = 0;
  for (unsigned k = pending_; k > 0; --k) {
    increment((next_ + kPipelineDepth - k) % kPipelineDepth);
  }
  pending_ = 0;
  next_ = 0;
}

}  // namespace tarn::compare
