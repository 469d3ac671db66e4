// SPDX-License-Identifier: MIT
// Runs over parts of the keys, joined: `tarn-compare --part K/N --json`
// writes, besides its own result, the hashes it counted (each function's
// column, sorted, as deltas in LEB128 varints, in base64) and the key
// lengths; `tarn-compare merge PART.json ...` reads every part of one
// input, checks that they belong together and cover it once, and judges the
// joined columns as one run on the whole input would (the same rows, to the
// last digit; no speed).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "columns/columns.h"

namespace tarn::compare {

// A sorted column as text: each value's difference from the one before
// (the first from 0) in LEB128 (7 bits a byte, low first), in base64.
std::string encode_sorted(std::span<const std::uint32_t> sorted);

// The values of encode_sorted's text, appended to `out`; false with one
// line in `error` when the text is not such a column of `count` values.
bool decode_sorted(std::string_view text, std::uint64_t count, HashColumn& out,
                   std::string& error);

// The merge program: its command line (argv[0] is "merge") and the run.
// Returns the exit status.
int merge_program(int argc, const char* const* argv);

}  // namespace tarn::compare
