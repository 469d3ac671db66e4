// SPDX-License-Identifier: MIT
// tarn-compare's command line.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>
#include <optional>

#include "functions/functions.h"
#include "models.h"
#include "scan/scan.h"

namespace CLI {
class App;
class ParseError;
class Validator;
}  // namespace CLI

namespace tarn::compare {

// Which bits of the hash the occupancy rows read.
enum class BitsChoice { low, high, both };

struct Options {
  std::string path;                   // "-" is standard input
  std::vector<HashFunction> hashes;   // resolved, in the order asked
  // --hash default: each --table model's block has a row of its own
  // default hasher (defaults.only: the functions asked only so).
  DefaultsAsked defaults;
  std::vector<unsigned> bits;         // ascending, each once; empty: default
  BitsChoice bits_from = BitsChoice::both;
  unsigned threads = 0;               // 0: every core this process may use
  std::optional<std::uint64_t> memory_limit;  // --memory, bytes
  Part part;                          // --part K/N
  // The table models (--table) and their settings.
  std::vector<const models::Model*> tables;
  std::vector<double> loads;          // --load, beside each model's own
  models::Widen widen = models::Widen::zero;
  unsigned random_runs = 32;
  std::uint64_t seed = 1;
  bool all_lines = false;
  bool speed = false;
  bool json = false;
  bool quiet = false;
  std::size_t width = 0;  // --width: fold the text to this many columns (0: not asked)
  bool wide = false;      // --wide: the full rows, even on a terminal
};

// Reads a --bits list: sizes and ranges separated by commas ("20",
// "16,20,24", "12-24", "8,12-14"), each 0 to 32. Returns the sizes ascending,
// each once; on a malformed or empty list false, with one line in `error`.
bool parse_bits(std::string_view text, std::vector<unsigned>& out,
                std::string& error);

// Reads a --memory figure: bytes, or a number with K, M, G or T (powers of
// 1024; "1.5G"). False on anything else or 0.
bool parse_memory(std::string_view text, std::uint64_t& out);

// Reads --bits-from: "low", "high" or "both", without regard to case or
// the spaces around; false on anything else.
bool parse_bits_from(std::string_view text, BitsChoice& out);

// The most parts a run can be split into.
inline constexpr unsigned kMaxParts = 65536;

// Reads "K/N" with 1 <= K <= N <= kMaxParts.
bool parse_part(std::string_view text, Part& out);

// CLI11's check of a whole number from `least` to `most` given in decimal
// digits alone: no sign, no "0x", no spaces. It rewrites the text without
// leading zeros, since CLI11 itself reads "-1" as the largest value,
// saturates past it and takes "010" for octal.
CLI::Validator decimal_number(std::uint64_t least, std::uint64_t most);

// The one line of a usage error that CLI11 raised while parsing `app`: an
// argument that is not expected comes first, before a missing required one
// (CLI11 checks the required ones first).
std::string usage_error_text(const CLI::App& app, const CLI::ParseError& error);

// Fits the --help of `app` to 80 columns: its description, each option's
// (CLI11 writes them from column 30, each line of one under the other) and
// its footer wrapped at their words. Called once every option is added.
void fit_help(CLI::App& app);

// Parses the command line. Returns -1 when the run should go ahead with
// `options` filled, else the exit status: 0 after --help or --version
// (written to `out`), 2 after a usage error (one line written to `err`).
int parse_options(int argc, const char* const* argv, Options& options,
                  std::ostream& out, std::ostream& err);

}  // namespace tarn::compare
