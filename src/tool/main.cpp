// SPDX-License-Identifier: MIT
#include "output.h"
#include "run.h"

// A failure on closing standard output replaces the run's own status.
int main(int argc, char** argv) {
  const int status = tarn::run_tarn(argc, argv);
  return tarn::close_standard_output() ? status : tarn::kExitRun;
}
