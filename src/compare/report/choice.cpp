// SPDX-License-Identifier: MIT
#include "report/choice.h"

#include <algorithm>
#include <map>

#include "reference.h"
#include "text_format.h"

namespace tarn::compare {
namespace {

// Keeps the test with the smallest p / level seen so far.
void consider(Standing& s, double p, double level, const std::string& where) {
  // The ratio puts tests judged at different levels on one scale: p 0.0001 at level 0.001 gives
  // 0.1, further past its level than p 0.004 at 0.01, which gives 0.4. A level of 0 would divide
  // by zero, so p stands in for the ratio there.
  const double ratio = level > 0 ? p / level : p;
  // Strictly less, so of two equal ratios the first met keeps its place and its text; the starting
  // infinity lets any finite ratio in.
  if (ratio < s.worst_ratio) {
    s.worst_ratio = ratio;
    s.worst_p = p;
    s.worst_level = level;
    s.worst_where = where;
  }
}

// The functions of a scope in the order asked, each found by its name; a
// name the report does not list (a report put together by hand) is added.
class Standings {
 public:
  // Entering the names up front fixes the order and lists a function that has no rows, with its
  // counts at 0.
  explicit Standings(const std::vector<std::string>& hashes) {
    for (const std::string& h : hashes) of(h);
  }
  // The reference points into out_, which a later call may grow and so move: use it before calling
  // of() again.
  Standing& of(const std::string& hash) {
    // emplace changes nothing when the name is present, so a name asked twice shares one entry;
    // for a new name the index is the place the entry is about to take.
    const auto [it, added] = index_.emplace(hash, out_.size());
    if (added) {
      out_.emplace_back();
      out_.back().hash = hash;
    }
    return out_[it->second];
  }
  // Leaves index_ pointing at entries that are gone, so it has to be the last call.
  std::vector<Standing> take() { return std::move(out_); }

