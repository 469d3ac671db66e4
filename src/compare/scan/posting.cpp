// SPDX-License-Identifier: MIT
#include "scan/posting.h"

#include <chrono>
#include <thread>

namespace tarn::compare {

std::uint64_t outbox_bytes(std::uint64_t post_bytes, std::uint32_t longest) {
  // post_bytes must be at least kPostBytes + longest, as post_bound() makes it, or this unsigned
  // subtraction wraps to a huge figure.
  const std::uint64_t records = post_bytes - kPostBytes - longest;
  const std::uint64_t short_keys = 3 * (std::min(longest, Outbox::kLongPost) + kPostBytes);
  const std::uint64_t long_key =
      longest > Outbox::kLongPost ? longest + kPostBytes + 3 * kPostBytes : 0;
  return std::max(short_keys, long_key) + 3 * records;
}

std::uint64_t inbox_bytes(std::uint64_t post_bytes, std::uint32_t longest) {
  return 2 * post_bytes - longest;
}

void idle_wait(unsigned& idle) {
  // The count is the caller's: its first 63 calls yield and later ones sleep, until the caller
  // sets it back to 0.
  if (++idle < 64) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace tarn::compare
