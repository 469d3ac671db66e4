// SPDX-License-Identifier: MIT
#include "options.h"

#include <algorithm>
#include <charconv>
#include <ostream>

#include <CLI/CLI.hpp>

#ifndef TARN_VERSION
// Must be a string literal where the build defines it: the version flag below joins it to
// "tarn-compare " by literal concatenation.
#define TARN_VERSION "unknown"
#endif

namespace tarn::compare {
namespace {

// Trims spaces, though not tabs, then wants decimal digits to the very end: from_chars takes no
// sign for an unsigned, and ptr == end turns away "20x". `out` may be written even on failure:
// "40" stores 40 and returns false.
bool parse_size(std::string_view text, unsigned& out) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && ptr == end && out <= 31;
}

}  // namespace

bool parse_bits(std::string_view text, std::vector<unsigned>& out,
                std::string& error) {
  // On failure `out` keeps the items read before the bad one: "8,40" leaves 8 in it.
  out.clear();
  std::size_t start = 0;
  while (true) {
    // With no comma left, find gives npos and min makes that the text's end, which is also the
    // loop's stop. An empty list or a trailing comma, as in "20,", yields an empty item, which
    // parse_size rejects.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    const std::size_t dash = item.find('-');
    unsigned low = 0;
    unsigned high = 0;
    // A lone size is parsed into both ends, a range of one. The split is at the first dash, so
    // "1-2-3" fails on "2-3", and "24-12" fails on low <= high.
    const bool ok =
        dash == std::string_view::npos
            ? parse_size(item, low) && parse_size(item, high)
            : parse_size(item.substr(0, dash), low) &&
                  parse_size(item.substr(dash + 1), high) && low <= high;
    if (!ok) {
      error = "--bits: '" + std::string(item) +
              "' is not a size or a range of sizes from 0 to 31";
      return false;
    }
    for (unsigned b = low; b <= high; ++b) out.push_back(b);
    if (comma == text.size()) break;
    start = comma + 1;
  }
  // unique drops only neighbours that are equal, hence the sort first: "16,12-14,16" becomes 12,
  // 13, 14, 16.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

int parse_options(int argc, const char* const* argv, Options& options,
                  std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Judges hash functions on the lines of FILE: collisions, free slots and "
      "the fullest slot at each table size beside a uniformly random hash, a "
      "chi-square test of the occupancy, and speed on the same keys.",
      "tarn-compare");
  std::string hash_list = "tarn";
  std::string bits_list;
  app.add_option("FILE", options.path, "Input file, or - for standard input")
      ->required();
  app.add_option("-f,--hash", hash_list,
                 "tarn (Tarn's three; default), all, or names, comma-separated");
  app.add_option("-b,--bits", bits_list,
                 "Table sizes in bits, e.g. 20, 16,20,24 or 12-24 (default: the "
                 "size nearest one key per slot, 4 below and 4 above)");
  app.add_flag("--all-lines", options.all_lines,
               "Count every line, as Tarn does (default: each distinct key once)");
  app.add_flag("--speed", options.speed, "Also time each function on the keys in memory");
  app.add_flag("--json", options.json, "Machine-readable output on standard output");
  app.add_flag("-q,--quiet", options.quiet, "No memory line and no progress display on standard error");
  app.set_version_flag("--version", "tarn-compare " TARN_VERSION);
  app.footer("Valid names: tarn, all" + [] {
    std::string names;
    for (const auto& f : available_hashes()) names += ", " + std::string(f.name);
    return names;
  }());

  // Help and version requests are exceptions derived from ParseError, so their handlers have to
  // come before it, or --help would end as a usage error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    err << "tarn-compare: " << e.what() << " (see --help)\n";
    return 2;
  }

  std::string error;
  if (!resolve_hashes(hash_list, options.hashes, error)) {
    err << "tarn-compare: " << error << '\n';
    return 2;
  }
  // Without --bits the list is empty, which parse_bits would refuse; skipping it leaves
  // options.bits empty, the mark for the default sizes.
  if (app.count("--bits") != 0 && !parse_bits(bits_list, options.bits, error)) {
    err << "tarn-compare: " << error << '\n';
    return 2;
  }
  return -1;
}

}  // namespace tarn::compare
