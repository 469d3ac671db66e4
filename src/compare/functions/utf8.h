// SPDX-License-Identifier: MIT
// UTF-8 decoding one scalar value at a time, as the language runtimes whose
// string hashes tarn-compare computes decode a key's bytes. A well-formed
// sequence is one of Unicode's table 3-7. Anything else is a malformed
// piece: its maximal subpart (the longest start of a well-formed sequence
// there, or the one byte that starts none), which decoders that replace
// replace with one U+FFFD and then resume after it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::compare {

struct Utf8Step {
  std::uint32_t code_point;  // the scalar value; 0 for a malformed piece
  std::uint32_t length;      // bytes taken, 1 to 4
  bool valid;
};

// How a decoder treats an encoded surrogate (ED A0..BF xx).
enum class Surrogates {
  malformed,     // ED's second byte is 80..9F: ED A0 is a malformed ED
  one_piece,     // a whole ED A0..BF 80..BF (or its start, cut short) is
                 // one malformed piece of up to 3 bytes, as Java decodes
};

// The scalar at p (p < end), or the malformed piece that starts there.
inline Utf8Step utf8_step(const unsigned char* p, const unsigned char* end,
                          Surrogates surrogates = Surrogates::malformed) {
  const unsigned lead = p[0];
  if (lead < 0x80) return {lead, 1, true};
  std::uint32_t need;  // continuation bytes
  unsigned low = 0x80, high = 0xBF;  // the second byte's range
  std::uint32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED && surrogates == Surrogates::malformed) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::uint32_t taken = 1;
  for (; taken <= need; ++taken) {
    if (p + taken >= end) return {0, taken, false};
    const unsigned b = p[taken];
    const bool fits = taken == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return {0, taken, false};
    cp = cp << 6 | (b & 0x3F);
  }
  // Only Surrogates::one_piece lets an encoded surrogate get this far.
  if (cp >= 0xD800 && cp <= 0xDFFF) return {0, taken, false};
  return {cp, taken, true};
}

}  // namespace tarn::compare
