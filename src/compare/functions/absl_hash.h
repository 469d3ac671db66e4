// SPDX-License-Identifier: MIT
// absl::Hash of a string as abseil's LTS 20220623 computes it (the release
// Debian 12 ships) on a 64-bit platform with a 128-bit product, which is
// what absl::flat_hash_map<std::string, V> hashes a key with
// (absl::Hash<absl::string_view>): the state starts at the seed, takes the
// bytes (a multiply-mix of up to 16 bytes read whole; LowLevelHash, a
// wyhash variant, for longer ones, 1,024 bytes at a time), then the length.
// (Debian builds abseil with its own string_view class, so there
// absl::Hash<std::string_view> is another function: the seed mixed with
// std::hash's value.)
//
// The seed is the address of a variable in abseil's library
// (MixingHashState::kSeed), so it changes from process to process under
// address-space randomisation, and the same keys hash differently in each
// run of the user's program. kAbslSeeds are addresses such as the loader
// gives that variable; tarn-compare judges the hash under each of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarn::compare {

std::uint64_t absl_hash_20220623(const void* data, std::size_t length, std::uint64_t seed);

// Page-aligned bases of the shared library, as x86-64 Linux places them
// (0x7f.. with 28 random bits of page number), plus the variable's offset
// in Debian's libabsl_hash.so.20220623 (0x3dc0); the last is a static
// position-independent executable's (0x55..).
inline constexpr std::array<std::uint64_t, 4> kAbslSeeds = {
    0x00007f3a91c5edc0u, 0x00007fd2064b3dc0u, 0x00007f0e7bd28dc0u, 0x000055c4e1f0adc0u};

}  // namespace tarn::compare
