// SPDX-License-Identifier: MIT
#include "programs/merge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "functions/own.h"
#include "input/input.h"
#include "plan/plan.h"
#include "plan/system.h"
#include "programs/options.h"
#include "report/fold.h"
#include "report/render.h"
#include "analyses/analyses.h"

#ifndef TARN_VERSION
#define TARN_VERSION "unknown"
#endif

namespace tarn::compare {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

using Json = nlohmann::json;

// One part, read in two passes: first the members before its rows (what
// the run was, its counts), so that every part is checked and the memory
// stated before any column is read; then, one part at a time, its columns.
struct PartReport {
  std::string path;  // as given: "-" is standard input
  std::string name;  // in messages
  Json head;         // its members but the columns, the rows and the models
  std::uint64_t bytes = 0;  // its JSON's
  // Standard input's whole text, which cannot be read twice.
  std::string text;
};

// A key length's entry in a parsed part: a JSON array of two numbers.
constexpr std::uint64_t kLengthEntryBytes = 128;

bool fail(std::string& error, const std::string& text) {
  error = text;
  return false;
}

// The whole of an open part, or (`until` not empty) up to the first block
// that holds `until`; false with one line in `error` when a read fails.
bool read_part(Source& source, std::string& text, std::string& error,
               std::string_view until = {}) {
  unsigned char block[65536];
  while (until.empty() || text.find(until, text.size() > until.size() + sizeof block
                                               ? text.size() - until.size() - sizeof block
                                               : 0) == std::string::npos) {
    const long got = source.read(block, sizeof block);
    if (got == 0) return true;
    if (got < 0) {
      const int why = errno;
      return fail(error, "cannot read " + source.name + ": " + std::strerror(why));
    }
    text.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(got));
  }
  return true;
}

// A part's JSON without its large members: the columns, the rows (with
// their histograms) and the table models, which are parsed and dropped.
Json parse_without(const std::string& text, std::initializer_list<const char*> dropped) {
  return Json::parse(
      text,
      [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth != 1 || event != Json::parse_event_t::key) return true;
        return std::none_of(dropped.begin(), dropped.end(),
                            [&](const char* name) { return parsed == name; });
      },
      false);
}

// tarn-compare writes its members in one order, compactly: the run's
// counts come before this one, the rows and the columns after it.
constexpr std::string_view kAfterHead = ",\"threshold\":";

// The parts' heads, read in the order given, each opened as tarn-compare
// opens its FILE (`-` is standard input). Returns 0; 2 with one line in
// `error` for a part that cannot be opened (missing, not readable, a
// directory): a usage error, found whatever the parts before it hold; else
// 1 for the first that cannot be read or is not a part's output. One file
// is open at a time: N may pass the descriptors allowed.
int read_parts(const std::vector<std::string>& paths, std::vector<PartReport>& parts,
               std::string& error) {
  std::string failure;  // the first part that is not one, found before the opens end
  for (const auto& path : paths) {
    Source source;
    if (!open_source(path, source, error)) return 2;
    if (!failure.empty()) continue;
    PartReport part{path, source.name, Json(), 0, {}};
    std::string text;
    // Standard input is read once, whole, even from a file: its place
    // would be gone for a second read.
    const bool stream = path == "-" || !source.size.has_value();
    if (!read_part(source, text, failure, stream ? std::string_view() : kAfterHead)) continue;
    const std::size_t at = text.find(kAfterHead);
    if (at != std::string::npos) {
      // The head is the object less its last members: closed here.
      part.head = Json::parse(text.substr(0, at) + "}", nullptr, false);
    }
    if (at == std::string::npos || part.head.is_discarded()) {
      // Another writer's order or spacing: the whole part, without its
      // large members.
      if (!stream && !read_part(source, text, failure)) continue;
      part.head = parse_without(text, {"columns", "results", "tables"});
    }
    part.bytes = stream ? text.size() : *source.size;
    if (stream) part.text = std::move(text);
    const Json& d = part.head;
    if (d.is_discarded() || !d.is_object() || !d.contains("schema") ||
        d["schema"] != "tarn-compare/2") {
      failure = part.name + " is not tarn-compare --json output (schema tarn-compare/2)";
    } else if (!d.contains("options") || !d["options"].is_object() ||
               !d["options"].contains("part") || !d["options"]["part"].is_object() ||
               !d["options"]["part"].contains("n") || d["options"]["part"]["n"] == 1) {
      // --part 1/1 counts every key, as a run without --part does.
      failure = part.name + " has no columns: it was made without --part K/N, or with N = 1";
    } else {
      parts.push_back(std::move(part));
    }
  }
  if (failure.empty()) return 0;
  error = failure;
  return 1;
}

