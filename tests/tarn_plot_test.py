# SPDX-License-Identifier: MIT
"""Tests of tools/tarn-plot: both formats drawn from a saved tarn-compare
result, and the exit statuses of usage errors and failed runs.

  tarn_plot_test.py VERSION [TARN_COMPARE]
    VERSION       the project's version, which --version shows
    TARN_COMPARE  the program built beside it: its output is drawn too

The fixture tests/data/tarn-compare-keys.json is tarn-compare's --json output
for samples/keys.txt with --hash all --bits 12-16 --speed, with the rows of a
byte-sum function added (hash = sum of the key's bytes), so that one function
is far worse than random. tests/data/tarn-compare-tables.json is its output
for samples/keys.txt with --table abseil,linear --hash tarn,XXH32 --bits 12-14
(abseil's tags all equal under the default zero widening, so every row is
worse than random there). Exit status 77 (skipped) without matplotlib.
"""
import json
import math
import os
import runpy
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import types
import unittest
import xml.etree.ElementTree as ElementTree

try:
    import matplotlib.image
except ImportError:
    print("tarn_plot_test: matplotlib is missing (python3-matplotlib); skipped")
    sys.exit(77)

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "tools", "tarn-plot")
FIXTURE = os.path.join(HERE, "data", "tarn-compare-keys.json")
TABLES = os.path.join(HERE, "data", "tarn-compare-tables.json")
SAMPLE = os.path.join(HERE, "..", "samples", "keys.txt")
SCHEMA = os.path.join(HERE, "..", "doc", "tarn-compare.schema.json")
VERSION = None
TARN_COMPARE = None

plot = types.SimpleNamespace(**runpy.run_path(SCRIPT, run_name="tarn_plot"))


def run_plot(*args, stdin=None):
    return subprocess.run([sys.executable, SCRIPT, *args], input=stdin,
                          capture_output=True, text=True)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarn-plot-test.")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)


class Rendering(Scratch):
    def test_png(self):
        out = self.path("keys.png")
        result = run_plot(FIXTURE, "-o", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout + result.stderr, "")
        with open(out, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(head[12:16], b"IHDR")
        width, height = struct.unpack(">II", head[16:24])
        self.assertGreater(width, 1000)
        self.assertGreater(height, 700)
        # Something is drawn: the grey of the expected bars, the pale green
        # band and many colours of markers and bars, not a blank canvas.
        pixels = matplotlib.image.imread(out)
        colours = {tuple(p) for p in (pixels[::7, ::7, :3] * 255).round().reshape(-1, 3)}
        self.assertGreater(len(colours), 50)
        white = (pixels[..., :3] > 0.99).all(axis=2).mean()
        self.assertLess(white, 0.9)
        # Written under a temporary name and renamed: nothing else is left,
        # and the picture has the mode that the umask gives a new file.
        self.assertEqual(os.listdir(self.dir), ["keys.png"])
        mask = os.umask(0)
        os.umask(mask)
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o666 & ~mask)

    def test_svg_holds_the_panels_and_is_reproducible(self):
        first, second = self.path("a.svg"), self.path("b.svg")
        for out in (first, second):
            self.assertEqual(run_plot(FIXTURE, "-o", out).returncode, 0)
        with open(first, "rb") as a, open(second, "rb") as b:
            self.assertEqual(a.read(), b.read())
        root = ElementTree.parse(first).getroot()
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        text = " ".join(t.text or "" for t in root.iter("{http://www.w3.org/2000/svg}text"))
        with open(FIXTURE) as f:
            timed = {r["hash"]: r for r in json.load(f)["speed"]["results"]}
        for expected in ("Occupancy at 14 bits (16,384 slots)", "Colliding pairs' deviation",
                         "ok band |z| < 4.50", "Speed over all keys", "byte_sum",
                         "XXH3_low32", f"{timed['XXH3_low32']['ns_per_key']:.1f} ns/key",
                         "random hash (expected)"):
            self.assertIn(expected, text)

    def test_standard_input_size_and_no_speed(self):
        with open(FIXTURE) as f:
            doc = json.load(f)
        doc["speed"] = None
        out = self.path("no-speed.svg")
        result = run_plot("-", "-o", out, "--bits", "16", stdin=json.dumps(doc))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out) as f:
            svg = f.read()
        self.assertIn("Occupancy at 16 bits (65,536 slots)", svg)
        self.assertNotIn("Speed over", svg)


    def test_speed_of_a_sample_without_keys(self):
        # Keys only past the first bytes sampled: nothing timed, no bar and
        # no speed of 0, and the sample's first bytes in the title.
        with open(FIXTURE) as f:
            doc = json.load(f)
        doc["speed"].update(sample_keys=0, sample_bytes=0, whole_input=False,
                            first_bytes=2 << 20)
        for row in doc["speed"]["results"]:
            row.update(ns_per_key=None, gb_per_s=None)
        out = self.path("untimed.svg")
        result = run_plot("-", "-o", out, stdin=json.dumps(doc))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        text = " ".join(svg_text(out))
        self.assertIn("Speed over the first 2 MiB of keys (0)", text)
        self.assertEqual(text.count("not timed: no key in the sample"),
                         len(doc["speed"]["results"]))
        self.assertNotIn("ns/key", text)

    def test_threshold_without_alpha(self):
        # The level is optional in the document: the title gives the row's.
        with open(FIXTURE) as f:
            doc = json.load(f)
        del doc["threshold"]["alpha"]
        out = self.path("no-alpha.svg")
        result = run_plot("-", "-o", out, stdin=json.dumps(doc))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        per_row = doc["threshold"]["per_row"]
        self.assertIn(f"({per_row:.2g} a row, {doc['threshold']['rows']} rows)",
                      " ".join(svg_text(out)))


