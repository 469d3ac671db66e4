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
    // The rows of function i in each order asked, from the column sorted in
    // the first: `occupancy` gives those of the order sorted last.
    auto rows_in_each_order = [&](auto& sorter, auto occupancy) {
      for (std::size_t k = 0; k < froms.size(); ++k) {
        // The same hashes, now in the other order.
        if (k != 0) sorter.resort_reversed(top_bits, threads);
        for (const Occupancy& occ : occupancy()) {
          rows[k][i].push_back(analyse_occupancy(occ));
          // Only the JSON shows the histogram.
          if (!options.json) rows[k][i].back().histogram = {};
        }
        progress.update(++done);
      }
    };
    if (!scan.weights.empty()) {
      // Distinct keys with their counts: each key's weight follows its
      // hash through the sorts.
      if (!weighted) {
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
      // Weights that fit an element's bottom half travel in it; a key seen
      // 2^32 times or more needs its index and its weight looked up.
      if (weights_fit) {
        weighted->sort_column(scan.columns[i], froms.front(), top_bits, threads, weights);
        rows_in_each_order(*weighted,
                           [&] { return occupancy_of_sorted(weighted->sorted(), sizes, threads); });
        continue;
      }
      weighted->sort_column(scan.columns[i], froms.front(), top_bits, threads);
      rows_in_each_order(*weighted, [&] {
        return occupancy_of_sorted(weighted->sorted(), weighted->gather_weights(weights, threads),
                                   sizes, threads);
      });
      continue;
    }
    if (!buffers) buffers.emplace(scan.elements, threads);
    if (ordered != nullptr && !ordered->empty()) {
      buffers->sort_values((*ordered)[i], froms.front(), top_bits, threads);
      (*ordered)[i] = {};
    } else {
      buffers->sort_column(scan.columns[i], froms.front(), top_bits, threads);
    }
    rows_in_each_order(*buffers,
                       [&] {
                         return occupancy_of_sorted(buffers->sorted(), sizes, threads,
                                                    buffers->scratch());
                       });
    if (encoded != nullptr) {
      // The hashes themselves, ascending.
      if (froms.back() == BitsFrom::low) buffers->resort_reversed(32, threads);
      encoded->push_back(encode_sorted(buffers->sorted()));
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
