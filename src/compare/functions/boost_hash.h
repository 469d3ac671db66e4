// SPDX-License-Identifier: MIT
// boost::hash<std::string_view> on a 64-bit size_t, in the two forms that
// Debian 12 ships (Boost.ContainerHash changed its string hash in 1.81,
// and again in 1.82):
//   1.81      each 4 bytes, little-endian, then the 0 to 3 bytes left with
//             a 0x01 byte above them, go through hash_combine: seed =
//             hash_mix(seed + 0x9e3779b9 + word), hash_mix an xmxmx
//             multiply-shift (libboost1.81-dev; the earliest release with
//             unordered_flat_map, which takes this hash as avalanching and
//             so does not mix it again);
//   1.74      each char, sign-extended as x86-64's signed char is, through
//             the 64-bit MurmurHash2 step of the old hash_combine
//             (libboost-dev, Debian's default).
// The 1.82 form (a mulx over 8-byte words) is not here: no package on this
// platform ships it to check it against.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::compare {

std::uint64_t boost_hash_1_81(const void* data, std::size_t length);
std::uint64_t boost_hash_1_74(const void* data, std::size_t length);
// Its batch form (functions/batch.h).
void boost_hash_1_74_batch(const unsigned char* const* keys, const std::uint32_t* lengths,
                           std::size_t n, std::uint64_t* out);

}  // namespace tarn::compare
