// SPDX-License-Identifier: MIT
#include "memory.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarn {
namespace {

std::uint64_t count_nonzero(const AlignedBlock& block) {
  std::uint64_t nonzero = 0;
  for (std::uint64_t i = 0; i < block.usable; ++i) nonzero += block.start[i] != 0;
  return nonzero;
}

// A plain block's usable part starts at the first 64-byte boundary strictly
// above the address returned, lies inside the block, and is zero.
TEST(AlignedBlock, PlainStartsOnTheNext64ByteBoundaryAndIsZero) {
  for (std::uint64_t usable : {std::uint64_t{4}, std::uint64_t{1048578},
                               std::uint64_t{4} << 20, std::uint64_t{4} << 23}) {
    AlignedBlock block;
    ASSERT_TRUE(allocate_aligned_block(block, usable, PagePolicy::kPlain));
    const auto returned = reinterpret_cast<std::uintptr_t>(block.block);
    const auto start = reinterpret_cast<std::uintptr_t>(block.start);
    EXPECT_EQ(start % 64, 0u);
    EXPECT_GE(start - returned, 1u);
    EXPECT_LE(start - returned, 64u);
    EXPECT_EQ(block.usable, usable);
    EXPECT_EQ(count_nonzero(block), 0u) << usable;
    block.start[usable - 1] = 1;  // the whole usable part is writable
    release_aligned_block(block);
    EXPECT_EQ(block.block, nullptr);
  }
}

// A populated block starts on a huge-page boundary, so that a table of whole
// huge pages lies in whole huge pages, and is zero.
TEST(AlignedBlock, PopulatedStartsOnAHugePageBoundaryAndIsZero) {
  for (std::uint64_t usable : {std::uint64_t{4}, std::uint64_t{1048578},
                               kHugePageBytes, std::uint64_t{4} << 23}) {
    AlignedBlock block;
    ASSERT_TRUE(
        allocate_aligned_block(block, usable, PagePolicy::kLargePopulated));
#if defined(__linux__)
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.start) % kHugePageBytes, 0u)
        << usable;
#endif
    EXPECT_EQ(block.usable, usable);
    EXPECT_EQ(count_nonzero(block), 0u) << usable;
    block.start[0] = 1;
    block.start[usable - 1] = 1;
    release_aligned_block(block);
    EXPECT_EQ(block.block, nullptr);
  }
}

TEST(AlignedBlock, RequestsBeyondTheAddressSpaceAreRefused) {
  AlignedBlock block;
  EXPECT_FALSE(allocate_aligned_block(block, ~std::uint64_t{0} - 10,
                                      PagePolicy::kPlain));
  EXPECT_EQ(block.block, nullptr);
}

}  // namespace
}  // namespace tarn
