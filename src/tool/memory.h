// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "run_state.h"

namespace tarn {

// Bytes requested beyond the usable size of a heap block: the start moves up
// by 1 to 64. The run's allocation lines name the tables' sizes with it.
inline constexpr std::uint64_t kAlignSlack = 65;
// The boundary a kLargePopulated block starts on: a 64 MiB table that starts
// off it has its first and last huge page split into small ones.
inline constexpr std::uint64_t kHugePageBytes = std::uint64_t{2} << 20;

enum class PagePolicy {
  // Pages stay unmapped until touched, so slots that no key reaches cost no
  // memory (reading them maps the shared zero page).
  kPlain,
  // Huge pages as a hint (fewer TLB misses for counters hit at random), and
  // every page mapped and zeroed now, so that the kernel's zeroing is not paid
  // during the scan. The block is a mapping of its own that starts on a
  // kHugePageBytes boundary, so every 2 MiB of it can be one huge page. Not
  // for lazy blocks: a huge-page region can get real, zeroed huge pages even
  // for reads, so a sweep over a lazy table would then take its whole size in
  // memory.
  kLargePopulated,
};

// On success sets the block and returns true with the usable part zero.
// kPlain requests usable + kAlignSlack bytes from the heap and starts on the
// first 64-byte boundary above them; kLargePopulated maps usable bytes
// (rounded up to whole pages) that start on a kHugePageBytes boundary, where
// it can be mapped, and is a heap block as kPlain's where it cannot (then the
// huge pages stop short of the block's ends).
bool allocate_aligned_block(AlignedBlock& out, std::uint64_t usable,
                            PagePolicy policy);

// How the slot tables of a run, `total_bytes` together, are allocated: on
// huge pages and populated before the clock while they take at most half of
// the machine's physical memory, plain and lazy beyond that.
PagePolicy slot_table_policy(std::uint64_t total_bytes);

void release_aligned_block(AlignedBlock& block);

}  // namespace tarn
