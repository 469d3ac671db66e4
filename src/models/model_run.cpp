// SPDX-License-Identifier: MIT
#include "model_run.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <thread>

#include "group_decimal.h"
#include "text_format.h"

namespace tarn::models {
namespace {

// "1.062", "12,345.678": `decimals` decimals, the whole part grouped.
std::string real(double value, int decimals = 3) {
  // NaN and infinity print as a dash. model_text relies on this: it passes NaN through here for a
  // table that was not finished.
  if (!std::isfinite(value)) return "-";
  const double scale = std::pow(10.0, decimals);
  // Rounding the scaled value before it is split lets a carry reach the whole part: 0.9996 at
  // three decimals becomes 1000, then whole 1 and part 0, so "1.000". Splitting first would leave
  // a part of 1000 beside a whole of 0.
  const double rounded = std::round(std::fabs(value) * scale);
  const auto whole = static_cast<std::uint64_t>(rounded / scale);
  const auto part = static_cast<std::uint64_t>(rounded - static_cast<double>(whole) * scale);
  // The sign is dropped when the value rounds to nothing, so -0.0004 at three decimals reads
  // "0.000", not "-0.000".
  std::string text = value < 0 && rounded != 0 ? "-" : "";
  text += grouped(whole);
  // The part is a plain integer and has lost its leading zeros, so it is padded back to the asked
  // width: 1.062 gives the part 62, printed as ".062".
  if (decimals > 0) text += format(".%0*llu", decimals, static_cast<unsigned long long>(part));
  return text;
}

// The random hash's figure: "1.062+-0.003", "3.514*+-0.21" when exact.
std::string reference(const Reference& r, int decimals = 3) {
  return real(r.center(), decimals) + (r.has_exact() ? "*" : "") + "±" + format("%.2g", r.sd);
}

// Columns sized to their widest cell; the first column and the last
// left-aligned, the others right-aligned.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  // The first row fixes the number of columns. There must be at least one row, and no later row
  // may be longer than the first, as the widths are indexed by each row's own cells.
  std::vector<std::size_t> width(rows[0].size(), 0);
  auto length = [](const std::string& s) {  // counts the code points, for the +- sign
    std::size_t n = 0;
    // In UTF-8 a continuation byte has 10 as its top two bits, so this counts the bytes that start
    // a character. The plus-minus sign takes two bytes but counts as one; padding by the byte
    // length would shift the cells that hold it.
    for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], length(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      // The subtraction is unsigned and cannot wrap, because the pass above made each width at
      // least as large as the length of any cell in its column.
      const std::string pad(width[c] - length(row[c]), ' ');
      if (c != 0) line += "  ";
      const bool left = c == 0 || c + 1 == row.size();
      line += left ? row[c] + pad : pad + row[c];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// The text ends in a newline, which model_text takes off again to append the number of random runs
// to the same line.
std::string config_text(const Config& c) {
  std::string out = "Capacity " + grouped(c.capacity) + (c.capacity == 1 ? " slot, " : " slots, ") +
                    grouped(c.keys) + (c.keys == 1 ? " key, load " : " keys, load ") +
                    format("%.4f", c.load);
  // The asked load is printed for a fixed load alone; a grown table shows just the load it ended
  // at.
  out += c.grown ? " (after inserting every key, by the table's growth rule)"
                 : format(" (fixed load %g: the first keys in fingerprint order)", c.asked_load);
  return out + "\n";
}

const char* short_verdict(stats::Verdict v) {
  return v == stats::Verdict::ok                  ? "ok"
         : v == stats::Verdict::worse_than_random ? "WORSE"
                                                  : "better";
}

// An exact value that is missing becomes null rather than a number, so a reader can tell it from
// an exact value of zero.
nlohmann::ordered_json reference_json(const Reference& r) {
  return {{"mean", r.mean},
          {"sd", r.sd},
          {"exact", r.has_exact() ? nlohmann::ordered_json(r.exact) : nlohmann::ordered_json()}};
}

// A table over its work budget has no figure of its own: null where the
// text shows "-", the lookups made and their histogram kept.
nlohmann::ordered_json lookups_json(const Lookups& l, bool unfinished) {
  using Json = nlohmann::ordered_json;
  // Both arms are made Json so that the conditional has one type, whether the figure is an integer
  // or a double. A negative tag_path_comparisons stands for a figure that does not exist and also
  // ends as null, finished or not.
  auto own = [unfinished](auto v) { return unfinished ? Json() : Json(v); };
  return {{"count", l.count},
          {"mean_probes", own(l.mean_probes)},
          {"mean_comparisons", own(l.mean_comparisons)},
          {"tag_path_comparisons", l.tag_path_comparisons < 0 ? Json() : own(l.tag_path_comparisons)},
          {"p99", own(l.p99)},
          {"max", own(l.max)},
          {"histogram", l.histogram}};
}

// Buckets by the keys they hold, 0 to 7 and 8 or more, each function
// beside the random hash's m Binomial(n, 1/m).
std::string chains_text(const ConfigBlock& b) {
  // Nine cells are shown: 0 to 7 keys each have their own, and the ninth, headed "8+", sums the
  // rest. Each row is therefore a label, these nine cells and an empty one.
  constexpr std::size_t kShown = 9;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> head = {"buckets holding"};
  for (std::size_t k = 0; k + 1 < kShown; ++k) head.push_back(std::to_string(k));
  head.push_back(std::to_string(kShown - 1) + "+");
  // table() aligns the last column to the left. This empty cell takes that place, which keeps the
  // "8+" figures aligned to the right like the others.
  head.push_back("");
  rows.push_back(head);
  std::vector<std::string> random = {"binomial"};
  double tail = 0;
  // The label is already in the row, so the row holds nine cells once the bins 0 to 7 are in. With
  // three expected bins it has four, and the loop below adds five of "0.0" before the tail is
  // appended, which keeps the tail under "8+".
  for (std::size_t k = 0; k < b.random.chains_expected.size(); ++k) {
    if (k + 1 < kShown) {
      random.push_back(real(b.random.chains_expected[k], 1));
    } else {
      tail += b.random.chains_expected[k];
    }
  }
  while (random.size() < kShown) random.push_back("0.0");
  random.push_back(real(tail, 1));
  random.push_back("");
  rows.push_back(random);
  for (const FunctionRow& f : b.rows) {
    std::vector<std::string> row = {f.hash};
    std::uint64_t more = 0;
    // The index is the number of keys in a bucket and the entry is how many buckets hold that
    // many. A function whose longest chain is short has fewer entries and is padded the same way
    // as the binomial row.
    for (std::size_t k = 0; k < f.figures.chains.size(); ++k) {
      if (k + 1 < kShown) {
        row.push_back(grouped(f.figures.chains[k]));
      } else {
        more += f.figures.chains[k];
      }
    }
    while (row.size() < kShown) row.push_back("0");
    row.push_back(grouped(more));
    row.push_back("");
    rows.push_back(std::move(row));
  }
  return table(rows);
}

}  // namespace

std::size_t model_rows(const Model& model, std::uint64_t n, std::span<const double> loads,
                       std::size_t functions) {
  // The configurations come from the same call that run_model loops over, so this is the number of
  // rows a run makes when `functions` is its number of columns.
  return model_configs(model, n, loads).size() * functions;
}

namespace {

// The bytes of one TableFigures beside its struct: two histograms and, for
// chaining, the buckets by the keys they hold (simulate_bytes).
std::uint64_t figures_heap_bytes(const Model& model) {
  return 2 * 8 * kHistogramBins + (model.open_addressing ? 0 : 8 * kHistogramBins);
}

// One row of a block: the function's name (a heap string past the short
// ones) and its figures.
std::uint64_t row_bytes(const Model& model) {
  return sizeof(FunctionRow) + 32 + figures_heap_bytes(model);
}

// One block beside its rows: the random hash's histograms and expected
// chains.
std::uint64_t block_bytes() { return sizeof(ConfigBlock) + 3 * 8 * kHistogramBins; }

}  // namespace

std::uint64_t model_report_bytes(const Model& model, std::uint64_t n,
                                 std::span<const double> loads, std::size_t functions) {
  const std::uint64_t configs = model_configs(model, n, loads).size();
  // The blocks' vector doubles as it grows: twice the blocks at the most.
  return configs * (2 * block_bytes() + functions * row_bytes(model));
}

// An estimate made before the run, which has to follow the allocations of run_model: a new buffer
// there needs its term here. It takes the costliest moment of any configuration and adds the
// report, which stays in memory throughout.
std::uint64_t model_memory_bytes(const Model& model, std::uint64_t n, const RunOptions& options,
                                 std::size_t functions) {
  const std::uint64_t threads = std::max(1u, options.threads);
  const std::uint64_t workers = std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads, functions));
  // The configurations run one after another; in each, the random runs'
  // threads end before the functions' workers start.
  std::uint64_t most = 0;
  // The configurations differ in capacity, keys and growth, so each is costed and the largest
  // kept; the one with the most keys need not be assumed to be the worst.
  for (const Config& c : model_configs(model, n, options.loads)) {
    const std::uint64_t u = query_count(c.keys);
    const std::uint64_t table = simulate_bytes(model, c.capacity, c.keys, u, c.grown);
    // Each random run's thread: its table, keys and queries; and every
    // run's figures, then a column of one figure over the runs.
    const unsigned runs = reference_runs(options.random_runs, c.keys);
    // No more threads are charged than there are runs to share among them: 8 threads and 5 runs
    // cost 5 tables at a time, not 8.
    const std::uint64_t ref_threads = std::min<std::uint64_t>(threads, runs);
    const std::uint64_t reference =
        ref_threads * (table + 8 * c.keys + 8 * u) +
        runs * (sizeof(TableFigures) + figures_heap_bytes(model) + 8);
    // The functions' queries (for each width asked), and each worker's
    // table and widened keys.
    const std::uint64_t functions_part =
        8 * u * (options.wide_functions ? 2 : 1) + workers * (table + 8 * c.keys);
    // The two phases do not overlap, so the larger one counts and not their sum: 300 MB for the
    // random runs and 200 MB for the functions make 300 MB.
    most = std::max({most, reference, functions_part});
  }
  return most + model_report_bytes(model, n, options.loads, functions);
}