class Fixture(unittest.TestCase):
    def test_fixture_is_valid_tarn_compare_output(self):
        try:
            import jsonschema
        except ImportError:
            self.skipTest("python3-jsonschema is not installed")
        with open(SCHEMA) as f:
            validator = jsonschema.Draft202012Validator(json.load(f))
        for fixture in (FIXTURE, TABLES):
            with self.subTest(fixture=fixture), open(fixture) as g:
                validator.validate(json.load(g))


class FromTheProgram(Scratch):
    """tarn-compare's own output, piped in as a user would."""

    def test_pipe_from_tarn_compare(self):
        if not TARN_COMPARE:
            self.skipTest("tarn-compare is not built")
        compared = subprocess.run([TARN_COMPARE, SAMPLE, "--hash", "all", "--bits", "10-18",
                                   "--speed", "--json", "-q"], capture_output=True, text=True)
        self.assertEqual(compared.returncode, 0, compared.stderr)
        for name in ("keys.png", "keys.svg"):
            with self.subTest(name=name):
                result = run_plot("-", "-o", self.path(name), stdin=compared.stdout)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertGreater(os.path.getsize(self.path(name)), 20000)
        with open(self.path("keys.svg")) as f:
            svg = f.read()
        self.assertIn("Occupancy at 14 bits (16,384 slots)", svg)  # the middle of 10..18
        self.assertIn("MurmurHash3_x86_32", svg)

    def test_every_form_of_the_output(self):
        # Rows whose counts are certain (one slot; every slot taken at 1,250
        # keys a slot), whose z is null; dense tables; only the high bits.
        if not TARN_COMPARE:
            self.skipTest("tarn-compare is not built")
        cases = [(["--bits", "0-2,12"], "Occupancy at 1 bit (2 slots)", True),
                 (["--bits", "0", "--hash", "XXH32"], "Occupancy at 0 bits (1 slot)", True),
                 (["--bits", "0", "--hash", "XXH32"], "No deviation to draw", True),
                 (["--all-lines", "--bits-from", "low", "--bits", "4,11-13"],
                  "Occupancy at 11 bits (2,048 slots)", True),
                 (["--bits-from", "high", "--bits", "12-14"],
                  "Occupancy at 13 bits (8,192 slots, slot from the high bits)", False)]
        for args, title, certain in cases:
            with self.subTest(args=args):
                compared = subprocess.run([TARN_COMPARE, SAMPLE, *args, "--json", "-q"],
                                          capture_output=True, text=True)
                self.assertEqual(compared.returncode, 0, compared.stderr)
                z = [r["collisions_z"] for r in json.loads(compared.stdout)["results"]]
                self.assertEqual(None in z, certain)
                out = self.path("form.svg")
                result = run_plot("-", "-o", out, stdin=compared.stdout)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertIn(title, " ".join(svg_text(out)))


