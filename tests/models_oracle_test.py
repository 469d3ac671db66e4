# SPDX-License-Identifier: MIT
"""Linear probing's exact expected probes against an independent sum.

tarn_models_values (its path the first argument) prints the models' values
of Knuth's finite forms (TAOCP vol. 3, 6.4),
    C_hit = (1 + Q_0(m, n - 1)) / 2,  C_miss = (1 + Q_1(m, n)) / 2,
    Q_r(m, n) = sum over k >= 0 of C(r + k, k) n (n-1) ... (n-k+1) / m^k;
this script sums the same series in exact rationals for small tables and in
60-digit decimals for large ones, from sparse to nearly full, and wants
agreement to 1e-12 relative.
"""
import decimal
import subprocess
import sys
import unittest
from fractions import Fraction

VALUES = None


def q_series(r, m, n, exact):
    """Q_r(m, n): C(r+k, k) n!/(n-k)! / m^k summed over k = 0 .. n."""
    if exact:
        total, falling = Fraction(0), Fraction(1)
        for k in range(0, n + 1):
            if k > 0:
                falling = falling * (n - k + 1) / m
            total += (k + 1 if r == 1 else 1) * falling
        return total
    D = decimal.Decimal
    with decimal.localcontext() as ctx:
        ctx.prec = 60
        total, falling = D(0), D(1)
        for k in range(0, n + 1):
            if k > 0:
                falling = falling * (n - k + 1) / m
            t = (k + 1 if r == 1 else 1) * falling
            total += t
            if t < total * D(10) ** -50:
                break
        return total


class Knuth(unittest.TestCase):
    def test_against_exact_sums(self):
        cases = [(8, 1), (8, 4), (8, 7), (16, 15), (128, 112), (1000, 500), (1000, 999),
                 (4096, 3686), (65536, 32768), (1 << 20, 943718), (1 << 20, 1048575)]
        lines = ["knuth %d %d" % c for c in cases]
        out = subprocess.run([VALUES], input="".join(l + "\n" for l in lines),
                             capture_output=True, text=True, check=True).stdout.split("\n")
        for (m, n), line in zip(cases, out):
            hit, miss = (float(x) for x in line.split())
            exact = m <= 4096
            want_hit = (1 + q_series(0, m, n - 1, exact)) / 2
            want_miss = (1 + q_series(1, m, n, exact)) / 2
            self.assertAlmostEqual(hit / float(want_hit), 1, delta=1e-12, msg=(m, n))
            self.assertAlmostEqual(miss / float(want_miss), 1, delta=1e-12, msg=(m, n))

    def test_check_value(self):
        # m = 128, n = 112: 3.514 and 17.44 (and 4.5, 32.5 from 1/(1 - a)).
        self.assertAlmostEqual(float((1 + q_series(0, 128, 111, True)) / 2), 3.514, delta=5e-4)
        self.assertAlmostEqual(float((1 + q_series(1, 128, 112, True)) / 2), 17.44, delta=5e-3)


if __name__ == "__main__":
    VALUES = sys.argv.pop(1)
    unittest.main()
