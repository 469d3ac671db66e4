// SPDX-License-Identifier: MIT
#include "functions/runtime_hashes.h"

#include <cstring>
#include <string>

#include "functions/siphash13.h"
#include "functions/utf8.h"

namespace tarn::compare {
namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

// The number of leading bytes below 0x80, which every decoder takes as they
// are.
std::size_t ascii_prefix(const unsigned char* p, std::size_t length) {
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080u) break;
  }
  while (i < length && p[i] < 0x80) ++i;
  return i;
}

// The key as String::from_utf8_lossy gives it: the bytes themselves when they
// are valid, which `out` then does not hold.
bool lossy_utf8(const unsigned char* p, std::size_t length, std::string& out) {
  std::size_t i = ascii_prefix(p, length);
  const unsigned char* end = p + length;
  bool replaced = false;
  std::size_t copied = 0;  // bytes of p already in out
  while (i < length) {
    const Utf8Step s = utf8_step(p + i, end);
    if (!s.valid) {
      if (!replaced) out.clear();
      replaced = true;
      out.append(reinterpret_cast<const char*>(p) + copied, i - copied);
      out.append("\xEF\xBF\xBD");
      copied = i + s.length;
    }
    i += s.length;
  }
  if (replaced) out.append(reinterpret_cast<const char*>(p) + copied, length - copied);
  return replaced;
}

inline std::uint64_t fx_add(std::uint64_t h, std::uint64_t word) {
  return ((h << 5 | h >> 59) ^ word) * 0x517cc1b727220a95u;
}

std::uint64_t fx_write(std::uint64_t h, const unsigned char* p, std::size_t length) {
  for (; length >= 8; p += 8, length -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = fx_add(h, w);
  }
  if (length >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    h = fx_add(h, w);
    p += 4;
    length -= 4;
  }
  if (length >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    h = fx_add(h, w);
    p += 2;
    length -= 2;
  }
  if (length >= 1) h = fx_add(h, p[0]);
  return h;
}

}  // namespace

std::uint32_t java_string_hash(const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  const unsigned char* end = p + length;
  std::uint32_t h = 0;
  const std::size_t ascii = ascii_prefix(p, length);
  // h = 31 h + c four units a step, in one multiply that waits on the last.
  std::size_t i = 0;
  for (; i + 4 <= ascii; i += 4) {
    h = 923521u * h + 29791u * p[i] + 961u * p[i + 1] + 31u * p[i + 2] + p[i + 3];
  }
  for (; i < ascii; ++i) h = 31 * h + p[i];
  for (p += ascii; p < end;) {
    const Utf8Step s = utf8_step(p, end, Surrogates::one_piece);
    const std::uint32_t cp = s.valid ? s.code_point : kReplacement;
    if (cp >= 0x10000) {  // a surrogate pair
      h = 31 * h + (0xD800 + ((cp - 0x10000) >> 10));
      h = 31 * h + (0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      h = 31 * h + cp;
    }
    p += s.length;
  }
  return h;
}

std::uint64_t cpython_str_hash(const void* data, std::size_t length) {
  if (length == 0) return 0;
  const auto* p = static_cast<const unsigned char*>(data);
  const unsigned char* end = p + length;
  SipHash13 sip(0, 0);
  const std::size_t ascii = ascii_prefix(p, length);
  if (ascii == length) {
    sip.write(p, length);
  } else {
    // The widest code point sets the storage: 1 byte below 256, 2 below
    // 65,536 (the escapes among them), else 4.
    std::uint32_t widest = 0;
    for (const unsigned char* q = p + ascii; q < end;) {
      const Utf8Step s = utf8_step(q, end);
      const std::uint32_t cp = s.valid ? s.code_point : 0xDC80u;
      if (cp > widest) widest = cp;
      q += s.length;
    }
    const unsigned width = widest < 0x100 ? 1 : widest < 0x10000 ? 2 : 4;
    auto put = [&sip, width](std::uint32_t cp) {
      unsigned char b[4] = {static_cast<unsigned char>(cp), static_cast<unsigned char>(cp >> 8),
                            static_cast<unsigned char>(cp >> 16),
                            static_cast<unsigned char>(cp >> 24)};
      sip.write(b, width);
    };
    if (width == 1) {
      sip.write(p, ascii);
    } else {
      for (std::size_t i = 0; i < ascii; ++i) put(p[i]);
    }
    for (const unsigned char* q = p + ascii; q < end;) {
      const Utf8Step s = utf8_step(q, end);
      if (s.valid) {
        put(s.code_point);
      } else {
        for (std::uint32_t i = 0; i < s.length; ++i) put(0xDC00u + q[i]);
      }
      q += s.length;
    }
  }
  const std::uint64_t x = sip.finish();
  return x == ~std::uint64_t{0} ? x - 1 : x;
}

std::uint64_t rust_siphash13(const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  SipHash13 sip(0, 0);
  std::string lossy;
  if (lossy_utf8(p, length, lossy)) {
    sip.write(lossy.data(), lossy.size());
  } else {
    sip.write(p, length);
  }
  sip.write_byte(0xFF);
  return sip.finish();
}

std::uint64_t fxhash_1(const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::string lossy;
  const std::uint64_t h =
      lossy_utf8(p, length, lossy)
          ? fx_write(0, reinterpret_cast<const unsigned char*>(lossy.data()), lossy.size())
          : fx_write(0, p, length);
  return fx_add(h, 0xFF);
}

}  // namespace tarn::compare
