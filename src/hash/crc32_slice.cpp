// Slicing-by-N CRC-32. The byte-wise table T_0 advances the register by one
// byte; T_k advances a byte by k further zero bytes, so the register after an
// N-byte block is the XOR of N independent lookups, one per block byte, byte j
// of the block indexing row T_{N-1-j} (the first four bytes XORed with the
// register first). The lookups do not depend on each other, only the next
// block depends on their XOR.
#include "crc32_slice.h"

#include <cstddef>

#include "load_le.h"

namespace tarn {
namespace {

using detail::load_le16;
using detail::load_le32;

// The register starts as all ones and the result is complemented, so leading
// and trailing zero bytes change the CRC.
constexpr std::uint32_t kCrcXor = 0xFFFFFFFFu;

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

inline std::uint32_t byte_step(const std::uint32_t* t0, std::uint32_t r,
                               unsigned char v) {
  return (r >> 8) ^ t0[(r ^ v) & 0xFF];
}

std::uint32_t crc_8slice(const CrcTableSet<8>& set, const void* data,
                         std::uint32_t length) {
  const auto& t = set.rows;
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t r = kCrcXor;

  // Head: bytes up to the next multiple of 4, so that each block's words are
  // aligned. The boundary may lie past the end of a short input.
  std::size_t head = (0 - reinterpret_cast<std::uintptr_t>(p)) & 3;
  if (head > length) head = length;
  std::size_t remaining = length - head;
  for (; head != 0; --head) r = byte_step(t[0], r, *p++);

  for (std::size_t blocks = remaining / 8; blocks != 0; --blocks, p += 8) {
    // The second word's lookups do not depend on the register, so they are
    // combined apart and stay off the loop's dependency chain; the
    // register's four lookups are then combined as a tree, not a chain.
    const std::uint32_t w1 = load_le32(p + 4);
    const std::uint32_t high = (t[3][w1 & 0xFF] ^ t[2][(w1 >> 8) & 0xFF]) ^
                               (t[1][(w1 >> 16) & 0xFF] ^ t[0][w1 >> 24]);
    const std::uint32_t x = r ^ load_le32(p);
    r = ((t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF]) ^
         (t[5][(x >> 16) & 0xFF] ^ t[4][x >> 24])) ^
        high;
  }
  for (remaining %= 8; remaining != 0; --remaining) {
    r = byte_step(t[0], r, *p++);
  }
  return r ^ kCrcXor;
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
    const std::uint32_t x = r ^ load_le32(p);
    r = t[3][x & 0xFF] ^ t[2][(x >> 8) & 0xFF] ^ t[1][(x >> 16) & 0xFF] ^
        t[0][x >> 24];
  }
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
