"""Tests of tools/tarn-ideal on a saved report and on cases known by hand."""
import decimal
import fractions
import itertools
import math
import os
import re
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


def column(value, digits):
    """The last `digits` digits of value, zero-padded and grouped, as Tarn
    prints its statistics columns."""
    plain = f"{value:020d}"[-digits:]
    head = len(plain) % 3 or 3
    groups = [plain[:head]] + [plain[i:i + 3] for i in range(head, len(plain), 3)]
    return ",".join(groups)


NAMES = ["FNV1A_Brisvalen", "FNV1A_CalderwispTRIADii", "CRC32C2_8slice"]


def tarn_report(keys, slots, max_slots, max_count, free, collisions):
    """A Tarn report with the same figures on all three lines, in Tarn's own
    format: counters, collisions and the number of slots at the maximum
    wrap modulo 2^32 and show their last nine or ten digits."""
    wrap = 1 << 32
    lines = [f"Keys vs Slots ratio: {keys // slots:,}:1 or {keys:,}:{slots:,}"]
    for name in NAMES:
        lines.append(
            f"{name:<24}: Keys = {column(keys, 20)}; "
            f"{column(max_slots % wrap, 9)} x MAXcollisionsAtSomeSlots = "
            f"{column(max_count % wrap, 10)}; HASHfreeSLOTS = {column(free, 10)}; "
            f"HashUtilization = {column((slots - free) * 100 // slots, 3)}%; "
            f"Collisions = {column(collisions % wrap, 10)}")
    lines += ["Physical Lines: 1", "Shortest Line : 1", "Longest Line  : 1",
              "Performance: 1.000 bytes per clock"]
    return [line + "\n" for line in lines]


def ideal_line(text):
    """The printed ideal figures: free slots, utilisation, collisions, largest."""
    m = re.search(r"free slots ([\d,.]+), utilisation ([\d.]+)%, collisions "
                  r"([\d,.]+), largest count (?:about )?([\d,.]+)", text)
    return tuple(float(g.replace(",", "")) for g in m.groups())