// A part's member that is missing or not what a run writes; its text
// names the member.
struct BadPart : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A member of a part's document with its name from the top ("options.part.n",
// "columns.lengths[3][1]"), read as a run writes it or else a BadPart.
class Member {
 public:
  explicit Member(const Json& doc) : json_(&doc) {}
  Member operator[](const char* key) const {
    const std::string name = name_.empty() ? key : name_ + "." + key;
    if (!json_->is_object() || !json_->contains(key)) throw BadPart(name + " is missing");
    return Member(&(*json_)[key], name);
  }
  Member item(std::size_t i) const {
    const std::string name = name_ + "[" + std::to_string(i) + "]";
    if (!json_->is_array() || i >= json_->size()) throw BadPart(name + " is missing");
    return Member(&(*json_)[i], name);
  }
  bool has(const char* key) const { return json_->is_object() && json_->contains(key); }
  const Json& json() const { return *json_; }
  // A count: a JSON integer from 0 up (which nlohmann's get would take from
  // a negative one too, wrapped).
  std::uint64_t count() const {
    if (!json_->is_number_unsigned()) throw BadPart(name_ + " is not a count");
    return json_->get<std::uint64_t>();
  }
  bool flag() const {
    if (!json_->is_boolean()) throw BadPart(name_ + " is not true or false");
    return json_->get<bool>();
  }
  const std::string& text() const {
    if (!json_->is_string()) throw BadPart(name_ + " is not a string");
    return json_->get_ref<const std::string&>();
  }
  std::size_t size() const {
    if (!json_->is_array()) throw BadPart(name_ + " is not a list");
    return json_->size();
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < size(); ++i) out.push_back(item(i).text());
    return out;
  }

 private:
  Member(const Json* json, std::string name) : json_(json), name_(std::move(name)) {}
  const Json* json_;
  std::string name_;
};

// A list of sizes as --bits takes it: runs of three or more as ranges.
std::string bits_text(const std::vector<unsigned>& bits) {
  std::string out;
  for (std::size_t i = 0; i < bits.size();) {
    std::size_t j = i;
    while (j + 1 < bits.size() && bits[j + 1] == bits[j] + 1) ++j;
    out += (out.empty() ? "" : ",") + std::to_string(bits[i]);
    if (j >= i + 2) {
      out += "-" + std::to_string(bits[j]);
    } else if (j == i + 1) {
      out += "," + std::to_string(bits[j]);
    }
    i = j + 1;
  }
  return out;
}

// The parts' numbers that are missing from 1..n, as ranges, the first few
// only: a run may make 65,536 parts.
std::string missing_text(const std::set<std::uint64_t>& seen, std::uint64_t n) {
  constexpr std::size_t kShown = 8;
  std::string shown;
  std::size_t ranges = 0;
  std::uint64_t missing = 0, unshown = 0;
  for (std::uint64_t k = 1; k <= n;) {
    if (seen.count(k) != 0) {
      ++k;
      continue;
    }
    std::uint64_t last = k;
    while (last < n && seen.count(last + 1) == 0) ++last;
    missing += last - k + 1;
    if (ranges++ < kShown) {
      shown += (shown.empty() ? "" : ", ") + std::to_string(k);
      if (last > k) shown += "-" + std::to_string(last);
    } else {
      unshown += last - k + 1;
    }
    k = last + 1;
  }
  return group_digits(missing) + " of " + group_digits(n) + " parts missing: " + shown +
         (unshown != 0 ? " and " + group_digits(unshown) + " more" : "");
}

