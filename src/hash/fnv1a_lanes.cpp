// SPDX-License-Identifier: MIT
#include <tarn/fnv1a_lanes.h>

#include "fnv1a_lanes_impl.h"

namespace tarn {

// Below 16 bytes, all four functions run just the shared tail steps and finish, and return equal
// values.
std::uint32_t FNV1A_Brisvalen(const void* key, std::uint32_t n) {
  return detail::fnv::brisvalen(key, n);
}

std::uint32_t FNV1A_CalderwispTRIADii(const void* key, std::uint32_t n) {
  return detail::fnv::calderwisp_triadii(key, n);
}

std::uint32_t FNV1A_Pair16(const void* key, std::uint32_t n) {
  return detail::fnv::pair16(key, n);
}

// Up to 23 bytes the result equals FNV1A_Pair16's: T16 does what one 16-byte block does there.
std::uint32_t FNV1A_Triad24(const void* key, std::uint32_t n) {
  return detail::fnv::triad24(key, n);
}

}  // namespace tarn
