// SPDX-License-Identifier: MIT
#include "clock.h"

#include <chrono>

namespace tarn {
namespace {
// Taken during static initialisation, before main runs.
const std::chrono::steady_clock::time_point g_process_start =
    std::chrono::steady_clock::now();
}  // namespace

std::int32_t clock_ms() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - g_process_start);
  // Reduce modulo 2^32 first, then reinterpret as signed.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(elapsed.count())));
}

}  // namespace tarn