// The input a part names: its path and bytes, with the digest of its keys
// where the part has one.
std::string input_text(const Member& input) {
  std::string text = input["path"].text() + " (" + group_digits(input["bytes"].count()) +
                     " bytes";
  if (input.has("key_digest")) text += ", keys " + input["key_digest"].text();
  return text + ")";
}

// Why `part` is not of the same run as `first`, or empty: they must share
// the input (its keys, whatever path named it: keys.txt, ./keys.txt and an
// absolute path are one input), --all-lines, the --hash functions (in any
// order) and N.
std::string difference(const Member& first, const std::string& first_path, const Member& part) {
  const Member a = first["input"], b = part["input"];
  // The digest of every key tells the input; without it (a part's JSON of
  // an older run), the path it was named by.
  const bool digests = a.has("key_digest") && b.has("key_digest");
  if (a["bytes"].count() != b["bytes"].count() ||
      (digests ? a["key_digest"].text() != b["key_digest"].text()
               : a["path"].text() != b["path"].text())) {
    return "its input is " + input_text(b) + ", not " + input_text(a);
  }
  const char* const counts[] = {"lines", "empty_lines", "long_lines"};
  for (const char* count : counts) {
    if (first["profile"][count].count() != part["profile"][count].count()) {
      return "its input has " + group_digits(part["profile"][count].count()) + " " +
             (std::string_view(count) == "lines" ? "lines" :
              std::string_view(count) == "empty_lines" ? "empty lines" : "long lines") +
             ", not " + group_digits(first["profile"][count].count());
    }
  }
  const bool all_lines = part["options"]["all_lines"].flag();
  if (all_lines != first["options"]["all_lines"].flag()) {
    return all_lines ? "it was run with --all-lines, " + first_path + " without"
                     : "it was run without --all-lines, " + first_path + " with";
  }
  std::vector<std::string> mine = part["options"]["hashes"].texts();
  std::vector<std::string> theirs = first["options"]["hashes"].texts();
  auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ",") + name;
    return out;
  };
  const std::string mine_text = joined(mine), theirs_text = joined(theirs);
  std::sort(mine.begin(), mine.end());
  std::sort(theirs.begin(), theirs.end());
  if (mine != theirs) return "its --hash is " + mine_text + ", not " + theirs_text;
  // Each function's width (32 or 64 bits), by name: a part written before
  // 64-bit functions has none, every one 32.
  auto widths = [](const Member& doc) {
    std::map<std::string, std::uint64_t> out;
    const std::vector<std::string> names = doc["options"]["hashes"].texts();
    for (std::size_t i = 0; i < names.size(); ++i) {
      out[names[i]] = doc["options"].has("hash_bits") ? doc["options"]["hash_bits"].item(i).count()
                                                      : 32;
    }
    return out;
  };
  if (widths(part) != widths(first)) return "its functions' widths (options.hash_bits) differ";
  // The user's own functions, by name: where each came from.
  auto origins = [](const Member& doc) {
    std::map<std::string, std::string> out;
    const std::vector<std::string> names = doc["options"]["hashes"].texts();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Member o = doc["options"];
      out[names[i]] = o.has("hash_origins") ? o["hash_origins"].item(i).json().dump() : "null";
    }
    return out;
  };
  if (origins(part) != origins(first)) {
    return "its own functions' origins (options.hash_origins) differ";
  }
  const std::uint64_t n = part["options"]["part"]["n"].count();
  if (n != first["options"]["part"]["n"].count()) {
    return "it is a part of " + std::to_string(n) + ", not of " +
           std::to_string(first["options"]["part"]["n"].count()) + " (--part K/N)";
  }
  return "";
}

// The sizes and the bits that the parts were run at, which the merge keeps
// unless told otherwise. A part run without --bits was judged at the
// default for its own keys, and the merge takes the default for them all.
struct PartBits {
  bool given = false;  // --bits
  std::vector<unsigned> bits;
  BitsChoice from = BitsChoice::both;
};

