// SPDX-License-Identifier: MIT
// The registry of the hash functions tarn-compare can judge: Tarn's own
// nine, through the hash module's public headers, and the peers people
// compare them with, each from its own library. Every other stage reads the
// functions from here, by name, in this order.
//
// In: a --hash list. Out: the functions asked, each its name, the width of
// its value and the function itself. Every entry today maps (bytes, 32-bit
// length) to 32 bits; the slot of a key at b bits is the value's low b bits,
// as in Tarn.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::compare {

using HashFn = std::uint32_t (*)(const void* data, std::uint32_t length);

struct HashFunction {
  std::string_view name;
  HashFn fn;
  // Bits of the value: 32 for every function today, which the columns
  // (32-bit values) and the dense tables take as given.
  unsigned bits = 32;
};

// Every function this machine can run, in display order: Tarn's three, the
// other six of its module, then the peers (the CRC-32C instruction only where
// the CPU has SSE4.2). Builds the CRC tables the module's functions read.
std::span<const HashFunction> available_hashes();

// Tarn's three functions, in its order.
std::vector<HashFunction> tarn_hashes();

// True if `functions` are Tarn's three, in its order.
bool is_tarn_trio(std::span<const HashFunction> functions);

// Resolves a --hash list: "tarn", "all", or names separated by commas
// (matched without regard to case, each taken once, in the order given).
// On an unknown or empty name returns false and sets `error` to one line
// naming it, with the list of valid names.
bool resolve_hashes(std::string_view list, std::vector<HashFunction>& out,
                    std::string& error);

}  // namespace tarn::compare
