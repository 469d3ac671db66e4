// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace tarn {

// Milliseconds of wall time since the process started, as a signed 32-bit
// count (it wraps after about 24 days). Only differences of two readings mean
// anything.
std::int32_t clock_ms();

}  // namespace tarn