PartBits part_bits(const Member& doc) {
  PartBits out;
  const Member options = doc["options"];
  out.given = !options["bits_default"].flag();
  if (out.given) {
    for (std::size_t i = 0; i < options["bits"].size(); ++i) {
      const std::uint64_t b = options["bits"].item(i).count();
      if (b > 32) throw BadPart("options.bits holds " + std::to_string(b) + ", not 0 to 32");
      out.bits.push_back(static_cast<unsigned>(b));
    }
  }
  const std::vector<std::string> from = options["bits_from"].texts();
  if (from == std::vector<std::string>{"low"}) {
    out.from = BitsChoice::low;
  } else if (from == std::vector<std::string>{"high"}) {
    out.from = BitsChoice::high;
  } else if (from != std::vector<std::string>{"low", "high"}) {
    throw BadPart("options.bits_from is not [\"low\"], [\"high\"] or [\"low\",\"high\"]");
  }
  return out;
}

const char* choice_text(BitsChoice from) {
  return from == BitsChoice::low ? "low" : from == BitsChoice::high ? "high" : "both";
}

// Checks that the parts' heads are the parts 1..N of one run and takes
// from them the options, the report's input and profile and the scan's
// counts; false with one line in `error`. `options` holds merge's own
// --bits and --bits-from where given (`bits_given`, `from_given`), else
// takes the parts'.
bool join_heads(const std::vector<PartReport>& parts, const std::vector<HashFunction>& known,
                bool bits_given, bool from_given, Options& options, ScanResult& scan,
                Report& report, std::string& error) {
  if (parts.empty()) return fail(error, "no parts to merge");
  // The part being read, for a message on a member that is missing or of
  // the wrong type.
  const PartReport* reading = &parts[0];
  try {
    const Member first(parts[0].head);
    const std::string& first_name = parts[0].name;
    const std::uint64_t n = first["options"]["part"]["n"].count();
    // No run makes more parts (and the missing ones are listed below).
    if (n > kMaxParts) {
      return fail(error, first_name + " is a part of " + std::to_string(n) +
                             ", more than a run makes (" + std::to_string(kMaxParts) + ")");
    }
    const PartBits bits = part_bits(first);
    std::set<std::uint64_t> seen;
    for (const auto& part : parts) {
      reading = &part;
      const Member doc(part.head);
      if (const std::string why = difference(first, first_name, doc); !why.empty()) {
        return fail(error, part.name + " is a part of another run than " + first_name + ": " + why);
      }
      const PartBits mine = part_bits(doc);
      if (!bits_given && (mine.given != bits.given || mine.bits != bits.bits)) {
        auto shown = [](const PartBits& b) {
          return b.given ? "--bits " + bits_text(b.bits) : std::string("the default --bits");
        };
        return fail(error, part.name + " was run at " + shown(mine) + ", " + first_name + " at " +
                               shown(bits) + "; give merge the --bits to judge at");
      }
      if (!from_given && mine.from != bits.from) {
        return fail(error, part.name + " was run with --bits-from " + choice_text(mine.from) +
                               ", " + first_name + " with " + choice_text(bits.from) +
                               "; give merge the --bits-from to judge with");
      }
      const std::uint64_t k = doc["options"]["part"]["k"].count();
      if (k < 1 || k > n) {
        return fail(error, part.name + " is part " + std::to_string(k) + " of " +
                               std::to_string(n) + ", not K/N with 1 <= K <= N");
      }
      if (!seen.insert(k).second) return fail(error, part.name + " repeats part " + std::to_string(k));
    }
    if (seen.size() != n) return fail(error, missing_text(seen, n));
    if (!bits_given) options.bits = bits.bits;
    if (!from_given) options.bits_from = bits.from;
    reading = &parts[0];
    options.all_lines = first["options"]["all_lines"].flag();
    options.hashes.clear();
    const std::vector<std::string> names = first["options"]["hashes"].texts();
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The user's own functions are known by their origin, not the registry.
      const Json origin = first["options"].has("hash_origins")
                              ? first["options"]["hash_origins"].item(i).json()
                              : Json();
      const auto it = origin.is_null()
                          ? std::find_if(known.begin(), known.end(),
                                         [&](const HashFunction& f) { return f.name == names[i]; })
                          : known.end();
      // Only the name and the width are needed: nothing is hashed again. A
      // part written before 64-bit functions has no widths: every one 32.
      HashFunction h = it != known.end() ? *it : HashFunction{keep_name(names[i]), nullptr};
      HashOrigin o;
      if (origin.is_object()) {
        o.library = origin.value("library", "");
        o.symbol = origin.value("symbol", "");
        o.values = origin.value("values", "");
      }
      report.hash_origins.push_back(o);
      const std::uint64_t bits = first["options"].has("hash_bits")
                                     ? first["options"]["hash_bits"].item(i).count()
                                     : 32;
      if (bits != 32 && bits != 64) {
        return fail(error, first_name + ": a function of " + std::to_string(bits) +
                               " bits, not 32 or 64");
      }
      h.bits = static_cast<unsigned>(bits);
      options.hashes.push_back(h);
      report.hashes.push_back(names[i]);
      report.hash_bits.push_back(h.bits);
    }
    report.path = first["input"]["path"].text();
    report.bytes = first["input"]["bytes"].count();
    report.all_lines = options.all_lines;
    Profile& profile = report.profile;
    profile.lines = first["profile"]["lines"].count();
    profile.empty_lines = first["profile"]["empty_lines"].count();
    profile.long_lines = first["profile"]["long_lines"].count();
    for (const auto& part : parts) {
      reading = &part;
      const Member counts = Member(part.head)["profile"];
      const std::uint64_t counted =
          options.all_lines ? counts["keys"].count() : counts["distinct_keys"].count();
      scan.counted += counted;
      scan.elements += counted;
      scan.keys += counts["keys"].count();
      scan.key_bytes += counts["key_bytes"].count();
    }
  } catch (const BadPart& e) {
    return fail(error, reading->name + " is not complete tarn-compare output (" +
                           std::string(e.what()) + ")");
  }
  return true;
}

