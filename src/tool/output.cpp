// SPDX-License-Identifier: MIT
#include "output.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace tarn {
namespace {

std::FILE* g_output = nullptr;
// errno of the first failed write to standard output; 0 while none failed.
// A later flush may succeed where an earlier one failed, and the stream's
// error flag does not keep the reason, so it is taken when the call fails.
int g_stdout_error = 0;

std::FILE* output() { return g_output != nullptr ? g_output : stdout; }

void note_result(bool failed) {
  if (failed && output() == stdout && g_stdout_error == 0) {
    g_stdout_error = errno != 0 ? errno : EIO;
  }
}

}  // namespace

void tarn_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  note_result(std::vfprintf(output(), format, args) < 0);
  va_end(args);
}

void tarn_put_line(const char* text) {
  note_result(std::fputs(text, output()) == EOF);
  note_result(std::fputc('\n', output()) == EOF);
}

void tarn_flush() { note_result(std::fflush(output()) != 0); }

void set_tarn_output(std::FILE* stream) { g_output = stream; }

bool close_standard_output() {
  if (std::fflush(stdout) != 0 && g_stdout_error == 0) g_stdout_error = errno;
  if (std::ferror(stdout) && g_stdout_error == 0) g_stdout_error = EIO;
  if (std::fclose(stdout) != 0 && g_stdout_error == 0) g_stdout_error = errno;
  if (g_stdout_error == 0) return true;
  std::fprintf(stderr, "Tarn: write error: %s\n", std::strerror(g_stdout_error));
  return false;
}

}  // namespace tarn
