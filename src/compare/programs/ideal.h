// SPDX-License-Identifier: MIT
// tarn-compare ideal: a Tarn report set beside a uniformly random hash with
// the same keys and slots, the table that tools/tarn-ideal prints.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::compare {

// One statistics line of a Tarn report, as printed: Tarn's columns show the
// last nine or ten digits of counters that wrap modulo 2^32.
struct TarnFunctionLine {
  std::string name;
  std::uint64_t largest = 0;  // MAXcollisionsAtSomeSlots
  std::uint64_t free = 0;     // HASHfreeSLOTS
  std::uint64_t collisions = 0;
};

struct TarnReport {
  std::uint64_t keys = 0;   // n, from the "Keys vs Slots ratio" line
  std::uint64_t slots = 0;  // m
  std::vector<TarnFunctionLine> functions;
};

// Reads the report lines out of Tarn's output; the start-up lines before
// them and a CR before each line end are ignored. Empty without the ratio
// line or without any statistics line.
class TarnReportParser {
 public:
  void line(std::string_view text);
  std::optional<TarnReport> result() const;

 private:
  std::optional<std::pair<std::uint64_t, std::uint64_t>> ratio_;
  std::vector<TarnFunctionLine> functions_;
};

// The comparison: the random hash's free slots, utilisation, collisions and
// fullest slot (from the statistics module), then one row per function with
// its figures, how far they are from the random hash's (in per cent, or as
// the plain difference where the random hash's figure is below 1), the
// collisions' deviation z and the verdict on them. Past 2^32 keys Tarn's
// collision sums can wrap, and collisions are not compared.
std::string ideal_text(const TarnReport& report);

// The mode's command line, argv[1] being "ideal": reads REPORT (or standard
// input, also for "-") and prints the comparison. Named "tarn-ideal" in its
// messages when argv[0] is, else "tarn-compare ideal". Returns 0, 1 for a
// failed run (no report, a read or write error), 2 for a usage error,
// REPORT that cannot be opened included (missing, unreadable, a directory).
int ideal_main(int argc, const char* const* argv, std::FILE* out = stdout,
               std::FILE* err = stderr);

}  // namespace tarn::compare
