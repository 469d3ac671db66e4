// SPDX-License-Identifier: MIT
// SipHash-1-3 (Aumasson and Bernstein's SipHash with one compression round a
// word and three finalisation rounds), keyed by two 64-bit words: the
// function under CPython's str hash (3.11 on) and Rust's DefaultHasher.
// The message is written in pieces; the result is that of their
// concatenation, so a caller can hash a representation it never builds.
// Inline: a short key's whole hash is a few rounds, which calls between
// its pieces would outweigh.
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

namespace detail::sip {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                      std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

}  // namespace detail::sip

inline void SipHash13::compress(std::uint64_t m) {
  v3_ ^= m;
  detail::sip::sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

inline void SipHash13::write(const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t held = length_ % 8;
  length_ += length;
  // Complete a word begun by an earlier piece, byte by byte.
  while (held != 0 && length > 0) {
    tail_ |= std::uint64_t{*p++} << (8 * held);
    --length;
    if (++held == 8) {
      compress(tail_);
      tail_ = 0;
      held = 0;
    }
  }
  for (; length >= 8; length -= 8, p += 8) compress(detail::sip::load_le64(p));
  for (std::size_t i = 0; i < length; ++i) tail_ |= std::uint64_t{p[i]} << (8 * (held + i));
}

inline std::uint64_t SipHash13::finish() {
  // The last block: the bytes left over, the total length's low byte on top.
  compress(tail_ | static_cast<std::uint64_t>(length_) << 56);
  v2_ ^= 0xFF;
  for (int i = 0; i < 3; ++i) detail::sip::sip_round(v0_, v1_, v2_, v3_);
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

}  // namespace tarn::compare