 private:
  std::map<std::string, std::size_t> index_;
  std::vector<Standing> out_;
};

std::vector<Standing> occupancy_standings(const Report& report) {
  Standings out(report.hashes);
  for (const Row& row : report.results) {
    Standing& s = out.of(row.hash);
    ++s.rows;
    if (row.verdict != stats::Verdict::ok) ++s.not_ok;
    const stats::Occupancy& r = row.figures;
    const int used = stats::tests_used(r);
    // A row without a test still counts in rows and not_ok above, but has no p-value to offer.
    if (used == 0) continue;
    // The row's level is shared evenly among the tests it really has: a per-row level of 0.003
    // with three tests gives 0.001 to each.
    const double level = report.threshold.per_row() / used;
    const std::string at = format("2^%u %s bits, ", row.bits,
                                  row.from == BitsFrom::low ? "low" : "high");
    if (r.collisions_z) consider(s, r.collisions_p_value, level, at + "collisions");
    if (r.pairs_z) consider(s, r.pairs_test.two_sided, level, at + "pairs");
    if (r.chi_square.dof > 0) consider(s, r.chi_square.p_value, level, at + "chi-square");
  }
  return out.take();
}

std::vector<Standing> model_standings(const Report& report, const models::ModelReport& model) {
  Standings out(report.hashes);
  // Here the divisor is the same for all rows, unlike the occupancy rows, whose number of tests
  // varies.
  const double level = model.options.per_row_alpha / models::kRowTests;
  for (const models::ConfigBlock& block : model.blocks) {
    const std::string config =
        block.config.grown ? "grown" : format("load %g", block.config.asked_load);
    for (const models::FunctionRow& row : block.rows) {
      Standing& s = out.of(row.hash);
      ++s.rows;
      if (row.verdict.verdict != stats::Verdict::ok) ++s.not_ok;
      const std::string deciding = row.verdict.deciding;
      consider(s, row.verdict.p_value, level, deciding.empty() ? config : config + ", " + deciding);
    }
  }
  return out.take();
}

// Each function's median and rounds by name, where --speed timed any keys.
struct Speeds {
  // The pointers lead into the report's speed results, so a Speeds must not outlive the report it
  // was made from.
  std::map<std::string, const SpeedRow*> rows;
  unsigned rounds = 0;
  const SpeedRow* of(const std::string& hash) const {
    const auto it = rows.find(hash);
    return it == rows.end() ? nullptr : it->second;
  }
};

Speeds speeds_of(const Report& report) {
  Speeds out;
  // An empty map is how choose_among learns that there are no speeds.
  if (!report.speed || report.speed->sample_keys == 0) return out;
  out.rounds = report.speed->rounds;
  for (const SpeedRow& row : report.speed->results) out.rows[row.hash] = &row;
  return out;
}

Choice choose_among(std::string scope, std::vector<Standing> functions, const Speeds& speeds) {
  Choice c;
  c.scope = std::move(scope);
  c.functions = std::move(functions);
  std::vector<std::size_t> order(c.functions.size());
  for (std::size_t f = 0; f < order.size(); ++f) order[f] = f;
  // One function without a speed row makes the whole scope untimed, since ns() below follows the
  // pointer unchecked. The test for an empty map comes first because all_of is true of an empty
  // list.
  const bool timed =
      !speeds.rows.empty() && std::all_of(c.functions.begin(), c.functions.end(),
                                          [&](const Standing& s) { return speeds.of(s.hash); });
  auto ns = [&](std::size_t f) { return speeds.of(c.functions[f].hash)->ns_per_key; };
  std::vector<std::size_t> ok;
  for (const std::size_t f : order) {
    if (c.functions[f].ok()) ok.push_back(f);
  }
  if (ok.empty()) {
    c.by = ChoiceBy::nearest;
    // stable: among equals the first asked.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const Standing& x = c.functions[a];
      const Standing& y = c.functions[b];
      // Fewer failing rows win first, then the larger ratio: 0.5 goes before 0.01, being less far
      // past its level. Without speeds the last line returns false, which makes the two equal and
      // leaves them in the order asked.
      if (x.not_ok != y.not_ok) return x.not_ok < y.not_ok;
      if (x.worst_ratio != y.worst_ratio) return x.worst_ratio > y.worst_ratio;
      return timed && ns(a) < ns(b);
    });
    if (!order.empty()) c.chosen = order.front();
    return c;
  }
  // Unlike the nearest, which is named even without speeds, a choice among functions that are ok
  // rests on speed alone, so chosen stays unset.
  if (!timed) {
    c.by = ChoiceBy::none;
    return c;
  }
  c.by = ChoiceBy::fastest;
  std::stable_sort(ok.begin(), ok.end(), [&](std::size_t a, std::size_t b) { return ns(a) < ns(b); });
  c.chosen = ok[0];
  c.rounds = speeds.rounds;
  // With a single function ok there is no runner-up, and within_noise() is then false.
  if (ok.size() > 1) {
    c.runner_up = ok[1];
    const auto& mine = speeds.of(c.functions[ok[0]].hash)->round_ns_per_key;
    const auto& next = speeds.of(c.functions[ok[1]].hash)->round_ns_per_key;
    // Rounds pair up by index, as far as the shorter list goes, and a tie is no win: 2.0, 2.1, 2.0
    // against 2.2, 2.1, 2.3 counts 2 of 3, which within_noise() reports as true.
    for (std::size_t r = 0; r < std::min(mine.size(), next.size()); ++r) {
      if (mine[r] < next[r]) ++c.rounds_faster;
    }
  }
  return c;
}

}  // namespace

const char* choice_by_text(ChoiceBy by) {
  switch (by) {
    case ChoiceBy::fastest: return "fastest ok";
    case ChoiceBy::none: return "ok, no speed";
    case ChoiceBy::nearest: return "nearest";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

std::vector<Choice> choose(const Report& report) {
  std::vector<Choice> out;
  // Gathered once and shared by all scopes, so each is ordered by the same timings.
  const Speeds speeds = speeds_of(report);
  if (!report.results.empty()) {
    out.push_back(choose_among("occupancy", occupancy_standings(report), speeds));
  }
  for (const models::ModelReport& model : report.tables) {
    if (model.blocks.empty()) continue;
    out.push_back(choose_among(std::string(model.model->name), model_standings(report, model),
                               speeds));
  }
  return out;
}

}  // namespace tarn::compare
