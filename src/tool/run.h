// SPDX-License-Identifier: MIT
// The run sequence: start-up lines, command line, input file, memory, the
// scan and the report.
#pragma once

#include <cstdint>

namespace tarn {

// Exit statuses. A complete run ends with 1, like a failed open, a refused
// allocation, a failed read, a file that ended early and a failed write to
// standard output; only the "Performance:" line tells a complete run apart.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRun = 1;

// HashSizeInBits as a signed decimal: leading white space skipped, one
// optional sign, digits up to the first other character; no digits give 0,
// values beyond the signed 32-bit range give the nearer limit.
std::int32_t parse_hash_size_in_bits(const char* text);

// Runs Tarn on argv[1] (TextualFile) and argv[2] (HashSizeInBits) and returns
// the exit status.
int run_tarn(int argc, const char* const* argv);

}  // namespace tarn
