// A key that ends on the last readable byte: the page after it is mapped
// without access, so a read past the key faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarn_test {

class GuardedBuffer {
 public:
  GuardedBuffer() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = map == MAP_FAILED ? nullptr : static_cast<unsigned char*>(map);
    if (base_ != nullptr) mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~GuardedBuffer() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  bool ok() const { return base_ != nullptr; }

  // Copies `n` bytes so that the last one is the last readable byte.
  const unsigned char* place(const unsigned char* bytes, std::size_t n) {
    unsigned char* at = base_ + page_ - n;
    if (n != 0) std::memcpy(at, bytes, n);
    return at;
  }

 private:
  std::size_t page_ = 0;
  unsigned char* base_ = nullptr;
};

// For every length 0 to 64, hashes a key that ends on the last readable byte
// with `hash` and expects what `reference` gives for the same bytes elsewhere.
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
  }
}

}  // namespace tarn_test
