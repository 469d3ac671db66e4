// SPDX-License-Identifier: MIT
#include "memory.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarn {
namespace {

// The usable part starts at the first 64-byte boundary strictly above the
// address returned, lies inside the block, and is zero.
TEST(AlignedBlock, StartsOnTheNext64ByteBoundaryAndIsZero) {
  for (PagePolicy policy : {PagePolicy::kPlain, PagePolicy::kLargePopulated}) {
    for (std::uint64_t usable : {std::uint64_t{4}, std::uint64_t{1048578},
                                 std::uint64_t{4} << 20, std::uint64_t{4} << 23}) {
      AlignedBlock block;
      ASSERT_TRUE(allocate_aligned_block(block, usable, policy));
      const auto returned = reinterpret_cast<std::uintptr_t>(block.block);
      const auto start = reinterpret_cast<std::uintptr_t>(block.start);
      EXPECT_EQ(start % 64, 0u);
      EXPECT_GE(start - returned, 1u);
      EXPECT_LE(start - returned, 64u);
      EXPECT_EQ(block.usable, usable);
      std::uint64_t nonzero = 0;
      for (std::uint64_t i = 0; i < usable; ++i) nonzero += block.start[i] != 0;
      EXPECT_EQ(nonzero, 0u) << usable;
      block.start[usable - 1] = 1;  // the whole usable part is writable
      release_aligned_block(block);
      EXPECT_EQ(block.block, nullptr);
    }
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
