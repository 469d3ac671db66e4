// All of Tarn's text goes through these two calls, to standard output unless
// a test has pointed them at another stream. Nothing is written to stderr.
#pragma once

#include <cstdio>

namespace tarn {

void tarn_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes `text` followed by a newline.
void tarn_put_line(const char* text);

// Redirects the output (nullptr: back to standard output).
void set_tarn_output(std::FILE* stream);

}  // namespace tarn
