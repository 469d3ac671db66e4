// SPDX-License-Identifier: MIT
#include "key_hashes.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <tarn/crc32_slice.h>
#include <tarn/fnv1a_lanes.h>
#include "guard_page.h"
#include "line_splitter.h"

namespace tarn {
namespace {

KeyHashes library_hashes(const unsigned char* key, std::uint32_t n) {
  return KeyHashes{{FNV1A_Brisvalen(key, n), FNV1A_CalderwispTRIADii(key, n),
                    CRC32C2_8slice(key, n)}};
}

void expect_library_values(const KeyHashes& got, const KeyHashes& want,
                           std::uint32_t n) {
  EXPECT_EQ(got.value[0], want.value[0]) << "FNV1A_Brisvalen, n=" << n;
  EXPECT_EQ(got.value[1], want.value[1]) << "FNV1A_CalderwispTRIADii, n=" << n;
  EXPECT_EQ(got.value[2], want.value[2]) << "CRC32C2_8slice, n=" << n;
}

// At every length up to 1,200 (the joint loops' rounds and what each loop
// has left after them, in every combination), with the key's slack the last
// readable bytes and changed between calls, the library's three values.
TEST(KeyHashes, LibraryValuesReadingOnlyTheSlack) {
  build_crc_8slice_tables();
  static CrcRows16 set;
  build_crc_rows16(set);
  constexpr std::uint32_t kLongest = 1200;
  tarn_test::GuardedBuffer guard(kLongest + kKeyHashesSlack);
  ASSERT_TRUE(guard.ok());
  std::mt19937 random(27);
  std::vector<unsigned char> bytes(kLongest + kKeyHashesSlack);
  for (std::uint32_t n = 0; n <= kLongest; ++n) {
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    const KeyHashes want = library_hashes(bytes.data(), n);
    for (int round = 0; round < 2; ++round) {
      // The start moves with n, so every alignment is taken.
      const unsigned char* at = guard.place(bytes.data(), n + kKeyHashesSlack);
      expect_library_values(key_hashes_slack(set, at, n), want, n);
      for (std::uint32_t i = n; i < n + kKeyHashesSlack; ++i) bytes[i] ^= 0xFF;
    }
    if (HasFailure()) return;
  }
}

// Long keys, up to the longest, at each offset from an 8-byte boundary.
TEST(KeyHashes, LibraryValuesOnLongKeys) {
  build_crc_8slice_tables();
  static CrcRows16 set;
  build_crc_rows16(set);
  std::mt19937 random(28);
  std::vector<unsigned char> bytes(kMaxKeyLength + 8 + kKeyHashesSlack);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  for (const std::uint32_t n : {4095u, 4096u, 65536u + 23, kMaxKeyLength}) {
    for (std::uint32_t offset = 0; offset < 8; ++offset) {
      expect_library_values(key_hashes_slack(set, bytes.data() + offset, n),
                            library_hashes(bytes.data() + offset, n), n);
    }
  }
}

}  // namespace
}  // namespace tarn
