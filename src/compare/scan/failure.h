// SPDX-License-Identifier: MIT
// The first failure a scan's threads meet, by its place in the input: a
// read error, a file that ended early, the budget refusing a growth.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace tarn::compare {

struct FirstFailure {
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::string error;
  std::uint64_t at = UINT64_MAX;  // where in the input; 0 for what no byte causes
  bool memory_exceeded = false;

  // Keeps the failure met first in the input.
  void fail(std::uint64_t where, std::string text, bool memory = false) {
    std::lock_guard lock(mutex);
    if (where < at) {
      at = where;
      error = std::move(text);
      memory_exceeded = memory;
    }
    failed = true;
  }
};

}  // namespace tarn::compare
