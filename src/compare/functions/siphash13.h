// SPDX-License-Identifier: MIT
// SipHash-1-3 (Aumasson and Bernstein's SipHash with one compression round a
// word and three finalisation rounds), keyed by two 64-bit words: the
// function under CPython's str hash (3.11 on) and Rust's DefaultHasher.
// The message is written in pieces; the result is that of their
// concatenation, so a caller can hash a representation it never builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarn::compare {

class SipHash13 {
 public:
  SipHash13(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575u),
        v1_(k1 ^ 0x646f72616e646f6du),
        v2_(k0 ^ 0x6c7967656e657261u),
        v3_(k1 ^ 0x7465646279746573u) {}

  void write(const void* data, std::size_t length);
  void write_byte(unsigned char byte) { write(&byte, 1); }

  // The hash of every byte written; the state is spent.
  std::uint64_t finish();

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;        // the bytes past the last whole word, low first
  std::size_t length_ = 0;        // bytes written in all
};

}  // namespace tarn::compare