class LongHistograms(Scratch):
    """A long histogram is summed over bins, so that a few hundred bars are
    drawn whatever its length; a size without one says so."""

    def long_document(self, slots, keys_per_slot, entries):
        """The fixture's three first functions at one size whose histograms
        run from 0 to `entries` - 1, slots spread around keys_per_slot."""
        with open(FIXTURE) as f:
            doc = json.load(f)
        names = doc["options"]["hashes"][:3]
        rows = []
        for i, name in enumerate(names):
            histogram = [0] * entries
            for s in range(slots):
                histogram[keys_per_slot + s % 1000 - 500 + i] += 1
            expected = [0.0] * entries
            for k in range(keys_per_slot - slots, keys_per_slot + slots):
                expected[k] = 0.5
            row = dict(doc["results"][0], hash=name, bits=slots.bit_length() - 1,
                       slots=slots, keys=slots * keys_per_slot, histogram=histogram,
                       histogram_expected=expected)
            rows.append(row)
        doc["results"] = rows
        doc["options"]["hashes"] = names
        return doc

    def patches(self, svg_path):
        root = ElementTree.parse(svg_path).getroot()
        return [g for g in root.iter("{http://www.w3.org/2000/svg}g")
                if g.get("id", "").startswith("patch_")]

    def test_bars_are_binned(self):
        doc = self.long_document(2048, 15000, 18000)
        out = self.path("long.svg")
        result = run_plot("-", "-o", out, stdin=json.dumps(doc))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(out) as f:
            svg = f.read()
        self.assertIn("in bins of 26", svg)  # 12,952 .. 17,047: 4,096 k in 158 bins
        # The bars, the panels' frames and the legend's patches: a few hundred,
        # not one per k.
        self.assertLess(len(self.patches(out)), 200)
        self.assertGreater(len(self.patches(out)), 150)

    def test_a_long_histogram_is_checked_too(self):
        doc = self.long_document(2048, 15000, 18000)
        doc["results"][1]["histogram"][15000] = -3
        result = run_plot("-", "-o", self.path("bad.png"), stdin=json.dumps(doc))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, "tarn-plot: FNV1A_CalderwispTRIADii at 11 bits: "
                         "histogram is not a list of counts\n")

    def test_an_empty_run_of_counts_is_cut_out(self):
        # One key a million times beside the random hash's Poisson(1) slots:
        # the axis keeps k = 0 .. 9 and k = 1,000,000, one bar each.
        import numpy
        expected = [1048576 * math.exp(-1) / math.factorial(k) for k in range(10)]
        rows = [{"hash": "f", "bits": 20, "histogram": [1048575] + [0] * 999999 + [1],
                 "histogram_expected": expected + [0.0] * (1000001 - len(expected))}]
        counts, drawn, segments, width = plot.occupancy_bins(rows, 0.3, numpy)
        self.assertEqual((segments, width), ([(0, 10), (1000000, 1)], 1))
        self.assertEqual(counts[0].tolist(), [1048575] + [0] * 9 + [1])
        self.assertAlmostEqual(drawn[2], expected[2])
        out = self.path("cut.svg")
        with open(FIXTURE) as f:
            doc = json.load(f)
        doc["results"] = [dict(doc["results"][0], **rows[0], keys=1000000, slots=1048576)]
        doc["options"]["hashes"] = ["f"]
        doc["speed"] = None
        result = run_plot("-", "-o", out, stdin=json.dumps(doc))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(out) as f:
            svg = f.read()
        self.assertIn("10 to 999,999 keys", svg)
        self.assertNotIn("in bins of", svg)

    def test_short_histograms_keep_one_bar_per_count(self):
        out = self.path("short.svg")
        self.assertEqual(run_plot(FIXTURE, "-o", out).returncode, 0)
        with open(out) as f:
            svg = f.read()
        self.assertIn("keys in the slot (k)", svg)
        self.assertNotIn("in bins of", svg)

    def test_no_histogram_at_the_size_drawn(self):
        with open(FIXTURE) as f:
            doc = json.load(f)
        for row in doc["results"]:
            if row["bits"] == 12:
                row["histogram"] = row["histogram_expected"] = []
        out = self.path("none.svg")
        result = run_plot("-", "-o", out, "--bits", "12", stdin=json.dumps(doc))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(out) as f:
            self.assertIn("No occupancy histogram at 12 bits", f.read())
        # Without --bits, the middle of the sizes that have one.
        self.assertEqual(plot.pick_bits(dict(doc, results=[r for r in doc["results"]
                                                           if r["bits"] in (12, 13, 14)]),
                                        None), 13)


def svg_text(path):
    root = ElementTree.parse(path).getroot()
    return [t.text or "" for t in root.iter("{http://www.w3.org/2000/svg}text")]


