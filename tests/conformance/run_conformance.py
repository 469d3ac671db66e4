#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The table models against the real tables, figure for figure.

For each model that has a harness (--harness MODEL=COMMAND, the command
split as a shell would), the cases are every key set beside every hash
source, widening and configuration below, plus the model's weak key sets;
tarn_conformance_cases writes the case files and the model's figures, the
harness reads the same files and writes the real table's. A harness that
reports parameters the table chose itself (abseil's salts) has them written
into its case file, and the model's figures are made again from it. Every
differing figure is printed by case and name; the case files of those cases
are kept in the work folder, the others removed. Exit status 0 when every
figure of every case is equal, 1 otherwise.
"""

import argparse
import concurrent.futures
import json
import os
import random
import shlex
import subprocess
import sys

# 32-bit sources through each widening, and 64-bit ones as they are.
SOURCES = [("XXH32", w) for w in ("zero", "replicate", "mix")] + \
          [("FNV1A_Brisvalen", w) for w in ("zero", "replicate", "mix")] + \
          [("XXH3_64bits", "none")]

# Per model: key sets that hurt that table, as (name, keys, hash, widening,
# configurations).
# Every hash a multiple of the bucket count: one chain of 1,000 keys. Every
# hash 0 (the keys i 2^32, read as numbers, in 32 bits): one chain whose
# cached hashes all match, so libstdc++ compares every key it reads too.
LIBSTDCXX_WEAK = [("multiples", "numbered:1000:1031", "value", "zero", ["capacity:1031"]),
                  ("one-hash", "numbered:1000:4294967296", "value", "zero",
                   ["grown", "capacity:1031"])]
# boost-flat places by the top bits of its mix, a multiply: keys i d for a
# convergent denominator d of the multiplier / 2^64 (1,346,269 for mulx's
# 0x9E3779B97F4A7C15; 376 for 1.81's xmx, whose 0xff51afd7ed558ccd the
# first xorshift leaves alone below 2^23) crowd into a few groups.
BOOST_WEAK = {
    "boost-flat": [("crowd", "numbered:2000:1346269", "value", "zero", ["grown", "load:0.875"])],
    "boost-flat-1.81": [("crowd", "numbered:3000:376", "value", "zero", ["grown", "load:0.875"])],
}
WEAK = {
    "libstdc++": LIBSTDCXX_WEAK,
    "libstdc++-noexcept": LIBSTDCXX_WEAK,
    # tsl-robin doubles on a displacement past 8,192. The keys i 2^16 share
    # their low 16 bits: one home up to 65,536 buckets, four homes of 5,000
    # at 262,144. "neighbours" puts its keys at homes 0, 1 and
    # 8,190 of any table up to 65,536 buckets: home 1's keys, pushed on by
    # home 0's past the limit with home 8,190's after them, set the flag
    # that makes the next insert double.
    "tsl-robin": [("low16", "numbered:20000:65536", "value", "zero",
                   ["grown", "capacity:65536", "load:0.5"]),
                  ("neighbours", "file:{work}/tsl-neighbours.txt", "value", "zero",
                   ["grown", "capacity:65536"])],
    **BOOST_WEAK,
    # Hashes below 128: every key starts in the same window (bits 7 and up
    # are 0). Multiples of 128: every key has tag 0, so a window's every
    # full slot is compared.
    "abseil-old": [("one-start", "numbered:100", "value", "zero", ["grown", "capacity:127"]),
                   ("one-tag", "numbered:3000:128", "value", "zero", ["grown", "load:0.875"])],
    "java": [
        # h = 65537 i: h ^ h >>> 16 = i << 16, every key in bin 0, one tree.
        ("bin0", "numbered:2000:65537", "value", "zero", ["grown", "load:0.5"]),
        # One hash for every key: a tree ordered by the keys alone.
        ("onehash", "numbered:3000:4294967296:7", "value", "zero", ["grown", "load:0.75"]),
        # 40 hashes of 75 keys each: trees of equal and unequal hashes.
        ("shared", "file:{work}/shared-low32.txt", "value", "zero", ["grown", "load:0.75"]),
        # Multiples of 16: 6 to 12 keys a bin at every capacity, so bins
        # become trees, split, turn back into lists and into trees again;
        # from 64 bins too, a history of its own.
        ("stride16", "numbered:3000:16", "value", "zero",
         ["grown", "load:0.5", "load:0.75", "capacity:64"]),
        # 20 keys in one bin: below 64 bins the table doubles instead.
        ("small", "numbered:20:65537", "value", "zero", ["grown", "capacity:4"]),
    ],
    # Multiples of 4,096, zero-widened: below 4,096 buckets every key starts
    # at bucket 0 with tag 0, so each probes the groups the keys before it
    # filled and compares their every key.
    "hashbrown": [("one-start", "numbered:3000:4096", "value", "zero", ["grown", "load:0.5"])],
    "python": [
        # h = i << 16: every key's first slot 0 below 2^16 slots, so only the
        # perturbation parts them.
        ("shifted", "numbered:3000:65536", "value", "zero", ["grown", "load:0.5"]),
        # One hash for 200 keys: each probes the whole sequence before it.
        ("onehash", "numbered:200:4294967296:7", "value", "zero", ["grown"]),
        # 0xFFFFFFFF among the keys: replicated, the hash -1, which CPython
        # turns into -2.
        ("minus1", "numbered:2000:1:4294966000", "value", "replicate", ["grown", "load:0.5"]),
    ],
}

# Key files that weak sets read ({work} in their name), written into the
# work folder: each key's decimal value is its "value" hash.
def tsl_neighbours():
    """12,000 keys 65,536 i + r, r 0, 1 or 8,190 (70%, 29.5%, 0.5%), seeded."""
    rng = random.Random(24)
    keys = []
    for i in range(12000):
        u = rng.random()
        keys.append(str(65536 * i + (0 if u < 0.7 else 1 if u < 0.995 else 8190)))
    return keys


GENERATED = {
    # The low 32 bits take 40 values, each for 75 keys.
    "shared-low32.txt": lambda: [str((i << 32) + (i % 40) * 16) for i in range(3000)],
    "tsl-neighbours.txt": tsl_neighbours,
}

# Means are compared to this relative difference, every other figure exactly.
MEAN_TOLERANCE = 1e-12
FIGURES = ["capacity", "keys", "hit", "miss", "longest_run", "chains", "hard_limit"]
LOOKUP_FIGURES = ["count", "mean_probes", "mean_comparisons", "p99", "max"]
HARNESS_BATCH = 200


def key_sets(source_dir):
    return [("sample", "file:" + os.path.join(source_dir, "samples", "keys.txt")),
            ("words", "file:" + os.path.join(source_dir, "tests", "data", "wamerican-20.txt")),
            ("numbered", "numbered:3000"),
            # Tables smaller than a window of 16 slots, and a few windows.
            ("six", "numbered:6"),
            ("forty", "numbered:40")]


def model_loads(cases_tool):
    """Each model's name and its highest load, from the models' own list."""
    out = subprocess.run([cases_tool, "models"], check=True, capture_output=True, text=True)
    loads = {}
    for line in out.stdout.splitlines():
        name, max_load = line.split()
        loads[name] = float(max_load)
    return loads


def plan(model, max_load, source_dir, work):
    """The cases of one model: (name, path, plan line) each."""
    configs = ["grown", "load:0.5"] + ([f"load:{max_load:.17g}"] if max_load < 1 else ["load:1"])
    configs = list(dict.fromkeys(configs))  # tsl-robin's highest load is 0.5
    rows = []
    for set_name, keys in key_sets(source_dir):
        for hash_name, widen in SOURCES:
            for config in configs:
                rows.append((set_name, keys, hash_name, widen, config))
    for set_name, keys, hash_name, widen, weak_configs in WEAK.get(model, []):
        for config in weak_configs:
            rows.append((set_name, keys.format(work=work), hash_name, widen, config))
    cases = []
    for set_name, keys, hash_name, widen, config in rows:
        name = ".".join([model, set_name, hash_name, widen, config.replace(":", "")])
        path = os.path.join(work, name + ".case")
        cases.append((name, path, " ".join([path, keys, hash_name, widen, model, config])))
    return cases


def json_lines(text, count, what):
    lines = [line for line in text.splitlines() if line.strip()]
    if len(lines) != count:
        raise RuntimeError(f"{what} wrote {len(lines)} results for {count} cases")
    return [json.loads(line) for line in lines]


def add_parameters(path, parameters):
    """Writes a harness's parameters into its case file, before the keys."""
    with open(path) as f:
        text = f.read()
    at = text.index("keys ")
    extra = "".join(f"{name} {value}\n" for name, value in parameters.items())
    with open(path, "w") as f:
        f.write(text[:at] + extra + text[at:])


def differences(model_figures, table_figures):
    """Each differing figure as "name: model X, table Y"."""
    if "error" in table_figures:
        return ["harness: " + table_figures["error"]]
    out = []
    if model_figures.get("over_budget"):
        out.append("model: over its work budget, figures unfinished")
    for name in FIGURES:
        a, b = model_figures.get(name), table_figures.get(name)
        if name in ("hit", "miss") and isinstance(a, dict) and isinstance(b, dict):
            for sub in LOOKUP_FIGURES:
                x, y = a.get(sub), b.get(sub)
                if sub.startswith("mean_") and x is not None and y is not None:
                    same = abs(x - y) <= MEAN_TOLERANCE * max(abs(x), abs(y))
                else:
                    same = x == y
                if not same:
                    out.append(f"{name}.{sub}: model {x}, table {y}")
            continue
        if name == "chains" and a is not None and b is not None:
            a, b = strip_zeros(a), strip_zeros(b)
        if a != b:
            out.append(f"{name}: model {a}, table {b}")
    return out


def strip_zeros(counts):
    counts = list(counts)
    while counts and counts[-1] == 0:
        counts.pop()
    return counts


def run_model(model, harness, max_load, args):
    """(cases run, lines of differences) for one model."""
    cases = plan(model, max_load, args.source_dir, args.work)
    generated = subprocess.run([args.cases, "generate"], input="\n".join(c[2] for c in cases),
                               check=True, capture_output=True, text=True)
    model_figures = json_lines(generated.stdout, len(cases), "tarn_conformance_cases")
    table_figures = []
    command = shlex.split(harness)
    for start in range(0, len(cases), HARNESS_BATCH):
        batch = cases[start:start + HARNESS_BATCH]
        done = subprocess.run(command + [c[1] for c in batch], capture_output=True, text=True)
        try:
            table_figures += json_lines(done.stdout, len(batch), harness)
        except (RuntimeError, ValueError) as e:
            return len(cases), [f"{model}: harness failed (status {done.returncode}): {e}\n"
                                f"{done.stderr.strip()}"]
    # The model made again where the table chose parameters of its own.
    told = [i for i, t in enumerate(table_figures) if t.get("parameters")]
    for i in told:
        add_parameters(cases[i][1], table_figures[i]["parameters"])
    if told:
        again = subprocess.run([args.cases, "figures"] + [cases[i][1] for i in told],
                               check=True, capture_output=True, text=True)
        for i, figures in zip(told, json_lines(again.stdout, len(told), "figures")):
            model_figures[i] = figures
    report = []
    for (name, path, _), m, t in zip(cases, model_figures, table_figures):
        found = differences(m, t)
        if found:
            report.append(f"{name} (case file {path}):")
            report += ["  " + line for line in found]
        elif not args.keep:
            os.remove(path)
    return len(cases), report


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", required=True, help="the tarn_conformance_cases program")
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--work", required=True, help="folder for the case files")
    parser.add_argument("--harness", action="append", default=[], metavar="MODEL=COMMAND")
    parser.add_argument("--only", help="models to run, separated by commas")
    parser.add_argument("--keep", action="store_true", help="keep every case file")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    for name, lines in GENERATED.items():
        with open(os.path.join(args.work, name), "w") as f:
            f.write("".join(line + "\n" for line in lines()))

    loads = model_loads(args.cases)
    harnesses = {}
    for item in args.harness:
        model, _, command = item.partition("=")
        if model not in loads:
            parser.error(f"--harness: no model named {model}")
        harnesses[model] = command
    if args.only:
        harnesses = {m: c for m, c in harnesses.items() if m in args.only.split(",")}
    for model in loads:
        if model not in harnesses:
            print(f"conformance: no harness for {model}")

    failed = False
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        runs = {m: pool.submit(run_model, m, c, loads[m], args) for m, c in harnesses.items()}
        for model, run in runs.items():
            count, report = run.result()
            status = "every figure equal" if not report else \
                f"{sum(1 for line in report if not line.startswith(' '))} cases differ"
            print(f"conformance: {model}: {count} cases, {status}")
            for line in report:
                print("  " + line)
            failed = failed or bool(report)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
