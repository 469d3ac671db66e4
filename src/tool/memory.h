#pragma once

#include <cstdint>

#include "run_state.h"

namespace tarn {

// Bytes requested beyond the usable size: the start moves up by 1 to 64.
inline constexpr std::uint64_t kAlignSlack = 65;

// Requests usable + 65 bytes; on success sets block and start and returns
// true with the usable part zero. `large_pages` asks the kernel, as a hint,
// to back the block with huge pages (fewer TLB misses for random counters).
bool allocate_aligned_block(AlignedBlock& out, std::uint64_t usable,
                            bool large_pages);

void release_aligned_block(AlignedBlock& block);

}  // namespace tarn
