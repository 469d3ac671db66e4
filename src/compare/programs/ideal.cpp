// SPDX-License-Identifier: MIT
#include "programs/ideal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <CLI/CLI.hpp>

#include "group_decimal.h"
#include "text_format.h"
#include "hash_stats.h"
#include "input/input.h"
#include "programs/options.h"

#ifndef TARN_VERSION
#define TARN_VERSION "unknown"
#endif

namespace tarn::compare {
namespace {

// Tarn's counters and collision sums are unsigned 32-bit: past this many
// keys they can wrap.
constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << 32;
// The statistics module's figures hold for up to 2^53 keys (in doubles);
// one slot, which holds every key, needs none of them.
constexpr std::uint64_t kLargestKeys = std::uint64_t{1} << 53;

// `value` (>= 0) with `decimals` decimals and its whole part grouped.
std::string grouped_fixed(double value, int decimals) {
  const std::string plain = format("%.*f", decimals, value);
  const std::size_t point = plain.find('.');
  const std::string whole = plain.substr(0, point);
  std::uint64_t integer = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), integer);
  return grouped(integer) + (point == std::string::npos ? "" : plain.substr(point));
}

// A figure of the random hash: whole numbers from 1,000 on, two decimals
// below; a count known exactly prints every digit (a double keeps 16).
struct Figure {
  bool exact = false;
  std::uint64_t count = 0;
  double value = 0;
  double as_double() const { return exact ? double(count) : value; }
  std::string text() const {
    if (exact) return grouped(count);
    return grouped_fixed(value, value >= 1000 ? 0 : 2);
  }
};

// How far a function's figure is from the random hash's: in per cent, or
// where that is below 1 and a share of it would mean nothing, the plain
// difference (in slots or keys), without a % sign.
std::string deviation(std::uint64_t actual, double ideal) {
  const double difference = double(actual) - ideal;
  if (ideal < 1) return format("%+8.2f ", difference);
  return format("%+8.2f%%", difference / ideal * 100);
}

// "+1.25", never "-0.00".
std::string signed_z(double z) {
  double shown = std::round(z * 100) / 100;
  if (shown == 0) shown = 0;
  return format("%+.2f", shown);
}

std::string padded_left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}
std::string padded_right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Reads a line from left to right: literal text, Tarn's grouped numbers.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}
  bool literal(std::string_view text) {
    if (rest_.substr(0, text.size()) != text) return false;
    rest_.remove_prefix(text.size());
    return true;
  }
  // Digits and commas, starting with a digit; nothing when the value
  // overflows 64 bits.
  std::optional<std::uint64_t> number(bool commas = true) {
    std::size_t n = 0;
    std::string digits;
    while (n < rest_.size() &&
           (std::isdigit(static_cast<unsigned char>(rest_[n])) || (commas && rest_[n] == ','))) {
      if (rest_[n] != ',') digits += rest_[n];
      ++n;
    }
    if (n == 0 || rest_[0] == ',') return std::nullopt;
    rest_.remove_prefix(n);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

void TarnReportParser::line(std::string_view text, bool unended) {
  if (!fault_.empty()) return;
  ++line_number_;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Keys vs Slots ratio: Q:1 or N:M
  if (Cursor c(text); c.literal("Keys vs Slots ratio: ") && c.number() && c.literal(":1 or ")) {
    const auto keys = c.number();
    const bool colon = c.literal(":");
    const auto slots = c.number();
    if (!keys || !colon || !slots || !c.done() || *slots == 0) return;
    if (next_ != Next::ratio) {
      return cut_short("it ends after " + reached() + ", where another begins at line " +
                       std::to_string(line_number_));
    }
    open_ = TarnReport{*keys, *slots, {}};
    open_line_ = line_number_;
    next_ = Next::function;
    return;
  }
  // NAME<blanks>: Keys = K; S x MAXcollisionsAtSomeSlots = L; HASHfreeSLOTS = F;
  // HashUtilization = U%; Collisions = C
  std::optional<TarnFunctionLine> row;
  if (const std::size_t keys_at = text.find(": Keys = "); keys_at != std::string_view::npos) {
    std::string_view name = text.substr(0, keys_at);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) {
      name.remove_suffix(1);
    }
    Cursor c(text.substr(keys_at));
    std::optional<std::uint64_t> keys, largest, free, collisions;
    if (!name.empty() && std::none_of(name.begin(), name.end(), [](char ch) {
          return std::isspace(static_cast<unsigned char>(ch)) != 0;
        }) &&
        c.literal(": Keys = ") && (keys = c.number()) && c.literal("; ") && c.number() &&
        c.literal(" x MAXcollisionsAtSomeSlots = ") && (largest = c.number()) &&
        c.literal("; HASHfreeSLOTS = ") && (free = c.number()) &&
        c.literal("; HashUtilization = ") && c.number(false) && c.literal("%; Collisions = ") &&
        (collisions = c.number()) && c.done()) {
      if (next_ == Next::function && *keys != open_.keys) {
        return cut_short("its " + std::string(name) + " line counts " + grouped(*keys) +
                         " keys where its ratio line counts " + grouped(open_.keys));
      }
      row = TarnFunctionLine{std::string(name), *largest, *free, *collisions};
    }
  }
  // The lines after the statistics: a count each, then the speed, which
  // is "inf" or "-nan" for a run too short for the clock.
  auto count_line = [&](std::string_view label) {
    Cursor c(text);
    return c.literal(label) && c.number() && c.done();
  };
  const bool performance = text.starts_with("Performance: ") &&
                           text.ends_with(" bytes per clock") &&
                           text.size() > std::string_view("Performance:  bytes per clock").size();
  const bool physical = count_line("Physical Lines: ");
  const bool shortest = count_line("Shortest Line : ");
  const bool longest = count_line("Longest Line  : ");
  if (next_ == Next::ratio) {
    // Outside a report Tarn prints only its start-up lines; a report's own
    // lines here are one whose start is missing.
    if (row || physical || shortest || longest || performance) {
      fault_ = "line " + std::to_string(line_number_) + " is part of a Tarn report whose "
               "'Keys vs Slots ratio' line is missing";
    }
    return;
  }
  if (next_ == Next::function && row) {
    open_.functions.push_back(std::move(*row));
    if (open_.functions.size() == kTarnFunctions) next_ = Next::physical;
  } else if (next_ == Next::physical && physical) {
    next_ = Next::shortest;
  } else if (next_ == Next::shortest && shortest) {
    next_ = Next::longest;
  } else if (next_ == Next::longest && longest) {
    next_ = Next::performance;
  } else if (next_ == Next::performance && performance) {
    reports_.push_back(std::move(open_));
    open_ = TarnReport{};
    next_ = Next::ratio;
  } else if (!unended) {
    // (A last line without its line end is where the text was cut.)
    cut_short("it ends after " + reached() + ", at line " + std::to_string(line_number_) +
              ", which is not part of it");
  }
}