// Reads each part's columns in turn into the scan, whose counts join_heads
// set, and its key lengths; false with one line in `error`. A part's text
// goes once it is parsed, each column's once it is decoded.
bool read_columns(std::vector<PartReport>& parts, const Options& options, const Report& report,
                  ScanResult& scan, std::string& error) {
  const std::size_t f = report.hashes.size();
  scan.columns.resize(column_count(options.hashes));
  for (auto& column : scan.columns) column.resize(1);
  std::map<std::uint32_t, std::uint64_t> lengths;
  std::uint64_t decoded = 0;
  // Standard input's part first, whose text is held since its head was read.
  std::stable_partition(parts.begin(), parts.end(),
                        [](const PartReport& part) { return !part.text.empty(); });
  for (PartReport& part : parts) {
    std::string text = std::move(part.text);
    if (text.empty()) {
      Source source;
      if (!open_source(part.path, source, error)) return false;
      // Its size is known: one block, not the doublings of a growing one.
      text.reserve(part.bytes + 1);
      if (!read_part(source, text, error)) return false;
    }
    Json doc = parse_without(text, {"results", "tables"});
    std::string().swap(text);
    try {
      const Member d(doc);
      if (!d.has("columns") || !d["columns"].has("hashes")) {
        throw BadPart("columns is missing");
      }
      const Member counts = d["profile"];
      const std::uint64_t part_keys_counted = counts["keys"].count();
      const std::uint64_t counted =
          report.all_lines ? part_keys_counted : counts["distinct_keys"].count();
      // The lengths are the part's keys, one each: their count and bytes
      // must be the profile's (128 bits, so that no sum wraps to them).
      unsigned __int128 part_keys = 0, part_bytes = 0;
      const Member entries = d["columns"]["lengths"];
      for (std::size_t e = 0; e < entries.size(); ++e) {
        const std::uint64_t length = entries.item(e).item(0).count();
        if (length > kMaxKeyLength) return fail(error, part.name + ": a key length past the limit");
        const std::uint64_t keys = entries.item(e).item(1).count();
        part_keys += keys;
        part_bytes += static_cast<unsigned __int128>(keys) * length;
        if (keys != 0) lengths[static_cast<std::uint32_t>(length)] += keys;
      }
      if (part_keys != part_keys_counted || part_bytes != counts["key_bytes"].count()) {
        return fail(error, part.name + ": the key lengths do not add up to its keys and their bytes");
      }
      decoded += counted;
      if (decoded > scan.counted) {
        return fail(error, part.name + " holds more keys than when it was first read");
      }
      for (std::size_t i = 0; i < f; ++i) {
        // A 64-bit function's high words are a column of their own.
        const std::size_t c = first_column(options.hashes, i);
        for (unsigned w = 0; w < column_words(options.hashes[i]); ++w) {
          const char* member = w == 0 ? "hashes" : "high_words";
          const std::string& column = d["columns"][member][report.hashes[i].c_str()].text();
          std::string why;
          if (!decode_sorted(column, counted, scan.columns[c + w][0], why)) {
            return fail(error, part.name + ": " + report.hashes[i] +
                                   (w == 0 ? "" : " (high words)") + ": " + why);
          }
          doc["columns"][member].erase(report.hashes[i]);
        }
      }
    } catch (const BadPart& e) {
      return fail(error, part.name + " is not complete tarn-compare output (" +
                             std::string(e.what()) + ")");
    }
  }
  if (decoded != scan.counted) {
    return fail(error, "the parts hold fewer keys than when they were first read");
  }
#if defined(__GLIBC__)
  // The parts' texts and documents are freed, but glibc keeps blocks below
  // its mmap threshold (which rises to the largest block freed) in its
  // heap: given back, so that they are not held under the sort.
  malloc_trim(0);
#endif
  for (const auto& [length, keys] : lengths) scan.length_counts.push_back({length, keys});
  return true;
}

