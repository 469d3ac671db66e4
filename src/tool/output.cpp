#include "output.h"

#include <cstdarg>

namespace tarn {
namespace {
std::FILE* g_output = nullptr;
std::FILE* output() { return g_output != nullptr ? g_output : stdout; }
}  // namespace

void tarn_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(output(), format, args);
  va_end(args);
}

void tarn_put_line(const char* text) {
  std::fputs(text, output());
  std::fputc('\n', output());
}

void set_tarn_output(std::FILE* stream) { g_output = stream; }

}  // namespace tarn