// What the report being read ends after.
std::string TarnReportParser::reached() const {
  switch (next_) {
    case Next::function:
      return open_.functions.empty()
                 ? "its ratio line"
                 : std::to_string(open_.functions.size()) + " of its " +
                       std::to_string(kTarnFunctions) + " statistics lines";
    case Next::physical: return "its statistics lines";
    case Next::shortest: return "its Physical Lines line";
    case Next::longest: return "its Shortest Line line";
    case Next::performance: return "its Longest Line line, without its Performance line";
    case Next::ratio: break;
  }
  return "";
}

void TarnReportParser::cut_short(const std::string& why) {
  fault_ = "the Tarn report at line " + std::to_string(open_line_) + " is not whole: " + why;
}

std::string TarnReportParser::fault() const {
  if (!fault_.empty() || next_ == Next::ratio) return fault_;
  return "the Tarn report at line " + std::to_string(open_line_) +
         " is not whole: the text ends after " + reached();
}

std::string ideal_text(const TarnReport& report) {
  const std::uint64_t n = report.keys, m = report.slots;
  const std::string title =
      "Ideal random hash for " + grouped(n) + (n == 1 ? " key in " : " keys in ") + grouped(m) +
      (m == 1 ? " slot:\n" : " slots:\n");
  if (n > kLargestKeys && m > 1) {
    std::string out = title + "  not computed: the random hash's figures hold for up to "
                              "9,007,199,254,740,992 keys (2^53)\n\n";
    out += padded_left("Function", 24) + " " + padded_right("Free slots", 14) + " " +
           padded_right("Collisions", 14) + " " + padded_right("Largest", 8) + "\n";
    for (const TarnFunctionLine& f : report.functions) {
      out += padded_left(f.name, 24) + " " + padded_right(grouped(f.free), 14) + " " +
             padded_right(grouped(f.collisions), 14) + " " +
             padded_right(grouped(f.largest), 8) + "\n";
    }
    return out;
  }
  const stats::RandomExpectation e = stats::random_expectation(n, m);
  // One slot holds every key, and where no slot is expected free every slot
  // is taken: there the counts are certain and exact.
  Figure free{false, 0, e.free_mean};
  Figure collisions{false, 0, e.collisions_mean};
  if (m == 1) {
    collisions = {true, n == 0 ? 0 : n - 1, 0};
  } else if (e.free_mean == 0 && n >= m) {
    collisions = {true, n - m, 0};
  }
  const std::string largest =
      m == 1 ? grouped(n) : "about " + grouped_fixed(e.largest_mean, 1);
  const bool wrapped = n > kCounterLimit;

  std::string out = title;
  out += "  free slots " + free.text() +
         format(", utilisation %.2f%%", e.occupied_mean / double(m) * 100) + ", collisions " +
         collisions.text() + ", largest count " + largest + "\n";
  if (wrapped) {
    out += "  (more than 4,294,967,296 keys: Tarn's counters and collision sums can wrap "
           "modulo 2^32, so collisions are not compared)\n";
  }
  out += "\n";
  out += padded_left("Function", 24) + " " + padded_right("Free slots", 14) + " " +
         padded_right("vs ideal", 9) + " " + padded_right("Collisions", 14) + " " +
         padded_right("vs ideal", 9) + " " + padded_right("Largest", 8) + " " +
         padded_right("z", 7) + "  verdict\n";
  // Each row is tested at alpha over the rows, as tarn-compare does.
  const stats::Threshold threshold{stats::kDefaultAlpha, report.functions.size()};
  for (const TarnFunctionLine& f : report.functions) {
    std::string z = "n/a", verdict = "n/a", versus = "     n/a ";
    if (!wrapped) {
      const std::optional<double> collisions_z = stats::collisions_z(f.collisions, e);
      z = collisions_z ? signed_z(*collisions_z) : "-";
      // A Tarn report gives the collisions only: the verdict is their test,
      // two-sided, at the row's whole level.
      const double p = stats::collisions_p_value(f.collisions, e);
      verdict = stats::verdict_text(p >= threshold.per_row() ? stats::Verdict::ok
                                    : f.collisions > e.collisions_mean
                                        ? stats::Verdict::worse_than_random
                                        : stats::Verdict::better_than_random);
      versus = deviation(f.collisions, collisions.as_double());
    }
    out += padded_left(f.name, 24) + " " + padded_right(grouped(f.free), 14) + " " +
           padded_right(deviation(f.free, free.as_double()), 9) + " " +
           padded_right(grouped(f.collisions), 14) + " " + padded_right(versus, 9) + " " +
           padded_right(grouped(f.largest), 8) + " " + padded_right(z, 7) + "  " + verdict +
           "\n";
  }
  return out;
}