// What a merge takes at the most, worked out from the parts' heads before
// any column is read: the columns of every key counted, as a run's after
// its scan (plan_for, without the set a scan needs); beside them either the
// part being read (its text, the document parsed from it, whose strings
// are about as long, and an entry of each of its key lengths) or the sort
// and the rows; the process and its threads throughout.
Plan merge_plan(const std::vector<PartReport>& parts, const Options& options,
                const ScanResult& scan, unsigned threads) {
  Plan plan;
  plan.threads = 1;  // no scan: its buffers are not there
  plan.work_threads = threads;
  plan.distinct = false;
  // Standard input's text, held since its head was read, is counted with
  // the reading of its part, which comes first and gives it back.
  std::uint64_t held = 0;
  for (const PartReport& part : parts) held += part.text.size();
  plan.resident = held_bytes();
  plan.resident -= std::min(plan.resident, held);
  plan.address_capped = address_space_capped();
  plan.sizes = options.bits.empty() && scan.counted != 0 ? default_bits(scan.counted, 32)
                                                         : options.bits;
  plan.rows_kept = options.json ? (options.bits_from == BitsChoice::both ? 2 : 1) : 0;
  plan.long_keys = 0;
  plan = plan_for(plan, scan.elements, options.hashes);
  std::uint64_t reading = 0;
  for (const PartReport& part : parts) {
    // A JSON entry [length, keys] of each length, within the part's range.
    const Json& length = part.head["profile"]["length"];
    const std::uint64_t lengths =
        length.is_object() && length["min"].is_number_unsigned() &&
                length["max"].is_number_unsigned()
            ? length["max"].get<std::uint64_t>() - length["min"].get<std::uint64_t>() + 1
            : 0;
    reading = std::max(reading, 2 * part.bytes +
                                    std::min<std::uint64_t>(lengths, kMaxKeyLength + 1) *
                                        kLengthEntryBytes);
  }
  plan.buffer_bytes = reading;
  return plan;
}

std::string merge_plan_text(const Plan& plan, std::span<const HashFunction> hashes,
                            bool all_lines) {
  const std::size_t functions = hashes.size();
  const std::size_t wide = column_count(hashes) - functions;
  std::string text = "hashes of " + group_digits(plan.keys) +
                     (all_lines ? " keys (" : " distinct keys (") + std::to_string(functions) +
                     (functions == 1 ? " function" : " functions") +
                     (wide == 0 ? "" : ", " + std::to_string(wide) + " of 64 bits") + ") " +
                     binary_size(plan.column_bytes) + ", reading a part " +
                     binary_size(plan.buffer_bytes) + ", sorting " + binary_size(plan.sort_bytes) +
                     ", rows " + binary_size(plan.row_bytes) + ", process " +
                     binary_size(plan.process_bytes - plan.address_bytes);
  if (plan.address_bytes != 0) {
    text += ", the threads' stacks and heaps " + binary_size(plan.address_bytes) +
            " of address space";
  }
  return text;
}

}  // namespace