class TableModels(Scratch):
    """--table MODEL: one model's probe lengths and comparisons."""

    def setUp(self):
        super().setUp()
        with open(TABLES) as f:
            self.doc = json.load(f)

    def test_model_and_configuration_drawn(self):
        # The grown capacity where the model has one; linear, which has no
        # growth rule, at its first load unless --load picks another; the
        # name matched without regard to case, as tarn-compare matches it.
        abseil, linear = self.doc["tables"]
        cases = [(["--table", "abseil"], abseil, abseil["configs"][0],
                  "(the capacity its growth rule reaches)", "groups"),
                 (["--table", "Linear"], linear, linear["configs"][0], "(fixed load 0.5)",
                  "slots"),
                 (["--table", "linear", "--load", "0.9"], linear, linear["configs"][2],
                  "(fixed load 0.9)", "slots")]
        for args, table, config, how, unit in cases:
            with self.subTest(args=args):
                out = self.path("t.svg")
                result = run_plot(TABLES, "-o", out, *args)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                text = " ".join(svg_text(out))
                self.assertIn(f"table model {table['model']} ({table['stands_for']})", text)
                self.assertIn(f"{config['capacity']:,} slots, {config['keys']:,} keys", text)
                self.assertIn(how, text)
                self.assertIn(f"probe length ({unit} read to find the key)", text)
                self.assertIn(f"over {config['random']['runs']:,} runs, seed 1", text)
                self.assertIn("widened to 64 by zero", text)
                self.assertNotIn("Occupancy at", text)
                # Each function in the legend with its verdict, and what decided
                # one that is not ok.
                for row in config["rows"]:
                    verdict = row["verdict"] if row["verdict"] == "ok" \
                        else f"{row['verdict']} ({row['deciding']})"
                    self.assertIn(f"{row['hash']}: {verdict}", text)

    def test_png_is_drawn(self):
        out = self.path("abseil.png")
        result = run_plot(TABLES, "-o", out, "--table", "abseil")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        pixels = matplotlib.image.imread(out)
        self.assertGreater(pixels.shape[1], 1000)
        colours = {tuple(p) for p in (pixels[::5, ::5, :3] * 255).round().reshape(-1, 3)}
        self.assertGreater(len(colours), 40)

    def test_probe_lengths_shown(self):
        # Only the lengths where a function has a lookup or the random band
        # reaches the floor; the last bin stands for every longer probe.
        import numpy
        config = {"random": {"hit_histogram_mean": [0, 10, 2, 0.1, 0, 0],
                             "hit_histogram_sd": [0, 1, 1, 0.1, 0, 0]},
                  "rows": [{"hit": {"histogram": [0, 9, 3, 0, 1, 0]}},
                           {"hit": {"histogram": [0, 11, 1]}}]}
        first, length, means, sds, counts = plot.probe_bins(config, 0.3, numpy)
        self.assertEqual((first, length), (1, 6))
        self.assertEqual(means.tolist(), [10, 2, 0.1, 0])
        self.assertEqual(sds.tolist(), [1, 1, 0.1, 0])
        self.assertEqual([c.tolist() for c in counts], [[9, 3, 0, 1], [11, 1, 0, 0]])
        units = [({"chains": [3, 1]}, {"tag_path_comparisons": None}, "nodes"),
                 ({"chains": None}, {"tag_path_comparisons": 1.01}, "groups"),
                 ({"chains": None}, {"tag_path_comparisons": None}, "slots")]
        for row, hit, unit in units:
            self.assertEqual(plot.probe_unit({"rows": [dict(row, hit=hit)]}), unit)

    def test_row_over_its_work_budget(self):
        # A table stopped at its work budget writes null for its own figures:
        # drawn without a comparison marker, its name still in the legend.
        row = self.doc["tables"][0]["configs"][0]["rows"][0]
        row["over_budget"] = True
        for kind in ("hit", "miss"):
            for figure in ("mean_probes", "mean_comparisons", "tag_path_comparisons", "p99",
                           "max"):
                row[kind][figure] = None
        out = self.path("t.svg")
        result = run_plot("-", "-o", out, "--table", "abseil", stdin=json.dumps(self.doc))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertIn(f"{row['hash']}: {row['verdict']}", " ".join(svg_text(out)))

    def test_tables_without_occupancy_rows(self):
        # --bits-from high leaves no low-bit rows; the models are still drawn.
        self.doc["results"] = []
        out = self.path("t.png")
        result = run_plot("-", "-o", out, "--table", "linear", stdin=json.dumps(self.doc))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertTrue(os.path.exists(out))

    def test_usage_errors(self):
        for args in (["--table", "abseil", "--bits", "12"], ["--load", "0.5"],
                     ["--table", "linear", "--load", "half"],
                     ["--table", "linear", "--load", "inf"],
                     ["--table", "linear", "--load", "nan"],
                     ["--table", "linear", "--load", "-0.5"]):
            with self.subTest(args=args):
                result = run_plot(TABLES, "-o", self.path("x.png"), *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("tarn-plot: ", result.stderr)
                self.assertFalse(os.path.exists(self.path("x.png")))

    def test_failed_runs(self):
        def changed(change):
            doc = json.loads(json.dumps(self.doc))
            change(doc)
            return json.dumps(doc)

        def grown(change):
            return lambda d: change(d["tables"][0]["configs"][0])

        cases = [
            ("no tables", ["--table", "abseil"], lambda d: d.__setitem__("tables", None),
             "tarn-plot: --table abseil: the input has no table models "
             "(run tarn-compare with --table)\n"),
            ("no keys", ["--table", "abseil"],
             lambda d: (d.__setitem__("tables", None), d["profile"].__setitem__("keys", 0)),
             "tarn-plot: --table abseil: the input had no keys, so no table models\n"),
            ("unknown model", ["--table", "python"], lambda d: None,
             "tarn-plot: --table python: the input has the models abseil, linear\n"),
            ("load not run", ["--table", "linear", "--load", "0.8"], lambda d: None,
             "tarn-plot: --load 0.8: the input's linear has load 0.5, load 0.75, load 0.9\n"),
            ("a count a string", ["--table", "abseil"],
             grown(lambda c: c["rows"][1]["hit"]["histogram"].__setitem__(2, "x")),
             "tables[0].configs[0].rows[1].hit.histogram[2]"),
            ("band null", ["--table", "abseil"],
             grown(lambda c: c["random"].__setitem__("hit_histogram_sd", None)),
             "tables[0].configs[0].random.hit_histogram_sd"),
            ("no rows", ["--table", "abseil"], grown(lambda c: c.__setitem__("rows", [])),
             "tables[0].configs[0].rows is empty"),
            ("no capacity", ["--table", "abseil"], grown(lambda c: c.pop("capacity")),
             "table model abseil without 'capacity'"),
            ("configs a string", ["--table", "abseil"],
             lambda d: d["tables"][0].__setitem__("configs", "grown"), "tables[0].configs"),
        ]
        for name, args, change, message in cases:
            with self.subTest(name):
                result = run_plot("-", "-o", self.path("x.png"), *args, stdin=changed(change))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("tarn-plot: "), result.stderr)
                if message.endswith("\n"):
                    self.assertEqual(result.stderr, message)
                else:
                    self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.path("x.png")))

    def test_widening_from_the_program(self):
        # A 32-bit hash widened by zeros gives abseil and hashbrown one tag for
        # every key: the picture shows the run's verdicts and the widening.
        if not TARN_COMPARE:
            self.skipTest("tarn-compare is not built")
        for widen in ("zero", "mix"):
            with self.subTest(widen=widen):
                compared = subprocess.run(
                    [TARN_COMPARE, SAMPLE, "--table", "hashbrown", "--widen", widen, "--hash",
                     "XXH32,CRC32C2_8slice", "--bits", "14", "--json", "-q"],
                    capture_output=True, text=True)
                self.assertEqual(compared.returncode, 0, compared.stderr)
                out = self.path(f"{widen}.svg")
                result = run_plot("-", "-o", out, "--table", "hashbrown",
                                  stdin=compared.stdout)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                text = " ".join(svg_text(out))
                self.assertIn(f"widened to 64 by {widen}", text)
                self.assertIn("groups read to find the key", text)
                rows = json.loads(compared.stdout)["tables"][0]["configs"][0]["rows"]
                for row in rows:
                    self.assertIn(f"{row['hash']}: {row['verdict']}", text)


