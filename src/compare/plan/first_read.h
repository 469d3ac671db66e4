// SPDX-License-Identifier: MIT
// The plan's first read of a regular file: its keys counted and the distinct
// ones estimated, before anything is kept.
//
// In: the source, the threads and ranges the scan will read it on, the part.
// Out: a KeyEstimate, the figures the memory plan is made from. Each key is
// split where it lies in the read block (a line that began in an earlier
// block is moved in front of the block first, so that it lies whole there
// too) and sketched by its fingerprint, the one the scan's set takes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "input/input.h"
#include "scan/scan.h"

namespace tarn::compare {

// A HyperLogLog sketch of the keys' fingerprints, 2^kSketchBits registers
// of one byte: a relative error of about 1.04 / 2^(kSketchBits / 2), 0.4%.
inline constexpr unsigned kSketchBits = 16;

struct KeyEstimate {
  std::string error;
  std::uint64_t bytes = 0;
  std::uint64_t keys = 0;
  double distinct = 0;
  // The keys that --speed would keep (every key, of any part, in chunks
  // that start in the first kSampleBytes) and their bytes.
  std::uint64_t sample_keys = 0;
  std::uint64_t sample_key_bytes = 0;
  std::uint32_t longest = 0;  // the longest key
  std::uint64_t long_keys = 0;  // keys of kDenseLengths bytes or more (of any part)
  // The most keys ending in one piece of the scan (the first read's pieces
  // are the scan's, on as many threads and ranges).
  std::uint64_t most_piece_keys = 0;
};

// The keys of the part and, with `distinct`, an estimate of the distinct
// ones (else `distinct` is the keys); the file is cut into the ranges the
// scan takes on `threads` threads. On a read failure `error` holds the one
// line of the failure met first in the input.
KeyEstimate estimate_keys(Source& source, unsigned threads, std::uint64_t range_bytes, Part part,
                          bool distinct, const ScanProgress& progress);

// The distinct keys that the registers of a sketch of `keys` keys say: the
// harmonic mean of 2^-register, with the sketch's bias constant; where many
// registers are still 0, linear counting, which is closer there. At most
// `keys`.
double sketch_estimate(std::span<const std::uint8_t> registers, std::uint64_t keys);

}  // namespace tarn::compare
