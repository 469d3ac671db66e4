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

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "functions/own.h"
#include "input/input.h"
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

// One part's report, read back.
struct PartReport {
  std::string path;
  Json doc;
};

bool fail(std::string& error, const std::string& text) {
  error = text;
  return false;
}

// The whole of an open part; false with one line in `error` when a read
// fails.
bool read_part(Source& source, std::string& text, std::string& error) {
  unsigned char block[65536];
  while (true) {
    const long got = source.read(block, sizeof block);
    if (got == 0) return true;
    if (got < 0) {
      const int why = errno;
      return fail(error, "cannot read " + source.name + ": " + std::strerror(why));
    }
    text.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(got));
  }
}

// The parts' files, read and parsed in the order given, each opened as
// tarn-compare opens its FILE (`-` is standard input). Returns 0; 2 with
// one line in `error` for a part that cannot be opened (missing, not
// readable, a directory): a usage error, found whatever the parts before it
// hold; else 1 for the first that cannot be read or is not a part's
// output. One file is open at a time: N may pass the descriptors allowed.
int read_parts(const std::vector<std::string>& paths, std::vector<PartReport>& parts,
               std::string& error) {
  std::string failure;  // the first part that is not one, found before the opens end
  for (const auto& path : paths) {
    Source source;
    if (!open_source(path, source, error)) return 2;
    if (!failure.empty()) continue;
    std::string text;
    if (!read_part(source, text, failure)) continue;
    PartReport part{source.name, Json::parse(text, nullptr, false)};
    const Json& d = part.doc;
    if (d.is_discarded() || !d.is_object() || !d.contains("schema") ||
        d["schema"] != "tarn-compare/2") {
      failure = part.path + " is not tarn-compare --json output (schema tarn-compare/2)";
    } else if (!d.contains("columns") || !d["columns"].is_object()) {
      // --part 1/1 counts every key, as a run without --part does.
      failure = part.path + " has no columns: it was made without --part K/N, or with N = 1";
    } else {
      parts.push_back(std::move(part));
    }
  }
  if (failure.empty()) return 0;
  error = failure;
  return 1;
}

// A member that should be a count and is not.
struct BadCount : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A count of a part: a JSON integer from 0 up, which nlohmann's get would
// take from a negative one too, wrapped.
std::uint64_t count_of(const Json& value) {
  if (!value.is_number_unsigned()) {
    throw BadCount("a count is " + value.dump().substr(0, 40) + ", not an integer from 0 up");
  }
  return value.get<std::uint64_t>();
}

// What every part must share, as text: the input, the options and the
// whole-input counts.
std::string shared_of(const Json& doc) {
  const Json& options = doc.at("options");
  const Json& profile = doc.at("profile");
  Json shared = {{"input", doc.at("input")},
                 {"all_lines", options.at("all_lines")},
                 {"hashes", options.at("hashes")},
                 {"hash_bits", options.value("hash_bits", Json())},
                 {"hash_origins", options.value("hash_origins", Json())},
                 {"n", options.at("part").at("n")},
                 {"lines", profile.at("lines")},
                 {"empty_lines", profile.at("empty_lines")},
                 {"long_lines", profile.at("long_lines")}};
  return shared.dump();
}

