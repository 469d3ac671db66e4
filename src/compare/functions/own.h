// SPDX-License-Identifier: MIT
// The user's own hash functions, judged beside the registry's: one loaded
// from a shared library through a C ABI (--hash-lib), or the values a
// program in any language wrote for the input's lines (--hash-values).
//
// In: the option's text (and, for values, the input's path). Out: a
// HashFunction like a built-in one, its origin saying where it came from.
// The stages hash through a plain function pointer, so each own function
// takes one of a fixed number of slots, each slot its own function that
// forwards to what the slot holds.
//
// --hash-lib [NAME=]LIB:SYMBOL:BITS: BITS is 32 for
// `uint32_t SYMBOL(const void*, size_t)` or 64 for
// `uint64_t SYMBOL(const void*, size_t)`. A library's symbol does not say its
// width, and a 32-bit function read as 64 bits would give whatever its
// return register held above, so the width is always given. LIB without a
// '/' is the file of that name in the working directory when there is one,
// else what the dynamic loader finds by that name. NAME is SYMBOL unless
// given.
//
// --hash-values [NAME=]FILE[:BITS]: line i of FILE holds the value of line i
// of the input, in hex (0x...) or decimal, blanks around it ignored; BITS
// is 32 (the default) or 64, and a value wider than BITS is an error. The
// lines of FILE for empty and over-long input lines, which are not keys, are
// not read (they may be empty). FILE has as many lines as the input has line
// feeds (a last line without one counts too). NAME is FILE's name without
// its folder and extension unless given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "functions/functions.h"
#include "scan/scan.h"

namespace tarn::compare {

// The most functions of each kind in one run.
inline constexpr unsigned kOwnSlots = 16;

// Loads a --hash-lib function. False with one line in `error` on a
// malformed text, a library that does not load, a missing symbol, a bad
// width or a slot too many.
bool load_library_hash(std::string_view text, HashFunction& out, std::string& error);

// Reads a --hash-values option's text into a function whose values are not
// yet paired with the keys (pair_values does that). False with one line in
// `error` on a bad width or a slot too many.
bool declare_values_hash(std::string_view text, HashFunction& out, std::string& error);

// Reads the values file of `function` (from declare_values_hash) beside the
// input at `input_path`, line by line, and keeps each key's value by the
// key's fingerprint: the keys of part `part` only. False with one line in
// `error` naming the line: a wrong number of lines, a malformed value, a
// value too wide, one key given two values (both lines), a read error.
// The table it fills (16 bytes a slot, 1.25 to 2.5 slots a line of FILE,
// or under a part a key of the part) is held until the process ends; it is
// in what the process holds when the plan states its figure.
bool pair_values(const HashFunction& function, const std::string& input_path, Part part,
                 std::string& error);

// True if some key hashed by a values function had no value: the input
// changed after its values were paired (`name` gets the function's name).
bool values_missed(std::string_view& name);

// A name for a function the registry does not hold (read back from a
// part's JSON by merge), kept for the process's life.
std::string_view keep_name(std::string name);

}  // namespace tarn::compare
