// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "run_state.h"

namespace tarn {

// Bytes requested beyond the usable size: the start moves up by 1 to 64.
inline constexpr std::uint64_t kAlignSlack = 65;

enum class PagePolicy {
  // Pages stay unmapped until touched, so slots that no key reaches cost no
  // memory (reading them maps the shared zero page).
  kPlain,
  // Huge pages as a hint (fewer TLB misses for counters hit at random), and
  // every page mapped and zeroed now, so that the kernel's zeroing is not paid
  // during the scan. Not for lazy blocks: a huge-page region can get real,
  // zeroed huge pages even for reads, so a sweep over a lazy table would then
  // take its whole size in memory.
  kLargePopulated,
};

// Requests usable + 65 bytes; on success sets block and start and returns
// true with the usable part zero.
bool allocate_aligned_block(AlignedBlock& out, std::uint64_t usable,
                            PagePolicy policy);

// How the slot tables of a run, `total_bytes` together, are allocated: on
// huge pages and populated before the clock while they take at most half of
// the machine's physical memory, plain and lazy beyond that.
PagePolicy slot_table_policy(std::uint64_t total_bytes);

void release_aligned_block(AlignedBlock& block);

}  // namespace tarn
