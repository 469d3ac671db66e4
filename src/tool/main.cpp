#include "run.h"

int main(int argc, char** argv) { return tarn::run_tarn(argc, argv); }
