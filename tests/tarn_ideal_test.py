"""Tests of tools/tarn-ideal on a saved report and on cases known by hand."""
import math
import os
import runpy
import subprocess
import sys
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "tools", "tarn-ideal")
REPORT = os.path.join(HERE, "data", "wamerican-20.txt")

# The script has no .py suffix; its functions are loaded without running main.
ideal = types.SimpleNamespace(**runpy.run_path(SCRIPT, run_name="tarn_ideal"))


class Parse(unittest.TestCase):
    def test_saved_report(self):
        with open(REPORT) as f:
            keys, slots, functions = ideal.parse(f)
        self.assertEqual((keys, slots), (104334, 1048576))
        self.assertEqual([f[0] for f in functions],
                         ["FNV1A_Brisvalen", "FNV1A_CalderwispTRIADii", "CRC32C2_8slice"])
        self.assertEqual(functions[2], ("CRC32C2_8slice", 4, 949071, 9, 4829))

    def test_crlf_report_and_missing_report(self):
        with open(REPORT) as f:
            lines = [line.rstrip("\n") + "\r\n" for line in f]
        self.assertEqual(ideal.parse(lines)[0], 104334)
        with self.assertRaises(ValueError):
            ideal.parse(["Usage: Tarn TextualFile HashSizeInBits\n"])


class Expectations(unittest.TestCase):
    def test_free_slots(self):
        m = 1 << 20
        # n = m: a fraction (1 - 1/m)^m of the slots stays free, just under 1/e.
        self.assertAlmostEqual(ideal.ideal_free(m, m), m * (1 - 1 / m) ** m, delta=1e-6 * m)
        self.assertAlmostEqual(ideal.ideal_free(m, m) / m, 1 / math.e, places=5)
        self.assertEqual(ideal.ideal_free(0, 8), 8)
        self.assertEqual(ideal.ideal_free(5, 1), 0)
        self.assertAlmostEqual(ideal.ideal_free(2, 2), 0.5)  # both keys in one slot: 1/2

    def test_largest_count(self):
        self.assertAlmostEqual(ideal.ideal_largest(1, 1000), 1.0, places=6)
        self.assertAlmostEqual(ideal.ideal_largest(7, 1), 7.0, places=6)
        self.assertEqual(ideal.ideal_largest(0, 16), 0.0)
        # A million keys in a million slots: the fullest slot holds 8 or 9.
        self.assertTrue(8.0 < ideal.ideal_largest(1 << 20, 1 << 20) < 9.5)

    def test_deviation(self):
        self.assertEqual(ideal.deviation(110, 100).strip(), "+10.00%")
        self.assertEqual(ideal.deviation(90, 100).strip(), "-10.00%")


class CommandLine(unittest.TestCase):
    def run_script(self, *args, stdin=None):
        return subprocess.run([sys.executable, SCRIPT, *args], input=stdin,
                              capture_output=True, text=True)

    def test_report_from_file_and_stdin(self):
        from_file = self.run_script(REPORT)
        self.assertEqual(from_file.returncode, 0)
        with open(REPORT) as f:
            from_stdin = self.run_script(stdin=f.read())
        self.assertEqual(from_stdin.stdout, from_file.stdout)
        self.assertIn("Ideal random hash for 104,334 keys in 1,048,576 slots", from_file.stdout)
        self.assertRegex(from_file.stdout, r"CRC32C2_8slice +949,071 +-0\.02% +4,829 +-3\.86%")

    def test_not_a_report(self):
        result = self.run_script(stdin="hello\n")
        self.assertEqual(result.returncode, 1)
        self.assertIn("no Tarn report found", result.stderr)


if __name__ == "__main__":
    unittest.main()
