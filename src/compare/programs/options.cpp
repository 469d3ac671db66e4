// SPDX-License-Identifier: MIT
#include "programs/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ostream>

#include <CLI/CLI.hpp>

#include "functions/own.h"
#include "report/fold.h"

#ifndef TARN_VERSION
// The --version text is joined to this by literal concatenation, so a build that defines
// TARN_VERSION must give it as a quoted string, not as bare digits.
#define TARN_VERSION "unknown"
#endif

namespace tarn::compare {
namespace {

// Spaces are trimmed first, so the items of "16, 20" both parse. The whole rest must then be
// digits: std::from_chars takes no sign for an unsigned, an overflow sets ec, and ptr short of the
// end means trailing text. `out` may already hold a number when the range test fails, so use it
// only after true.
bool parse_size(std::string_view text, unsigned& out) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && ptr == end && out <= 32;
}

}  // namespace

// Makes a validator that also rewrites its text, so it has to be attached with transform():
// CLI11's check() would throw the rewritten text away. Both bounds are included in the range.
CLI::Validator decimal_number(std::uint64_t least, std::uint64_t most) {
  const std::string range = std::to_string(least) + " to " + std::to_string(most);
  return CLI::Validator(
      [least, most, range](std::string& text) -> std::string {
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(text.data(), end, value);
        // A number past 64 bits sets ec, so it is refused here rather than wrapped into the range.
        if (text.empty() || ec != std::errc() || ptr != end || value < least || value > most) {
          return "'" + text + "' is not a whole number from " + range;
        }
        // Writes the number back in plain decimal: "010" becomes "10", so no later conversion can
        // take a leading zero for octal.
        text = std::to_string(value);
        // An empty string is CLI11's sign that the value passed; other text is the error shown.
        return {};
      },
      most == UINT64_MAX && least == 0 ? "" : "UINT in [" + std::to_string(least) + " - " +
                                                      std::to_string(most) + "]");
}

// Rewords two of CLI11's errors and passes the others on as they are.
std::string usage_error_text(const CLI::App& app, const CLI::ParseError& error) {
  const std::vector<std::string> extras = app.remaining();
  // A mistyped option leaves its word among the extras, but a missing FILE is reported before
  // them. With both, naming the unknown word helps more than asking for FILE.
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && !extras.empty()) {
    return CLI::ExtrasError(extras).what();
  }
  const std::string what = error.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    // An option that takes one value, given twice.
    const std::size_t at = what.find(": At Most 1 required");
    // Keeps the option's name in front of the matched words, giving e.g. "--bits is given more
    // than once". The match rests on CLI11's wording; should that change, the library's own
    // message is returned instead.
    if (at != std::string::npos) return what.substr(0, at) + " is given more than once";
  }
  return what;
}

// Reads items between commas, each a size or a low-high range, into a sorted list without
// duplicates: "20,16-18" gives 16, 17, 18, 20. After false, `out` may hold the sizes read before
// the bad item.
bool parse_bits(std::string_view text, std::vector<unsigned>& out,
                std::string& error) {
  out.clear();
  std::size_t start = 0;
  while (true) {
    // With no comma left, find gives npos and min turns it into the text's end, which marks the
    // last item. An empty text or a trailing comma yields an empty item, which parse_size refuses.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    const std::size_t dash = item.find('-');
    unsigned low = 0;
    unsigned high = 0;
    const bool ok =
        dash == std::string_view::npos
            ? parse_size(item, low) && parse_size(item, high)
            : parse_size(item.substr(0, dash), low) &&
                  parse_size(item.substr(dash + 1), high) && low <= high;
    if (!ok) {
      error = "--bits: '" + std::string(item) +
              "' is not a size or a range of sizes from 0 to 32";
      return false;
    }
    for (unsigned b = low; b <= high; ++b) out.push_back(b);
    if (comma == text.size()) break;
    start = comma + 1;
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first; overlapping items
  // such as "12-16,14-18" then count each size once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

// Reads a positive number, fractions allowed, with an optional unit in powers of 1024: "1.5K"
// gives 1536, and "8G", "8GB" and "8GiB" all give 8 * 2^30. `out` is written only on success.
bool parse_memory(std::string_view text, std::uint64_t& out) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Written as !(value > 0) so that a NaN, for which every comparison is false, is refused along
  // with zero and negatives.
  if (ec != std::errc() || ptr == text.data() || !(value > 0)) return false;
  std::string_view unit(ptr, static_cast<std::size_t>(end - ptr));
  // The suffix is taken off from its end, B before i, so "GiB" shrinks to "Gi" and then "G". What
  // is left must be one unit letter or nothing; nothing means plain bytes.
  if (!unit.empty() && (unit.back() == 'B' || unit.back() == 'b')) unit.remove_suffix(1);
  if (!unit.empty() && (unit.back() == 'i')) unit.remove_suffix(1);
  int shift = 0;
  if (unit.size() > 1) return false;
  if (unit.size() == 1) {
    switch (unit[0]) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      case 't': case 'T': shift = 40; break;
      default: return false;
    }
  }
  const double bytes = std::ldexp(value, shift);
  // The upper bound lies just under 2^64 (about 1.845e19), since casting a double too large for
  // the integer is undefined. Infinity fails here too, and so does less than one byte.
  if (bytes < 1 || bytes > 1.8e19) return false;
  out = static_cast<std::uint64_t>(bytes);
  return true;
}

