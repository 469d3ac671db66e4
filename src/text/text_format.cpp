// SPDX-License-Identifier: MIT
#include "text_format.h"

#include <cstdarg>
#include <cstdio>

#include "group_decimal.h"

namespace tarn {

// Formats once into a stack buffer, which also yields the full length; text of 256 bytes or more
// is formatted again, straight into the string.
std::string format(const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  // The first vsnprintf uses up args, so the second needs its own copy.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  std::string out;
  if (n < 0) {
    va_end(again);
    return out;
  }
  if (static_cast<std::size_t>(n) < sizeof text) {
    out.assign(text, static_cast<std::size_t>(n));
  } else {
    // The extra byte takes the terminator.
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return out;
}

std::string grouped(std::uint64_t value) {
  DecimalBuffer buffer;
  return group_decimal(value, buffer);
}

}  // namespace tarn