std::string encode_sorted(std::span<const std::uint32_t> sorted) {
  std::string bytes;
  bytes.reserve(sorted.size() * 2);
  std::uint32_t previous = 0;
  for (const std::uint32_t v : sorted) {
    std::uint32_t delta = v - previous;
    previous = v;
    while (delta >= 0x80) {
      bytes.push_back(static_cast<char>((delta & 0x7F) | 0x80));
      delta >>= 7;
    }
    bytes.push_back(static_cast<char>(delta));
  }
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t word = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      word = (word << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      text.push_back(j <= n ? kBase64[(word >> (18 - 6 * j)) & 0x3F] : '=');
    }
  }
  return text;
}

bool decode_sorted(std::string_view text, std::uint64_t count, HashColumn& out,
                   std::string& error) {
  if (text.size() % 4 != 0) return fail(error, "not base64 (length)");
  std::uint64_t decoded = 0;
  std::uint64_t value = 0;  // the running sum, which must stay below 2^32
  std::uint32_t delta = 0;
  unsigned shift = 0;
  auto take = [&](unsigned char byte) -> bool {
    if (shift > 28 || (shift == 28 && (byte & 0x70) != 0)) return false;
    delta |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) != 0) {
      shift += 7;
      return true;
    }
    value += delta;
    if (value > 0xFFFFFFFFu || decoded == count) return false;
    out.push(static_cast<std::uint32_t>(value));
    ++decoded;
    delta = 0;
    shift = 0;
    return true;
  };
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    std::size_t n = 3;
    for (std::size_t j = 0; j < 4; ++j) {
      if (text[i + j] == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        n = std::min(n, j - 1);
        continue;
      }
      v[j] = base64_value(text[i + j]);
      if (v[j] < 0 || n < 3) return fail(error, "not base64");
    }
    const std::uint32_t word = (static_cast<std::uint32_t>(v[0]) << 18) |
                               (static_cast<std::uint32_t>(v[1]) << 12) |
                               (static_cast<std::uint32_t>(v[2]) << 6) |
                               static_cast<std::uint32_t>(v[3]);
    for (std::size_t j = 0; j < n; ++j) {
      if (!take(static_cast<unsigned char>(word >> (16 - 8 * j)))) {
        return fail(error, "not a sorted column of " + group_digits(count) + " hashes");
      }
    }
  }
  if (decoded != count || shift != 0) {
    return fail(error, "holds " + group_digits(decoded) + " hashes, not " + group_digits(count));
  }
  return true;
}

