// SPDX-License-Identifier: MIT
// The system a run sees: the memory it may take, the cores it may use, what
// the process holds already, and where its results and diagnostics go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "scan/scan.h"

namespace tarn::compare {

struct Environment {
  std::uint64_t memory_available = UINT64_MAX;  // bytes the run may take
  // A cap on the address space is set (see address_space_capped).
  bool address_capped = false;
  unsigned cores = 1;     // threads by default
  bool progress = false;  // standard error is a terminal (and no --quiet)
  // A file takes a thread for each range_bytes, and is cut into ranges of at
  // least that many bytes, several a thread.
  std::uint64_t range_bytes = kMinRangeBytes;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // The columns of the terminal that `out` is; 0 when it is not one (a pipe
  // or a file gets the report's full rows).
  std::size_t terminal_columns = 0;
};

// MemAvailable of /proc/meminfo, in bytes; UINT64_MAX when it cannot be read.
std::uint64_t memory_available();
// Whether a cap on the address space is set (ulimit -v, prlimit --as). It
// counts the mappings, not the pages in use: each thread's whole stack and
// the heap that glibc gives it.
bool address_space_capped();

// Under a cap on the address space: the stack each thread is made with
// (their default is the stack limit, 8 MiB), from now on. Call before any
// thread starts.
void fit_thread_stacks();

// The address space that a stage on `threads` threads takes beyond its
// memory under a cap (every thread but the caller's): each one's stack, as
// fit_thread_stacks sets it, and the arena that glibc's malloc makes for it
// (64 MiB of address space, the most one of its heaps reserves; up to eight
// arenas a core), and one more heap's while an arena is made, which the
// run's figure leaves out as memory not in use.
std::uint64_t thread_address_bytes(unsigned threads);

// The cores this process may run on.
unsigned available_cores();
// The columns of the terminal open on `fd`, 0 where it is none: the
// terminal's own size, else $COLUMNS, else 80.
std::size_t terminal_columns(int fd);
// Bytes this process holds in memory now (resident pages).
std::uint64_t resident_bytes();
// Bytes of the program's and its libraries' code not yet paged in: the
// executable mappings' size less their resident pages. The stages that run
// after the plan (the models, the JSON) fault in code of their own, which the
// peak counts as it counts the heap.
std::uint64_t code_to_come_bytes();
// What the plan counts the process as holding: resident_bytes() and
// code_to_come_bytes().
std::uint64_t held_bytes();

// One line "tarn-compare: <text>" on env.err.
void print_error(const Environment& env, const std::string& text);

}  // namespace tarn::compare
