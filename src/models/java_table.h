// SPDX-License-Identifier: MIT
// Java's HashMap (java.util.HashMap as OpenJDK has had it since JDK 8),
// built from a sequence of 32-bit hashes the way the real table builds it.
// Internal to the table models: simulate() runs it for the java model.
//
// A bin is a linked list, a new key at its back, until a key finds 8 nodes
// there: then the bin becomes a red-black tree if the table has 64 bins or
// more, and a smaller table doubles instead. A resize splits every bin by
// the new bit, keeping the nodes' order; a tree's part of 6 nodes or fewer
// turns back into a list, a part of 7 or more is a tree built anew from its
// nodes in their linked order, and a tree that went wholly one way stays as
// it was. Trees are ordered by the node's hash (h ^ h >>> 16, as a signed
// int), then by the keys' own order, which for the model is their order of
// insertion, an absent key's coming after every key's (keys whose own
// compareTo agrees with that, as the conformance harness's do).
//
// A lookup reads the bin's first node, then walks the list or descends the
// tree from its root, which is always the bin's first node: its probes are
// the nodes it reads, the root once; its comparisons are the calls of
// equals, made on every node whose stored hash is the key's, a tree's root
// twice when it is not the key sought (once as the bin's first node, once
// as the root of the search). The hard-limit figure counts the bins that
// are trees.
#pragma once

#include <cstdint>
#include <span>

#include "simulate.h"

namespace tarn::models {

// The table holding `hashes` (their low 32 bits, in insertion order; fewer
// than 2^31 - 2 of them), probed by `queries`: made with `capacity` bins
// (new HashMap(capacity)) or, when `grown`, default-constructed; either
// grows by its own rules as the keys go in.
TableFigures java_table(std::uint64_t capacity, bool grown, std::span<const std::uint64_t> hashes,
                        std::span<const std::uint64_t> queries, Workspace& work);

// The most bytes java_table allocates in `work` for n keys in a table made
// with `capacity` bins or grown to it (the tallies and the chains'
// histogram not counted), whatever the hashes.
std::uint64_t java_table_bytes(std::uint64_t capacity, std::uint64_t n);

}  // namespace tarn::models