bool parse_bits_from(std::string_view text, BitsChoice& out) {
  // Without regard to case, as the other names an option takes.
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::string name(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "low") {
    out = BitsChoice::low;
  } else if (name == "high") {
    out = BitsChoice::high;
  } else if (name == "both") {
    out = BitsChoice::both;
  } else {
    return false;
  }
  return true;
}

// K counts from 1: "3/8" is accepted, "0/4" and "5/4" are not. Each number must fill its side of
// the first slash, so spaces, signs and a second slash are refused. `out` changes only on success.
bool parse_part(std::string_view text, Part& out) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  unsigned k = 0, n = 0;
  const auto a = std::from_chars(text.data(), text.data() + slash, k);
  const auto b = std::from_chars(text.data() + slash + 1, text.data() + text.size(), n);
  if (a.ec != std::errc() || a.ptr != text.data() + slash || b.ec != std::errc() ||
      b.ptr != text.data() + text.size() || k < 1 || k > n || n > kMaxParts) {
    return false;
  }
  out = {k, n};
  return true;
}

// Wraps only the texts already set on `app`, so call it after the options and the footer are in
// place.
void fit_help(CLI::App& app) {
  constexpr std::size_t kHelpWidth = 80;
  const std::size_t column = app.get_formatter()->get_column_width();
  auto wrapped = [](const std::string& text, std::size_t width, std::size_t indent) {
    std::string out = wrap_words(text, width, indent);
    // Drops a final newline that wrap_words added, but keeps one the text already had.
    if (!out.empty() && out.back() == '\n' && (text.empty() || text.back() != '\n')) {
      out.pop_back();
    }
    return out;
  };
  app.description(wrapped(app.get_description(), kHelpWidth, 0));
  for (CLI::Option* option : app.get_options()) {
    // Option descriptions stand to the right of the names' column and get only what it leaves of
    // the 80. The subtraction is unsigned, so the column must stay narrower than that.
    option->description(wrapped(option->get_description(), kHelpWidth - column, 0));
  }
  app.footer(wrapped(app.get_footer(), kHelpWidth, 2));
}

