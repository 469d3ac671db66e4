// SPDX-License-Identifier: MIT
// Prints the table models' exact forms for the cases read from standard
// input, one a line, for models_oracle_test.py to compare with its own:
//   knuth M N   -> linear_hit_probes(M, N) linear_miss_probes(M, N)
// Every value with 17 significant digits; an unknown line gives exit status 2.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "reference.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string what;
    std::uint64_t m = 0, n = 0;
    if (!(in >> what >> m >> n)) continue;
    if (what != "knuth") return 2;
    std::printf("%.17g %.17g\n", tarn::models::linear_hit_probes(m, n),
                tarn::models::linear_miss_probes(m, n));
  }
  return 0;
}
