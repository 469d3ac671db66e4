// SPDX-License-Identifier: MIT
// tarn-compare: judges hash functions on the lines of a file.
#include "programs/programs.h"

int main(int argc, char** argv) { return tarn::compare::main_program(argc, argv); }
