// SPDX-License-Identifier: MIT
// FNV-1a lane hashes: 32-bit hashes built on the FNV-1a step h = (h ^ v) * M.
//
// Each member keeps two or three unsigned 32-bit lanes, all started at the
// 32-bit FNV offset basis 0x811C9DC5, and feeds them 32 bits of key per step
// with the family's own multiplier M = 709607 (0xAD3E7). In the main steps
// two little-endian words enter a lane together, the one from the front track
// (or the lower address) rotated left by 5 bits. Short keys, and the rest of a
// key after the one-track members' blocks, go through the tail steps, which
// take 16, 8, 4, 2 and finally 1 byte as the bits of the remaining count say;
// the single last byte enters sign-extended. (For tails of 4 to 15 bytes the
// 8- to 1-byte steps all run, a step not taken leaving the lanes unchanged,
// so that the key's length steers no branch there.) The finish merges lanes A and B
// as x = (A ^ rotl(B, 5)) * M and folds it: x ^ (x >> 16).
//
// All members read exactly the n bytes at `key` (any address, no terminator),
// keep no state, allocate nothing and accept every n, 0 included (which gives
// 0x219C1A0F). They may be called from any number of threads.
#pragma once

#include <cstdint>

namespace tarn {

// Two lanes. Keys below 16 bytes: tail steps only. From 16 bytes: n / 16 + 1
// iterations over two tracks of 8-byte blocks, one from the first byte, one
// ending on the last byte, so every byte is taken within whole 32-bit reads.
std::uint32_t FNV1A_Brisvalen(const void* key, std::uint32_t n);

// Three lanes. Keys below 24 bytes: tail steps only (the same value as
// FNV1A_Pair16 and FNV1A_Triad24 there). From 24 bytes: n / 24 + 1 iterations
// over two tracks of 12-byte blocks, then lane C is merged into lane A.
std::uint32_t FNV1A_CalderwispTRIADii(const void* key, std::uint32_t n);

// Two lanes over consecutive 16-byte blocks, then tail steps on n mod 16 bytes.
// Equals FNV1A_Brisvalen below 16 bytes.
std::uint32_t FNV1A_Pair16(const void* key, std::uint32_t n);

// Three lanes over consecutive 24-byte blocks; lane C is merged into lane A
// after the blocks (when there was one), then tail steps on n mod 24 bytes.
// Equals FNV1A_CalderwispTRIADii below 24 bytes.
std::uint32_t FNV1A_Triad24(const void* key, std::uint32_t n);

}  // namespace tarn
