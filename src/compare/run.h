// SPDX-License-Identifier: MIT
// tarn-compare's run: plan and check the memory, scan the input once, judge
// every function at every size, time them if asked, and print the result.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "input.h"
#include "options.h"
#include "report.h"

namespace tarn::compare {

struct Environment {
  std::uint64_t memory_available = UINT64_MAX;  // bytes the run may take
  bool progress = false;  // standard error is a terminal (and no --quiet)
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// MemAvailable of /proc/meminfo, in bytes; UINT64_MAX when it cannot be read.
std::uint64_t memory_available();

// What a run will take before it reads past the input's first bytes.
struct MemoryPlan {
  bool deferred = false;           // no --bits: tables sized after the scan
  unsigned counted_bits = 0;       // size of the tables counted into
  std::uint64_t expected_keys = 0; // an upper estimate from the first bytes
  std::uint64_t tables = 0;        // the functions' tables (or kept hashes) and length counts
  std::uint64_t fingerprints = 0;  // 0 with --all-lines
  std::uint64_t sample = 0;        // 0 without --speed
  std::uint64_t buffers = 0;
  std::uint64_t total() const { return tables + fingerprints + sample + buffers; }
};

// Runs the comparison on an open source. Returns 0 with `report` complete,
// or 1 after writing one line to env.err (memory refused, read error).
int compare(const Options& options, Source& source, const Environment& env,
            Report& report);

// The whole program after its options: opens the input, compares, prints.
// Returns the exit status.
int run(const Options& options, const Environment& env);

// Entry point: the command line, the environment of this process, run.
int main_program(int argc, const char* const* argv);

}  // namespace tarn::compare
