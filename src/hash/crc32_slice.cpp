// SPDX-License-Identifier: MIT
// The table sets, their builds and the CRC instances. The slicing-by-8
// engine lives in crc32_slice_impl.h; the slicing-by-4 engine of the standard
// CRC-32, which only this file uses, is below.
#include <tarn/crc32_slice.h>

#include "crc32_slice_impl.h"

namespace tarn {
namespace {

using detail::crc::byte_step;
using detail::crc::crc_8slice;
using detail::crc::kCrcXor;
using detail::crc::word_lookups;
using detail::load_le16;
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
  for (std::uint32_t words = length / 4; words != 0; --words, p += 4) {
    r = word_lookups(&t[0], r ^ load_le32(p));
  }
  // The last 0 to 3 bytes by branches on the length's low bits. One step of
  // the four lookups over them, as the slicing-by-8 engine takes its last
  // bytes, measured slower here: the word loop's trip count mispredicts
  // either way, and the two short steps cost fewer instructions.
  if (length & 2) {
    const std::uint32_t x = r ^ load_le16(p);
    r = (r >> 16) ^ t[1][x & 0xFF] ^ t[0][(x >> 8) & 0xFF];
    p += 2;
  }
  if (length & 1) r = byte_step(t[0], r, *p);
  return r ^ kCrcXor;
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
