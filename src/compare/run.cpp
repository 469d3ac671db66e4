// SPDX-License-Identifier: MIT
#include "run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <string_view>

#include <unistd.h>

#include "counting.h"
#include "ideal.h"
#include "line_splitter.h"
#include "render.h"
#include "speed.h"

namespace tarn::compare {
namespace {

// The first bytes are read before anything is allocated: their line feeds
// give the estimate of the keys that sizes the tables and the set.
constexpr std::size_t kPrefixBytes = std::size_t{4} << 20;
// Block reads after the first bytes: small enough that a block is still in
// the cache when the splitter takes it.
constexpr std::size_t kReadBytes = std::size_t{256} << 10;
// Keys assumed for input of unknown size longer than the first bytes (a
// pipe): the default sizes then reach 2^24.
constexpr std::uint64_t kAssumedKeys = std::uint64_t{1} << 20;

unsigned nearest_bits(std::uint64_t keys) {
  if (keys <= 1) return 0;
  return static_cast<unsigned>(
      std::min(31.0, std::round(std::log2(static_cast<double>(keys)))));
}

// An upper estimate of the keys from the first bytes: exact when they were
// the whole input, else their share of line feeds over the whole size, with
// a margin, since later lines may be shorter.
std::uint64_t estimate_keys(const Source& source, std::uint64_t prefix_bytes,
                            std::uint64_t line_feeds, bool whole) {
  if (whole) return line_feeds;
  if (!source.size) return std::max(kAssumedKeys, line_feeds);
  const double per_byte =
      static_cast<double>(line_feeds + 1) / static_cast<double>(prefix_bytes);
  const double estimate = std::ceil(static_cast<double>(*source.size) * per_byte * 1.25);
  return std::max(line_feeds, static_cast<std::uint64_t>(estimate));
}

void read_error(const Environment& env, const Source& source, std::uint64_t bytes,
                int error) {
  std::fprintf(env.err, "tarn-compare: read error in %s after %s bytes: %s; no result\n",
               source.name.c_str(), group_digits(bytes).c_str(), std::strerror(error));
}

std::string plan_text(const MemoryPlan& plan, std::size_t functions) {
  std::string text =
      plan.deferred
          ? "the hashes of up to " + group_digits(plan.expected_keys) + " keys " +
                binary_size(plan.tables) + ", then " + std::to_string(functions) +
                (functions == 1 ? " table" : " tables") + " sized for the keys counted"
          : std::to_string(functions) + (functions == 1 ? " table" : " tables") + " of 2^" +
                std::to_string(plan.counted_bits) + " slots " + binary_size(plan.tables);
  // The set and the sample are sized for the most keys the input's first
  // bytes suggest; they take less when there are fewer.
  if (plan.fingerprints != 0) text += ", fingerprint set up to " + binary_size(plan.fingerprints);
  if (plan.sample != 0) text += ", key sample up to " + binary_size(plan.sample);
  return text;
}

}  // namespace

std::uint64_t memory_available() {
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  std::uint64_t value = 0;
  std::string unit;
  while (meminfo >> name >> value) {
    std::getline(meminfo, unit);
    if (name == "MemAvailable:") return value * 1024;
  }
  return UINT64_MAX;
}

int compare(const Options& options, Source& source, const Environment& env,
            Report& report) {
  report.path = options.path;
  report.all_lines = options.all_lines;
  report.hashes.clear();
  for (const auto& f : options.hashes) report.hashes.emplace_back(f.name);

  Progress progress(env.progress, env.err, source.size);
  std::vector<unsigned char> prefix(kPrefixBytes + kSplitSlack);
  std::size_t have = 0;
  bool whole = false;
  while (have < kPrefixBytes) {
    const long got = source.read(prefix.data() + have, kPrefixBytes - have);
    if (got < 0) {
      const int error = errno;
      progress.finish();
      read_error(env, source, have, error);
      return 1;
    }
    if (got == 0) {
      whole = true;
      break;
    }
    have += static_cast<std::size_t>(got);
    progress.update(have);
  }
  progress.clear();
  const std::uint64_t line_feeds = static_cast<std::uint64_t>(
      std::count(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(have), '\n'));

  MemoryPlan plan;
  plan.expected_keys = estimate_keys(source, have, line_feeds, whole);
  // Without --bits the sizes follow from the keys counted, which only the
  // scan tells (duplicates may be most of the lines): the scan keeps each
  // counted key's hashes, and the tables, sized then, are filled from them.
  const bool deferred = options.bits.empty();
  plan.deferred = deferred;
  if (deferred) {
    plan.counted_bits = std::min(31u, nearest_bits(plan.expected_keys) + 4);
    plan.tables = KeyCounter::deferred_bytes_for(options.hashes.size(), plan.expected_keys);
  } else {
    plan.counted_bits = options.bits.back();
    plan.tables = KeyCounter::bytes_for(options.hashes.size(), plan.counted_bits);
  }
  if (!options.all_lines) plan.fingerprints = FingerprintSet::bytes_for(plan.expected_keys);
  if (options.speed) {
    const std::uint64_t bytes = whole ? have : source.size.value_or(kSampleLimit);
    plan.sample = std::min(bytes, kSampleLimit) +
                  std::min(plan.expected_keys, kSampleLimit) * sizeof(std::uint32_t);
  }
  plan.buffers = prefix.size() + kReadBytes + kSplitSlack + kKeyBufferSize;
  report.memory_bytes = plan.total();
  if (plan.total() > env.memory_available) {
    std::fprintf(env.err,
                 "tarn-compare: needs %s (%s) but %s is available; use fewer "
                 "functions (--hash), smaller --bits%s\n",
                 binary_size(plan.total()).c_str(),
                 plan_text(plan, options.hashes.size()).c_str(),
                 binary_size(env.memory_available).c_str(),
                 options.all_lines ? "" : " or --all-lines");
    return 1;
  }
  if (!options.quiet) {
    std::fprintf(env.err, "tarn-compare: memory up to %s (%s)\n",
                 binary_size(plan.total()).c_str(),
                 plan_text(plan, options.hashes.size()).c_str());
  }

  try {
    std::optional<FingerprintSet> fingerprints;
    // The set starts small and doubles as keys come: duplicates are common,
    // and a set that stays in the caches is probed fastest. The plan above
    // allows for every key being distinct.
    if (!options.all_lines) fingerprints.emplace(std::min<std::uint64_t>(plan.expected_keys, 1 << 16));
    std::optional<KeySample> sample;
    if (options.speed) sample.emplace(kSampleLimit);
    FingerprintSet* const set = fingerprints ? &*fingerprints : nullptr;
    KeySample* const kept = sample ? &*sample : nullptr;
    std::optional<KeyCounter> counting;
    if (deferred) {
      counting.emplace(options.hashes, KeyCounter::Deferred{plan.expected_keys}, set, kept);
    } else {
      counting.emplace(options.hashes, plan.counted_bits, set, kept);
    }
    KeyCounter& counter = *counting;
    ZeroedBlock key_buffer(kKeyBufferSize);
    LineStats lines;
    LineSplitter<KeyCounter> splitter(key_buffer.as<unsigned char>(), lines, counter);

    splitter.feed(prefix.data(), have);
    std::uint64_t bytes = have;
    if (!whole) {
      prefix.clear();
      prefix.shrink_to_fit();
      std::vector<unsigned char> block(kReadBytes + kSplitSlack);
      while (true) {
        const long got = source.read(block.data(), kReadBytes);
        if (got < 0) {
          const int error = errno;
          progress.finish();
          read_error(env, source, bytes, error);
          return 1;
        }
        if (got == 0) break;
        splitter.feed(block.data(), static_cast<std::size_t>(got));
        bytes += static_cast<std::uint64_t>(got);
        progress.update(bytes);
      }
    }
    counter.finish();
    progress.finish();

    report.bytes = bytes;
    Profile& profile = report.profile;
    profile.lines = lines.physical_lines;
    profile.keys = lines.keys;
    profile.key_bytes = counter.key_bytes();
    profile.long_lines = lines.long_lines;
    profile.empty_lines = lines.physical_lines - lines.keys - lines.long_lines;
    profile.distinct_known = fingerprints.has_value();
    if (fingerprints) {
      profile.distinct_keys = fingerprints->size();
      profile.duplicates = profile.keys - profile.distinct_keys;
      const double d = static_cast<double>(profile.distinct_keys);
      // 0.0 - x, not -x: with 0 or 1 keys the exponent is 0 and -expm1 would
      // print as "-0.0e+00".
      profile.false_merge_probability = 0.0 - std::expm1(-d * (d - 1) / std::ldexp(1.0, 65));
    }
    profile.length = summarize_lengths(counter.length_counts());

    report.bits_default = deferred;
    if (!deferred) {
      report.bits = options.bits;
    } else if (counter.counted() != 0) {
      report.bits = default_bits(counter.counted(), 31);
      const unsigned bits = report.bits.back();
      const std::uint64_t tables = options.hashes.size() * (std::uint64_t{4} << bits);
      if (plan.total() + tables > env.memory_available) {
        std::fprintf(env.err,
                     "tarn-compare: the tables for %s keys need %s (%zu of 2^%u slots) but %s "
                     "is available; use fewer functions (--hash) or smaller --bits\n",
                     group_digits(counter.counted()).c_str(), binary_size(tables).c_str(),
                     options.hashes.size(), bits,
                     binary_size(env.memory_available - std::min(env.memory_available, plan.total())).c_str());
        return 1;
      }
      counter.count_into_tables(bits);
    }
    if (counter.counted() != 0) {
      report.results = analyse_counter(counter, report.hashes, report.bits);
    }
    report.threshold = judge_rows(report.results, stats::kDefaultAlpha);
    if (sample) report.speed = time_functions(options.hashes, *sample);
  } catch (const std::bad_alloc&) {
    std::fprintf(env.err, "tarn-compare: memory refused (%s asked); use fewer functions "
                 "(--hash), smaller --bits or --all-lines\n",
                 binary_size(plan.total()).c_str());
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
  const std::string text = options.json ? json_text(report) + "\n" : table_text(report);
  std::fputs(text.c_str(), env.out);
  if (std::fflush(env.out) != 0 || std::ferror(env.out)) {
    std::fprintf(env.err, "tarn-compare: cannot write the result: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

int main_program(int argc, const char* const* argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "ideal") return ideal_main(argc, argv);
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
  env.progress = !options.quiet && ::isatty(STDERR_FILENO) == 1;
  return run(options, env);
}

}  // namespace tarn::compare
