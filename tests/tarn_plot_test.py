"""Tests of tools/tarn-plot: both formats drawn from a saved tarn-compare
result, and the exit statuses of usage errors and failed runs.

  tarn_plot_test.py VERSION [TARN_COMPARE]
    VERSION       the project's version, which --version shows
    TARN_COMPARE  the program built beside it: its output is drawn too

The fixture tests/data/tarn-compare-keys.json is tarn-compare's --json output
for samples/keys.txt with --hash all --bits 12-16 --speed, with the rows of a
byte-sum function added (hash = sum of the key's bytes), so that one function
is far worse than random. Exit status 77 (skipped) without matplotlib.
"""
import json
import os
import runpy
import shutil
import struct
import subprocess
import sys
import tempfile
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
        for expected in ("Occupancy at 14 bits (16,384 slots)", "Collision deviation",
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


class Fixture(unittest.TestCase):
    def test_fixture_is_valid_tarn_compare_output(self):
        try:
            import jsonschema
        except ImportError:
            self.skipTest("python3-jsonschema is not installed")
        with open(SCHEMA) as f, open(FIXTURE) as g:
            jsonschema.Draft202012Validator(json.load(f)).validate(json.load(g))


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
        # Two-sided at half the row's level: P(|Z| >= z) = per_row / 2; the
        # values are SciPy's norm.isf(per_row / 4).
        for per_row, z in ((0.001 / 75, 4.50406), (0.05, 2.24140), (0.001, 3.48076)):
            self.assertAlmostEqual(plot.critical_z(per_row), z, places=3)

    def test_deviation_drawn(self):
        # With the collision test's p-value: the normal quantile with the same
        # two-sided tail, signed as z (SciPy: norm.isf(p / 2)); without it, or
        # where it is 0, z itself.
        for z, p, drawn in ((65.0, 4.65e-4, 3.5001), (-2.0, 1e-3, -3.2905),
                            (3.0, 1e-300, 37.0658), (0.4, 1.0, 0.0),
                            (-5.0, None, -5.0), (900.0, 0.0, 900.0)):
            row = {"collisions_z": z}
            if p is not None:
                row["collisions_p_value"] = p
            self.assertAlmostEqual(plot.deviation_of(row), drawn, places=3)

    def test_functions_in_the_order_asked(self):
        names = plot.functions(self.doc)
        self.assertEqual(names[:3], ["FNV1A_Brisvalen", "FNV1A_CalderwispTRIADii",
                                     "CRC32C2_8slice"])
        self.assertEqual(names[-1], "byte_sum")
        self.assertEqual(len(names), 15)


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
        result = run_plot(FIXTURE, "-o", self.path("no/such/folder.png"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertIn("cannot write", result.stderr)


if __name__ == "__main__":
    VERSION = sys.argv.pop(1)
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        TARN_COMPARE = sys.argv.pop(1)
    unittest.main()