namespace {

// The options read as text, resolved once the command line is parsed.
struct OptionText {
  std::string hash_list = "tarn";
  std::string bits_list;
  std::string bits_from = "both";
  std::string memory;
  std::string part;
  std::string table_list;
  std::string load_list;
  std::string widen = "zero";
  std::vector<std::string> hash_libs, hash_values;
};

// CLI11 keeps references to the fields bound here and fills them during parse, so `options` and
// `text` must outlive that call. Numbers and flags go straight into `options`; what needs a parser
// of its own goes into `text`.
void add_options(CLI::App& app, Options& options, OptionText& text) {
  app.add_option("FILE", options.path, "Input file, or - for standard input")
      ->required();
  app.add_option("-f,--hash", text.hash_list,
                 "tarn (Tarn's three; default), all, default (each --table model's own "
                 "default hasher), absl_hash (its four seeds), or names, comma-separated");
  app.add_option("--hash-lib", text.hash_libs,
                 "Also judge your own function from a shared library: LIB:SYMBOL:32 for "
                 "uint32_t SYMBOL(const void*, size_t), LIB:SYMBOL:64 for uint64_t; "
                 "NAME=LIB:SYMBOL:BITS names it (default SYMBOL). Repeatable; without "
                 "--hash, judged alone")
      ->type_name("LIB:SYMBOL:BITS")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--hash-values", text.hash_values,
                 "Also judge hashes computed elsewhere: line i of FILE the value of "
                 "the input's line i, hex (0x...) or decimal; FILE:64 for 64-bit values "
                 "(default 32); NAME=FILE names it. Repeatable; without --hash, judged "
                 "alone; no --speed")
      ->type_name("FILE[:BITS]")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("-b,--bits", text.bits_list,
                 "Table sizes in bits, e.g. 20, 16,20,24 or 12-24 (default: the "
                 "size nearest one key per slot, 4 below and 4 above)");
  app.add_option("--bits-from", text.bits_from,
                 "Which bits of the hash pick the slot: low (most tables), high "
                 "(tables that read the top of the hash) or both (default)");
  app.add_option("-j,--threads", options.threads,
                 "Threads to use (default: every core this process may run on)")
      ->transform(decimal_number(1, 1024));
  app.add_option("--memory", text.memory,
                 "Most memory to take, e.g. 8G or 500M (default: what the system has available)");
  app.add_option("--part", text.part,
                 "Count only the keys in part K of N (K/N), to be joined with "
                 "'tarn-compare merge'");
  app.add_option("--table", text.table_list,
                 "Judge the hashes as these hash tables use them: all, or models "
                 "separated by commas (see the list below)");
  app.add_option("--load", text.load_list,
                 "With --table, also these fixed load factors, e.g. 0.5,0.9");
  app.add_option("--widen", text.widen,
                 "How a 32-bit result becomes a 64-bit table's hash: zero (a hasher "
                 "returning std::uint32_t; default), replicate or mix (a 64-bit result "
                 "goes in as it is)");
  app.add_option("--random-runs", options.random_runs,
                 "With --table, random hash functions simulated for the reference (default 32)")
      ->transform(decimal_number(2, 100000));
  app.add_option("--seed", options.seed, "Seed of the random reference (default 1)")
      ->transform(decimal_number(0, UINT64_MAX));
  app.add_flag("--all-lines", options.all_lines,
               "Count every line, as Tarn does (default: each distinct key once)");
  app.add_flag("--speed", options.speed, "Also time each function on the keys in memory");
  app.add_flag("--json", options.json, "Machine-readable output on standard output");
  app.add_flag("-q,--quiet", options.quiet, "No memory line and no progress display on standard error");
  app.add_option("--width", options.width,
                 "Fold the text report to this many columns (default: the terminal's width "
                 "when standard output is one; a pipe or a file gets the full rows)")
      ->transform(decimal_number(kMinFoldWidth, 100000));
  app.add_flag("--wide", options.wide, "The full rows, even on a terminal");
  app.set_version_flag("--version", "tarn-compare " TARN_VERSION);
}

// The help's last lines: the functions' and the models' names, and the
// other two programs.
std::string footer_text() {
  std::string names = "Valid names: tarn, all, default, absl_hash";
  for (const auto& f : available_hashes()) {
    names += ", " + std::string(f.name) + (f.bits == 64 ? " (64-bit)" : "");
  }
  names += "\nTable models: all, or any of";
  for (const auto& m : models::all_models()) {
    names += "\n  " + std::string(m.name) + ": " + std::string(m.stands_for);
  }
  names += "\nAlso: tarn-compare merge PART.json ... (the results of --part K/N joined), "
           "tarn-compare ideal [REPORT] (a Tarn report beside a random hash); "
           "each with --help";
  return names;
}

