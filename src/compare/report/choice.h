// SPDX-License-Identifier: MIT
// Which function to use, drawn from a finished report: one choice for the
// occupancy rows and one for each table model.
//
// A function qualifies for a scope when its verdict is ok in every row of
// it (every size and bits read of the occupancy rows; every configuration
// of a model). The choice is the fastest that qualifies, by its median
// round of --speed: the speed is only known with --speed, which times the
// functions on the keys kept in memory; without it the qualifying functions
// are named and none is chosen.
//
// How sure the order is: each --speed round times every function in turn,
// so the rounds pair up. The chosen function beat the next fastest that
// qualifies in some number of the rounds; only in every round is it
// called faster (with 5 rounds, two equally fast functions have one of them
// win every round once in 16: 2 / 2^5), otherwise the two are within the
// noise.
//
// Where none qualifies, the nearest is named: the one not ok in the fewest
// rows, then the one whose worst test lies least far past its level (the
// largest p / level over its rows), then the faster, then the first asked.
//
// In: the report (its rows and verdicts, table models and speed).
// Out: the choices, which the text and the JSON both show.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "report/report.h"

namespace tarn::compare {

// One function's standing in one scope.
struct Standing {
  std::string hash;
  std::size_t rows = 0;     // the scope's rows of this function
  std::size_t not_ok = 0;   // of them, those whose verdict is not ok
  // The smallest p-value of any test of its rows divided by that test's
  // level: below 1 exactly where some test is significant. 0 for a table
  // over its work budget; infinite where no row has a test.
  double worst_ratio = std::numeric_limits<double>::infinity();
  double worst_p = 1;
  double worst_level = 1;
  std::string worst_where;  // the row and the test of that p-value, "" for none
  bool ok() const { return not_ok == 0; }
};

enum class ChoiceBy {
  fastest,  // the fastest of those ok in every row
  none,     // some are ok, but without a speed none is chosen
  nearest,  // none is ok: the nearest
};

const char* choice_by_text(ChoiceBy by);

struct Choice {
  std::string scope;  // "occupancy" or the model's name
  std::vector<Standing> functions;  // in the order asked
  ChoiceBy by = ChoiceBy::none;
  std::optional<std::size_t> chosen;     // index into functions
  // With ChoiceBy::fastest: the next fastest that is ok, and the rounds of
  // --speed in which the chosen one was faster than it.
  std::optional<std::size_t> runner_up;
  unsigned rounds_faster = 0;
  unsigned rounds = 0;
  // The chosen one was not faster in every round.
  bool within_noise() const { return runner_up && rounds_faster < rounds; }
};

// The choices of a report: the occupancy rows' (when there are any), then
// each table model's in the report's order.
std::vector<Choice> choose(const Report& report);

}  // namespace tarn::compare