class ReportsAcrossTheRange(unittest.TestCase):
    """Every report Tarn can print gives a comparison; none raises."""
    K = 1 << 32
    CASES = [
        # name, keys, slots, max_slots, max_count, free, collisions
        ("no keys", 0, 1 << 16, 1 << 16, 0, 1 << 16, 0),
        ("1 slot, 1 key", 1, 1, 1, 1, 0, 0),
        ("1 slot, 746 keys", 746, 1, 1, 746, 0, 745),
        ("1 slot, 10^9 keys", 10**9, 1, 1, 10**9, 0, 10**9 - 1),
        ("2 slots, 1,492 keys", 1492, 2, 1, 760, 0, 1490),
        ("16 slots, 20,000 keys", 20000, 16, 1, 1330, 0, 19984),
        ("2^31 slots, 10 keys", 10, 1 << 31, 10, 1, (1 << 31) - 10, 0),
        ("2^31 slots, 10^9 keys", 10**9, 1 << 31, 3, 10, 1348000000, 200516352),
        ("2^31 slots, 2^64 - 1 keys", (1 << 64) - 1, 1 << 31, 1, 8590510100, 0,
         (1 << 64) - 1 - (1 << 31)),
        ("1 slot, 2^64 - 1 keys", (1 << 64) - 1, 1, 1, (1 << 64) - 1, 0,
         (1 << 64) - 2),
    ]

    def test_every_case_gives_a_comparison(self):
        for name, keys, slots, *figures in self.CASES:
            with self.subTest(name):
                parsed = ideal.parse(tarn_report(keys, slots, *figures))
                self.assertEqual(parsed[:2], (keys, slots))
                text = ideal.report(*parsed)
                self.assertIn(f"Ideal random hash for {keys:,} keys in {slots:,} slots",
                              text)
                free, utilisation, collisions, largest = ideal_line(text)
                self.assertTrue(0 <= free <= slots and 0 <= utilisation <= 100)
                self.assertGreaterEqual(largest, -(-keys // slots))
                rows = [line for line in text.splitlines() if line.split()[:1]
                        and line.split()[0] in NAMES]
                self.assertEqual(len(rows), 3)

    def test_saved_report(self):
        with open(REPORT) as f:
            text = ideal.report(*ideal.parse(f))
        self.assertEqual(ideal_line(text), (949265, 9.47, 5023, 4.1))

    def test_one_slot_holds_every_key(self):
        text = ideal.report(*ideal.parse(tarn_report(746, 1, 1, 746, 0, 745)))
        self.assertEqual(ideal_line(text), (0, 100, 745, 746))
        # No free slot to expect: the free-slot column is a difference in
        # slots, the collision column still a share of 745.
        row = text.splitlines()[-1].split()
        self.assertEqual(row[1:5], ["0", "+0.00", "745", "+0.00%"])

    def test_hardly_a_collision_to_expect(self):
        text = ideal.report(*ideal.parse(
            tarn_report(10, 1 << 31, 10, 1, (1 << 31) - 10, 0)))
        self.assertEqual(text.splitlines()[-1].split()[1:5],
                         ["2,147,483,638", "+0.00%", "0", "-0.00"])
        text = ideal.report(*ideal.parse(tarn_report(3, 4, 1, 2, 2, 1)))
        # 0.6875 collisions expected, one found; 1.6875 free slots, two found.
        self.assertEqual(text.splitlines()[-1].split()[1:5],
                         ["2", "+18.52%", "1", "+0.31"])

    def test_wrapped_counters_are_not_compared(self):
        text = ideal.report(*ideal.parse(
            tarn_report((1 << 64) - 1, 1, 1, (1 << 64) - 1, 0, (1 << 64) - 2)))
        self.assertIn("collisions 18,446,744,073,709,551,614, "
                      "largest count 18,446,744,073,709,551,615", text)
        self.assertIn("modulo 2^32", text)
        self.assertEqual(text.splitlines()[-1].split()[4], "n/a")


def brute_force(keys, slots):
    """Mean free slots and collisions over all slots^keys placements."""
    free = collisions = 0
    placements = 0
    for placement in itertools.product(range(slots), repeat=keys):
        used = len(set(placement))
        free += slots - used
        collisions += keys - used
        placements += 1
    return fractions.Fraction(free, placements), fractions.Fraction(collisions, placements)


def poisson_largest(keys, slots):
    """sum over k of 1 - F(k)^m for F the Poisson(keys/slots) distribution
    function, term by term from k = 0 in 60-digit decimals, where nothing
    underflows; and at least ceil(keys/slots)."""
    with decimal.localcontext() as context:
        context.prec = 60
        lam = decimal.Decimal(keys) / slots
        term = (-lam).exp()  # P(X = 0)
        cdf = term
        total = decimal.Decimal(0)
        k = 0
        while True:
            above = 1 - cdf ** slots
            total += above
            if k > lam and above < decimal.Decimal("1e-30"):
                break
            k += 1
            term = term * lam / k
            cdf += term
        return max(float(total), float(-(-keys // slots)))


class IdealValuesAgainstDirectComputation(unittest.TestCase):
    def test_free_slots_and_collisions_by_enumeration(self):
        for keys, slots in [(1, 1), (2, 2), (3, 4), (4, 3), (5, 2), (2, 6), (6, 3)]:
            with self.subTest(keys=keys, slots=slots):
                free, collisions = brute_force(keys, slots)
                self.assertAlmostEqual(ideal.ideal_free(keys, slots), float(free),
                                       places=12)
                text = ideal.report(keys, slots, [("F", 1, 0, 0, 0)])
                shown = ideal_line(text)
                self.assertEqual(shown[0], round(float(free), 2))
                self.assertEqual(shown[1], round(float(1 - free / slots) * 100, 2))
                self.assertEqual(shown[2], round(float(collisions), 2))

    def test_free_slots_and_collisions_from_exact_fractions(self):
        # m (1 - 1/m)^n in exact rational arithmetic, where a few keys in a
        # large table expect a tiny number of collisions.
        for keys, slots in [(10, 1 << 31), (1000, 1 << 20), (746, 2), (5, 7)]:
            with self.subTest(keys=keys, slots=slots):
                free = slots * (1 - fractions.Fraction(1, slots)) ** keys
                collisions = keys - (slots - free)
                self.assertAlmostEqual(ideal.ideal_free(keys, slots) / float(free),
                                       1.0, places=12)
                # (n - m + E loses every digit of the 2.1e-8 at 2^31 slots.)
                self.assertAlmostEqual(ideal.ideal_collisions(keys, slots)
                                       / float(collisions), 1.0, places=6)

    def test_largest_count_by_the_plain_sum(self):
        cases = [(3, 4), (1, 1000), (7, 2), (1 << 20, 1 << 20), (1492, 2),
                 (20000, 16), (10, 1 << 31), (10**9, 1 << 31), (3 * 10**6, 2**25),
                 (120000 * 4, 4)]
        for keys, slots in cases:
            with self.subTest(keys=keys, slots=slots):
                expected = poisson_largest(keys, slots)
                self.assertAlmostEqual(ideal.ideal_largest(keys, slots), expected,
                                       delta=1e-6 * max(1.0, expected) ** 0.5)

    def test_largest_count_for_large_means(self):
        # Past the limit of the term-by-term sum the normal form takes over;
        # where both can be computed they agree to a small fraction of a count.
        for lam in [ideal.EXACT_MEAN_LIMIT, 4 * ideal.EXACT_MEAN_LIMIT]:
            for slots in [2, 1 << 10, 1 << 31]:
                with self.subTest(lam=lam, slots=slots):
                    self.assertAlmostEqual(ideal.largest_poisson_sum(lam, slots),
                                           ideal.largest_normal(lam, slots), delta=0.005)
        # The largest of m standard normals, known in closed form for m = 2, 3.
        z1, z2, z3 = ideal.largest_normal_moments(2)
        self.assertAlmostEqual(z1, 1 / math.sqrt(math.pi), places=12)
        self.assertAlmostEqual(z2, 1.0, places=12)
        self.assertAlmostEqual(z3, 5 / (2 * math.sqrt(math.pi)), places=12)
        self.assertAlmostEqual(ideal.largest_normal_moments(3)[0],
                               3 / (2 * math.sqrt(math.pi)), places=12)
        # One slot: the mean itself; 2^64 keys in 2 slots: half of them and
        # sqrt(n/2) times 1/sqrt(pi) more.
        self.assertEqual(ideal.ideal_largest(1 << 64, 1), 1 << 64)
        lam = float(1 << 63)
        self.assertAlmostEqual(ideal.ideal_largest(1 << 64, 2),
                               lam + math.sqrt(lam / math.pi), delta=1e-12 * lam)

    def test_deviation_below_one_is_a_difference(self):
        self.assertEqual(ideal.deviation(3, 0.5).strip(), "+2.50")
        self.assertEqual(ideal.deviation(0, 0.3).strip(), "-0.30")
        self.assertEqual(ideal.deviation(2, 1).strip(), "+100.00%")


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
