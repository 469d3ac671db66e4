// SPDX-License-Identifier: MIT
#include "analyses/analyses.h"

#include <algorithm>
#include <optional>

#include "programs/merge.h"

namespace tarn::compare {

std::uint64_t analysis_bytes(std::uint64_t counted, std::uint64_t elements,
                             std::span<const unsigned> sizes, std::size_t functions,
                             std::uint64_t rows_kept, unsigned threads, bool weighted) {
  const std::uint64_t rows = rows_bytes(counted, sizes, rows_kept);
  const std::uint64_t column = elements * sizeof(std::uint32_t);
  std::uint64_t statistics = 0;
  for (const unsigned b : sizes) {
    statistics = std::max(statistics, stats::analysis_scratch_bytes(counted, std::uint64_t{1} << b));
  }
  return functions * (rows > column ? rows - column : 0) +
         rows_bytes(counted, sizes.last(1), 1) +
         occupancy_pass_bytes(counted, sizes, threads, weighted) + statistics;
}

std::vector<Row> analyse_scan(ScanResult& scan, const Options& options,
                              std::span<const unsigned> sizes, unsigned threads,
                              Progress& progress, std::vector<std::string>* encoded,
                              std::vector<std::vector<std::uint32_t>>* ordered) {
  const std::size_t f = options.hashes.size();
  std::vector<BitsFrom> froms;
  if (scan.tables || options.bits_from != BitsChoice::high) froms.push_back(BitsFrom::low);
  if (!scan.tables && options.bits_from != BitsChoice::low) froms.push_back(BitsFrom::high);
  // [from][function] -> rows by size.
  std::vector<std::vector<std::vector<Row>>> rows(froms.size(), std::vector<std::vector<Row>>(f));
  progress.phase("sorting and analysing", f * froms.size(), false);
  // The sorts' and the occupancy's passes, a few milliseconds each on a
  // column of a few million keys, on threads started once.
  const ThreadTeam team(threads);
  std::uint64_t done = 0;
  std::optional<SortBuffers> buffers;
  std::optional<WeightedSortBuffers> weighted;
  std::vector<std::uint64_t> weights;  // with weighted columns, in the columns' order
  bool weights_fit = false;            // each fits an element's bottom half
  const unsigned top_bits =
      encoded != nullptr ? 32u : std::max(1u, sizes.empty() ? 1u : sizes.back());
  for (std::size_t i = 0; i < f; ++i) {
    // Dense tables: one a function, counted from its low word.
    if (scan.tables) {
      std::uint32_t* table = scan.tables->table(i);
      unsigned bits = scan.tables->bits();
      for (auto size = sizes.rbegin(); size != sizes.rend(); ++size) {
        for (; bits > *size; --bits) fold_table(table, bits);
        rows[0][i].insert(rows[0][i].begin(), analyse_table(table, bits, scan.counted));
      }
      progress.update(++done);
      continue;
    }
    const std::size_t first = first_column(options.hashes, i);
    if (!scan.weights.empty() && !weighted) {
      // Distinct keys with their counts: each key's weight follows its
      // hash through the sorts.
      weights.reserve(scan.elements);
      for (WeightColumn& part : scan.weights) {
        for (std::size_t b = 0; b < part.block_count(); ++b) {
          weights.insert(weights.end(), part.block(b).begin(), part.block(b).end());
        }
        part.clear();
      }
      weighted.emplace(scan.elements, threads);
      weights_fit = std::all_of(weights.begin(), weights.end(),
                                [](std::uint64_t w) { return w <= UINT32_MAX; });
    }
    if (scan.weights.empty() && !buffers) buffers.emplace(scan.elements, threads);
    // Sorts column c on the bits `from` reads; the column is used up.
    auto sort = [&](std::size_t c, BitsFrom from) {
      if (!scan.weights.empty()) {
        // Weights that fit an element's bottom half travel in it; a key
        // seen 2^32 times or more needs its index and its weight looked up.
        if (weights_fit) {
          weighted->sort_column(scan.columns[c], from, top_bits, threads, weights);
        } else {
          weighted->sort_column(scan.columns[c], from, top_bits, threads);
        }
      } else if (ordered != nullptr && !ordered->empty()) {
        buffers->sort_values((*ordered)[c], from, top_bits, threads);
        (*ordered)[c] = {};
      } else {
        buffers->sort_column(scan.columns[c], from, top_bits, threads);
      }
    };
    auto resort = [&](unsigned bits) {
      if (weighted) {
        weighted->resort_reversed(bits, threads);
      } else {
        buffers->resort_reversed(bits, threads);
      }
    };
    auto occupancy = [&]() {
      if (weighted) {
        return weights_fit ? occupancy_of_sorted(weighted->sorted(), sizes, threads)
                           : occupancy_of_sorted(weighted->sorted(),
                                                 weighted->gather_weights(weights, threads),
                                                 sizes, threads);
      }
      return occupancy_of_sorted(buffers->sorted(), sizes, threads, buffers->scratch());
    };
    auto keep_rows = [&](std::size_t k) {
      for (const Occupancy& occ : occupancy()) {
        rows[k][i].push_back(analyse_occupancy(occ));
        // Only the JSON shows the histogram.
        if (!options.json) rows[k][i].back().histogram = {};
      }
      progress.update(++done);
    };
    // The hashes of the column sorted last, ascending.
    auto encode = [&](BitsFrom sorted_by) {
      if (sorted_by == BitsFrom::low) resort(32);
      encoded->push_back(encode_sorted(buffers->sorted()));
    };
    if (column_words(options.hashes[i]) == 1) {
      // One column for both ends: sorted on the bits of the first order
      // asked, then the same hashes in the other order.
      sort(first, froms.front());
      for (std::size_t k = 0; k < froms.size(); ++k) {
        if (k != 0) resort(top_bits);
        keep_rows(k);
      }
      if (encoded != nullptr && !weighted) encode(froms.back());
      continue;
    }
    // A 64-bit value: its low word holds the slots of the low bits, its
    // high word those of the top bits. A part keeps both words, sorted.
    for (const BitsFrom from : {BitsFrom::low, BitsFrom::high}) {
      const std::size_t c = first + (from == BitsFrom::low ? 0 : 1);
      const auto k = std::find(froms.begin(), froms.end(), from);
      const bool keep = encoded != nullptr && !weighted;
      if (k == froms.end() && !keep) {
        for (HashColumn& part : scan.columns[c]) part.clear();
        if (ordered != nullptr && !ordered->empty()) (*ordered)[c] = {};
        continue;
      }
      sort(c, from);
      if (k != froms.end()) keep_rows(static_cast<std::size_t>(k - froms.begin()));
      if (keep) encode(from);
    }
  }
  std::vector<Row> out;
  for (std::size_t k = 0; k < froms.size(); ++k) {
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      for (std::size_t i = 0; i < f; ++i) {
        Row& row = rows[k][i][s];
        row.hash = options.hashes[i].name;
        row.from = froms[k];
        out.push_back(std::move(row));
      }
    }
  }
  return out;
}

}  // namespace tarn::compare