int merge_program(int argc, const char* const* argv) {
  CLI::App app(
      "Joins the results of 'tarn-compare --part K/N --json' for every K of one input: the "
      "rows of the whole input, exactly as one run on it would give them (no speed).",
      "tarn-compare merge");
  std::vector<std::string> paths;
  std::string bits_list;
  std::string bits_from = "both";
  Options options;
  bool& json = options.json;
  app.add_option("PART", paths,
                 "The parts' JSON files; - for standard input (one part at most)")
      ->required();
  app.add_option("-b,--bits", bits_list, "Table sizes in bits (default: around one key per slot)");
  app.add_option("--bits-from", bits_from, "low, high or both (default)");
  app.add_option("-j,--threads", options.threads, "Threads to use (default: every core)")
      ->transform(decimal_number(1, 1024));
  std::string memory;
  app.add_option("--memory", memory,
                 "Most memory to take, e.g. 8G or 500M (default: what the system has available)");
  app.add_flag("--json", json, "Machine-readable output on standard output");
  app.add_flag("-q,--quiet", options.quiet, "No memory line on standard error");
  app.set_version_flag("--version", "tarn-compare " TARN_VERSION);
  fit_help(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    const int status = app.exit(e, out, err);
    if (status == 0) {
      // --help or --version: the text is the whole result.
      std::fputs(out.str().c_str(), stdout);
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "tarn-compare merge: write error: %s\n", std::strerror(errno));
        return 1;
      }
      return 0;
    }
    std::fprintf(stderr, "tarn-compare merge: %s (see --help)\n", usage_error_text(app, e).c_str());
    return 2;
  }
  std::string error;
  if (app.count("--bits") != 0 && !parse_bits(bits_list, options.bits, error)) {
    std::fprintf(stderr, "tarn-compare merge: %s\n", error.c_str());
    return 2;
  }
  if (!parse_bits_from(bits_from, options.bits_from)) {
    std::fprintf(stderr, "tarn-compare merge: --bits-from: '%s' is not low, high or both\n",
                 bits_from.c_str());
    return 2;
  }
  if (app.count("--memory") != 0) {
    std::uint64_t bytes = 0;
    if (!parse_memory(memory, bytes)) {
      std::fprintf(stderr,
                   "tarn-compare merge: --memory: '%s' is not a size such as 8G, 500M or 1048576\n",
                   memory.c_str());
      return 2;
    }
    options.memory_limit = bytes;
  }
  if (std::count(paths.begin(), paths.end(), "-") > 1) {
    // Standard input holds one part: a second would find it read.
    std::fprintf(stderr, "tarn-compare merge: - (standard input) is given more than once\n");
    return 2;
  }
  std::vector<PartReport> parts;
  if (const int status = read_parts(paths, parts, error); status != 0) {
    std::fprintf(stderr, "tarn-compare merge: %s\n", error.c_str());
    return status;
  }
  std::vector<HashFunction> known(available_hashes().begin(), available_hashes().end());
  ScanResult scan;
  Report report;
  if (!join_heads(parts, known, app.count("--bits") != 0, app.count("--bits-from") != 0,
                  options, scan, report, error)) {
    std::fprintf(stderr, "tarn-compare merge: %s\n", error.c_str());
    return 1;
  }
  Environment env;
  env.cores = available_cores();
  const unsigned threads = options.threads != 0 ? options.threads : env.cores;
  Plan plan = merge_plan(parts, options, scan, threads);
  plan.limit = std::min(memory_available(), options.memory_limit.value_or(UINT64_MAX));
  if (plan.total() > plan.limit) {
    std::string text = "needs " + binary_size(plan.total()) + " (" + merge_plan_text(plan, options.hashes, options.all_lines) +
                       ") but " + binary_size(plan.limit) + " is available; use --memory";
    // Fewer threads sort in fewer buckets and reserve less.
    for (unsigned t = threads; t-- > 1;) {
      if (merge_plan(parts, options, scan, t).total() <= plan.limit) {
        text += " or --threads " + std::to_string(t);
        break;
      }
    }
    std::fprintf(stderr, "tarn-compare merge: %s\n", text.c_str());
    return 1;
  }
  if (!options.quiet) {
    std::fprintf(stderr, "tarn-compare merge: memory up to %s (%s)\n",
                 binary_size(plan.total()).c_str(), merge_plan_text(plan, options.hashes, options.all_lines).c_str());
  }
  report.threads = plan.work_threads;
  report.memory_bytes = plan.total();
  Progress progress(false, stderr, std::nullopt);
  try {
    if (!read_columns(parts, options, report, scan, error)) {
      std::fprintf(stderr, "tarn-compare merge: %s\n", error.c_str());
      return 1;
    }
    parts.clear();
    profile_from_scan(scan, options.all_lines, report.profile);
    if (judge_scan(scan, options, plan, env, progress, report) != 0) return 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "tarn-compare merge: the system refused memory (the plan was %s)\n",
                 binary_size(plan.total()).c_str());
    return 1;
  }
  if (json) {
    write_json(report, stdout);
  } else {
    // Folded to a terminal's width, as the comparison's own report is.
    const std::size_t columns = terminal_columns(STDOUT_FILENO);
    const std::string text = table_text(report);
    std::fputs((columns != 0 ? fold_to_width(text, columns) : text).c_str(), stdout);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "tarn-compare merge: write error: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace tarn::compare
