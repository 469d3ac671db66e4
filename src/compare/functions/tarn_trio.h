// SPDX-License-Identifier: MIT
// Tarn's three functions inlined, in the forms that may read a few bytes
// past the key: for counting straight from the line splitter's key buffer,
// which keeps kTrioSlack readable bytes after its longest key. A short key
// then costs about as much in calls and tail branches as in hashing, so the
// dense tables count Tarn's three this way (the values are the library's).
#pragma once

#include <algorithm>
#include <cstdint>

#include <tarn/crc32_slice.h>
#include "crc32_slice_impl.h"
#include <tarn/fnv1a_lanes.h>
#include "fnv1a_lanes_impl.h"

namespace tarn::compare {

inline constexpr std::uint32_t kTrioSlack = std::max(detail::fnv::kFnvSlack, detail::crc::kCrcSlack);

// FNV1A_Brisvalen, FNV1A_CalderwispTRIADii and CRC32C2_8slice of the key,
// in that order; reads up to kTrioSlack bytes after it.
[[gnu::always_inline]] inline void tarn_trio_slack(const CrcTableSet<8>& crc_tables,
                                                   const unsigned char* key,
                                                   std::uint32_t length, std::uint32_t* out) {
  out[0] = detail::fnv::brisvalen_slack(key, length);
  out[1] = detail::fnv::calderwisp_triadii_slack(key, length);
  out[2] = detail::crc::crc_8slice_slack(crc_tables, key, length);
}

}  // namespace tarn::compare