int ideal_main(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  const char* slash = std::strrchr(argv[0], '/');
  const std::string name =
      std::string(slash ? slash + 1 : argv[0]) == "tarn-ideal" ? "tarn-ideal" : "tarn-compare ideal";
  CLI::App app(
      "Compares a Tarn report with a uniformly random hash for the same keys n and slots m: "
      "its free slots, utilisation, collisions and fullest slot, and for each function how "
      "far its figures are from them, the collisions' deviation z and the verdict.",
      name);
  std::string path = "-";
  app.add_option("REPORT", path, "Tarn's output, or - for standard input (the default)");
  app.footer("Example: Tarn keys.txt 20 | " + name);
  fit_help(app);
  app.set_version_flag("--version", name.substr(0, name.find(' ')) + " " TARN_VERSION);
  std::ostringstream help, usage;
  int status = -1;
  try {
    // argv[1], "ideal", stands for the program's name.
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::CallForHelp& e) {
    status = app.exit(e, help, usage);
  } catch (const CLI::CallForVersion& e) {
    status = app.exit(e, help, usage);
  } catch (const CLI::ParseError& e) {
    usage << name << ": " << usage_error_text(app, e) << " (see --help)\n";
    status = 2;
  }
  std::string text = help.str();
  if (status < 0) {
    // REPORT is opened as tarn-compare opens its FILE: one that cannot be
    // opened (missing, unreadable, a directory) is a usage error, the run
    // never started; one that fails mid-read is a failed run.
    Source source;
    std::string error;
    if (!open_source(path, source, error)) {
      std::fprintf(err, "%s: %s\n", name.c_str(), error.c_str());
      return 2;
    }
    TarnReportParser parser;
    std::string pending;  // a line not yet ended
    unsigned char block[65536];
    long got = 0;
    while ((got = source.read(block, sizeof block)) > 0) {
      std::size_t start = 0, from = pending.size();
      pending.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find('\n', from)) != std::string::npos;) {
        parser.line(std::string_view(pending).substr(start, end - start));
        start = from = end + 1;
      }
      pending.erase(0, start);
    }
    if (got < 0) {
      std::fprintf(err, "%s: cannot read %s: %s\n", name.c_str(), source.name.c_str(),
                   std::strerror(errno));
      return 1;
    }
    if (!pending.empty()) parser.line(pending, true);
    if (const std::string fault = parser.fault(); !fault.empty()) {
      std::fprintf(err, "%s: %s: %s; only whole reports are compared\n", name.c_str(),
                   source.name.c_str(), fault.c_str());
      return 1;
    }
    if (parser.reports().empty()) {
      std::fprintf(err, "%s: no Tarn report found in %s (the 'Keys vs Slots ratio' and "
                   "statistics lines are missing)\n", name.c_str(), source.name.c_str());
      return 1;
    }
    // Each report against its own keys and slots, in the order read.
    for (const TarnReport& report : parser.reports()) {
      text += (text.empty() ? "" : "\n") + ideal_text(report);
    }
    status = 0;
  }
  std::fputs(usage.str().c_str(), err);
  if (!text.empty()) {
    std::fputs(text.c_str(), out);
    if (std::fflush(out) != 0 || std::ferror(out)) {
      std::fprintf(err, "%s: write error: %s\n", name.c_str(), std::strerror(errno));
      return 1;
    }
  }
  return status;
}

}  // namespace tarn::compare
