// SPDX-License-Identifier: MIT
#include "report/render.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "input/input.h"
#include "report/choice.h"
#include "text_format.h"

#ifndef TARN_VERSION
// The fallback for a build that sets no version. A definition from the build has to be a string
// literal too, because profile_text joins it to its neighbours by literal concatenation.
#define TARN_VERSION "unknown"
#endif

namespace tarn::compare {
namespace {

// "+1.25" with `decimals` decimals; never "-0.00".
std::string signed_fixed(double value, int decimals) {
  // Rounding before formatting is what exposes a negative zero: -0.004 at 2 decimals scales to
  // -0.4, rounds to -0.0 and compares equal to 0, so the next step stores a plain 0 and the text
  // is "+0.00".
  const double scale = std::pow(10.0, decimals);
  double shown = std::round(value * scale) / scale;
  if (shown == 0) shown = 0;  // drops the sign of a negative zero
  return format("%+.*f", decimals, shown);
}

// "+1.25", or "-" where there is no z (the count is certain).
std::string z_text(const std::optional<double>& z, int decimals) {
  // An empty optional means no z at all, which is different from a z of 0: that one prints as
  // "+0.00".
  return z ? signed_fixed(*z, decimals) : "-";
}

// "12,345.6": grouped digits and one decimal (past 10^18, "1.23e+19").
std::string grouped_real(double value) {
  // The limit keeps the cast below in range: under 1e18 the tenths stay at or below 1e19, and 64
  // unsigned bits hold about 1.8e19. Infinities and NaN have no integer form, so they leave here
  // too.
  if (!std::isfinite(value) || std::fabs(value) >= 1e18) return format("%.3g", value);
  // Works on the magnitude in whole tenths, so a carry reaches the integer part: 9.96 becomes 100
  // tenths and prints "10.0". The sign is put back afterwards.
  const double rounded = std::round(std::fabs(value) * 10);
  const auto tenths = static_cast<std::uint64_t>(rounded);
  // The sign depends on the rounded tenths as well as on the value: -0.04 rounds to 0 tenths and
  // prints "0.0" without a minus, while -0.06 prints "-0.1".
  std::string text = value < 0 && tenths != 0 ? "-" : "";
  text += group_digits(tenths / 10);
  text += '.';
  text += static_cast<char>('0' + tenths % 10);
  return text;
}

// A pair count: grouped digits while it fits 64 bits, else "1.23e+20".
std::string pairs_text(stats::Pairs pairs) {
  // Any bit above the low 64 makes the shift nonzero. Casting such a count to 64 bits would drop
  // those bits without notice, so it goes through double and keeps three significant digits.
  if (pairs >> 64) return format("%.3g", static_cast<double>(pairs));
  return group_digits(static_cast<std::uint64_t>(pairs));
}

// An integer while it fits 64 bits, else the nearest double.
nlohmann::ordered_json pairs_json(stats::Pairs pairs) {
  // The two returns give the JSON value different number types, integer or floating point, so a
  // reader of the output must accept both for the same member.
  if (pairs >> 64) return static_cast<double>(pairs);
  return static_cast<std::uint64_t>(pairs);
}

// Columns sized to their widest cell; text columns left-aligned, the others
// right-aligned.
class Table {
 public:
  // The header is stored as row 0, so it takes part in the width calculation like the rest. It
  // also fixes the number of columns: `left` needs a flag for each one, and a row passed to add
  // may be shorter than the header but not longer.
  Table(std::vector<std::string> header, std::vector<bool> left)
      : left_(std::move(left)) {
    rows_.push_back(std::move(header));
  }
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

