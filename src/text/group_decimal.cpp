// SPDX-License-Identifier: MIT
// Both renderers work inside the caller's buffer with no second array:
// first the plain digits go to positions 0..k-1 (units digit last), then they
// are copied from the units digit leftward so that the text ends at position
// 25, with a comma after every third digit. The grouped text of k <= 20 digits
// starts at 26 - k - (k - 1) / 3, which is never left of the plain digit being
// read, so the copy never overwrites a digit before it has been read.
#include "group_decimal.h"

namespace tarn {
namespace {

constexpr std::size_t kTerminator = kDecimalFieldWidth;  // position 26

// Writes the plain decimal digits of `value` at positions 0..k-1 and returns k.
std::size_t plain_digits(std::uint64_t value, char* buffer) {
  std::size_t count = 0;
  do {
    buffer[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  buffer[count] = '\0';
  for (std::size_t low = 0, high = count - 1; low < high; ++low, --high) {
    const char digit = buffer[low];
    buffer[low] = buffer[high];
    buffer[high] = digit;
  }
  return count;
}

// Copies the k plain digits right-aligned to position 25 with commas between
// groups; `pad` continues with zero digits until the field is full. Returns
// the position of the leftmost character written.
std::size_t group_right(char* buffer, std::size_t count, bool pad) {
  buffer[kTerminator] = '\0';
  std::size_t out = kTerminator;
  std::size_t written_digits = 0;
  std::size_t source = count;
  while (source > 0 || (pad && out > 0)) {
    buffer[--out] = source > 0 ? buffer[--source] : '0';
    ++written_digits;
    if (written_digits % 3 == 0 && out > 0 && (pad || source > 0)) {
      buffer[--out] = ',';
    }
  }
  return out;
}

}  // namespace

char* group_decimal(std::uint64_t value, DecimalBuffer& buffer) {
  const std::size_t count = plain_digits(value, buffer);
  return buffer + group_right(buffer, count, false);
}

char* group_decimal_field(std::uint64_t value, DecimalBuffer& buffer) {
  const std::size_t count = plain_digits(value, buffer);
  group_right(buffer, count, true);
  return buffer;
}

}  // namespace tarn
