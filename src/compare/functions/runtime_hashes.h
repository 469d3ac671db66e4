// SPDX-License-Identifier: MIT
// The string hashes of three language runtimes, over a key's bytes decoded
// as each runtime decodes UTF-8 (utf8.h) into its own strings:
//
//   java_string_hash  Java's String.hashCode, h = 31 h + c over the UTF-16
//                     units of new String(bytes, UTF_8): a malformed piece
//                     becomes one U+FFFD, and an encoded surrogate
//                     (ED A0..BF 80..BF) is one such piece; 32 bits, the int
//                     that java.util.HashMap takes.
//   cpython_str_hash  CPython's hash() of bytes.decode("utf-8",
//                     "surrogateescape") with PYTHONHASHSEED=0 (3.11 and
//                     later): SipHash-1-3 with both keys 0 over the str's
//                     own storage, 1, 2 or 4 bytes a code point as its
//                     largest needs; each byte of a malformed piece becomes
//                     U+DC80 + byte, as the error handler escapes it; "" is
//                     0 and -1 becomes -2, as Py_hash_t returns them.
//   rust_siphash13    Rust's DefaultHasher::new() (SipHash-1-3, keys 0, 0)
//                     fed the str of String::from_utf8_lossy (each malformed
//                     piece U+FFFD) through str's Hash: its bytes, then 0xFF.
//   fxhash_1          rustc-hash 1.x's FxHasher over the same str: 8 bytes a
//                     step, then 4, 2, 1, each h = (rotl(h, 5) ^ word) *
//                     0x517cc1b727220a95, then the 0xFF. (rustc-hash 2.x is
//                     another function; Debian ships 1.1.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::compare {

std::uint32_t java_string_hash(const void* data, std::size_t length);
std::uint64_t cpython_str_hash(const void* data, std::size_t length);
std::uint64_t rust_siphash13(const void* data, std::size_t length);
std::uint64_t fxhash_1(const void* data, std::size_t length);

// The batch forms of cpython_str_hash and rust_siphash13 (functions/batch.h).
void cpython_str_hash_batch(const unsigned char* const* keys, const std::uint32_t* lengths,
                            std::size_t n, std::uint64_t* out);
void rust_siphash13_batch(const unsigned char* const* keys, const std::uint32_t* lengths,
                          std::size_t n, std::uint64_t* out);

}  // namespace tarn::compare
