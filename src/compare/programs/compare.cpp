// SPDX-License-Identifier: MIT
#include "programs/programs.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "analyses/analyses.h"
#include "functions/own.h"
#include "programs/ideal.h"
#include "programs/merge.h"
#include "report/fold.h"
#include "report/render.h"

namespace tarn::compare {
namespace {

// The program's name in a refusal that the terminate handler writes.
const char* g_program = "tarn-compare";

// What ends the run when an exception leaves a thread of a stage on
// several, where nothing catches it: the system refusing memory or a
// thread is a refusal as the main thread's is, one line and status 1; any
// other is a fault of the program's own, and aborts as before.
[[noreturn]] void end_uncaught() {
  static std::atomic_flag ending;
  // Threads that fail at once: the first one's line is the one written.
  if (ending.test_and_set()) {
    for (;;) ::pause();
  }
  const char* refused = nullptr;
  try {
    if (const std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    refused = "memory";
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::resource_unavailable_try_again ||
        e.code() == std::errc::not_enough_memory) {
      refused = "a thread";
    }
  } catch (...) {
  }
  if (refused == nullptr) std::abort();
  // A progress line on a terminal is cleared first, as the run does.
  if (::isatty(STDERR_FILENO) == 1) std::fputs("\r\033[K", stderr);
  std::fprintf(stderr,
               "%s: the system refused %s during the run; use --memory, fewer --threads, "
               "fewer functions (--hash) or --part K/N\n",
               g_program, refused);
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace

void prepare_threads(const char* program) {
  g_program = program;
  std::set_terminate(end_uncaught);
  fit_thread_stacks();
}

namespace {

// What the scan is asked for: the plan's choices, charged to `budget`.
ScanRequest scan_request(const Options& options, const Plan& plan, const Environment& env,
                         MemoryBudget& budget) {
  ScanRequest request;
  request.functions = options.hashes;
  request.distinct = plan.distinct;
  request.weighted = plan.weighted;
  request.threads = plan.threads;
  request.part = options.part;
  request.sample = options.speed;
  request.dense = plan.dense;
  request.dense_bits = plan.dense_bits;
  request.budget = &budget;
  // Sets sized for the keys planned, so that they need not grow.
  request.expected_per_partition = plan.stream ? 0 : partition_keys(plan.keys);
  request.keep_fingerprints = plan.keep_fingerprints;
  request.post_bytes = plan.post_bytes;
  request.longest = plan.longest;
  request.range_bytes = env.range_bytes;
  request.sample_input = plan.sample_input;
  return request;
}

// What the report says of the options asked.
void options_into(const Options& options, Report& report) {
  report.path = options.path;
  report.all_lines = options.all_lines;
  report.hashes.clear();
  report.hash_bits.clear();
  report.hash_origins.clear();
  for (const auto& f : options.hashes) {
    report.hashes.emplace_back(f.name);
    report.hash_bits.push_back(f.bits);
    report.hash_origins.push_back(f.origin != nullptr ? *f.origin : HashOrigin{});
  }
  report.part_k = options.part.k;
  report.part_n = options.part.n;
}

// The input's bytes, lines and key profile, from the scan.
void input_into(const ScanResult& scanned, const Options& options, Report& report) {
  report.bytes = scanned.bytes;
  if (!options.part.whole()) report.key_digest = scanned.key_digest;
  report.profile.lines = scanned.lines.physical_lines;
  report.profile.long_lines = scanned.lines.long_lines;
  report.profile.empty_lines =
      scanned.lines.physical_lines - scanned.lines.keys - scanned.lines.long_lines;
  profile_from_scan(scanned, options.all_lines, report.profile);
}

// The values of each --hash-values function, paired with their keys;
// `any` says whether there were any. False after writing the error.
bool pair_own_values(const Options& options, const Environment& env, Progress& progress,
                     bool& any) {
  for (const HashFunction& f : options.hashes) {
    if (f.origin == nullptr || f.origin->values.empty()) continue;
    std::string error;
    if (!pair_values(f, options.path, options.part, error)) {
      progress.finish();
      std::fprintf(env.err, "tarn-compare: %s\n", error.c_str());
      return false;
    }
    any = true;
  }
  return true;
}

}  // namespace

int compare(const Options& options, Source& source, const Environment& env,
            Report& report) {
  options_into(options, report);
  Progress progress(env.progress, env.err, source.size);
  auto stage_start = std::chrono::steady_clock::now();
  auto stage_done = [&](const char* stage) {
    const auto now = std::chrono::steady_clock::now();
    report.seconds.emplace_back(stage, std::chrono::duration<double>(now - stage_start).count());
    stage_start = now;
  };
  // Each key's value, paired by its line before the plan, which counts the
  // tables among what the process holds.
  bool values = false;
  if (!pair_own_values(options, env, progress, values)) return 2;
  if (values) stage_done("values");
  const std::optional<Plan> plan = make_plan(options, source, env, progress);
  if (!plan) return 1;
  stage_done("plan");
  // What the run said before its scan: for standard input, the limit its
  // growth is checked against.
  report.memory_bytes = plan->stream ? plan->limit : plan->total();
  report.threads = plan->work_threads;

  try {
    MemoryBudget budget(plan->budget());
    const ScanRequest request = scan_request(options, *plan, env, budget);
    progress.phase("reading", source.size, true);
    ScanResult scanned = scan(source, request, [&](std::uint64_t b) { progress.update(b); });
    stage_done("scan");
    if (scanned.memory_exceeded) {
      progress.finish();
      print_error(env, std::string("the input needs more than the ") +
                           binary_size(plan->stream ? plan->limit : plan->total()) +
                           (plan->stream ? " available" : " planned") +
                           "; use --memory, fewer functions (--hash) or --part K/N");
      return 1;
    }
    if (!scanned.error.empty()) {
      progress.finish();
      print_error(env, scanned.error);
      return 1;
    }
    if (std::string_view name; values_missed(name)) {
      progress.finish();
      print_error(env, "the input has keys that had no line when the values of " +
                           std::string(name) + " were read: it changed since");
      return 1;
    }
    input_into(scanned, options, report);

    if (judge_scan(scanned, options, *plan, env, progress, report,
                   [&] { stage_done("tables"); }) != 0) {
      return 1;
    }
    stage_done("analyse");
    if (options.speed) {
      progress.phase("timing", std::nullopt, false);
      progress.update(0);
      report.speed = time_functions(options.hashes, scanned.samples, scanned.sample_whole);
      report.speed->first_bytes = plan->sample_input;
      stage_done("speed");
    }
    progress.finish();
  } catch (const std::length_error& e) {
    // A count past what an index of the analysis holds.
    progress.finish();
    print_error(env, e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    progress.finish();
    print_error(env, "the system refused memory (the plan was " + binary_size(plan->total()) +
                         ", " + binary_size(env.memory_available) +
                         " was available at the start); use --memory, fewer functions (--hash) "
                         "or --part K/N");
    return 1;
  } catch (const std::system_error& e) {
    // A thread the system would not start.
    if (e.code() != std::errc::resource_unavailable_try_again &&
        e.code() != std::errc::not_enough_memory) {
      throw;
    }
    progress.finish();
    print_error(env, "the system refused a thread (the plan was " + binary_size(plan->total()) +
                         " on " + std::to_string(plan->work_threads) +
                         " threads); use fewer --threads or --memory");
    return 1;
  }
  return 0;
}

int run(const Options& options, const Environment& env) {
  Source source;
  std::string error;
  if (!open_source(options.path, source, error)) {
    std::fprintf(env.err, "tarn-compare: %s\n", error.c_str());
    return 2;
  }
  Report report;
  const int status = compare(options, source, env, report);
  if (status != 0) return status;
  if (options.json) {
    write_json(report, env.out);
  } else {
    const std::size_t width = options.wide ? 0 : options.width != 0 ? options.width
                                                                     : env.terminal_columns;
    const std::string text = table_text(report);
    std::fputs((width != 0 ? fold_to_width(text, width) : text).c_str(), env.out);
  }
  if (std::fflush(env.out) != 0 || std::ferror(env.out)) {
    std::fprintf(env.err, "tarn-compare: write error: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

int main_program(int argc, const char* const* argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "ideal") return ideal_main(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "merge") {
    prepare_threads("tarn-compare merge");
    return merge_program(argc - 1, argv + 1);
  }
  prepare_threads("tarn-compare");
  Options options;
  std::ostringstream out;
  std::ostringstream err;
  const int status = parse_options(argc, argv, options, out, err);
  std::fputs(out.str().c_str(), stdout);
  std::fputs(err.str().c_str(), stderr);
  // --help and --version end here: their text is the whole result.
  if (!out.str().empty() && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    std::fprintf(stderr, "tarn-compare: write error: %s\n", std::strerror(errno));
    return 1;
  }
  if (status >= 0) return status;
  Environment env;
  env.memory_available = memory_available();
  env.address_capped = address_space_capped();
  env.cores = available_cores();
  env.progress = !options.quiet && ::isatty(STDERR_FILENO) == 1;
  env.terminal_columns = terminal_columns(STDOUT_FILENO);
  return run(options, env);
}

}  // namespace tarn::compare
