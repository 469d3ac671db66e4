// SPDX-License-Identifier: MIT
// Tarn's output built independently of the tool's own code: the start-up
// lines and the report of the plain model's counts, so that end-to-end tests
// can compare the whole output.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plain_model.h"

namespace tarn_test {

// Rebuilds the expected console text from plain values, so a fault in the tool's own formatting
// cannot hide in the expectation. startup_lines depends only on the requested table size and the
// file size. The report can start from full slot tables, which sparse reduces to their occupied
// slots, or from maps that count_keys fills. Both routes end in the same report_lines body, and
// tables, labels and hashes share one index order throughout.
inline std::string grouped(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// The last `digits` digits of the value, zero-padded and grouped.
inline std::string column(std::uint64_t value, int digits) {
  std::string plain = std::to_string(value);
  // Twenty digits hold the largest 64-bit value, so padding to that width lets the cut below work
  // for digits from 1 to 20. Higher digits are dropped silently: 1000000000 in 9 digits gives
  // 000,000,000.
  plain = std::string(plain.size() < 20 ? 20 - plain.size() : 0, '0') + plain;
  plain = plain.substr(plain.size() - static_cast<std::size_t>(digits));
  std::string text;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && (plain.size() - i) % 3 == 0) text += ',';
    text += plain[i];
  }
  return text;
}

inline const std::string kBanner =
    "Tarn - [CR]LF lines hasher, r.1 Written by the Tarn developers.\n"
    "Note: Incoming textual file can exceed 4GB and lines can be up to "
    "1048576 chars long.\n";

inline std::string startup_lines(std::int32_t hash_size_in_bits,
                                 std::uint64_t file_size) {
  // Only the low five bits choose the table size, while the text below prints the whole number as
  // unsigned: -1 shows as 4,294,967,295 and gives 31 slot bits.
  const std::uint32_t slot_bits =
      static_cast<std::uint32_t>(hash_size_in_bits) & 31u;
  // Four bytes per slot plus 65, rounded down to whole megabytes: 16 bits give 0, 18 bits give 1.
  // The 64-bit shift matters from 30 bits up, where 32 bits would overflow.
  const std::uint64_t table_mb = ((std::uint64_t{4} << slot_bits) + 65) >> 20;
  std::string text = kBanner + "Polynomial(s) used:\nCRC32C2_8slice: 0x8F6E37A0 \n";
  text += "HashSizeInBits = " +
          grouped(static_cast<std::uint32_t>(hash_size_in_bits)) + "\n";
  text += "Allocating KEY memory 1024KB ... OK\n";
  for (int i = 0; i < 3; ++i) {
    text += "Allocating HASH memory " + std::to_string(table_mb) + "MB ... OK\n";
  }
  text += "Hashing all the LF ending lines encountered in " + grouped(file_size) +
          " bytes long file ...\n";
  return text;
}

// Slot counters of one table that are not zero, by slot index.
using SparseTable = std::map<std::uint64_t, std::uint32_t>;

inline SparseTable sparse(const std::vector<std::uint32_t>& table) {
  SparseTable counts;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Zero slots are left out, so the table's length is lost here and has to travel separately as
    // slots.
    if (table[i] != 0) counts[i] = table[i];
  }
  return counts;
}

// The report of given line totals and tables, up to its throughput line.
inline std::string report_lines(const tarn::LineStats& stats,
                                std::uint64_t slots,
                                const SparseTable (&tables)[3]) {
  // Divides by slots, which must therefore not be zero.
  std::string text = "Keys vs Slots ratio: " + grouped(stats.keys / slots) +
                     ":1 or " + grouped(stats.keys) + ":" + grouped(slots) + "\n";
  const char* labels[3] = {"FNV1A_Brisvalen         ", "FNV1A_CalderwispTRIADii ",
                           "CRC32C2_8slice          "};
  for (int h = 0; h < 3; ++h) {
    std::uint32_t top = 0, at_top = 0, collisions = 0;
    for (const auto& [slot, c] : tables[h]) top = c > top ? c : top;
    for (const auto& [slot, c] : tables[h]) {
      at_top += c == top;
      // The first key in a slot is free and each later one collides: counts 3, 1, 1 give 2
      // collisions.
      if (c > 1) collisions += c - 1;
    }
    // Holds only while the maps store no zero counts. Counts 3, 1, 1 in 8 slots leave 5 free and a
    // utilization of 037%.
    const std::uint64_t free = slots - tables[h].size();
    // With no keys the highest count is zero and every slot shares it, but the empty map gave the
    // loop nothing to count.
    if (top == 0) at_top = static_cast<std::uint32_t>(slots);
    text += std::string(labels[h]) + ": Keys = " + column(stats.keys, 20) + "; " +
            column(at_top, 9) + " x MAXcollisionsAtSomeSlots = " + column(top, 10) +
            "; HASHfreeSLOTS = " + column(free, 10) + "; HashUtilization = " +
            column((slots - free) * 100 / slots, 3) + "%; Collisions = " +
            column(collisions, 10) + "\n";
  }
  text += "Physical Lines: " + grouped(stats.physical_lines) + "\n";
  text += "Shortest Line : " + grouped(stats.shortest) + "\n";
  text += "Longest Line  : " + grouped(stats.longest) + "\n";
  return text;
}

inline std::string report_lines(const tarn::LineStats& stats,
                                const std::vector<std::uint32_t> (&tables)[3]) {
  const SparseTable counts[3] = {sparse(tables[0]), sparse(tables[1]),
                                 sparse(tables[2])};
  // The first table's length stands for all three, so they must be equally long.
  return report_lines(stats, tables[0].size(), counts);
}

// Counts of `keys` in tables of 2^slot_bits slots, hashed directly.
inline void count_keys(const std::vector<std::string>& keys,
                       std::uint32_t slot_bits, SparseTable (&tables)[3]) {
  const std::uint64_t mask = (std::uint64_t{1} << slot_bits) - 1;
  for (const std::string& key : keys) {
    const auto n = static_cast<std::uint32_t>(key.size());
    // Adds to whatever the maps already hold, so a fresh count needs empty maps. A missing slot
    // starts at zero and is raised at once, which keeps zero counts out.
    ++tables[0][tarn::FNV1A_Brisvalen(key.data(), n) & mask];
    ++tables[1][tarn::FNV1A_CalderwispTRIADii(key.data(), n) & mask];
    ++tables[2][tarn::CRC32C2_8slice(key.data(), n) & mask];
  }
}

}  // namespace tarn_test
