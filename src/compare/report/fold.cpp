// SPDX-License-Identifier: MIT
#include "report/fold.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tarn::compare {
namespace {

// A line as its code points, each kept as its UTF-8 bytes.
using Glyphs = std::vector<std::string_view>;

// The glyphs are views into `line`, whose text has to outlive them. Bytes of the form 10xxxxxx
// continue a code point, so "±" (C2 B1) is one glyph of two bytes; a stray one at the start of the
// line stands as a glyph of its own.
Glyphs glyphs_of(std::string_view line) {
  Glyphs out;
  for (std::size_t at = 0; at < line.size();) {
    std::size_t end = at + 1;
    while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

std::size_t columns_of(std::string_view line) { return glyphs_of(line).size(); }

// Clamps `to` to the row's end, so a row that stops before a column yields a short or empty cell.
std::string join(const Glyphs& g, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < std::min(to, g.size()); ++i) out += g[i];
  return out;
}

void trim_right(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// A final newline adds no empty line after it, while blank lines inside the text are kept:
// "a\n\nb" gives "a", "" and "b". The views point into `text`.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// One line wrapped; its continuation lines start `indent` columns in.
std::string wrap_line(std::string_view line, std::size_t width, std::size_t indent) {
  // A line that fits keeps its inner spacing; one that is wrapped has its runs of spaces reduced
  // to one.
  if (columns_of(line) <= width) return std::string(line) + "\n";
  std::size_t lead = 0;
  while (lead < line.size() && line[lead] == ' ') ++lead;
  std::string out;
  std::string current(lead, ' ');
  std::size_t current_columns = lead;
  bool empty = true;
  // The cap at half the width leaves room for words under a deep indentation: with lead 30, indent
  // 2 and width 40 the lines hang at 20, not 32.
  const std::string hang(std::min(lead + indent, width / 2), ' ');
  std::size_t at = lead;
  while (at < line.size()) {
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view word = line.substr(at, end - at);
    at = end + 1;
    // Two spaces in a row produce an empty word between them.
    if (word.empty()) continue;
    const std::size_t w = columns_of(word);
    // At width 10 and indent 2, "alpha beta gamma" fills 10 columns with its first two words, and
    // "gamma" would need 16, so it starts a new line at column 2. Testing `empty` first puts a
    // word that is too long on the current line instead of writing a blank line before it.
    if (!empty && current_columns + 1 + w > width) {
      out += current + "\n";
      current = hang;
      current_columns = hang.size();
      empty = true;
    }
    if (!empty) {
      current += ' ';
      ++current_columns;
    }
    current += word;
    current_columns += w;
    empty = false;
  }
  return out + current + "\n";
}

// A line of a table: cells set apart by two spaces or more, after its
// indentation.
bool table_line(std::string_view line) {
  std::size_t lead = 0;
  while (lead < line.size() && line[lead] == ' ') ++lead;
  const std::size_t gap = line.find("  ", lead);
  // Something must follow the gap, so trailing spaces do not make a table line; a blank line is
  // none either and ends a run.
  return gap != std::string_view::npos && line.find_first_not_of(' ', gap) != std::string_view::npos;
}

// A run of table lines folded: its columns are the stretches that some line
// fills, a blank one column wide belonging to the cell around it.
std::string fold_table(const std::vector<std::string_view>& run, std::size_t width) {
  std::size_t widest = 0;
  for (const auto line : run) widest = std::max(widest, columns_of(line));
  if (widest <= width) {
    std::string out;
    for (const auto line : run) out += std::string(line) + "\n";
    return out;
  }
  std::vector<Glyphs> rows;
  // One flag per column of the screen, set when any row has something other than a space there.
  std::vector<bool> filled(widest, false);
  for (const auto line : run) {
    rows.push_back(glyphs_of(line));
    for (std::size_t i = 0; i < rows.back().size(); ++i) {
      if (rows.back()[i] != " ") filled[i] = true;
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> columns;  // [start, end)
  for (std::size_t i = 0; i < widest;) {
    if (!filled[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    // A single blank column between two filled ones is crossed, two end the column: "ab c  d"
    // gives [0, 4) and [6, 7). The test end > i comes before end - 1 is read.
    while (end < widest && (filled[end] || (end + 1 < widest && filled[end + 1] &&
                                            end > i && filled[end - 1]))) {
      ++end;
    }
    columns.emplace_back(i, end);
    i = end;
  }
  // The indentation stays with the first column.
  if (!columns.empty()) columns[0].first = 0;
  std::string out;
  if (columns.size() <= 2) {
    // A name and its text: the text wraps under itself.
    const std::size_t at = columns.size() == 2 ? columns[1].first : 0;
    for (const Glyphs& g : rows) {
      std::string head = join(g, 0, at);
      const std::string text = join(g, at, g.size());
      // With fewer than ten columns left for the text, the whole line is wrapped instead: at width
      // 40 a text starting at column 30 keeps its name beside it, one starting at 31 does not.
      if (at == 0 || at + 10 > width) {
        out += wrap_line(head + text, width, 2);
        continue;
      }
      const std::string wrapped = wrap_line(text, width - at, 0);
      std::size_t from = 0;
      bool first = true;
      // wrap_line ends its result with a newline even for an empty text, so find succeeds on each
      // turn and a name without text still gets its line.
      while (from < wrapped.size()) {
        const std::size_t end = wrapped.find('\n', from);
        std::string line = (first ? head : std::string(at, ' ')) + wrapped.substr(from, end - from);
        trim_right(line);
        out += line + "\n";
        from = end + 1;
        first = false;
      }
    }
    return out;
  }
  // Groups of columns, each beside the first, as many as fit. A column
  // headed "random" or "z" is the one before it set against a random hash,
  // and stays beside it.
  auto header = [&](std::size_t c) {
    // The run's first line serves as its header. Where it is blank over a column, the erase below
    // clears the string and the header is empty.
    std::string h = join(rows[0], columns[c].first, columns[c].second);
    h.erase(0, h.find_first_not_of(' '));
    trim_right(h);
    return h;
  };
  // Units are the columns that may not be parted: headers "free", "random", "z" make one unit of
  // three. Column 0 is left out because it is repeated in each group.
  std::vector<std::vector<std::size_t>> units;
  for (std::size_t c = 1; c < columns.size(); ++c) {
    const std::string h = header(c);
    if (!units.empty() && (h == "random" || h == "z")) {
      units.back().push_back(c);
    } else {
      units.push_back({c});
    }
  }
  const std::size_t key = columns[0].second - columns[0].first;
  std::vector<std::vector<std::size_t>> groups(1);
  std::size_t used = key;
  for (const auto& unit : units) {
    std::size_t w = 0;
    // The 2 is the gap written before each cell below; the two must agree for the widths to add
    // up.
    for (const std::size_t c : unit) w += 2 + columns[c].second - columns[c].first;
    // With width 40, a key of 12 and units of 12 (gap included), two units reach 36 and the third,
    // at 48, opens a new group. A unit too wide even alone goes into the empty group as it is, so
    // its lines can exceed the width.
    if (!groups.back().empty() && used + w > width) {
      groups.emplace_back();
      used = key;
    }
    groups.back().insert(groups.back().end(), unit.begin(), unit.end());
    used += w;
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g != 0) out += "\n";
    for (const Glyphs& row : rows) {
      std::string line = join(row, columns[0].first, columns[0].second);
      // Padding keeps the cells after a short one aligned; std::min keeps the unsigned subtraction
      // from wrapping round.
      line.append(key - std::min(key, columns_of(line)), ' ');
      for (const std::size_t c : groups[g]) {
        std::string cell = join(row, columns[c].first, columns[c].second);
        const std::size_t w = columns[c].second - columns[c].first;
        line += "  " + cell + std::string(w - std::min(w, columns_of(cell)), ' ');
      }
      trim_right(line);
      out += line + "\n";
    }
  }
  return out;
}

}  // namespace

std::string wrap_words(std::string_view text, std::size_t width, std::size_t indent) {
  std::string out;
  // wrap_line ends what it returns with a newline, so the result has one even where `text` did
  // not.
  for (const auto line : lines_of(text)) out += wrap_line(line, width, indent);
  return out;
}

std::string fold_to_width(std::string_view text, std::size_t width) {
  // Raised to the minimum before anything is measured, so the helpers do not see a smaller width
  // from here.
  width = std::max(width, kMinFoldWidth);
  const std::vector<std::string_view> lines = lines_of(text);
  std::string out;
  for (std::size_t i = 0; i < lines.size();) {
    if (!table_line(lines[i])) {
      out += wrap_line(lines[i], width, 2);
      ++i;
      continue;
    }
    // The line at i has just passed table_line, so the run holds at least one line; fold_table
    // relies on that when it reads its header from rows[0].
    std::vector<std::string_view> run;
    while (i < lines.size() && table_line(lines[i])) run.push_back(lines[i++]);
    out += fold_table(run, width);
  }
  // Both helpers close their last line with a newline; it is taken off again when the text had
  // none.
  if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

}  // namespace tarn::compare
