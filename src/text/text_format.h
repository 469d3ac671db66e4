// SPDX-License-Identifier: MIT
// Text for reports: printf-style formatting into a string, and grouped
// digits, for every program that prints figures.
#pragma once

#include <cstdint>
#include <string>

namespace tarn {

// The text printf would print for `fmt` and its arguments, of any length.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...);

// "985,084": the decimal digits in groups of three (group_decimal's text).
std::string grouped(std::uint64_t value);

}  // namespace tarn
