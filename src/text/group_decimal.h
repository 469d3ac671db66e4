// SPDX-License-Identifier: MIT
// Grouped decimal rendering: unsigned 64-bit integers as decimal text with a
// comma between groups of three digits, written into a caller-owned buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn {

// Caller-owned storage for one rendered number. Only positions 0 to 26 are
// ever written: the text always ends at position 25 and position 26 holds the
// terminating zero byte. Bytes 27 onward are never touched.
inline constexpr std::size_t kDecimalBufferSize = 128;
using DecimalBuffer = char[kDecimalBufferSize];

// Width of the fixed field: twenty digits and six commas.
inline constexpr std::size_t kDecimalFieldWidth = 26;

// Offsets into the fixed field whose tails show the last 10, 9 and 3 digits.
inline constexpr std::size_t kTailTenDigits = 13;
inline constexpr std::size_t kTailNineDigits = 15;
inline constexpr std::size_t kTailThreeDigits = 23;

// Shortest grouped text of `value` ("0", "999", "1,000", ...). The text ends
// at position 25; returns the address of its first character, position
// 26 - L for a text of L characters. Bytes before that address are scratch.
char* group_decimal(std::uint64_t value, DecimalBuffer& buffer);

// Fixed 26-character field of `value` with leading zero digits and all six
// commas ("00,000,000,000,000,001,234"); returns the buffer's own address.
// Add kTailTenDigits, kTailNineDigits or kTailThreeDigits for a narrower
// column: a tail keeps the low digits only, without any mark of the loss.
char* group_decimal_field(std::uint64_t value, DecimalBuffer& buffer);

}  // namespace tarn