// For each configuration the random reference comes first, then the queries, then the workers that
// fill the rows, since judging a row needs the finished reference. The caller must keep the model
// alive as long as the report.
ModelReport run_model(const Model& model, std::span<const FunctionColumn> columns,
                      const RunOptions& options) {

  ModelReport report;
  // The report keeps a pointer and not a copy; model_text, models_summary_text and model_json all
  // read through it later.
  report.model = &model;
  report.options = options;
  // No function to judge in this table (--hash default where it has no
  // default hasher here): no configuration, rather than one of no keys.
  if (columns.empty()) return report;
  // The first column sets the number of keys for all of them, so the columns are expected to be
  // equally long: each is read at the indices below the configuration's key count.
  const std::uint64_t n = columns.empty() ? 0 : columns[0].hashes.size();
  // A model that is not wide disregards the widening asked for in the options, and the same choice
  // applies to its keys and its queries, so that the two are comparable.
  const Widen how = model.wide ? options.widen : Widen::zero;
  // The functions' tables are independent: one worker per thread, each with
  // its own widened keys and workspace, rows kept in the columns' order.
  const unsigned workers = static_cast<unsigned>(
      std::max<std::size_t>(1, std::min<std::size_t>(options.threads, columns.size())));
  for (const Config& config : model_configs(model, n, options.loads)) {
    ConfigBlock block;
    block.config = config;
    block.random = random_reference(model, config, options.random_runs, options.threads,
                                    options.seed);
    // The rows get their final size before a worker starts. Each worker then writes to its own
    // elements without a lock, and nothing moves the vector's storage beneath the references they
    // hold.
    block.rows.resize(columns.size());
    // Made once the random runs, which make their own, have ended: the
    // first of one sequence for every configuration, so a smaller one asks
    // the first of a larger one's.
    // Java's table folds a 64-bit function's value to 32 bits, and its
    // queries are 32 bits either way.
    const bool any_narrow = std::any_of(columns.begin(), columns.end(),
                                        [&](const FunctionColumn& c) { return c.bits == 32; });
    const bool any_wide = model.wide && std::any_of(columns.begin(), columns.end(),
                                                    [](const FunctionColumn& c) { return c.bits == 64; });
    // A list that no column will read stays empty. The condition has to match the choice made at
    // the call of simulate: a model that is not wide reads this list even when all its columns are
    // 64-bit.
    std::vector<std::uint64_t> asked(any_narrow || !model.wide ? query_count(config.keys) : 0);
    std::vector<std::uint64_t> asked_wide(any_wide ? query_count(config.keys) : 0);
    {
      SplitMix64 g = run_generator(options.seed, options.random_runs);
      // The narrow query is the upper half of the 64-bit draw: 0x123456789ABCDEF0 gives
      // 0x12345678, which is then widened just as the keys are.
      for (auto& q : asked) q = widen(static_cast<std::uint32_t>(g.next() >> 32), how);
    }
    {
      // The generator starts again from the same state, so query i in the wide list is the full
      // draw whose upper half made query i in the narrow one. Filling one list does not alter the
      // other.
      SplitMix64 g = run_generator(options.seed, options.random_runs);
      for (auto& q : asked_wide) q = g.next();
    }
    // Worker w takes the columns w, w + workers, w + 2 * workers and so on. With 7 columns and 3
    // workers these are 0, 3, 6, then 1, 4, then 2, 5, so no column is done twice or left out.
    auto work_on = [&](unsigned w) {
      Workspace work;
      // One buffer serves all the columns of a worker; the loop below overwrites every element for
      // each column, so nothing is left from the one before.
      std::vector<std::uint64_t> keys(config.keys);
      for (std::size_t f = w; f < columns.size(); f += workers) {
        const FunctionColumn& column = columns[f];
        for (std::uint64_t i = 0; i < config.keys; ++i) keys[i] = column.value(i, model, how);
        FunctionRow& row = block.rows[f];
        // The name is copied into the row, so the report does not depend on the columns after the
        // run.
        row.hash = std::string(column.name);
        row.own_default = column.own_default;
        // Both conditions count: a 64-bit function in a model that is not wide still gets the
        // narrow queries, as its keys are folded to match.
        const bool wide = model.wide && column.bits == 64;
        row.figures = simulate(model, config, keys, wide ? asked_wide : asked, work);
        row.verdict = judge(row.figures, block.random, options.per_row_alpha);
      }
    };
    // A single worker runs on the calling thread, with no thread started.
    if (workers == 1) {
      work_on(0);
    } else {
      std::vector<std::thread> pool;
      for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work_on, w);
      // Every worker must have ended before the block is moved into the report below, because they
      // write to its rows through a reference.
      for (auto& t : pool) t.join();
    }
    report.blocks.push_back(std::move(block));
  }
  return report;
}

