// SPDX-License-Identifier: MIT
// Prints the statistics module's values for the cases read from standard
// input, one case a line, for stats_oracle_test.py to compare with its own:
//   expectation N M        -> occupied_mean occupied_variance free_mean
//                             collisions_mean collisions_sd largest_mean
//   occupancy N M K [F]    -> expected_occupancy(N, M, K) (K values), or its
//                             K values from k = F on
//   chi N M C0 C1 ...      -> statistic dof p_value of the histogram C
//   chi_law N M X          -> the cells' count and occupancy_p_value(X)
//   cells N M              -> first last expected of each pooled cell
//                             (last -1 for the upper tail)
//   collisions N M C       -> collisions_p_value of C collisions
//   pairs N M P            -> pairs_mean pairs_sd, pairs_z (nan where absent),
//                             and the upper, lower and two-sided tails at P
//   verdict ROWS N M C0 C1 ... -> the verdict's text, with the tests the
//                             row uses, for the histogram C at alpha 0.001
// Every value with 17 significant digits; an unknown line gives exit status 2.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hash_stats.h"

int main() {
  using namespace tarn::stats;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string what;
    std::uint64_t n = 0, m = 0;
    if (!(in >> what >> n >> m)) continue;
    std::vector<double> out;
    if (what == "expectation") {
      const RandomExpectation e = random_expectation(n, m);
      out = {e.occupied_mean, e.occupied_variance, e.free_mean,
             e.collisions_mean, e.collisions_sd, e.largest_mean};
    } else if (what == "occupancy") {
      std::size_t k = 0;
      std::uint64_t from = 0;
      in >> k;
      if (in >> from) {
        out.assign(k, -1.0);
        expected_occupancy(n, m, from, out);
      } else {
        out = expected_occupancy(n, m, k);
      }
    } else if (what == "collisions") {
      std::uint64_t c = 0;
      in >> c;
      out = {collisions_p_value(c, random_expectation(n, m))};
    } else if (what == "pairs") {
      std::uint64_t p = 0;
      in >> p;
      const RandomExpectation e = random_expectation(n, m);
      const Tails t = pairs_tails(p, e);
      out = {e.pairs_mean, e.pairs_sd, pairs_z(p, e).value_or(std::nan("")),
             t.upper, t.lower, t.two_sided};
    } else if (what == "chi") {
      std::vector<std::uint64_t> counts;
      for (std::uint64_t c; in >> c;) counts.push_back(c);
      const ChiSquare c = occupancy_chi_square(counts, n, m);
      out = {c.statistic, c.dof, c.p_value};
    } else if (what == "chi_law") {
      double x = 0;
      in >> x;
      const std::vector<OccupancyCell> cells = occupancy_cells(n, m);
      out = {double(cells.size()), occupancy_p_value(x, cells, n, m)};
    } else if (what == "cells") {
      for (const OccupancyCell& c : occupancy_cells(n, m))
        out.insert(out.end(), {double(c.first), c.last == UINT64_MAX ? -1.0 : double(c.last),
                               c.expected});
    } else {
      std::fprintf(stderr, "stats_values: unknown case '%s'\n", what.c_str());
      return 2;
    }
    for (std::size_t i = 0; i < out.size(); ++i)
      std::printf("%s%.17g", i ? " " : "", out[i]);
    std::printf("\n");
  }
  return 0;
}