  std::string text() const {
    // Two passes: the first finds each column's widest cell, the second pads to it. The vector has
    // one entry per header cell and is indexed by each row's cells without a bounds check. Widths
    // are counted in bytes.
    std::vector<std::size_t> width(rows_[0].size());
    for (const auto& row : rows_) {
      for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    }
    std::string out;
    for (const auto& row : rows_) {
      std::string line;
      for (std::size_t c = 0; c < row.size(); ++c) {
        // Cannot underflow, since the first pass made the column at least as wide as this cell.
        // The padding goes after the text in a left-aligned column, and those spaces are trimmed
        // again at the end of a line.
        const std::string pad(width[c] - row[c].size(), ' ');
        if (c != 0) line += "  ";
        line += left_[c] ? row[c] + pad : pad + row[c];
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
    return out;
  }

 private:
  std::vector<bool> left_;
  std::vector<std::vector<std::string>> rows_;
};

// The head of the text report: what was read, then the shape of the keys, then notes on the
// functions. Parts that do not apply, such as key lengths without keys, are left out instead of
// being printed as zeros.
std::string profile_text(const Report& report) {
  const Profile& p = report.profile;
  std::string out = "tarn-compare " TARN_VERSION ": " +
                    (report.path == "-" ? std::string("standard input") : report.path) +
                    ", " + group_digits(report.bytes) + " bytes\n";
  // An unsplit input has a part_n of 1 or less and gets no such line.
  if (report.part_n > 1) {
    // The lines are the whole input's, the keys and what follows the part's.
    out += "Part " + std::to_string(report.part_k) + " of " + std::to_string(report.part_n) +
           " (--part " + std::to_string(report.part_k) + "/" + std::to_string(report.part_n) +
           "): the keys and the rows below are this part's only; 'tarn-compare merge' joins "
           "the parts' --json\n";
  }
  out += "Lines " + group_digits(p.lines) + ": " + group_digits(p.keys) +
         (p.keys == 1 ? " key of " : " keys of ") + group_digits(p.key_bytes) +
         (p.key_bytes == 1 ? " byte, " : " bytes, ") + group_digits(p.empty_lines) +
         " empty, " + group_digits(p.long_lines) + " over 1,048,577 bytes\n";
  // With no keys there are no lengths to summarise, so the line is skipped; profile_json writes
  // null in the same case.
  if (p.keys != 0) {
    // Quartiles fall between two lengths only at a quarter, a half or
    // three quarters; whole ones print without decimals.
    const auto quartile = [](double q) {
      // Splits the quartile so that the integer part can be grouped. For 1234.5 the whole part
      // gives "1,234", "%g" of the remainder gives "0.5", and dropping its first character leaves
      // ".5", which makes "1,234.5".
      const double whole = std::floor(q);
      if (q == whole) return group_digits(static_cast<std::uint64_t>(whole));
      return group_digits(static_cast<std::uint64_t>(whole)) +
             format("%g", q - whole).substr(1);
    };
    out += "Key length: min " + group_digits(p.length.min) + ", quartiles " +
           quartile(p.length.q1) + " / " + quartile(p.length.median) + " / " +
           quartile(p.length.q3) + ", mean " + grouped_real(p.length.mean) + ", max " +
           group_digits(p.length.max) + "\n";
  }
  // Without known distinct counts the input's duplicates were kept, so the counts and the merge
  // probability have no meaning and the other sentence takes their place.
  if (p.distinct_known) {
    out += "Distinct keys " + group_digits(p.distinct_keys) + ", duplicates " +
           group_digits(p.duplicates) + "; each distinct key counted once (64-bit " +
           format("fingerprints: chance of a false merge %.1e)\n", p.false_merge_probability);
  } else {
    out += "Every key counted, duplicates included (--all-lines)\n";
  }
  std::string wide, seeded;
  std::size_t seeds = 0;
  // Collects two lists in one pass: the functions with 64-bit values, and those named as seeds of
  // absl::Hash. The loop stops at the shorter vector, so a report without hash_bits yields neither
  // list.
  for (std::size_t f = 0; f < report.hashes.size() && f < report.hash_bits.size(); ++f) {
    if (report.hash_bits[f] == 64) wide += (wide.empty() ? "" : ", ") + report.hashes[f];
    // Seeds are recognised purely by this name prefix, so renaming those functions elsewhere would
    // silently remove the note on seeds below.
    if (report.hashes[f].starts_with("absl_hash#")) {
      seeded += (seeded.empty() ? "" : ", ") + report.hashes[f];
      ++seeds;
    }
  }
  if (!wide.empty()) {
    out += "64-bit values, the low bits and the top bits of the whole value picking the "
           "slots: " + wide + "\n";
  }
  // Origins are matched to functions by position. An origin with both fields empty prints nothing.
  for (std::size_t f = 0; f < report.hash_origins.size() && f < report.hashes.size(); ++f) {
    const HashOrigin& o = report.hash_origins[f];
    if (!o.library.empty()) out += report.hashes[f] + ": " + o.symbol + " of " + o.library + "\n";
    if (!o.values.empty()) out += report.hashes[f] + ": the values of " + o.values + "\n";
  }
  if (seeds != 0) {
    out += "absl::Hash's seed is the address of a variable of abseil's, which moves in "
           "every run of a program: " + seeded + " " + (seeds == 1 ? "is" : "are") +
           " the hash of " + std::to_string(seeds) + (seeds == 1 ? " such run" : " such runs") +
           ", one seed each\n";
  }
  return out;
}

const char* bits_from_text(BitsFrom from) { return from == BitsFrom::low ? "low" : "high"; }

// Prints one table for each run of neighbouring rows that share bits and bit source. The rows have
// to arrive grouped that way: if a combination came back later in the vector, it would get a
// second table of its own.
std::string rows_text(const Report& report) {
  std::string out;
  const auto& rows = report.results;
  out += format("Verdicts at p < %g over all %llu rows: each row tested at %.2g "
                "(Bonferroni)\n",
                report.threshold.alpha,
                static_cast<unsigned long long>(report.threshold.rows),
                report.threshold.per_row());
  // No increment here: the inner loop moves i past the whole group. It always advances at least
  // once, because the first row matches the bits and source just taken from it, so the outer loop
  // ends.
  for (std::size_t i = 0; i < rows.size();) {
    const unsigned bits = rows[i].bits;
    const BitsFrom from = rows[i].from;
    const Row& first = rows[i];
    out += '\n';
    // The heading takes its slot and key counts from the group's first row and lets them stand for
    // the whole group.
    const stats::Tally& counts = first.figures.observed;
    const double per_slot = static_cast<double>(counts.keys) / static_cast<double>(counts.slots);
    // The temporaries behind these c_str() calls live until the end of the full expression, so the
    // pointers are valid while format runs. Moving one into a separate statement would leave it
    // dangling. Loads under 100 show three significant digits, larger ones are grouped with one
    // decimal.
    out += format("2^%u = %s %s from the %s bits, %s %s, %s %s per slot\n", bits,
                  group_digits(counts.slots).c_str(), counts.slots == 1 ? "slot" : "slots",
                  bits_from_text(from), group_digits(counts.keys).c_str(),
                  counts.keys == 1 ? "key" : "keys",
                  per_slot < 100 ? format("%.3g", per_slot).c_str()
                                 : grouped_real(per_slot).c_str(),
                  per_slot == 1 ? "key" : "keys");
    // Each "random" column holds the expected mean for the count to its left. The header, the
    // alignment flags and the cells added below have 15 entries each and must change together.
    Table table({"function", "collisions", "random", "z", "pairs", "random", "z",
                 "free slots", "random", "largest", "random", "chi-square", "dof", "p",
                 "verdict"},
                {true, false, false, false, false, false, false, false, false, false,
                 false, false, false, false, true});
    for (; i < rows.size() && rows[i].bits == bits && rows[i].from == from; ++i) {
      const stats::Occupancy& r = rows[i].figures;
      const stats::Tally& o = r.observed;
      // Zero degrees of freedom means there was no chi-square test, so its three cells show "-"
      // instead of numbers that could be read as a result.
      const bool tested = r.chi_square.dof > 0;
      table.add({rows[i].hash, group_digits(o.collisions),
                 grouped_real(r.expected.collisions_mean), z_text(r.collisions_z, 2),
                 pairs_text(o.pairs), grouped_real(r.expected.pairs_mean), z_text(r.pairs_z, 2),
                 group_digits(o.free), grouped_real(r.expected.free_mean), group_digits(o.largest),
                 grouped_real(r.expected.largest_mean),
                 tested ? grouped_real(r.chi_square.statistic) : "-",
                 tested ? format("%.0f", r.chi_square.dof) : "-",
                 tested ? format("%.2g", r.chi_square.p_value) : "-",
                 stats::verdict_text(rows[i].verdict)});
    }
    out += table.text();
  }
  return out;
}

// One line per function: its verdict at every size (the collisions' z where
// it is ok) and its speed, so that the whole comparison fits one screen.
// What the speed was measured over.
std::string sample_text(const Speed& speed) {
  // first_bytes matters only for a partial sample, so this test has to come first.
  if (speed.whole_input) return "every key of the input";
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::uint64_t b = speed.first_bytes;
  // Picks the largest unit that divides the size exactly, so nothing is rounded: 2^30 prints "1
  // GiB", 1.5 times that prints "1536 MiB", and 1,000,000 divides by neither and prints as grouped
  // bytes.
  const std::string first = b % (kMiB << 10) == 0 ? std::to_string(b >> 30) + " GiB"
                            : b % kMiB == 0       ? std::to_string(b >> 20) + " MiB"
                                                  : group_digits(b) + " bytes";
  return "the keys in the input's first " + first;
}

// Turns the rows around: a line per function, a column per size. The header gains the two speed
// columns under the same condition as the rows do below, which keeps their lengths equal.
std::string summary_text(const Report& report) {
  std::vector<std::string> header = {"function"};
  for (const unsigned b : report.bits) header.push_back("2^" + std::to_string(b));
  if (report.speed) {
    header.push_back("ns/key");
    header.push_back("GB/s");
  }
  std::vector<bool> left(header.size(), false);
  left[0] = true;
  Table table(header, left);
  const std::size_t functions = report.hashes.size();
  const std::size_t sizes = report.bits.size();
  // The outer loop repeats the list of functions for each bit source. Speed does not depend on the
  // source, so a function's speed cells are the same in both blocks.
  for (std::size_t k = 0; k < report.bits_from.size(); ++k) {
  for (std::size_t f = 0; f < functions; ++f) {
    // The source is added to the name only if there are several, where a function would otherwise
    // appear twice under the same label.
    std::vector<std::string> row = {report.hashes[f] + (report.bits_from.size() > 1
                                                            ? std::string(" (") +
                                                                  bits_from_text(report.bits_from[k]) + ")"
                                                            : std::string())};
    for (std::size_t s = 0; s < sizes; ++s) {
      // The results must be ordered by bit source, then size, then function. With 3 sizes and 4
      // functions, k = 1, s = 2, f = 3 gives (1 * 3 + 2) * 4 + 3 = 23, the last of 24 rows.
      // Changing the order in which rows are produced would put figures under the wrong names
      // here.
      const Row& r = report.results[(k * sizes + s) * functions + f];
      // An ok verdict shows the z of the pairs, to one decimal, not that of the collisions. The
      // other verdicts replace the number, and "even" covers whatever remains.
      row.push_back(r.verdict == stats::Verdict::ok                   ? z_text(r.figures.pairs_z, 1)
                    : r.verdict == stats::Verdict::worse_than_random    ? "WORSE"
                    : r.verdict == stats::Verdict::better_than_random   ? "better"
                                                                        : "even");
    }
    if (report.speed) {
      // Without keys in the sample nothing was timed: no figure, rather
      // than a speed of 0.
      const SpeedRow& speed = report.speed->results[f];
      const bool timed = report.speed->sample_keys != 0;
      row.push_back(timed ? format("%.2f", speed.ns_per_key) : "-");
      row.push_back(timed ? format("%.2f", speed.gb_per_s) : "-");
    }
    table.add(std::move(row));
  }
  }
  std::string out = "\nSummary: at each size, the colliding pairs' deviation from a random "
                    "hash (z) where the verdict is ok, else the verdict (even: more even "
                    "than random)";
  if (report.speed) {
    const Speed& speed = *report.speed;
    out += ".\nSpeed over " + sample_text(speed) +
           " in file order (" + group_digits(speed.sample_keys) + " keys, " +
           group_digits(speed.sample_bytes) + " bytes), median of " +
           std::to_string(speed.rounds) + " rounds.";
  }
  return out + "\n" + table.text();
}

// The stand-alone speed section, used when there are no result rows and therefore no summary table
// to carry the speed columns.
std::string speed_text(const Speed& speed) {
  std::string out = "\nSpeed over " + sample_text(speed) +
                    ", in file order: " + group_digits(speed.sample_keys) + " keys, " +
                    group_digits(speed.sample_bytes) + " bytes; median of " +
                    std::to_string(speed.rounds) + " rounds\n";
  Table table({"function", "ns/key", "GB/s"}, {true, false, false});
  for (const auto& r : speed.results) {
    // Without keys nothing was timed: no figure, rather than a speed of 0.
    if (speed.sample_keys == 0) {
      table.add({r.hash, "-", "-"});
    } else {
      table.add({r.hash, format("%.2f", r.ns_per_key), format("%.2f", r.gb_per_s)});
    }
  }
  return out + table.text();
}

// Words of `text` in lines of at most `width` columns (a longer word keeps
// a line of its own), each line after the first indented by `indent`.
std::string wrap(const std::string& text, std::size_t width, std::size_t indent = 2) {
  // `line` holds the words of the current line without their indent, and `out` the finished lines.
  // An empty `out` therefore marks the first line, which gets no indent.
  std::string out, line;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // Steps over the space. After the last word this lands one past the end of the text, which
    // ends the loop. Runs of spaces yield empty words, skipped next, so they collapse to one.
    at = end + 1;
    if (word.empty()) continue;
    const std::size_t lead = out.empty() ? 0 : indent;
    // The 1 is the joining space. At width 79, a first line of 70 columns still takes a word of 8
    // (70 + 1 + 8 = 79); on a later line with indent 2 the sum is 81 and the word starts a new
    // line. An empty line accepts a word of any length, so no blank lines arise.
    if (!line.empty() && lead + line.size() + 1 + word.size() > width) {
      out += std::string(out.empty() ? 0 : indent, ' ') + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  // The last line is still pending when the words run out. Empty text leaves it empty and returns
  // an empty string without a newline.
  if (!line.empty()) out += std::string(out.empty() ? 0 : indent, ' ') + line + "\n";
  return out;
}

// "5.78 ns/key, rounds 5.70 to 6.12": the median and the spread of the rounds.
std::string ns_text(const Report& report, const std::string& hash) {
  // Dereferences report.speed without a test, so callers must know that a speed was measured;
  // choice_sentence calls this only for a choice made by speed. A name that is not found gives an
  // empty string.
  for (const SpeedRow& r : report.speed->results) {
    if (r.hash != hash) continue;
    std::string text = format("%.2f ns/key", r.ns_per_key);
    // The range needs at least one round: on an empty vector minmax_element returns end iterators,
    // which must not be dereferenced.
    if (!r.round_ns_per_key.empty()) {
      const auto [low, high] =
          std::minmax_element(r.round_ns_per_key.begin(), r.round_ns_per_key.end());
      text += format(", rounds %.2f to %.2f", *low, *high);
    }
    return text;
  }
  return "";
}

// The choice in words: the function, how it was chosen and how sure.
std::string choice_sentence(const Report& report, const Choice& c) {
  // The occupancy scope is recognised by this exact string, which table_text also searches for. It
  // changes the opening words and the unit that the functions are counted over.
  const bool occupancy = c.scope == "occupancy";
  const char* unit = occupancy ? "row" : "configuration";
  const std::string all = group_digits(c.functions.size());
  std::string out = occupancy ? "Choice for the occupancy rows: "
                              : "Choice for " + c.scope + ": ";
  switch (c.by) {
    case ChoiceBy::fastest: {
      // The chosen index must be set for this kind of choice, as it is read without a check.
      const Standing& s = c.functions[*c.chosen];
      std::size_t ok = 0;
      // ok() adds 0 or 1, so this counts the functions that passed. The wording below tests for 1
      // first: a lone function that is ok is called the only one, not the fastest of 1.
      for (const Standing& f : c.functions) ok += f.ok();
      out += s.hash + ", " +
             (ok == 1             ? std::string("the only function ok in every ") + unit
              : ok == c.functions.size()
                  ? "the fastest of the " + all + " functions, all ok in every " + unit
                  : "the fastest of the " + group_digits(ok) + " (of " + all +
                        ") functions ok in every " + unit) +
             " (median of " + std::to_string(c.rounds) + " rounds: " + ns_text(report, s.hash) +
             ")";
      // With a single function ok there is no rival to compare with, and the sentence ends after
      // the speed.
      if (c.runner_up) {
        const Standing& next = c.functions[*c.runner_up];
        out += "; faster than " + next.hash + " (" + ns_text(report, next.hash) + ") in " +
               std::to_string(c.rounds_faster) + " of " + std::to_string(c.rounds) + " rounds" +
               (c.within_noise() ? ": within the noise of it" : "");
      }
      return out + ".";
    }
    // Some functions are ok but there is no speed to separate them, so all their names are listed
    // and none is picked.
    case ChoiceBy::none: {
      std::string names;
      std::size_t ok = 0;
      for (const Standing& f : c.functions) {
        if (!f.ok()) continue;
        // The postfix increment counts the function and also tells whether it is the first, which
        // needs no comma.
        names += (ok++ == 0 ? "" : ", ") + f.hash;
      }
      return out + names + " (" + group_digits(ok) + " of " + all + ") ok in every " + unit +
             "; --speed chooses the fastest of them.";
    }
    case ChoiceBy::nearest: {
      // Here too the chosen index must be set: the nearest function is named although it failed
      // some rows, and the worst test shows how far off it is.
      const Standing& s = c.functions[*c.chosen];
      out += "none of the " + all + " functions is ok in every " + unit + "; nearest " + s.hash +
             ", not ok in " + group_digits(s.not_ok) + " of " + group_digits(s.rows) + " " +
             unit + "s";
      out += format("; its worst test: %s, p = %.2g at a level of %.2g", s.worst_where.c_str(),
                    s.worst_p, s.worst_level);
      return out + ".";
    }
  }
  return out;
}

// One line per scope: what to use for it.
std::string choices_table(const Report& report, const std::vector<Choice>& choices) {
  // A speed section without sampled keys counts as untimed, so the three speed columns are left
  // out entirely. The same flag guards the header, the alignment and the cells.
  const bool timed = report.speed && report.speed->sample_keys != 0;
  std::vector<std::string> head = {"table", "use", "how", "ok"};
  if (timed) {
    head.push_back("ns/key");
    head.push_back("next fastest ok");
    head.push_back("faster in");
  }
  std::vector<bool> left(head.size(), true);
  // Columns 3 and 4 hold numbers ("ok" and "ns/key") and align right. These positions follow the
  // header above and must move with it.
  left[3] = false;
  if (timed) left[4] = false;
  Table table(head, left);
  for (const Choice& c : choices) {
    std::size_t ok = 0;
    for (const Standing& f : c.functions) ok += f.ok();
    std::vector<std::string> row = {c.scope, c.chosen ? c.functions[*c.chosen].hash : "-",
                                    choice_by_text(c.by),
                                    group_digits(ok) + "/" + group_digits(c.functions.size())};
    if (timed) {
      // Stays null if nothing was chosen or the chosen name has no speed row; the cell then shows
      // "-".
      const SpeedRow* speed = nullptr;
      for (const SpeedRow& r : report.speed->results) {
        if (c.chosen && r.hash == c.functions[*c.chosen].hash) speed = &r;
      }
      row.push_back(speed ? format("%.2f", speed->ns_per_key) : "-");
      row.push_back(c.runner_up ? c.functions[*c.runner_up].hash : "-");
      row.push_back(c.runner_up ? std::to_string(c.rounds_faster) + " of " +
                                      std::to_string(c.rounds) +
                                      (c.within_noise() ? " rounds: within the noise"
                                                        : " rounds")
                                : "-");
    }
    table.add(std::move(row));
  }
  std::string out =
      "\nWhich function to use: the fastest (by --speed) of those ok in every row or "
      "configuration; where none is, the nearest: not ok in the fewest, then the one whose "
      "worst test lies least far past its level (the largest p / level)";
  out += timed ? ", then the faster" : "; without --speed none is chosen among those ok";
  // Only the explanation is wrapped. The table is appended as it is, since wrapping would collapse
  // its padding. The leading newline in the text stays attached to the first word and leaves a
  // blank line above.
  return wrap(out, 79, 0) + table.text();
}

}  // namespace

// Assembles the text report from the sections above. Without results it stops after the profile
// and any speed, because the summary and the choices rest on the rows.
std::string table_text(const Report& report) {
  std::string out = profile_text(report);
  if (report.results.empty()) {
    out += "No keys, so no statistics.\n";
    if (report.speed) out += speed_text(*report.speed);
    return out;
  }
  out += '\n';
  out += rows_text(report);
  // Computed once and shared by the sentences and the table at the end. The lambda returns
  // pointers into this vector, so it must stay alive and unchanged until the function ends.
  const std::vector<Choice> choices = choose(report);
  auto choice_of = [&](const std::string& scope) -> const Choice* {
    for (const Choice& c : choices) {
      if (c.scope == scope) return &c;
    }
    return nullptr;
  };
  for (const auto& table : report.tables) {
    out += '\n';
    out += models::model_text(table);
    // The scope of a model's choice is the model's name, compared as text; a table without a
    // matching choice simply gets no sentence.
    if (const Choice* c = choice_of(std::string(table.model->name))) {
      out += '\n' + wrap(choice_sentence(report, *c), 79);
    }
  }
  out += summary_text(report);
  // Placed after the summary, since the occupancy choice covers the rows at every size and not one
  // table.
  if (const Choice* c = choice_of("occupancy")) out += '\n' + wrap(choice_sentence(report, *c), 79);
  if (!report.tables.empty()) {
    out += '\n';
    out += models::models_summary_text(report.tables);
    out += choices_table(report, choices);
  }
  return out;
}

namespace {

// Where the JSON goes: a file, in pieces as they are made, or a string.
class JsonSink {
 public:
  // Exactly one of file_ and text_ is set, and that decides the mode: writers append to buffer()
  // in either case and need not know which it is.
  explicit JsonSink(std::FILE* file) : file_(file) {}
  explicit JsonSink(std::string& text) : text_(&text) {}
  // The tail of a file's output is written here, so the file is complete only once the sink is
  // gone. The FILE must still be open at that moment.
  ~JsonSink() { flush(); }
  // A copy would carry the same pending text and write it to the file a second time on
  // destruction.
  JsonSink(const JsonSink&) = delete;
  JsonSink& operator=(const JsonSink&) = delete;
  // The same string is returned on every call, and flushing clears it in place. A writer may
  // therefore keep the reference across flushes, as write_histograms does, but must not expect
  // earlier text to be still in it.
  std::string& buffer() { return text_ != nullptr ? *text_ : buffer_; }
  // Writes out what is buffered once it is long enough (file only).
  void maybe_flush() {
    if (file_ != nullptr && buffer_.size() >= kFlushBytes) flush();
  }
  // Does nothing for a string, where the text already stands in its final place.
  void flush() {
    if (file_ == nullptr || buffer_.empty()) return;
    std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kFlushBytes = std::size_t{1} << 16;
  std::FILE* file_ = nullptr;
  std::string* text_ = nullptr;
  std::string buffer_;
};

using Json = nlohmann::ordered_json;

// A value as JSON text. A string that is not UTF-8 (a file name is any
// bytes) has each invalid byte written as U+FFFD, where the library would
// throw.
std::string dump_text(const Json& j) {
  // Indent -1 gives compact output on one line, and the false leaves non-ASCII characters as UTF-8
  // instead of escaping them.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A row's histogram, whole (k = 0 .. largest), and the random hash's
// beside it, written a piece at a time: a table of a few slots holds a
// million entries of each, nearly all 0, that are never held at once.
void write_histograms(const Row& row, JsonSink& sink) {
  // Continues an object that write_results left open, hence the leading comma here and the closing
  // brace at the end.
  std::string& out = sink.buffer();
  // One entry for each k from 0 to largest, hence the 1. A row without a histogram gets length 0,
  // which leaves both arrays empty but present.
  const std::uint64_t length = row.histogram.empty() ? 0 : row.figures.observed.largest + 1;
  out += ",\"histogram\":[";
  auto entry = row.histogram.begin();
  char digits[24];
  for (std::uint64_t k = 0; k < length; ++k) {
    std::uint64_t slots = 0;
    // The stored histogram is sparse and must be sorted by keys, since the iterator moves only on
    // a match. Entries {0 keys: 5 slots} and {3 keys: 1 slot} with a largest of 3 come out as
    // 5,0,0,1. An entry out of order would block all those after it.
    if (entry != row.histogram.end() && entry->keys == k) slots = (entry++)->slots;
    if (k != 0) out += ',';
    // to_chars adds no terminator, so the end pointer marks the length. The longest 64-bit number
    // has 20 digits and fits the 24 bytes.
    const auto end = std::to_chars(digits, digits + sizeof digits, slots).ptr;
    out.append(digits, end);
    sink.maybe_flush();
  }
  out += "],\"histogram_expected\":[";
  constexpr std::uint64_t kPiece = 4096;
  std::vector<double> piece;
  for (std::uint64_t from = 0; from < length; from += kPiece) {
    // The last piece is cut to what is left: a length of 5000 is done as 4096 and then 904
    // entries. The size of the vector is what tells expected_occupancy how many values to fill in
    // from `from` on.
    piece.resize(std::min(kPiece, length - from));
    stats::expected_occupancy(row.figures.observed.keys, row.figures.observed.slots, from, piece);
    // The numbers as the JSON library writes them, less the brackets.
    const std::string text = dump_text(Json(piece));
    if (from != 0) out += ',';
    // Copies from the second character and two fewer than the whole, so "[0.5,0.25]" adds 0.5,0.25
    // and the pieces join into one array.
    out.append(text, 1, text.size() - 2);
    sink.maybe_flush();
  }
  out += "]}";
}

// A text known to need no escapes (the columns' base64) as a JSON string.
void write_plain_string(const std::string& text, JsonSink& sink) {
  // Checks the text instead of relying on the caller. Anything outside letters, digits and the
  // three signs goes through the library, which escapes it. The cast matters because isalnum is
  // undefined for negative char values.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
  });
  if (!plain) {
    sink.buffer() += dump_text(Json(text));
    return;
  }
  sink.buffer() += '"';
  sink.maybe_flush();
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    // append stops at the end of the text, so the last piece needs no length of its own. Going
    // piece by piece keeps a file sink from buffering a second full copy of a long column.
    sink.buffer().append(text, at, kPiece);
    sink.maybe_flush();
  }
  sink.buffer() += '"';
}

// One JSON object written member by member.
class ObjectWriter {
 public:
  // Keeps a reference to the sink, which must outlive the writer.
  explicit ObjectWriter(JsonSink& sink) : sink_(sink) {}
  // The member's name; its value is the caller's to write.
  void member(const char* name) {
    std::string& out = sink_.buffer();
    // The first member opens the object and later ones add a comma. As close() writes just the
    // closing brace, an object needs at least one member to be well formed.
    out += first_ ? "{" : ",";
    first_ = false;
    out += dump_text(Json(name));
    out += ':';
  }
  void value(const char* name, const Json& j) {
    member(name);
    sink_.buffer() += dump_text(j);
    sink_.maybe_flush();
  }
  void close() { sink_.buffer() += '}'; }

 private:
  JsonSink& sink_;
  bool first_ = true;
};

Json input_json(const Report& report) {
  Json input = {{"path", report.path}, {"bytes", report.bytes}};
  if (report.part_n > 1) {
    // 16 hexadecimal digits and the terminator. Zero padding keeps the length fixed, and a string
    // spares the 64 bits from readers that parse numbers as doubles. The digest is written for a
    // part of a split input only.
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx",
                  static_cast<unsigned long long>(report.key_digest));
    input["key_digest"] = digest;
  }
  return input;
}

Json options_json(const Report& report) {
  Json bits_from = Json::array();
  for (const BitsFrom from : report.bits_from) bits_from.push_back(bits_from_text(from));
  Json options = {{"all_lines", report.all_lines},
                  {"bits", report.bits},
                  {"bits_default", report.bits_default},
                  {"bits_from", bits_from},
                  {"hashes", report.hashes},
                  {"hash_bits", report.hash_bits},
                  {"part", {{"k", report.part_k}, {"n", report.part_n}}}};
  // Where the user's own functions came from; absent when all are built in.
  if (std::any_of(report.hash_origins.begin(), report.hash_origins.end(),
                  [](const HashOrigin& o) { return o != HashOrigin{}; })) {
    Json origins = Json::array();
    for (const HashOrigin& o : report.hash_origins) {
      // A built-in function gets a null, so the positions still match those of the origins in the
      // report. If both kinds of origin were set, the library would win.
      origins.push_back(!o.library.empty() ? Json{{"library", o.library}, {"symbol", o.symbol}}
                        : !o.values.empty() ? Json{{"values", o.values}}
                                            : Json());
    }
    options["hash_origins"] = origins;
  }
  return options;
}

Json profile_json(const Profile& p) {
  // Figures that were not computed become null, which a reader can tell from a real 0: the
  // distinct counts and merge probability when unknown, the lengths when there are no keys.
  return {{"lines", p.lines},
          {"keys", p.keys},
          {"distinct_keys", p.distinct_known ? Json(p.distinct_keys) : Json()},
          {"duplicates", p.distinct_known ? Json(p.duplicates) : Json()},
          {"key_bytes", p.key_bytes},
          {"empty_lines", p.empty_lines},
          {"long_lines", p.long_lines},
          {"false_merge_probability", p.distinct_known ? Json(p.false_merge_probability) : Json()},
          {"length", p.keys == 0 ? Json()
                                 : Json{{"min", p.length.min},
                                        {"q1", p.length.q1},
                                        {"median", p.length.median},
                                        {"q3", p.length.q3},
                                        {"mean", p.length.mean},
                                        {"max", p.length.max}}}};
}

// A row's figures, all but its histograms.
Json row_json(const Row& row) {
  const stats::Occupancy& r = row.figures;
  const stats::Tally& o = r.observed;
  return {{"hash", row.hash},
          {"bits_from", bits_from_text(row.from)},
          {"bits", row.bits},
          {"slots", o.slots},
          {"keys", o.keys},
          {"collisions", o.collisions},
          {"collisions_expected", r.expected.collisions_mean},
          {"collisions_sd", r.expected.collisions_sd},
          {"collisions_z", r.collisions_z ? Json(*r.collisions_z) : Json()},
          {"collisions_p_value", r.collisions_p_value},
          {"pairs", pairs_json(o.pairs)},
          {"pairs_expected", r.expected.pairs_mean},
          {"pairs_sd", r.expected.pairs_sd},
          {"pairs_z", r.pairs_z ? Json(*r.pairs_z) : Json()},
          {"pairs_p_value", r.pairs_test.two_sided},
          {"pairs_p_upper", r.pairs_test.upper},
          {"pairs_p_lower", r.pairs_test.lower},
          {"free", o.free},
          {"free_expected", r.expected.free_mean},
          {"largest", o.largest},
          {"largest_slots", o.largest_slots},
          {"largest_expected", r.expected.largest_mean},
          {"chi_square", r.chi_square.statistic},
          {"chi_square_dof", r.chi_square.dof},
          {"p_value", r.chi_square.p_value},
          {"verdict", stats::verdict_text(row.verdict)}};
}

// Null without --speed.
Json speed_json(const Report& report) {
  if (!report.speed) return Json();
  Json rows = Json::array();
  // Without keys in the sample nothing was timed: null, not a speed of 0.
  const bool timed = report.speed->sample_keys != 0;
  for (const auto& s : report.speed->results) {
    rows.push_back({{"hash", s.hash},
                    {"ns_per_key", timed ? Json(s.ns_per_key) : Json()},
                    {"gb_per_s", timed ? Json(s.gb_per_s) : Json()},
                    {"rounds_ns_per_key", s.round_ns_per_key}});
  }
  return {{"sample_keys", report.speed->sample_keys},
          {"sample_bytes", report.speed->sample_bytes},
          {"whole_input", report.speed->whole_input},
          {"first_bytes", report.speed->first_bytes},
          {"rounds", report.speed->rounds},
          {"results", rows}};
}

// The rows, each with its histograms, written as they are read.
void write_results(const Report& report, JsonSink& sink) {
  sink.buffer() += '[';
  for (std::size_t i = 0; i < report.results.size(); ++i) {
    const Row& row = report.results[i];
    // The small figures are dumped in one go and the object is kept open, so the histograms can be
    // streamed into it. write_histograms then closes it, and the two functions must be changed
    // together.
    std::string text = dump_text(row_json(row));
    text.pop_back();  // the closing brace: the histograms follow
    if (i != 0) sink.buffer() += ',';
    sink.buffer() += text;
    write_histograms(row, sink);
    sink.maybe_flush();
  }
  sink.buffer() += ']';
}

// Each table is dumped whole before it reaches the sink, so the largest single table bounds the
// extra memory, not their sum.
void write_tables(const Report& report, JsonSink& sink) {
  sink.buffer() += '[';
  for (std::size_t t = 0; t < report.tables.size(); ++t) {
    if (t != 0) sink.buffer() += ',';
    sink.buffer() += dump_text(models::model_json(report.tables[t]));
    sink.maybe_flush();
  }
  sink.buffer() += ']';
}

// A part's columns: its key lengths and each function's sorted hashes.
void write_columns(const Report& report, JsonSink& sink) {
  Json lengths = Json::array();
  // Each entry is a two-element array, the length and then the number of keys that have it.
  for (const LengthCount& c : report.columns->lengths) lengths.push_back({c.length, c.keys});
  std::string& out = sink.buffer();
  out += "{\"encoding\":\"sorted-delta-leb128-base64\",\"lengths\":";
  out += dump_text(lengths);
  // A 64-bit function's low words under "hashes", its high words under
  // "high_words".
  std::vector<std::size_t> first(report.hashes.size());
  // Finds where each function's columns start, as 64-bit functions take two places and others one.
  // Widths of 32, 64 and 32 give starts 0, 1 and 3, so the second function's low words are column
  // 1 and its high words column 2.
  for (std::size_t f = 0, c = 0; f < report.hashes.size(); ++f) {
    first[f] = c;
    c += f < report.hash_bits.size() && report.hash_bits[f] == 64 ? 2 : 1;
  }
  // `key` brings its own comma, quotes and opening brace. Word 0 writes a column for every
  // function, word 1 just for the 64-bit ones.
  auto words = [&](const char* key, unsigned word) {
    sink.buffer() += key;
    // Tracks whether something was written, since the index cannot tell: with word 1 the first
    // functions may be skipped, and a comma based on f would then come first.
    bool any = false;
    for (std::size_t f = 0; f < report.hashes.size(); ++f) {
      if (word == 1 && report.hash_bits[f] != 64) continue;
      if (any) sink.buffer() += ',';
      any = true;
      sink.buffer() += dump_text(Json(report.hashes[f]));
      sink.buffer() += ':';
      write_plain_string(report.columns->hashes[first[f] + word], sink);
    }
    sink.buffer() += '}';
  };
  words(",\"hashes\":{", 0);
  // Written even if no function has 64 bits, as an empty object.
  words(",\"high_words\":{", 1);
  sink.buffer() += '}';
}

// What to use for each table and for the occupancy rows.
Json choices_json(const Report& report) {
  Json choices = Json::array();
  // Runs the choice again from the report, independently of table_text, so both outputs agree as
  // long as choose depends on the report alone.
  for (const Choice& c : choose(report)) {
    Json functions = Json::array();
    for (const Standing& f : c.functions) {
      // An empty worst_where marks a function without a worst test, and its three fields become
      // null together.
      functions.push_back({{"hash", f.hash},
                           {"rows", f.rows},
                           {"not_ok", f.not_ok},
                           {"worst_p", f.worst_where.empty() ? Json() : Json(f.worst_p)},
                           {"worst_level", f.worst_where.empty() ? Json() : Json(f.worst_level)},
                           {"worst_where", f.worst_where.empty() ? Json() : Json(f.worst_where)}});
    }
    // Turns an index into a function's name, or null if unset. Names keep the JSON readable
    // without relying on the order of the functions array.
    const auto name = [&](const std::optional<std::size_t>& i) {
      return i ? Json(c.functions[*i].hash) : Json();
    };
    // Fields that have no meaning for this kind of choice are null but still present: the round
    // counts need a choice by speed, and rounds_faster needs a runner-up as well.
    choices.push_back({{"scope", c.scope},
                       {"by", choice_by_text(c.by)},
                       {"chosen", name(c.chosen)},
                       {"runner_up", name(c.runner_up)},
                       {"rounds_faster", c.runner_up ? Json(c.rounds_faster) : Json()},
                       {"rounds", c.by == ChoiceBy::fastest ? Json(c.rounds) : Json()},
                       {"within_noise", c.by == ChoiceBy::fastest ? Json(c.within_noise()) : Json()},
                       {"functions", functions}});
  }
  return choices;
}

// Shared by both public entry points. The order of the calls is the order of the members in the
// output.
void write_json(const Report& report, JsonSink& sink) {
  // Each member is made and written in turn; the rows' histograms and the
  // columns, which can be long, are written as they are read.
  ObjectWriter object(sink);
  object.value("schema", "tarn-compare/2");
  object.value("version", TARN_VERSION);
  object.value("input", input_json(report));
  object.value("options", options_json(report));
  Json times = Json::object();
  // The stages keep the order of the report, because ordered_json preserves insertion order.
  for (const auto& [stage, s] : report.seconds) times[stage] = s;
  object.value("run", {{"threads", report.threads},
                       {"memory_bytes", report.memory_bytes},
                       {"seconds", times}});
  object.value("profile", profile_json(report.profile));
  object.value("threshold", {{"alpha", report.threshold.alpha},
                             {"rows", report.threshold.rows},
                             {"per_row", report.threshold.per_row()}});
  // member and the streaming writer form a pair; nothing may be written between them.
  object.member("results");
  write_results(report, sink);
  object.value("speed", speed_json(report));
  // Absent sections are written as null, so the set of top-level members is the same for every
  // report. The columns below follow the same rule.
  if (report.tables.empty()) {
    object.value("tables", Json());
  } else {
    object.member("tables");
    write_tables(report, sink);
  }
  object.value("choices", choices_json(report));
  if (!report.columns) {
    object.value("columns", Json());
  } else {
    object.member("columns");
    write_columns(report, sink);
  }
  object.close();
}

}  // namespace

std::string json_text(const Report& report) {
  std::string text;
  {
    // The sink appends straight to `text`, so the string is complete as soon as write_json returns
    // and the flush on destruction has nothing to do.
    JsonSink sink(text);
    write_json(report, sink);
  }
  return text;
}

void write_json(const Report& report, std::FILE* out) {
  // Resolves to the overload taking a sink, so this is no recursion. The final newline goes into
  // the buffer and reaches the file when the sink is destroyed at the end of the function; closing
  // the FILE is left to the caller.
  JsonSink sink(out);
  write_json(report, sink);
  sink.buffer() += '\n';
}

}  // namespace tarn::compare
