// SPDX-License-Identifier: MIT
// Checks one value of each family through the installed public header.
#include <tarn/tarn_hash.h>

#include <cstdio>

int main() {
  tarn::build_crc_8slice_tables();
  const unsigned crc = tarn::CRC32C2_8slice("123456789", 9);
  const unsigned fnv = tarn::FNV1A_Brisvalen("abc", 3);
  std::printf("CRC32C2_8slice=%08X FNV1A_Brisvalen=%08X\n", crc, fnv);
  return crc == 0xAE1FA5B5u && fnv == 0xA335276Au ? 0 : 1;
}