// The user's own functions, after the --hash list, or alone without one;
// false with one line in `error`.
bool add_own_functions(const CLI::App& app, const OptionText& text, Options& options,
                       std::string& error) {
  // By now options.hashes holds what hash_list resolved to, the default when --hash is absent.
  // That default is dropped here, so --hash-lib alone judges just the library's function, while
  // "--hash tarn --hash-lib ..." judges both.
  if ((!text.hash_libs.empty() || !text.hash_values.empty()) && app.count("--hash") == 0) {
    options.hashes.clear();
  }
  for (const std::string& lib : text.hash_libs) {
    HashFunction f{};
    if (!load_library_hash(lib, f, error)) return false;
    options.hashes.push_back(f);
  }
  for (const std::string& values : text.hash_values) {
    HashFunction f{};
    if (!declare_values_hash(values, f, error)) return false;
    options.hashes.push_back(f);
  }
  // Standard input can't be read a second time, hence the refusal of "-".
  if (!text.hash_values.empty() && options.path == "-") {
    error = "--hash-values reads the input twice, to pair each key with its value and then "
            "to judge: give the input as a file, not standard input";
    return false;
  }
  if (!text.hash_values.empty() && options.speed) {
    error = "--speed cannot time --hash-values (its hashes were computed elsewhere): leave "
            "out --speed, or load the function with --hash-lib";
    return false;
  }
  return true;
}

// The options given as text, read into `options`, and the options that
// do not go together; false with one line in `error`.
bool resolve_options(const CLI::App& app, const OptionText& text, Options& options,
                     std::string& error) {
  if (app.count("--bits") != 0 && !parse_bits(text.bits_list, options.bits, error)) return false;
  if (!parse_bits_from(text.bits_from, options.bits_from)) {
    error = "--bits-from: '" + text.bits_from + "' is not low, high or both";
    return false;
  }
  if (app.count("--memory") != 0) {
    std::uint64_t bytes = 0;
    if (!parse_memory(text.memory, bytes)) {
      error = "--memory: '" + text.memory + "' is not a size such as 8G, 500M or 1048576";
      return false;
    }
    options.memory_limit = bytes;
  }
  if (app.count("--table") != 0 && !models::parse_models(text.table_list, options.tables, error)) {
    return false;
  }
  // After --table: "default" stands for the default hashers of its models.
  if (!resolve_hashes(text.hash_list, options.hashes, error, options.tables, &options.defaults)) {
    return false;
  }
  if (!add_own_functions(app, text, options, error)) return false;
  if (!models::parse_widen(text.widen, options.widen, error)) return false;
  // The table models' settings mean nothing without a model to run.
  for (const char* setting : {"--load", "--widen", "--random-runs", "--seed"}) {
    if (app.count(setting) != 0 && options.tables.empty()) {
      error = std::string(setting) + " needs --table";
      return false;
    }
  }
  if (app.count("--load") != 0 &&
      !models::parse_loads(text.load_list, options.tables, options.loads, error)) {
    return false;
  }
  if (!options.tables.empty() && options.all_lines) {
    error = "--table judges the distinct keys, as a table holds them: leave out --all-lines";
    return false;
  }
  if (app.count("--part") != 0 && !parse_part(text.part, options.part)) {
    error = "--part: '" + text.part + "' is not K/N with 1 <= K <= N <= 65536";
    return false;
  }
  // Tests the part itself rather than the presence of --part, so a part that counts as whole may
  // go with --table.
  if (!options.part.whole() && !options.tables.empty()) {
    error = "--table needs every key of the input: leave out --part";
    return false;
  }
  return true;
}

}  // namespace

// Returns -1 when `options` is ready and the program should go on; any other value is the exit
// status to end with. CLI11 first fills `options` and `text`, then resolve_options turns the text
// into settings and checks the combinations.
int parse_options(int argc, const char* const* argv, Options& options,
                  std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Judges hash functions on the lines of FILE: collisions, free slots and "
      "the fullest slot at each table size beside a uniformly random hash, a "
      "chi-square test of the occupancy, and speed on the same keys.",
      "tarn-compare");
  OptionText text;
  add_options(app, options, text);
  app.footer(footer_text());
  fit_help(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help and version are exceptions derived from ParseError, so they must be caught before it;
    // otherwise --help would end as a usage error with status 2.
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    err << "tarn-compare: " << usage_error_text(app, e) << " (see --help)\n";
    return 2;
  }
  std::string error;
  if (!resolve_options(app, text, options, error)) {
    err << "tarn-compare: " << error << '\n';
    return 2;
  }
  return -1;
}

}  // namespace tarn::compare
