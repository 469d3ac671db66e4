// SPDX-License-Identifier: MIT
#include "functions/runtime_hashes.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "functions/batch.h"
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

// SipHash-1-3 with keys 0, 0 of a key's bytes and, with `suffix`, a 0xFF
// after them, from a key with 8 readable bytes after it: its state, its
// whole words, then its last bytes from one load with the message's length
// in the top byte, as SipHash ends (two words where the 0xFF completes one).
struct SipLane {
  std::uint64_t v0 = 0x736f6d6570736575u, v1 = 0x646f72616e646f6du,
                v2 = 0x6c7967656e657261u, v3 = 0x7465646279746573u;

  void compress(std::uint64_t m) {
    v3 ^= m;
    detail::sip::sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  void end_message(const unsigned char* key, std::size_t length, bool suffix) {
    const std::size_t rest = length % 8;
    const std::uint64_t mask = rest == 0 ? 0 : ~std::uint64_t{0} >> (64 - 8 * rest);
    std::uint64_t last = detail::sip::load_le64(key + length - rest) & mask;
    const std::uint64_t total = static_cast<std::uint64_t>(length + (suffix ? 1 : 0)) << 56;
    if (suffix && rest == 7) {
      compress(last | std::uint64_t{0xFF} << 56);
      compress(total);
      return;
    }
    if (suffix) last |= std::uint64_t{0xFF} << (8 * rest);
    compress(last | total);
  }
  std::uint64_t finish() {
    v2 ^= 0xFF;
    for (int i = 0; i < 3; ++i) detail::sip::sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Two such messages side by side: a short key's hash is a few rounds, each
// waiting on the last, which the other key's rounds fill.
void sip_two(const unsigned char* a, std::size_t la, const unsigned char* b, std::size_t lb,
             bool suffix, std::uint64_t& ha, std::uint64_t& hb) {
  SipLane x, y;
  const std::size_t wa = la / 8, wb = lb / 8, common = std::min(wa, wb);
  for (std::size_t i = 0; i < common; ++i) {
    x.compress(detail::sip::load_le64(a + 8 * i));
    y.compress(detail::sip::load_le64(b + 8 * i));
  }
  for (std::size_t i = common; i < wa; ++i) x.compress(detail::sip::load_le64(a + 8 * i));
  for (std::size_t i = common; i < wb; ++i) y.compress(detail::sip::load_le64(b + 8 * i));
  x.end_message(a, la, suffix);
  y.end_message(b, lb, suffix);
  ha = x.finish();
  hb = y.finish();
}

// The batch form of a runtime's SipHash of a str: ASCII keys (whose str is
// their bytes in every decoding) two at a time, with the 0xFF after them
// for Rust's; any other key by itself.
template <std::uint64_t (*One)(const void*, std::size_t), bool kSuffix>
void sip_batch(const unsigned char* const* keys, const std::uint32_t* lengths, std::size_t n,
               std::uint64_t* out) {
  static_assert(kBatchSlack >= 8);
  std::size_t waiting = n;  // an ASCII key without its pair yet
  for (std::size_t i = 0; i < n; ++i) {
    // CPython's "" is 0, not SipHash's.
    if ((!kSuffix && lengths[i] == 0) || ascii_prefix(keys[i], lengths[i]) != lengths[i]) {
      out[i] = One(keys[i], lengths[i]);
      continue;
    }
    if (waiting == n) {
      waiting = i;
      continue;
    }
    sip_two(keys[waiting], lengths[waiting], keys[i], lengths[i], kSuffix, out[waiting], out[i]);
    if (!kSuffix) {
      // Py_hash_t has no -1: CPython gives -2.
      if (out[waiting] == ~std::uint64_t{0}) --out[waiting];
      if (out[i] == ~std::uint64_t{0}) --out[i];
    }
    waiting = n;
  }
  if (waiting != n) out[waiting] = One(keys[waiting], lengths[waiting]);
}

}  // namespace

void cpython_str_hash_batch(const unsigned char* const* keys, const std::uint32_t* lengths,
                            std::size_t n, std::uint64_t* out) {
  sip_batch<cpython_str_hash, false>(keys, lengths, n, out);
}

void rust_siphash13_batch(const unsigned char* const* keys, const std::uint32_t* lengths,
                          std::size_t n, std::uint64_t* out) {
  sip_batch<rust_siphash13, true>(keys, lengths, n, out);
}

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
