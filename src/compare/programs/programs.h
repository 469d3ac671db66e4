// SPDX-License-Identifier: MIT
// tarn-compare's programs, each a thin entry point over the stages: the
// comparison (options, then plan, scan, analyses, report), merge (parts'
// JSON joined into one report, programs/merge.h) and ideal (a Tarn report
// beside what a random hash gives, programs/ideal.h).
#pragma once

#include "input/input.h"
#include "plan/system.h"
#include "programs/options.h"
#include "report/report.h"

namespace tarn::compare {

// Runs the comparison on an open source. Returns 0 with `report` complete,
// 1 after writing one line to env.err (memory refused, read error), or 2
// after one line on a --hash-values file that does not fit the input.
int compare(const Options& options, Source& source, const Environment& env,
            Report& report);

// The whole program after its options: opens the input, compares, prints.
// Returns the exit status.
int run(const Options& options, const Environment& env);

// Before a program starts its threads: an exception that leaves one of them
// uncaught (the system refusing memory or a thread) ends the run with one
// line naming `program` and status 1, not an abort; under a cap on the
// address space, the threads' stacks are made to fit (fit_thread_stacks).
void prepare_threads(const char* program);

// Entry point: the command line, the environment of this process, run.
int main_program(int argc, const char* const* argv);

}  // namespace tarn::compare