class Choices(unittest.TestCase):
    def setUp(self):
        with open(FIXTURE) as f:
            self.doc = json.load(f)

    def test_size_of_the_occupancy_panel(self):
        self.assertEqual(plot.pick_bits(self.doc, None), 14)  # 12..16: the middle one
        self.assertEqual(plot.pick_bits(self.doc, 12), 12)
        self.doc["results"] = [r for r in self.doc["results"] if r["bits"] in (12, 13)]
        self.assertEqual(plot.pick_bits(self.doc, None), 12)  # of two, the smaller
        with self.assertRaisesRegex(ValueError, "--bits 20: the input has 12, 13"):
            plot.pick_bits(self.doc, 20)

    def test_band_is_the_verdicts_threshold(self):
        # Each test two-sided at the row's level shared among its tests:
        # P(|Z| >= z) = per_row / tests (mpmath: -sqrt(2) erfinv(per_row /
        # tests - 1)).
        for per_row, tests, z in ((0.001 / 75, 3, 4.589436), (0.05, 3, 2.39398),
                                  (0.001, 2, 3.480756), (0.001, 1, 3.290527)):
            self.assertAlmostEqual(plot.critical_z(per_row, tests), z, places=4)
        row = {"collisions_z": 1.0, "pairs_z": -0.5, "chi_square_dof": 7.0}
        self.assertEqual(plot.tests_used(row), 3)
        row.update(collisions_z=None, chi_square_dof=0.0)  # a certain count, no histogram
        self.assertEqual(plot.tests_used(row), 1)

    def test_deviation_drawn(self):
        # The pairs' deviation, as the verdicts test it: with the pairs test's
        # p-value, the normal quantile with the same two-sided tail, signed as
        # z (mpmath: -sqrt(2) erfinv(p - 1)); without it, or where it is 0, z
        # itself. The collisions' z is not drawn beside the pairs.
        for z, p, drawn in ((65.0, 4.65e-4, 3.5001), (-2.0, 1e-3, -3.2905),
                            (3.0, 1e-300, 37.0658), (0.4, 1.0, 0.0),
                            (-5.0, None, -5.0), (900.0, 0.0, 900.0),
                            (None, 1.0, None)):  # a certain count: none drawn
            row = {"collisions_z": 7.0, "collisions_p_value": 1e-9, "pairs_z": z}
            if p is not None:
                row["pairs_p_value"] = p
            self.assertAlmostEqual(plot.deviation_of(row), drawn, places=3)
        # Output without the pairs draws the collisions' in the same way.
        self.assertAlmostEqual(plot.deviation_of({"collisions_z": -2.0,
                                                  "collisions_p_value": 1e-3}), -3.2905, places=3)

    def test_no_point_in_the_band_is_not_ok_by_its_pairs(self):
        # A row outside the band is not ok; one inside it is not ok only by a
        # test other than the pairs'.
        per_row = self.doc["threshold"]["per_row"]
        outside = 0
        for row in self.doc["results"]:
            z = plot.deviation_of(row)
            if z is None:
                continue
            level = per_row / plot.tests_used(row)
            if abs(z) >= plot.critical_z(per_row, plot.tests_used(row)):
                outside += 1
                self.assertNotEqual(row["verdict"], "ok", row["hash"])
            elif row["verdict"] != "ok":
                self.assertTrue(row["collisions_p_value"] < level or row["p_value"] < level, row)
        self.assertGreater(outside, 0)  # the byte-sum rows

    def test_functions_in_the_order_asked(self):
        names = plot.functions(self.doc)
        self.assertEqual(names[:3], ["FNV1A_Brisvalen", "FNV1A_CalderwispTRIADii",
                                     "CRC32C2_8slice"])
        self.assertEqual(names[-1], "byte_sum")
        self.assertEqual(len(names), 15)


