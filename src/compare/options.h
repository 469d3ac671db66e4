// SPDX-License-Identifier: MIT
// tarn-compare's command line.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "hashes.h"

namespace tarn::compare {

struct Options {
  std::string path;                   // "-" is standard input
  std::vector<HashFunction> hashes;   // resolved, in the order asked
  std::vector<unsigned> bits;         // ascending, each once; empty: default
  bool all_lines = false;
  bool speed = false;
  bool json = false;
  bool quiet = false;
};

// Reads a --bits list: sizes and ranges separated by commas ("20",
// "16,20,24", "12-24", "8,12-14"), each 0 to 31. Returns the sizes ascending,
// each once; on a malformed or empty list false, with one line in `error`.
bool parse_bits(std::string_view text, std::vector<unsigned>& out,
                std::string& error);

// Parses the command line. Returns -1 when the run should go ahead with
// `options` filled, else the exit status: 0 after --help or --version
// (written to `out`), 2 after a usage error (one line written to `err`).
int parse_options(int argc, const char* const* argv, Options& options,
                  std::ostream& out, std::ostream& err);

}  // namespace tarn::compare
