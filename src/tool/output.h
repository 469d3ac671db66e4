// SPDX-License-Identifier: MIT
// All of Tarn's text goes through these calls, to standard output unless a
// test has pointed them at another stream. The error stream gets one message
// only, from close_standard_output, when standard output itself failed.
#pragma once

#include <cstdio>

namespace tarn {

void tarn_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes `text` followed by a newline.
void tarn_put_line(const char* text);

// Hands the text printed so far to the output's file.
void tarn_flush();

// Redirects the output (nullptr: back to standard output).
void set_tarn_output(std::FILE* stream);

// Flushes and closes standard output, once, at the end of the run. Returns
// true when everything printed reached it. Otherwise writes
// "Tarn: write error: <reason>" to the error stream, the reason being that of
// the first write that failed, and returns false. A broken pipe is no
// exception: with SIGPIPE at its default the failing write has already ended
// the process; with SIGPIPE ignored it is reported like any other failure.
bool close_standard_output();

}  // namespace tarn
