// SPDX-License-Identifier: MIT
// A key that ends on the last readable byte, or one that starts on the first:
// the pages around the readable one are mapped without access, so a read
// past the key's end, or before its start, faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarn_test {

// The readable part is one page, or as many as hold `bytes`.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t bytes = 1) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    readable_ = (bytes + page_ - 1) / page_ * page_;
    void* map = mmap(nullptr, readable_ + 2 * page_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    map_ = map == MAP_FAILED ? nullptr : static_cast<unsigned char*>(map);
    if (map_ != nullptr) {
      mprotect(map_, page_, PROT_NONE);
      mprotect(map_ + page_ + readable_, page_, PROT_NONE);
      base_ = map_ + page_;
    }
  }
  ~GuardedBuffer() {
    if (map_ != nullptr) munmap(map_, readable_ + 2 * page_);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  bool ok() const { return base_ != nullptr; }

  // Copies `n` bytes so that the last one is the last readable byte.
  const unsigned char* place(const unsigned char* bytes, std::size_t n) {
    unsigned char* at = base_ + readable_ - n;
    if (n != 0) std::memcpy(at, bytes, n);
    return at;
  }

  // Copies `n` bytes so that the first one is the first readable byte.
  const unsigned char* place_first(const unsigned char* bytes, std::size_t n) {
    if (n != 0) std::memcpy(base_, bytes, n);
    return base_;
  }

 private:
  std::size_t page_ = 0;
  std::size_t readable_ = 0;
  unsigned char* map_ = nullptr;   // guard, readable pages, guard
  unsigned char* base_ = nullptr;  // the readable pages
};

// For every length 0 to 64, hashes a key that ends on the last readable byte,
// and one that starts on the first, with `hash` and expects what `reference`
// gives for the same bytes elsewhere.
template <typename Hash, typename Reference>
void expect_reads_stay_inside(Hash hash, Reference reference) {
  GuardedBuffer guard;
  ASSERT_TRUE(guard.ok());
  unsigned char bytes[64];
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  }
  for (std::uint32_t n = 0; n <= 64; ++n) {
    EXPECT_EQ(hash(guard.place(bytes, n), n), reference(bytes, n)) << "n=" << n;
    EXPECT_EQ(hash(guard.place_first(bytes, n), n), reference(bytes, n))
        << "starting on the first readable byte, n=" << n;
  }
}

}  // namespace tarn_test