class ChoicePicture(Scratch):
    """--choice: a panel a scope, each function's speed against its worst
    test, the choice named as the JSON has it."""

    def compared(self, *args):
        if not TARN_COMPARE:
            self.skipTest("tarn-compare is not built")
        run = subprocess.run([TARN_COMPARE, SAMPLE, "-q", "--json", "--hash", "tarn,XXH32",
                              *args], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def test_choice_drawn_from_the_program(self):
        text = self.compared("--speed", "--table", "linear,abseil")
        doc = json.loads(text)
        panels = plot.choice_panels(doc)
        self.assertEqual([c["scope"] for c, _ in panels], ["occupancy", "linear", "abseil"])
        for choice, points in panels:
            for point, standing in zip(points, choice["functions"]):
                # Left of 1 exactly where the function is ok in every row.
                self.assertEqual(point["past"] < 1, standing["not_ok"] == 0, standing)
                if standing["worst_p"]:
                    self.assertAlmostEqual(point["past"] * standing["worst_p"],
                                           standing["worst_level"])
        out = self.path("choice.svg")
        result = run_plot("-", "-o", out, "--choice", stdin=text)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        shown = " ".join(svg_text(out))
        for choice in doc["choices"]:
            if choice["by"] == "fastest ok":
                self.assertIn(f"use {choice['chosen']}: fastest of", shown)
            else:
                self.assertEqual(choice["by"], "nearest")
                self.assertIn(f"none ok; nearest: {choice['chosen']}", shown)
        self.assertIn("table model abseil", shown)

    def test_choice_needs_the_speed_and_no_other_picture(self):
        out = self.path("choice.png")
        result = run_plot("-", "-o", out, "--choice", stdin=self.compared("--table", "linear"))
        self.assertEqual((result.returncode, result.stderr),
                         (1, "tarn-plot: --choice: the input has no speed to choose by (run "
                             "tarn-compare with --speed)\n"))
        self.assertFalse(os.path.exists(out))
        result = run_plot(FIXTURE, "-o", out, "--choice", "--table", "linear")
        self.assertEqual(result.returncode, 2, result.stderr)


class CommandLine(Scratch):
    def test_help_and_version(self):
        result = run_plot("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("usage: tarn-plot", result.stdout)
        self.assertIn("-o FILE", result.stdout)
        result = run_plot("--version")
        self.assertEqual((result.returncode, result.stdout), (0, f"tarn-plot {VERSION}\n"))

    def test_usage_errors(self):
        for args in ([], [FIXTURE], [FIXTURE, "-o", self.path("x.pdf")],
                     [FIXTURE, "-o", self.path("x.png"), "--bits", "twelve"],
                     [FIXTURE, "-o", self.path("x.png"), "--colour"],
                     [FIXTURE, "-o", self.path("x.png"), "--bits", "20"]):
            with self.subTest(args=args):
                result = run_plot(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("tarn-plot: ", result.stderr)
                self.assertFalse(os.path.exists(self.path("x.png")))

    def test_failed_runs(self):
        def write(name, text):
            with open(self.path(name), "w") as f:
                f.write(text)
            return self.path(name)

        with open(FIXTURE) as f:
            doc = json.load(f)
        empty = dict(doc, results=[])
        cases = [
            ([self.path("missing.json")], "cannot read"),
            ([self.dir], "cannot read"),
            ([write("bad.json", '{"schema": "tarn-compare/2", ')], "is not JSON"),
            ([write("other.json", '{"schema": "other/2"}')], "is not tarn-compare output"),
            ([write("cut.json", json.dumps(dict(doc, threshold={})))], "without 'per_row'"),
            ([write("empty.json", json.dumps(empty))], "no result rows"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run_plot(*args, "-o", self.path("x.png"))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("tarn-plot: "))
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.path("x.png")))
        # Badly typed members: one line and status 1, never a traceback.
        def changed(change):
            changed_doc = json.loads(json.dumps(doc))
            change(changed_doc)
            return json.dumps(changed_doc)

        def every_row(member, value):
            return lambda d: [r.__setitem__(member, value) for r in d["results"]]

        typed = [
            ("bits as a string", every_row("bits", "12"), "results[0].bits"),
            ("z as a string", every_row("collisions_z", "1.5"), "collisions_z"),
            ("p as a string", every_row("collisions_p_value", "0.5"), "collisions_p_value"),
            ("hashes null", lambda d: d["options"].__setitem__("hashes", None), "options.hashes"),
            ("input null", lambda d: d.__setitem__("input", None), "input"),
            ("per-row level 0", lambda d: d["threshold"].__setitem__("per_row", 0), "per_row"),
            ("per-row level 5", lambda d: d["threshold"].__setitem__("per_row", 5), "per_row"),
            ("results a dict", lambda d: d.__setitem__("results", {"a": 1}), "results"),
            ("results a string", lambda d: d.__setitem__("results", "rows"), "results"),
            ("a row a number", lambda d: d.__setitem__("results", [1]), "results[0]"),
            ("a count a string", lambda d: d["results"][30]["histogram"].__setitem__(3, "x"),
             "histogram"),
            ("speed a list", lambda d: d.__setitem__("speed", []), "speed"),
            ("GB/s null", lambda d: d["speed"]["results"][0].__setitem__("gb_per_s", None),
             "gb_per_s"),
        ]
        for name, change, message in typed:
            with self.subTest(name):
                result = run_plot("-", "-o", self.path("x.png"), stdin=changed(change))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("tarn-plot: "), result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.path("x.png")))
        result = run_plot(FIXTURE, "-o", self.path("no/such/folder.png"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertIn("cannot write", result.stderr)


class Streams(Scratch):
    """Standard input closed, and help or version into an output that
    fails: one line on standard error and status 1."""

    def test_closed_stdin(self):
        result = subprocess.run([sys.executable, SCRIPT, "-", "-o", self.path("x.png")],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                preexec_fn=lambda: os.close(0))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, "tarn-plot: cannot read -: standard input is closed\n")

    def test_interrupted(self):
        # Ctrl-C while the input is read: ended by SIGINT, as a program that
        # does not catch it is, with no traceback and no picture.
        out = self.path("x.png")
        read, write = os.pipe()
        plot_run = subprocess.Popen([sys.executable, SCRIPT, "-", "-o", out], stdin=read,
                                    stderr=subprocess.PIPE, text=True,
                                    preexec_fn=lambda: signal.signal(signal.SIGINT,
                                                                     signal.SIG_DFL))
        os.close(read)
        try:
            # /proc/PID/syscall: "0 0x0 ..." while it waits in read(0, ...).
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                with open(f"/proc/{plot_run.pid}/syscall") as f:
                    if f.read().split()[:2] == ["0", "0x0"]:
                        break
                time.sleep(0.01)
            plot_run.send_signal(signal.SIGINT)
            _, err = plot_run.communicate(timeout=120)
        finally:
            os.close(write)
        self.assertEqual((plot_run.returncode, err), (-signal.SIGINT, ""))
        self.assertEqual(os.listdir(self.dir), [])

    def test_terminated_while_drawing(self):
        # SIGTERM (from timeout, say) while the picture is written: ended by
        # the signal, with no temporary file left beside the output. The
        # run is stopped until it is caught with its temporary file open.
        out = self.path("x.png")
        plot_run = subprocess.Popen([sys.executable, SCRIPT, FIXTURE, "-o", out],
                                    stderr=subprocess.PIPE, text=True)
        caught = False
        try:
            while plot_run.poll() is None and not caught:
                plot_run.send_signal(signal.SIGSTOP)
                caught = any(name.startswith(".tarn-plot-") for name in os.listdir(self.dir))
                if caught:
                    plot_run.send_signal(signal.SIGTERM)
                plot_run.send_signal(signal.SIGCONT)
                time.sleep(0.002)
            _, err = plot_run.communicate(timeout=120)
        finally:
            if plot_run.poll() is None:
                plot_run.kill()
        self.assertTrue(caught, "the picture was written before the run was caught")
        self.assertEqual((plot_run.returncode, err), (-signal.SIGTERM, ""))
        self.assertEqual([name for name in os.listdir(self.dir) if name != "x.png"], [])

    def test_help_and_version_into_failing_outputs(self):
        def full():
            return open("/dev/full", "w"), "No space left on device"

        def reader_gone():
            read, write = os.pipe()
            os.close(read)
            return os.fdopen(write, "w"), "Broken pipe"

        for flag in ("--help", "--version"):
            for make in (full, reader_gone):
                with self.subTest(flag=flag, output=make.__name__):
                    out, message = make()
                    with out:
                        result = subprocess.run([sys.executable, SCRIPT, flag], stdout=out,
                                                stderr=subprocess.PIPE, text=True)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(result.stderr, f"tarn-plot: write error: {message}\n")


class Interpreter(Scratch):
    """Run as the README runs it, through the python3 first on PATH, which
    may lack matplotlib (a pyenv or a virtualenv)."""

    def test_python3_on_path_without_matplotlib(self):
        probe = subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest("/usr/bin/python3 has no matplotlib")
        shims = self.path("bin")
        os.mkdir(shims)
        shim = os.path.join(shims, "python3")
        with open(shim, "w") as f:
            # An interpreter that sees no installed package at all.
            f.write("#!/bin/sh\nexec /usr/bin/python3 -S \"$@\"\n")
        os.chmod(shim, 0o755)
        env = dict(os.environ, PATH=shims + os.pathsep + os.environ["PATH"])
        env.pop("TARN_PLOT_REEXEC", None)
        assert subprocess.run([shim, "-c", "import matplotlib"], capture_output=True,
                              env=env).returncode != 0
        out = self.path("x.png")
        result = subprocess.run([SCRIPT, FIXTURE, "-o", out], capture_output=True, text=True,
                                env=env)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertGreater(os.path.getsize(out), 20000)


if __name__ == "__main__":
    VERSION = sys.argv.pop(1)
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        TARN_COMPARE = sys.argv.pop(1)
    unittest.main()
