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

namespace {

// The occupancy rows of each function of a finished scan, one function at
// a time, in each order asked (low bits, high bits): its column sorted once,
// then sorted again in the other order, every size from one pass a sort.
class OccupancyRows {
 public:
  OccupancyRows(ScanResult& scan, const Options& options, std::span<const unsigned> sizes,
                unsigned threads, Progress& progress, bool all_bits)
      : scan_(scan),
        options_(options),
        sizes_(sizes),
        threads_(threads),
        progress_(progress),
        top_bits_(all_bits ? 32u : std::max(1u, sizes.empty() ? 1u : sizes.back())) {
    if (scan.tables || options.bits_from != BitsChoice::high) froms_.push_back(BitsFrom::low);
    if (!scan.tables && options.bits_from != BitsChoice::low) froms_.push_back(BitsFrom::high);
    rows_.assign(froms_.size(), std::vector<std::vector<Row>>(options.hashes.size()));
    progress.phase("sorting and analysing", options.hashes.size() * froms_.size(), false);
  }

  // Function i's rows from the dense tables, folded down size by size.
  void from_tables(std::size_t i) {
    std::uint32_t* table = scan_.tables->table(i);
    unsigned bits = scan_.tables->bits();
    for (auto size = sizes_.rbegin(); size != sizes_.rend(); ++size) {
      for (; bits > *size; --bits) fold_table(table, bits);
      rows_[0][i].insert(rows_[0][i].begin(), analyse_table(table, bits, scan_.counted));
    }
    progress_.update(++done_);
  }

  // Function i's rows from distinct keys with their counts: each key's
  // weight follows its hash through the sorts.
  void from_weighted(std::size_t i) {
    if (!weighted_) {
      weights_.reserve(scan_.elements);
      for (WeightColumn& part : scan_.weights) {
        for (std::size_t b = 0; b < part.block_count(); ++b) {
          weights_.insert(weights_.end(), part.block(b).begin(), part.block(b).end());
        }
        part.clear();
      }
      weighted_.emplace(scan_.elements, threads_);
      weights_fit_ = std::all_of(weights_.begin(), weights_.end(),
                                 [](std::uint64_t w) { return w <= UINT32_MAX; });
    }
    // Weights that fit an element's bottom half travel in it; a key seen
    // 2^32 times or more needs its index and its weight looked up.
    if (weights_fit_) {
      weighted_->sort_column(scan_.columns[i], froms_.front(), top_bits_, threads_, weights_);
      in_each_order(i, *weighted_,
                    [&] { return occupancy_of_sorted(weighted_->sorted(), sizes_, threads_); });
      return;
    }
    weighted_->sort_column(scan_.columns[i], froms_.front(), top_bits_, threads_);
    in_each_order(i, *weighted_, [&] {
      return occupancy_of_sorted(weighted_->sorted(),
                                 weighted_->gather_weights(weights_, threads_), sizes_, threads_);
    });
  }

  // Function i's rows from its column (or its column in `ordered`, which is
  // released); with `encoded`, the column sorted is kept as encode_sorted's
  // text.
  void from_column(std::size_t i, std::vector<std::vector<std::uint32_t>>* ordered,
                   std::vector<std::string>* encoded) {
    if (!buffers_) buffers_.emplace(scan_.elements, threads_);
    if (ordered != nullptr && !ordered->empty()) {
      buffers_->sort_values((*ordered)[i], froms_.front(), top_bits_, threads_);
      (*ordered)[i] = {};
    } else {
      buffers_->sort_column(scan_.columns[i], froms_.front(), top_bits_, threads_);
    }
    in_each_order(i, *buffers_, [&] {
      return occupancy_of_sorted(buffers_->sorted(), sizes_, threads_, buffers_->scratch());
    });
    if (encoded != nullptr) {
      // The hashes themselves, ascending.
      if (froms_.back() == BitsFrom::low) buffers_->resort_reversed(32, threads_);
      encoded->push_back(encode_sorted(buffers_->sorted()));
    }
  }

  // Rows by bits read, then size, then function.
  std::vector<Row> in_order() {
    std::vector<Row> out;
    for (std::size_t k = 0; k < froms_.size(); ++k) {
      for (std::size_t s = 0; s < sizes_.size(); ++s) {
        for (std::size_t i = 0; i < options_.hashes.size(); ++i) {
          Row& row = rows_[k][i][s];
          row.hash = options_.hashes[i].name;
          row.from = froms_[k];
          out.push_back(std::move(row));
        }
      }
    }
    return out;
  }

 private:
  // The rows of function i in each order asked, from the column sorted in
  // the first: `occupancy` gives those of the order sorted last.
  template <class Sorter, class Occupancies>
  void in_each_order(std::size_t i, Sorter& sorter, Occupancies occupancy) {
    for (std::size_t k = 0; k < froms_.size(); ++k) {
      // The same hashes, now in the other order.
      if (k != 0) sorter.resort_reversed(top_bits_, threads_);
      for (const Occupancy& occ : occupancy()) {
        rows_[k][i].push_back(analyse_occupancy(occ));
        // Only the JSON shows the histogram.
        if (!options_.json) rows_[k][i].back().histogram = {};
      }
      progress_.update(++done_);
    }
  }

  ScanResult& scan_;
  const Options& options_;
  std::span<const unsigned> sizes_;
  unsigned threads_;
  Progress& progress_;
  unsigned top_bits_;  // the bits the sorts order by
  std::vector<BitsFrom> froms_;
  std::vector<std::vector<std::vector<Row>>> rows_;  // [from][function] -> rows by size
  std::uint64_t done_ = 0;
  std::optional<SortBuffers> buffers_;
  std::optional<WeightedSortBuffers> weighted_;
  std::vector<std::uint64_t> weights_;  // with weighted columns, in the columns' order
  bool weights_fit_ = false;            // each fits an element's bottom half
};

}  // namespace

std::vector<Row> analyse_scan(ScanResult& scan, const Options& options,
                              std::span<const unsigned> sizes, unsigned threads,
                              Progress& progress, std::vector<std::string>* encoded,
                              std::vector<std::vector<std::uint32_t>>* ordered) {
  // The sorts' and the occupancy's passes, a few milliseconds each on a
  // column of a few million keys, on threads started once (and ended after
  // the sorts' buffers are given back).
  const ThreadTeam team(threads);
  OccupancyRows rows(scan, options, sizes, threads, progress, encoded != nullptr);
  for (std::size_t i = 0; i < options.hashes.size(); ++i) {
    if (scan.tables) {
      rows.from_tables(i);
    } else if (!scan.weights.empty()) {
      rows.from_weighted(i);
    } else {
      rows.from_column(i, ordered, encoded);
    }
  }
  return rows.in_order();
}

}  // namespace tarn::compare
