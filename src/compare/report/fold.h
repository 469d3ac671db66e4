// SPDX-License-Identifier: MIT
// The text report folded to the width of the terminal it is written to.
//
// A table (a run of lines whose cells are set apart by two spaces or more)
// wider than the width is cut into groups of columns, each written as a
// table of its own under the one before, the first column (the function,
// the model) repeated in each; a line of two columns (a name and its text)
// keeps its name and wraps its text under itself; any other line wraps at
// its words. Widths count code points, as a terminal shows "±". A line
// that fits is left as it is, so a table that fits is never cut.
//
// In: the report's text and a width. Out: the same text, folded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::compare {

// The narrowest width folded to: below it a table's first column and one
// other rarely fit.
inline constexpr std::size_t kMinFoldWidth = 40;

// Each line of `text` wrapped at its words to `width` columns; the lines a
// line wraps into start `indent` columns further in than it does. A word
// longer than the width keeps a line of its own.
std::string wrap_words(std::string_view text, std::size_t width, std::size_t indent = 2);

// The whole report folded to `width` columns (at least kMinFoldWidth).
std::string fold_to_width(std::string_view text, std::size_t width);

}  // namespace tarn::compare
