// The table sets, their builds and the CRC instances. The slicing-by-8
// engine lives in crc32_slice_impl.h; the slicing-by-4 engine of the standard
// CRC-32, which only this file uses, is below; it takes the last 1 to 4
// bytes in one partial step, as the slicing-by-8 engine does its last 1 to 8.
#include <tarn/crc32_slice.h>

#include "crc32_slice_impl.h"

namespace tarn {
namespace {

using detail::crc::crc_8slice;
using detail::crc::kCrcXor;
using detail::crc::word_lookups;
using detail::load_le32;

constexpr std::uint32_t kPolyBA0DC66B = 0xBA0DC66Bu;
constexpr std::uint32_t kPoly90022004 = 0x90022004u;
constexpr std::uint32_t kPolyCastagnoli = 0x82F63B78u;
constexpr std::uint32_t kPolyC2 = 0x8F6E37A0u;
constexpr std::uint32_t kPolyStandard = 0xEDB88320u;

// Zero until built; written only by the builds below.
CrcTableSet<8> g_tables_ba0dc66b;
CrcTableSet<8> g_tables_90022004;
CrcTableSet<8> g_tables_castagnoli;
CrcTableSet<8> g_tables_c2;
CrcTableSet<4> g_tables_standard;

template <unsigned Slices>
void build_tables(CrcTableSet<Slices>& set, std::uint32_t poly) {
  auto& t = set.rows;
  for (std::uint32_t v = 0; v < 256; ++v) {
    std::uint32_t c = v;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    t[0][v] = c;
  }
  // Rows past T_0 index T_0 at arbitrary positions, so T_0 is complete first.
  for (std::uint32_t i = 0; i < 256; ++i) {
    for (unsigned k = 1; k < Slices; ++k) {
      t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
  }
}

// The m bytes at p, m = 1 to 3, as a little-endian number: bytes 0, m / 2
// and m - 1 cover them all.
std::uint32_t load_le_1to3(const unsigned char* p, std::uint32_t m) {
  const std::uint32_t mid = m >> 1;
  return std::uint32_t{p[0]} | std::uint32_t{p[mid]} << (8 * mid) |
         std::uint32_t{p[m - 1]} << (8 * (m - 1));
}

}  // namespace

void build_crc_8slice_tables() {
  build_tables(g_tables_ba0dc66b, kPolyBA0DC66B);
  build_tables(g_tables_90022004, kPoly90022004);
  build_tables(g_tables_castagnoli, kPolyCastagnoli);
  build_tables(g_tables_c2, kPolyC2);
}

void build_crc32_4slice_tables() {
  build_tables(g_tables_standard, kPolyStandard);
}

std::uint32_t CRC32C2_8slice(const void* data, std::uint32_t length) {
  return crc_8slice(g_tables_c2, data, length);
}

std::uint32_t CRC32C_8slice(const void* data, std::uint32_t length) {
  return crc_8slice(g_tables_castagnoli, data, length);
}

std::uint32_t CRC32_BA0DC66B_8slice(const void* data, std::uint32_t length) {
  return crc_8slice(g_tables_ba0dc66b, data, length);
}

std::uint32_t CRC32_90022004_8slice(const void* data, std::uint32_t length) {
  return crc_8slice(g_tables_90022004, data, length);
}

std::uint32_t CRC32_4slice(const void* data, std::uint32_t length) {
  const auto& t = g_tables_standard.rows;
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t r = kCrcXor;
  for (std::uint32_t i = length / 4; i != 0; --i, p += 4) {
    r = word_lookups(&t[0], r ^ load_le32(p));
  }
  // The last 1 to 3 bytes in one step, as the slicing-by-8 engine takes its
  // last 1 to 7: at the top of a word, zeros below, from the last word when
  // there is one, else from bytes 0, m / 2 and m - 1.
  const std::uint32_t last = length % 4;
  if (last == 0) return r ^ kCrcXor;
  const std::uint32_t low = 8 * (4 - last);
  std::uint32_t last_bytes;
  if (length >= 4) {
    last_bytes = load_le32(p + last - 4) & (~0u << low);
  } else {
    last_bytes = load_le_1to3(p, last) << low;
  }
  return ((r >> (8 * last)) ^ word_lookups(&t[0], (r << low) ^ last_bytes)) ^
         kCrcXor;
}

const CrcTableSet<8>& crc32c2_8slice_tables() { return g_tables_c2; }
const CrcTableSet<8>& crc32c_8slice_tables() { return g_tables_castagnoli; }
const CrcTableSet<8>& crc32_ba0dc66b_8slice_tables() {
  return g_tables_ba0dc66b;
}
const CrcTableSet<8>& crc32_90022004_8slice_tables() {
  return g_tables_90022004;
}
const CrcTableSet<4>& crc32_4slice_tables() { return g_tables_standard; }

}  // namespace tarn
