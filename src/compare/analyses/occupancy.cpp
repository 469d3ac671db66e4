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

// Values a thread of the analysis takes at least: a pass over fewer takes
// less than waking the threads for it and waiting for the last, and the
// rows of so few keys less than handing them out.
constexpr std::uint64_t kValuesPerSortThread = std::uint64_t{1} << 18;

// The threads that sort, count and analyse columns of n values, of
// `threads` asked: the result is the same on any number, and the memory
// figure, made for every thread asked, holds for fewer.
unsigned sort_threads(std::uint64_t n, unsigned threads) {
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(n / kValuesPerSortThread, 1, std::max(1u, threads)));
}

// The occupancy rows of each function of a finished scan, one function at
// a time, in each order asked (low bits, high bits): a 32-bit value's column
// sorted once, then again in the other order; a 64-bit value's two words
// each sorted for the end it holds; every size from one pass a sort.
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

  // Function i's rows from the dense tables (one a function, counted from
  // its low word), folded down size by size.
  void from_tables(std::size_t i) {
    std::uint32_t* table = scan_.tables->table(i);
    unsigned bits = scan_.tables->bits();
    for (auto size = sizes_.rbegin(); size != sizes_.rend(); ++size) {
      for (; bits > *size; --bits) fold_table(table, bits);
      rows_[0][i].insert(rows_[0][i].begin(), analyse_table(table, bits, scan_.counted));
    }
    progress_.update(++done_);
  }

  // Function i's rows from its columns (or those in `ordered`, which are
  // released): a 32-bit value's one column, or a 64-bit value's two words.
  // With `encoded`, each column sorted is kept as encode_sorted's text.
  void from_columns(std::size_t i, std::vector<std::vector<std::uint32_t>>* ordered,
                    std::vector<std::string>* encoded) {
    const std::size_t first = first_column(options_.hashes, i);
    if (!scan_.weights.empty() && !weighted_) gather_weights();
    if (scan_.weights.empty() && !buffers_) buffers_.emplace(scan_.elements, threads_);
    if (column_words(options_.hashes[i]) == 1) {
      // One column for both ends: sorted on the bits of the first order
      // asked, then the same hashes in the other order.
      sort(first, froms_.front(), ordered);
      for (std::size_t k = 0; k < froms_.size(); ++k) {
        if (k != 0) resort(top_bits_);
        keep_rows(i, k);
      }
      if (encoded != nullptr && !weighted_) encode(froms_.back(), *encoded);
      return;
    }
    // A 64-bit value: its low word holds the slots of the low bits, its
    // high word those of the top bits. A part keeps both words, sorted.
    for (const BitsFrom from : {BitsFrom::low, BitsFrom::high}) {
      const std::size_t c = first + (from == BitsFrom::low ? 0 : 1);
      const auto k = std::find(froms_.begin(), froms_.end(), from);
      const bool keep = encoded != nullptr && !weighted_;
      if (k == froms_.end() && !keep) {
        for (HashColumn& part : scan_.columns[c]) part.clear();
        if (ordered != nullptr && !ordered->empty()) (*ordered)[c] = {};
        continue;
      }
      sort(c, from, ordered);
      if (k != froms_.end()) keep_rows(i, static_cast<std::size_t>(k - froms_.begin()));
      if (keep) encode(from, *encoded);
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
  // Distinct keys with their counts: each key's weight follows its hash
  // through the sorts.
  void gather_weights() {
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

  // Sorts column c on the bits `from` reads; the column is used up.
  void sort(std::size_t c, BitsFrom from, std::vector<std::vector<std::uint32_t>>* ordered) {
    if (weighted_) {
      // Weights that fit an element's bottom half travel in it; a key
      // seen 2^32 times or more needs its index and its weight looked up.
      if (weights_fit_) {
        weighted_->sort_column(scan_.columns[c], from, top_bits_, threads_, weights_);
      } else {
        weighted_->sort_column(scan_.columns[c], from, top_bits_, threads_);
      }
    } else if (ordered != nullptr && !ordered->empty()) {
      if (counted()) {
        occupancy_ = buffers_->sort_and_count_values((*ordered)[c], from, top_bits_, sizes_,
                                                     threads_);
      } else {
        buffers_->sort_values((*ordered)[c], from, top_bits_, threads_);
      }
      (*ordered)[c] = {};
    } else if (counted()) {
      occupancy_ =
          buffers_->sort_and_count_column(scan_.columns[c], from, top_bits_, sizes_, threads_);
    } else {
      buffers_->sort_column(scan_.columns[c], from, top_bits_, threads_);
    }
  }

  // A column of 32-bit elements counted as it is sorted.
  bool counted() const { return !weighted_ && scan_.elements >= kCountedSortValues; }

  // The column sorted last, now sorted on `bits` from the other end (and
  // if counted(), counted).
  void resort(unsigned bits) {
    if (weighted_) {
      weighted_->resort_reversed(bits, threads_);
    } else if (counted()) {
      occupancy_ = buffers_->resort_reversed_and_count(bits, sizes_, threads_);
    } else {
      buffers_->resort_reversed(bits, threads_);
    }
  }

  // The occupancy of the column sorted last, at every size.
  std::vector<Occupancy> occupancy() {
    if (weighted_) {
      return weights_fit_ ? occupancy_of_sorted(weighted_->sorted(), sizes_, threads_)
                          : occupancy_of_sorted(weighted_->sorted(),
                                                weighted_->gather_weights(weights_, threads_),
                                                sizes_, threads_);
    }
    if (counted()) return std::move(occupancy_);
    return occupancy_of_sorted(buffers_->sorted(), sizes_, threads_, buffers_->scratch());
  }

  // Function i's rows in order k (of froms_), from the column sorted last.
  void keep_rows(std::size_t i, std::size_t k) {
    for (const Occupancy& occ : occupancy()) {
      rows_[k][i].push_back(analyse_occupancy(occ));
      // Only the JSON shows the histogram.
      if (!options_.json) rows_[k][i].back().histogram = {};
    }
    progress_.update(++done_);
  }

  // The hashes of the column sorted last (on `sorted_by`), ascending.
  void encode(BitsFrom sorted_by, std::vector<std::string>& encoded) {
    if (sorted_by == BitsFrom::low) buffers_->resort_reversed(32, threads_);
    encoded.push_back(encode_sorted(buffers_->sorted()));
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
  std::vector<Occupancy> occupancy_;  // of the column sorted last, if counted()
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
  // the sorts' buffers are given back); a smaller column on fewer.
  threads = sort_threads(scan.elements, threads);
  const ThreadTeam team(threads);
  OccupancyRows rows(scan, options, sizes, threads, progress, encoded != nullptr);
  for (std::size_t i = 0; i < options.hashes.size(); ++i) {
    if (scan.tables) {
      rows.from_tables(i);
    } else {
      rows.from_columns(i, ordered, encoded);
    }
  }
  return rows.in_order();
}

}  // namespace tarn::compare
