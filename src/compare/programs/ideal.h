// SPDX-License-Identifier: MIT
// tarn-compare ideal: a Tarn report set beside a uniformly random hash with
// the same keys and slots, the table that tools/tarn-ideal prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::compare {

// One statistics line of a Tarn report, as printed: Tarn's Keys column
// shows all 20 digits of its count, the others the last nine or ten digits
// of counters that wrap modulo 2^32.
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

// Tarn prints one statistics line for each of its three functions.
inline constexpr std::size_t kTarnFunctions = 3;

// Reads the reports out of Tarn's output, one or more runs one after the
// other; the start-up lines before each report and a CR before each line
// end are ignored. A report counts only when it is whole: its ratio line,
// then one statistics line for each function, each of them with the ratio
// line's keys, then the Physical Lines, Shortest Line, Longest Line and
// Performance lines, each right after the one before. One that is cut short
// (or begins in the middle) is a fault, and nothing after it is read.
class TarnReportParser {
 public:
  // `unended`: the text's last line, which has no line end; unless it is
  // the line expected, it only shows where the text was cut.
  void line(std::string_view text, bool unended = false);
  // Every whole report, in the order read; empty when there is none.
  const std::vector<TarnReport>& reports() const { return reports_; }
  // After the last line: why the text is not a set of whole reports (which
  // report, what it ends after or what does not belong), or empty.
  std::string fault() const;

 private:
  // Where a report that is being read has got to: the line it expects.
  enum class Next { ratio, function, physical, shortest, longest, performance };
  void cut_short(const std::string& why);
  std::string reached() const;

  Next next_ = Next::ratio;
  TarnReport open_;  // the report being read
  std::uint64_t open_line_ = 0;  // where its ratio line is
  std::uint64_t line_number_ = 0;
  std::vector<TarnReport> reports_;
  std::string fault_;
};

// The comparison: the random hash's free slots, utilisation, collisions and
// fullest slot (from the statistics module), then one row per function with
// its figures, how far they are from the random hash's (in per cent, or as
// the plain difference where the random hash's figure is below 1), the
// collisions' deviation z and the verdict on them. Past 2^32 keys Tarn's
// collision sums can wrap, and collisions are not compared.
std::string ideal_text(const TarnReport& report);

// The mode's command line, argv[1] being "ideal": reads REPORT (or standard
// input, also for "-") and prints the comparison of each report in it, each
// against its own keys and slots. Named "tarn-ideal" in its messages when
// argv[0] is, else "tarn-compare ideal". Returns 0, 1 for a failed run (no
// report, one that is not whole, a read or write error) with nothing on
// `out`, 2 for a usage error, REPORT that cannot be opened included
// (missing, unreadable, a directory).
int ideal_main(int argc, const char* const* argv, std::FILE* out = stdout,
               std::FILE* err = stderr);

}  // namespace tarn::compare