std::string model_text(const ModelReport& report) {
  const Model& m = *report.model;
  const RunOptions& o = report.options;
  std::string out = "\nTable model " + std::string(m.name) + ": " + std::string(m.stands_for) + "\n";
  out += "  follows     " + std::string(m.source) + "\n";
  out += "  position    " + std::string(m.position) + "; post-mix: " + std::string(m.post_mix) + "\n";
  out += "  tag         " + std::string(m.tag) + "\n";
  out += "  probing     " + std::string(m.probing) + "\n";
  out += "  growth      " + std::string(m.growth) + "\n";
  if (!m.hard_limit.empty()) out += "  hard limit  " + std::string(m.hard_limit) + "\n";
  // An empty refusal means that the model takes the load; any other text is the reason printed
  // beside the load left out.
  for (const double load : o.loads) {
    if (const std::string why = load_refusal(m, load); !why.empty()) {
      out += format("  left out    --load %g: ", load) + why + "\n";
    }
  }
  out += "  hashes      " +
         (m.wide ? "32-bit results widened to 64 by " + std::string(widen_text(o.widen)) +
                       (o.wide_functions ? ", 64-bit ones as they are" : "")
                 : std::string("32-bit, as Java's int") +
                       (o.wide_functions ? " (a 64-bit result folded as Long.hashCode folds it, "
                                           "h ^ h >>> 32)"
                                         : "")) +
         "; random hash: runs of uniformly random " + (m.wide ? "64" : "32") +
         "-bit hashes, at least " + std::to_string(o.random_runs) + " (small tables more), seed " +
         std::to_string(o.seed) + " (mean±sd; * exact)\n";
  out += "  lookups     hit: every key; miss: max(keys, 4,096) random absent hashes. Probes "
         "in " +
         std::string(!m.open_addressing ? "nodes" : m.group_width > 1 ? "groups" : "slots") +
         "; comparisons are calls of the key's equality\n";
  const bool chaining = !m.open_addressing;
  const bool tagged = m.group_width > 1;
  const bool limited = !m.hard_limit.empty();
  if (report.blocks.empty()) {
    out += "\nNo function to judge here: this table's default hasher is not among tarn-compare's\n";
  }
  for (const ConfigBlock& b : report.blocks) {
    out += '\n';
    std::string config = config_text(b.config);
    // The newline comes off here so that the count of random runs can follow on the line.
    if (!config.empty() && config.back() == '\n') config.pop_back();
    out += config + "; " + std::to_string(b.random.runs) +
           (b.random.runs == 1 ? " random run\n" : " random runs\n");
    // The heading and the rows below are built separately and must gain the same cells in the same
    // order under the same flags. Eleven are common, two follow for the chain or run, one if
    // tagged, two if limited, then the verdict: 16 for an untagged table with a hard limit.
    std::vector<std::string> head = {"function", "hit probes", "random", "hit cmp", "random",
                                     "miss probes", "random", "miss cmp", "random",
                                     "hit p99/max", "random"};
    head.push_back(chaining ? "longest chain" : "longest run");
    head.push_back("random");
    if (tagged) head.push_back("cmp, random tags");
    if (limited) {
      head.push_back("hard limit");
      head.push_back("random");
    }
    head.push_back("verdict");
    std::vector<std::vector<std::string>> rows = {head};
    const RandomFigures& r = b.random;
    for (const FunctionRow& f : b.rows) {
      const TableFigures& t = f.figures;
      // A table over its work budget was not finished: no figure of its own.
      const double unfinished = std::numeric_limits<double>::quiet_NaN();
      // NaN goes through real() and comes out as a dash. The random hash's cells do not pass
      // through here, so they still show beside an unfinished table.
      auto own = [&](double v) { return real(t.over_budget ? unfinished : v); };
      std::vector<std::string> row = {
          f.own_default ? f.hash + " (default)" : f.hash,
          own(t.hit.mean_probes),
          reference(r.hit_probes),
          own(t.hit.mean_comparisons),
          reference(r.hit_comparisons),
          own(t.miss.mean_probes),
          reference(r.miss_probes),
          own(t.miss.mean_comparisons),
          reference(r.miss_comparisons),
          t.over_budget ? "-" : grouped(t.hit.p99) + "/" + grouped(t.hit.max),
          real(r.hit_p99.mean, 1) + "/" + real(r.hit_max.mean, 1)};
      if (chaining) {
        // The last index of the histogram is taken as the longest chain: five entries, for 0 to 4
        // keys, give 4. The test for an empty one keeps the unsigned subtraction from wrapping.
        row.push_back(grouped(t.chains.empty() ? 0 : t.chains.size() - 1));
        row.push_back(reference(r.longest_chain, 1));
      } else {
        row.push_back(grouped(t.longest_run));
        row.push_back(reference(r.longest_run, 1));
      }
      if (tagged) row.push_back(own(t.hit.tag_path_comparisons));
      if (limited) {
        // A table that grew past the configuration's capacity says so.
        row.push_back(grouped(t.hard_limit) + (t.capacity != b.config.capacity
                                                   ? " (to " + grouped(t.capacity) + " slots)"
                                                   : ""));
        row.push_back(real(r.hard_limit.mean, 2));
      }
      std::string verdict = stats::verdict_text(f.verdict.verdict);
      // The order of the tests decides which note is shown: endless growth goes before the work
      // budget, and the deciding figure is named only when neither applies and the verdict is not
      // ok.
      if (t.endless) verdict += " (grows without end)";
      else if (t.over_budget) verdict += format(" (over %llu probes a key)",
                                                static_cast<unsigned long long>(kWorkPerKey));
      else if (f.verdict.verdict != stats::Verdict::ok) verdict += std::string(" (") + f.verdict.deciding + ")";
      row.push_back(verdict);
      rows.push_back(std::move(row));
    }
    out += table(rows);
    if (chaining) out += chains_text(b);
  }
  return out;
}