// Joins the parts into a finished scan and a report's profile; false with
// one line in `error`.
bool join_parts(const std::vector<PartReport>& parts, const std::vector<HashFunction>& known,
                Options& options, ScanResult& scan, Report& report, std::string& error) {
  if (parts.empty()) return fail(error, "no parts to merge");
  // The part being read, for a message on a member that is missing or of
  // the wrong type.
  const PartReport* reading = &parts[0];
  try {
    const std::string shared = shared_of(parts[0].doc);
    const std::uint64_t n = count_of(parts[0].doc.at("options").at("part").at("n"));
    // No run makes more parts (and the missing ones are listed below).
    if (n > kMaxParts) {
      return fail(error, parts[0].path + " is a part of " + std::to_string(n) +
                             ", more than a run makes (" + std::to_string(kMaxParts) + ")");
    }
    std::set<std::uint64_t> seen;
    for (const auto& part : parts) {
      reading = &part;
      if (shared_of(part.doc) != shared) {
        return fail(error, part.path + " is a part of another run than " + parts[0].path +
                               " (input, --all-lines, --hash or N differ)");
      }
      const std::uint64_t k = count_of(part.doc.at("options").at("part").at("k"));
      if (k < 1 || k > n) {
        return fail(error, part.path + " is part " + std::to_string(k) + " of " +
                               std::to_string(n) + ", not K/N with 1 <= K <= N");
      }
      if (!seen.insert(k).second) return fail(error, part.path + " repeats part " + std::to_string(k));
    }
    if (seen.size() != n) {
      std::string missing;
      for (std::uint64_t k = 1; k <= n; ++k) {
        if (seen.count(k) == 0) missing += (missing.empty() ? "" : ", ") + std::to_string(k);
      }
      return fail(error, "parts missing: " + missing + " of " + std::to_string(n));
    }
    reading = &parts[0];
    const Json& first = parts[0].doc;
    options.all_lines = first.at("options").at("all_lines").get<bool>();
    options.hashes.clear();
    // A part written before 64-bit functions has no widths: every one 32.
    const Json no_bits = Json::array();
    const Json& bits = first.at("options").contains("hash_bits")
                           ? first.at("options").at("hash_bits")
                           : no_bits;
    const Json no_origins = Json::array();
    const Json& origins = first.at("options").contains("hash_origins")
                              ? first.at("options").at("hash_origins")
                              : no_origins;
    std::size_t i = 0;
    for (const auto& name : first.at("options").at("hashes")) {
      // The user's own functions are known by their origin, not the registry.
      const Json origin = i < origins.size() ? origins.at(i) : Json();
      const auto it = origin.is_null()
                          ? std::find_if(known.begin(), known.end(), [&](const HashFunction& f) {
                              return f.name == name.get<std::string>();
                            })
                          : known.end();
      // Only the name and the width are needed: nothing is hashed again.
      HashFunction h = it != known.end() ? *it
                                         : HashFunction{keep_name(name.get<std::string>()), nullptr};
      HashOrigin o;
      if (origin.is_object()) {
        o.library = origin.value("library", "");
        o.symbol = origin.value("symbol", "");
        o.values = origin.value("values", "");
      }
      report.hash_origins.push_back(o);
      h.bits = i < bits.size() ? static_cast<unsigned>(count_of(bits.at(i))) : 32;
      if (h.bits != 32 && h.bits != 64) {
        return fail(error, parts[0].path + ": a function of " + std::to_string(h.bits) +
                               " bits, not 32 or 64");
      }
      options.hashes.push_back(h);
      report.hash_bits.push_back(h.bits);
      ++i;
    }
    const std::size_t f = options.hashes.size();
    report.path = first.at("input").at("path").get<std::string>();
    report.bytes = count_of(first.at("input").at("bytes"));
    report.all_lines = options.all_lines;
    for (const auto& name : first.at("options").at("hashes")) {
      report.hashes.push_back(name.get<std::string>());
    }
    Profile& profile = report.profile;
    profile.lines = count_of(first.at("profile").at("lines"));
    profile.empty_lines = count_of(first.at("profile").at("empty_lines"));
    profile.long_lines = count_of(first.at("profile").at("long_lines"));
    scan.columns.resize(column_count(options.hashes));
    for (auto& column : scan.columns) column.resize(1);
    std::map<std::uint32_t, std::uint64_t> lengths;
    for (const auto& part : parts) {
      reading = &part;
      const Json& d = part.doc;
      const Json& counts = d.at("profile");
      const std::uint64_t counted = d.at("options").at("all_lines").get<bool>()
                                        ? count_of(counts.at("keys"))
                                        : count_of(counts.at("distinct_keys"));
      scan.counted += counted;
      scan.elements += counted;
      scan.keys += count_of(counts.at("keys"));
      scan.key_bytes += count_of(counts.at("key_bytes"));
      // The lengths are the part's keys, one each: their count and bytes
      // must be the profile's (128 bits, so that no sum wraps to them).
      unsigned __int128 part_keys = 0, part_bytes = 0;
      for (const auto& entry : d.at("columns").at("lengths")) {
        const std::uint64_t length = count_of(entry.at(0));
        if (length > kMaxKeyLength) return fail(error, part.path + ": a key length past the limit");
        const std::uint64_t keys = count_of(entry.at(1));
        part_keys += keys;
        part_bytes += static_cast<unsigned __int128>(keys) * length;
        if (keys != 0) lengths[static_cast<std::uint32_t>(length)] += keys;
      }
      if (part_keys != count_of(counts.at("keys")) ||
          part_bytes != count_of(counts.at("key_bytes"))) {
        return fail(error, part.path + ": the key lengths do not add up to its keys and their bytes");
      }
      for (std::size_t i = 0; i < f; ++i) {
        const std::size_t c = first_column(options.hashes, i);
        for (unsigned w = 0; w < column_words(options.hashes[i]); ++w) {
          const Json& text =
              d.at("columns").at(w == 0 ? "hashes" : "high_words").at(report.hashes[i]);
          std::string why;
          if (!decode_sorted(text.get<std::string>(), counted, scan.columns[c + w][0], why)) {
            return fail(error, part.path + ": " + report.hashes[i] +
                                   (w == 0 ? "" : " (high words)") + ": " + why);
          }
        }
      }
    }
    for (const auto& [length, keys] : lengths) scan.length_counts.push_back({length, keys});
  } catch (const Json::exception& e) {
    return fail(error, reading->path + " is not complete tarn-compare output (" +
                           std::string(e.what()) + ")");
  } catch (const BadCount& e) {
    return fail(error, reading->path + " is not complete tarn-compare output (" +
                           std::string(e.what()) + ")");
  }
  profile_from_scan(scan, options.all_lines, report.profile);
  return true;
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
  app.add_flag("--json", json, "Machine-readable output on standard output");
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
  if (!join_parts(parts, known, options, scan, report, error)) {
    std::fprintf(stderr, "tarn-compare merge: %s\n", error.c_str());
    return 1;
  }
  Environment env;
  env.cores = available_cores();
  Plan plan;
  plan.threads = options.threads != 0 ? options.threads : env.cores;
  plan.limit = memory_available();
  report.threads = plan.threads;
  Progress progress(false, stderr, std::nullopt);
  try {
    if (judge_scan(scan, options, plan, env, progress, report) != 0) return 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "tarn-compare merge: the system refused memory\n");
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