std::string models_summary_text(std::span<const ModelReport> reports) {
  if (reports.empty()) return "";
  // The functions of every block, one column each, in the first block's
  // order; a table's own default hasher, where only its block has it, in
  // the last column.
  auto rows_of = [](const ModelReport& r) {
    // A report without blocks gives an empty span. Otherwise the first block stands for all of
    // them, as run_model fills each block from the same columns.
    return r.blocks.empty() ? std::span<const FunctionRow>{} : std::span(r.blocks[0].rows);
  };
  std::vector<std::string> common;
  for (const FunctionRow& row : rows_of(reports[0])) {
    // A function gets a column of its own if each report that has blocks lists it by name. A
    // report without blocks does not count against it and shows a dash there.
    const bool everywhere = std::all_of(reports.begin(), reports.end(), [&](const ModelReport& r) {
      const auto rows = rows_of(r);
      return r.blocks.empty() || std::any_of(rows.begin(), rows.end(), [&](const FunctionRow& o) {
               return o.hash == row.hash;
             });
    });
    if (everywhere) common.push_back(row.hash);
  }
  // One index serves all the blocks because their rows share one order. A function that is ok at
  // the first load and worse at the second reads "ok/WORSE".
  auto cell_of = [](const ModelReport& r, std::size_t f) {
    std::string cell;
    for (const ConfigBlock& b : r.blocks) {
      if (!cell.empty()) cell += "/";
      cell += short_verdict(b.rows[f].verdict.verdict);
    }
    return cell;
  };
  bool own_column = false;
  std::vector<std::vector<std::string>> lines;
  for (const ModelReport& r : reports) {
    std::vector<std::string> line = {std::string(r.model->name)};
    const auto rows = rows_of(r);
    for (const std::string& name : common) {
      std::string cell = "-";
      for (std::size_t f = 0; f < rows.size(); ++f) {
        if (rows[f].hash == name) cell = cell_of(r, f) + (rows[f].own_default ? " (default)" : "");
      }
      line.push_back(cell);
    }
    std::string own;
    for (std::size_t f = 0; f < rows.size(); ++f) {
      // Whatever has no shared column is gathered in one cell with its name, as several functions
      // may land there.
      if (std::find(common.begin(), common.end(), rows[f].hash) != common.end()) continue;
      if (!own.empty()) own += ", ";
      own += rows[f].hash + " " + cell_of(r, f);
      own_column = true;
    }
    line.push_back(own.empty() ? "-" : own);
    std::string configs;
    for (const ConfigBlock& b : r.blocks) {
      if (!configs.empty()) configs += ", ";
      // The configurations are listed in the order of the verdicts between slashes, so "load 0.5,
      // grown" beside "ok/WORSE" means ok at the fixed load and worse when grown.
      configs += b.config.grown ? "grown" : format("load %g", b.config.asked_load);
    }
    line.push_back(configs);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> head = {"model"};
  head.insert(head.end(), common.begin(), common.end());
  head.push_back("default");
  head.push_back("configurations");
  std::vector<std::vector<std::string>> table_rows = {head};
  for (auto& line : lines) table_rows.push_back(std::move(line));
  if (!own_column) {
    // The "default" column is the last but one in the heading and in each line, so one erase fits
    // all. A line has at least the model, default and configurations cells, which keeps the
    // position valid even with no shared function.
    for (auto& line : table_rows) line.erase(line.end() - 2);
  }
  return "\nTable models: each function's verdict in each configuration\n" + table(table_rows);
}

// Figures that do not apply to a model are written as null and not left out, so the objects have
// the same keys for every model.
nlohmann::ordered_json model_json(const ModelReport& report) {
  using Json = nlohmann::ordered_json;
  const Model& m = *report.model;
  const RunOptions& o = report.options;
  // Starting from an explicit array makes a report without blocks print [] here; a default Json
  // would print null.
  Json configs = Json::array();
  for (const ConfigBlock& b : report.blocks) {
    const RandomFigures& r = b.random;
    Json rows = Json::array();
    for (const FunctionRow& f : b.rows) {
      const TableFigures& t = f.figures;
      rows.push_back({{"hash", f.hash},
                      {"capacity", t.capacity},
                      {"default", f.own_default},
                      {"hit", lookups_json(t.hit, t.over_budget)},
                      {"miss", lookups_json(t.miss, t.over_budget)},
                      {"longest_run", m.open_addressing ? Json(t.longest_run) : Json()},
                      {"chains", m.open_addressing ? Json() : Json(t.chains)},
                      {"hard_limit", m.hard_limit.empty() ? Json() : Json(t.hard_limit)},
                      {"over_budget", t.over_budget},
                      {"verdict", stats::verdict_text(f.verdict.verdict)},
                      {"p_value", f.verdict.p_value},
                      {"deciding", f.verdict.deciding}});
    }
    Json random = {{"runs", r.runs},
                   {"seed", r.seed},
                   {"queries", r.queries},
                   {"hit_probes", reference_json(r.hit_probes)},
                   {"hit_comparisons", reference_json(r.hit_comparisons)},
                   {"hit_tag_path", reference_json(r.hit_tag_path)},
                   {"hit_p99", reference_json(r.hit_p99)},
                   {"hit_max", reference_json(r.hit_max)},
                   {"miss_probes", reference_json(r.miss_probes)},
                   {"miss_comparisons", reference_json(r.miss_comparisons)},
                   {"miss_tag_path", reference_json(r.miss_tag_path)},
                   {"miss_p99", reference_json(r.miss_p99)},
                   {"miss_max", reference_json(r.miss_max)},
                   {"longest_run", reference_json(r.longest_run)},
                   {"longest_chain", reference_json(r.longest_chain)},
                   {"hard_limit", reference_json(r.hard_limit)},
                   {"hit_histogram_mean", r.hit_histogram_mean},
                   {"hit_histogram_sd", r.hit_histogram_sd},
                   {"chains_expected", r.chains_expected}};
    // The asked load is null for a grown table, which was not given one, while "load" holds the
    // configuration's own load in both cases.
    configs.push_back({{"capacity", b.config.capacity},
                       {"keys", b.config.keys},
                       {"load", b.config.load},
                       {"grown", b.config.grown},
                       {"asked_load", b.config.grown ? Json() : Json(b.config.asked_load)},
                       {"queries", query_count(b.config.keys)},
                       {"random", random},
                       {"rows", rows}});
  }
  Json left_out = Json::array();
  for (const double load : o.loads) {
    // The same test as in model_text, but the loads are listed without the reasons.
    if (!load_refusal(m, load).empty()) left_out.push_back(load);
  }
  return {{"model", m.name},
          {"stands_for", m.stands_for},
          {"source", m.source},
          {"position", m.position},
          {"post_mix", m.post_mix},
          {"tag", m.tag},
          {"probing", m.probing},
          {"growth", m.growth},
          {"hard_limit", m.hard_limit.empty() ? Json() : Json(m.hard_limit)},
          {"max_load", m.max_load},
          {"widen", m.wide ? Json(widen_text(o.widen)) : Json()},
          {"random_runs", o.random_runs},
          {"seed", o.seed},
          {"per_row_alpha", o.per_row_alpha},
          {"histogram_bins", kHistogramBins},
          {"loads_left_out", left_out},
          {"configs", configs}};
}

}  // namespace tarn::models
