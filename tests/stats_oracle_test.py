# SPDX-License-Identifier: MIT
"""The statistics module against independent computations.

tarn_stats_values (a test-only program, its path the first argument) prints
the module's values; this script computes the same from scratch:
  - means and variances of the occupied slots from the textbook formulas in
    90-digit decimal arithmetic, where no cancellation can matter;
  - the expected histogram from SciPy's binomial law;
  - the chi-square of seeded random tables, pooled by the rule in
    occupancy_chi_square.h, from SciPy's binomial and chi-square laws;
  - the collisions' tail probabilities from the exact law of the occupied
    slots, key by key (numpy);
  - the p-values' calibration on seeded random tables;
  - the expected fullest slot by counting placements in exact integers:
    N_a(j), the ways to put j labelled keys into a slots none holding more
    than k, obeys N_(a+b)(j) = sum_i C(j,i) N_a(i) N_b(j-i), and
    P(max <= k) = N_m(n) / m^n;
  - the pairs' law of a few keys in vast tables from the keys' set
    partitions, in exact rationals;
  - the free slots' rare tails from inclusion and exclusion in 60-digit
    arithmetic (mpmath).
Exit status 77 (skipped) without SciPy or mpmath.
"""
import decimal
import math
import random
import subprocess
import sys
import unittest
from fractions import Fraction

try:
    import mpmath
    from scipy import stats
except ImportError:
    print("stats_oracle_test: SciPy or mpmath is missing (python3-scipy, python3-mpmath); skipped")
    sys.exit(77)

VALUES = None  # the tarn_stats_values program


def run_values(lines):
    result = subprocess.run([VALUES], input="".join(line + "\n" for line in lines),
                            capture_output=True, text=True, check=True)
    return [[float(x) for x in line.split()] for line in result.stdout.splitlines()]


def moments(n, m):
    """occupied mean, variance, free mean, collisions mean, sd; 90 digits."""
    D = decimal.Decimal
    with decimal.localcontext() as ctx:
        ctx.prec = 90
        if n == 0:
            return [D(0), D(0), D(m), D(0), D(0)]
        if m == 1:
            return [D(1), D(0), D(0), D(n - 1), D(0)]
        nd, md = D(n), D(m)
        q1 = (1 - 1 / md) ** nd
        q2 = (1 - 2 / md) ** nd
        var = md * (md - 1) * q2 + md * q1 - md * md * q1 * q1
        occupied = md * (1 - q1)
        return [occupied, var, md * q1, nd - occupied, var.sqrt() if var > 0 else D(0)]


def exact_largest(n, m):
    """E[max] by counting placements, exact."""
    if n == 0:
        return 0.0
    binom = [[1]]
    for j in range(1, n + 1):
        row = binom[-1]
        binom.append([1] + [row[i - 1] + row[i] for i in range(1, j)] + [1])

    def combine(a, b):
        return [sum(binom[j][i] * a[i] * b[j - i] for i in range(j + 1)) for j in range(n + 1)]

    def by_powers(k):  # N_m(n) by squaring: few slots
        base = [1 if j <= k else 0 for j in range(n + 1)]
        result, power, e = None, base, m
        while e:
            if e & 1:
                result = power if result is None else combine(result, power)
            e >>= 1
            if e:
                power = combine(power, power)
        return result[n]

    def by_blocks(k):  # many slots: partitions of the keys into blocks of <= k,
        # S[j][b] = sum over the block of key j of size s of C(j-1, s-1) S[j-s][b-1],
        # each of b blocks in its own slot: m (m-1) ... (m-b+1) ways
        S = [[0] * (n + 1) for _ in range(n + 1)]
        S[0][0] = 1
        for j in range(1, n + 1):
            for b in range(1, j + 1):
                S[j][b] = sum(binom[j - 1][s - 1] * S[j - s][b - 1]
                              for s in range(1, min(k, j) + 1))
        total, falling = 0, 1
        for b in range(0, min(n, m) + 1):
            total += S[n][b] * falling
            falling *= m - b
        return total

    count = by_blocks if m >= n else by_powers
    total = m ** n
    expected = Fraction(0)
    for k in range(n):
        above = 1 - Fraction(count(k), total)
        expected += above
        if above < Fraction(1, 10 ** 20):
            break
    return float(expected)


def pooled_chi_square(histogram, n, m):
    """Pearson's statistic, dof and chi-square p-value with the pooling of
    occupancy_chi_square.h."""
    cells = pooled_cells(histogram, n, m)
    if len(cells) < 3:
        return 0.0, 0, 1.0
    statistic = sum((o - e) ** 2 / e for e, o in cells)
    dof = len(cells) - 2
    return statistic, dof, stats.chi2.sf(statistic, dof)


def pooled_cells(histogram, n, m):
    """[expected, observed] of each cell, pooled as in occupancy_chi_square.h."""
    law = stats.binom(n, 1 / m)
    observed = lambda k: histogram[k] if k < len(histogram) else 0
    a = 0
    while m * law.cdf(a) < 5:
        a += 1
    cells = []
    current = [m * law.cdf(a), sum(observed(j) for j in range(a + 1))]
    k = a + 1
    while True:
        tail = m * law.sf(k - 1)  # m P(X >= k)
        if current[0] >= 5 and tail >= 5:
            cells.append(current)
            current = [0.0, 0]
        if tail < 5 or k > n:
            current[0] += tail
            current[1] += sum(histogram[k:])
            cells.append(current)
            break
        current[0] += m * law.pmf(k)
        current[1] += observed(k)
        k += 1
    return cells


def random_histogram(n, m, seed, skew=0.0):
    """Occupancy histogram of n seeded keys in m slots; skew > 0 favours low slots."""
    rng = random.Random(seed)
    counts = [0] * m
    for _ in range(n):
        u = rng.random()
        counts[int(m * u ** (1 + skew))] += 1
    histogram = [0] * (max(counts) + 1)
    for c in counts:
        histogram[c] += 1
    return histogram


class Moments(unittest.TestCase):
    CASES = [(0, 1), (7, 1), (1, 2), (2, 2), (50, 2), (4, 3), (100, 3), (6, 5), (1000, 999),
             (999, 1000), (1000, 1000), (104334, 1 << 20), (1 << 20, 1 << 20), (2, 1 << 31),
             (3, 1 << 31), (1 << 16, 1 << 31), (1 << 31, 1 << 31), ((1 << 31) + 1, 1 << 31),
             (1 << 33, 1 << 31), (1 << 40, 1 << 31), (1 << 40, 1000), (10 ** 6, 10)]

    def test_against_exact_decimal(self):
        got = run_values([f"expectation {n} {m}" for n, m in self.CASES])
        names = ["occupied", "variance", "free", "collisions", "sd"]
        for (n, m), values in zip(self.CASES, got):
            for name, value, exact in zip(names, values, moments(n, m)):
                with self.subTest(n=n, m=m, what=name):
                    exact = float(exact)
                    self.assertLessEqual(abs(value - exact), 1e-13 * abs(exact) + 1e-300,
                                         f"{value!r} vs {exact!r}")


class Largest(unittest.TestCase):
    # Up to 256 keys computed exactly (to rounding), and 2 slots at any
    # count; above, approximated within 0.0025 (fullest_slot.h).
    EXACT = [(2, 2), (10, 3), (40, 40), (100, 7), (200, 1000), (256, 1 << 31), (257, 2),
             (300, 2)]
    APPROXIMATE = [(300, 4), (260, 15), (260, 16), (270, 300), (400, 1 << 20), (257, 3)]
    BOUND = 0.0025

    def check(self, cases, tolerance):
        got = run_values([f"expectation {n} {m}" for n, m in cases])
        for (n, m), values in zip(cases, got):
            with self.subTest(n=n, m=m):
                self.assertAlmostEqual(values[5], exact_largest(n, m), delta=tolerance)

    def test_exact_cases(self):
        self.check(self.EXACT, 1e-9)

    def test_approximated_cases(self):
        self.check(self.APPROXIMATE, self.BOUND)

    def test_few_slots_many_keys(self):
        """3 to 256 slots of up to 20,000 keys (where the bound once failed by
        0.17), against P(max <= k) = [t^n] (sum over c <= k of Poisson(n/m)
        at c, t^c)^m / P(Poisson(n) = n), the power taken by FFT squaring
        (rounding near 1e-13, far below the bound)."""
        import numpy
        cases = [(5000, 16), (20000, 16), (20000, 64), (4000, 12), (1000, 5), (257, 15),
                 (10000, 3), (3000, 256)]
        got = run_values([f"expectation {n} {m}" for n, m in cases])
        for (n, m), values in zip(cases, got):
            lam = n / m
            expected = float(-(-n // m))
            k = -(-n // m)
            total = stats.poisson.pmf(n, n)
            while k <= lam + 14 * math.sqrt(lam) + 30:
                power = power_coefficient(stats.poisson.pmf(numpy.arange(k + 1), lam), m, n)
                expected += 1 - power / total
                k += 1
            with self.subTest(n=n, m=m):
                self.assertAlmostEqual(values[5], expected, delta=self.BOUND)

    def test_millions_of_keys_a_slot(self):
        """10^8 keys in 64 slots (8.6e-3 off once: the Edgeworth terms of
        the truncated counts' sum to 1/m only), and 16 and 32 slots where
        the Poisson and the normal forms cross, against
        largest_by_characteristic_function."""
        cases = [(100000000, 64), (640000000, 64), (1700000, 16), (36000000, 32)]
        got = run_values([f"expectation {n} {m}" for n, m in cases])
        for (n, m), values in zip(cases, got):
            with self.subTest(n=n, m=m):
                self.assertAlmostEqual(values[5], largest_by_characteristic_function(n, m),
                                       delta=self.BOUND)


def largest_by_characteristic_function(n, m):
    """E[max] for many keys a slot (16 slots or more): P(max <= k) =
    F(k)^m P(S_k = n) / P(Poisson(n) = n), S_k the sum of m Poisson(n/m)
    counts conditioned to be at most k, its point probability from the
    m-th power of one count's discrete Fourier transform (a window of 14 sd
    of S_k each side is free of aliasing). The counts' Poisson law comes from
    its mode (mpmath) by the ratio of neighbours: SciPy's pmf is 2e-8 off at
    10^7 a slot. E[max] = b - sum over k < b of P(max <= k), b 9 sd above
    n/m, by the trapezoid rule at a 16th of sqrt(n/m) with its end
    corrections (the terms are smooth; agrees with the FFT squaring above
    to 1e-7 at 20,000 and 100,000 keys in 64 slots)."""
    import numpy
    lam = n / m
    sd = math.sqrt(lam)
    lo = max(0, math.floor(lam - 14 * sd - 20))
    top = math.ceil(lam + 12 * sd + 40)
    mode = math.floor(lam)
    law = numpy.empty(top - lo + 1)
    with mpmath.workdps(40):  # (the logs reach 10^9: 15 digits leave 1e-6 of each)
        law[mode - lo] = value = float(mpmath.exp(-lam + mode * mpmath.log(lam) -
                                                  mpmath.loggamma(mode + 1)))
        log_total = float(-n + n * mpmath.log(n) - mpmath.loggamma(n + 1))
    for i in range(mode - lo + 1, len(law)):
        value *= lam / (lo + i)
        law[i] = value
    value = law[mode - lo]
    for i in range(mode - lo - 1, -1, -1):
        value *= (lo + i + 1) / lam
        law[i] = value

    def at_most(k):
        w = law[:k - lo + 1]
        below = w.sum()
        w = w / below
        mean = (w * numpy.arange(lo, k + 1)).sum()
        spread = math.sqrt(m * (w * (numpy.arange(lo, k + 1) - mean) ** 2).sum())
        size = 1 << math.ceil(math.log2(2 * (abs(n - m * mean) + 14 * spread) + len(w)))
        point = numpy.fft.irfft(numpy.fft.rfft(w, size) ** m, size)[(n - m * lo) % size]
        return math.exp(m * math.log(below) + math.log(point) - log_total) if point > 0 else 0.0

    a, b = math.ceil(lam), math.ceil(lam + 9 * sd + 10)
    step = max(1, int(sd / 16))
    ks = list(range(a, b, step)) + [b]
    values = [at_most(k) for k in ks]
    trapezoid = sum((ks[i + 1] - ks[i]) * (values[i] + values[i + 1]) / 2 for i in range(len(ks) - 1))
    slope = at_most(a + 1) - values[0] if step > 1 else 0.0
    return b - (trapezoid + (values[0] - values[-1]) / 2 + (step * step - 1) / 12 * slope)


def power_coefficient(base, m, n):
    """[t^n] base(t)^m for a polynomial base (numpy), by FFT squaring, every
    product cut at degree n."""
    import numpy

    def times(a, b):
        size = 1 << (len(a) + len(b) - 2).bit_length()
        product = numpy.fft.irfft(numpy.fft.rfft(a, size) * numpy.fft.rfft(b, size), size)
        return numpy.maximum(product[:min(len(a) + len(b) - 1, n + 1)], 0.0)

    result, power = None, base[:n + 1]
    while m:
        if m & 1:
            result = power if result is None else times(result, power)
        m >>= 1
        if m:
            power = times(power, power)
    return result[n] if len(result) > n else 0.0


def collision_law(n, m):
    """P(C = c) for c = n - j, j = 0 .. min(n, m) occupied slots."""
    import numpy
    top = min(n, m)
    law = numpy.zeros(top + 1)
    law[0] = 1.0
    taken = numpy.arange(top + 1, dtype=float)
    for _ in range(n):
        moved = law * taken / m
        moved[1:] += law[:-1] * (m - taken[1:] + 1) / m
        law = moved
    return n - numpy.arange(top + 1), law


class CollisionTails(unittest.TestCase):
    # (keys, slots): computed exactly (n min(n, m) <= 2^22), and by the
    # saddlepoint: rare collisions, rare free slots, neither rare, and the
    # large tables, sparse to full, where the binomial law of the rarer
    # count gave 0.66 to 0.87 of the upper tail at +7 sd.
    EXACT = [(500, 2000), (2047, 2048)]
    SADDLEPOINT = [(3000, 1 << 16), (6000, 1024), (8192, 1024), (3000, 3000), (4096, 16384),
                   (8192, 16384), (16384, 16384), (32768, 16384), (65536, 16384)]

    def test_against_the_exact_law(self):
        for n, m in self.EXACT + self.SADDLEPOINT:
            counts, law = collision_law(n, m)
            mean = float((counts * law).sum())
            sd = float(((counts - mean) ** 2 * law).sum()) ** 0.5
            picks = sorted({max(0, round(mean + k * sd))
                            for k in (-8, -6, -4, -2, -1, 0, 1, 2, 4, 6, 7, 8, 12)})
            got = run_values([f"collisions {n} {m} {c}" for c in picks])
            tolerance = 1e-9 if (n, m) in self.EXACT else 1e-4
            for c, (p,) in zip(picks, got):
                upper = float(law[counts >= c].sum())
                lower = float(law[counts <= c].sum())
                exact = min(1.0, 2 * min(upper, lower))
                with self.subTest(n=n, m=m, collisions=c, exact=exact):
                    self.assertLessEqual(abs(p - exact), tolerance * exact + 1e-300, p)

    def test_free_slots_where_the_variance_underflows(self):
        """About 700 keys a slot and more, where Var[free] underflows: a free
        slot is rare beyond any level, not certain (3 keys 40,000 times each
        in 16 slots, 13 free, were called ok). Against the exact
        P(F >= f) = sum over j >= f of (-1)^(j-f) C(j-1, f-1) C(m, j)
        (1 - j/m)^n in 60-digit arithmetic (mpmath): within 1e-9 where it is
        above 1e-290, below 1e-290 where it is too."""
        mpmath.mp.dps = 60

        def at_least(f, n, m):
            return sum((-1) ** (j - f) * mpmath.binomial(j - 1, f - 1) * mpmath.binomial(m, j) *
                       mpmath.power(mpmath.mpf(m - j) / m, n) for j in range(f, m + 1))

        cases = [(m * r, m, f) for m, ratios in ((2, (1000, 50000)), (16, (700, 7500)),
                                                 (64, (700, 740)), (128, (600, 705, 760)))
                 for r in ratios for f in (1, 2, 3)] + [(120000, 16, 13)]
        got = run_values([f"collisions {n} {m} {n - m + f}" for n, m, f in cases])
        for (n, m, f), (p,) in zip(cases, got):
            exact = 2 * at_least(f, n, m)
            with self.subTest(n=n, m=m, free=f, exact=mpmath.nstr(exact, 5)):
                if exact > 1e-290:
                    self.assertLessEqual(abs(p / float(exact) - 1), 1e-9, p)
                else:
                    self.assertLess(p, 1e-290)


def pairs_law(n, m, top):
    """P(P = p) for p = 0 .. top (numpy), P the colliding pairs: the slots'
    counts as independent Poisson(n/m) values, the joint law of (keys, pairs)
    over the slots one at a time, divided by P(sum = n)."""
    import numpy
    c = numpy.arange(n + 1)
    weight = stats.poisson.pmf(c, n / m)
    add = c * (c - 1) // 2
    one = numpy.zeros((n + 1, top + 1))
    for k in range(n + 1):
        if add[k] <= top:
            one[k, add[k]] = weight[k]
    if m & (m - 1) == 0:  # 2^b slots: the law of one slot squared b times
        from scipy import signal
        law = one
        while m > 1:
            law = numpy.maximum(signal.fftconvolve(law, law)[:n + 1, :top + 1], 0.0)
            m //= 2
        return law[n] / stats.poisson.pmf(n, n)
    law = numpy.zeros((n + 1, top + 1))
    law[0, 0] = 1.0
    for _ in range(m):
        new = numpy.zeros_like(law)
        for k in range(n + 1):
            if add[k] > top:
                break
            new[k:, add[k]:] += weight[k] * law[:n + 1 - k, :top + 1 - add[k]]
        law = new
    return law[n] / stats.poisson.pmf(n, n)


def partition_pairs_law(n, m):
    """{pairs: probability} for n keys in m slots, exact (Fractions): each
    set partition of the keys (a restricted growth string) into b blocks
    has probability m (m-1) ... (m-b+1) / m^n and sum C(size, 2) pairs."""
    law = {}

    def grow(string, blocks):
        if len(string) == n:
            sizes = [string.count(b) for b in range(blocks)]
            weight = Fraction(1, m ** n)
            for i in range(blocks):
                weight *= m - i
            pairs = sum(s * (s - 1) // 2 for s in sizes)
            law[pairs] = law.get(pairs, 0) + weight
            return
        for b in range(blocks + 1):
            grow(string + [b], max(blocks, b + 1))

    grow([], 0)
    return law


class Pairs(unittest.TestCase):
    # (keys, slots): sparse, one key a slot, a few a slot, few slots.
    # The last two are counted by their shapes, the others slot by slot (in
    # pairs.cpp; here by squaring where m is a power of two).
    CASES = [(20, 64), (30, 256), (64, 64), (120, 60), (60, 16), (100, 5), (9, 2), (200, 65536),
             (300, 16384)]

    def test_tails_against_the_exact_law(self):
        import numpy
        for n, m in self.CASES:
            mean, sd = n * (n - 1) / 2 / m, (n * n / 2 / m) ** 0.5
            top = int(mean + 30 * sd + 40)
            law = pairs_law(n, m, top)
            upper = numpy.cumsum(law[::-1])[::-1]
            lower = numpy.cumsum(law)
            # every count from the least likely low one to an upper tail of 1e-10
            picks = [p for p in range(top) if law[p] > 0 and upper[p] > 1e-10]
            picks = picks[::max(1, len(picks) // 40)] + picks[-3:]
            got = run_values([f"pairs {n} {m} {p}" for p in picks])
            # (squaring by FFT leaves an error near 1e-11 in every entry)
            floor = 1e-12 if m & (m - 1) else 3e-11
            for p, values in zip(picks, got):
                with self.subTest(n=n, m=m, pairs=p):
                    self.assertLessEqual(abs(values[3] - upper[p]), 1e-9 * upper[p] + floor)
                    self.assertLessEqual(abs(values[4] - lower[p]), 1e-9 * lower[p] + floor)

    def test_approximate_tails_against_the_exact_law(self):
        """Where the law is neither computed slot by slot nor counted by
        shapes (a slot of three or more keys too common, or keys above
        slots): the upper tail within 0.6 and 1.1 times the exact one, the
        lower at least the exact one and at most 3.2 times it, down to 1e-8,
        -5 to +6 standard deviations (the chi-square law of the dispersion
        alone gave 0.26 of the upper tail at +6 for 1000 keys in 1024 slots)."""
        import numpy
        for n, m in ((1000, 1024), (500, 128)):
            mean, sd = n * (n - 1) / 2 / m, (n * n / 2 / m) ** 0.5
            law = pairs_law(n, m, int(mean + 8 * sd))
            upper = numpy.cumsum(law[::-1])[::-1]
            lower = numpy.cumsum(law)
            picks = [round(mean + k * sd) for k in (-5, -4, -3, -2, 2, 3, 4, 5, 6)]
            got = run_values([f"pairs {n} {m} {p}" for p in picks])
            for p, values in zip(picks, got):
                with self.subTest(n=n, m=m, pairs=p):
                    if upper[p] > 1e-8:
                        self.assertTrue(0.6 < values[3] / upper[p] < 1.1, values[3] / upper[p])
                    if lower[p] > 1e-8:
                        self.assertTrue(0.999 < values[4] / lower[p] < 3.2, values[4] / lower[p])

    def test_few_keys_in_vast_tables(self):
        """2 to 7 keys in 2^20 to 2^32 slots, every pair count: both tails
        within the 1e-12 absolute that pairs.h states, against the exact
        law by the set partitions of the keys (a partition into b blocks has
        probability m (m-1) ... (m-b+1) / m^n). Three keys in one slot of
        2^24 have odds 1/m^2 = 3.6e-15, and two pairs are impossible."""
        for n in range(2, 8):
            for m in (1 << 20, 1 << 24, 1 << 32):
                law = partition_pairs_law(n, m)
                top = n * (n - 1) // 2
                got = run_values([f"pairs {n} {m} {p}" for p in range(top + 1)])
                for p, values in zip(range(top + 1), got):
                    upper = float(sum(w for q, w in law.items() if q >= p))
                    lower = float(sum(w for q, w in law.items() if q <= p))
                    with self.subTest(n=n, m=m, pairs=p):
                        self.assertLessEqual(abs(values[3] - upper), 1e-12, (values[3], upper))
                        self.assertLessEqual(abs(values[4] - lower), 1e-12, (values[4], lower))

    def test_moments_and_z_exactly(self):
        cases = [(2, 2, 1), (100, 2, 2450), (1000, 1 << 31, 1), (1 << 20, 1 << 12, 134000000),
                 (1 << 40, 1 << 31, (1 << 48) + 12345), (58000000, 1 << 30, 1566)]
        got = run_values([f"pairs {n} {m} {p}" for n, m, p in cases])
        for (n, m, p), values in zip(cases, got):
            pairs = Fraction(n * (n - 1), 2)
            mean = pairs / m
            variance = pairs / m * (1 - Fraction(1, m))
            z = (p - mean) / Fraction(math.isqrt(0) or 1)  # placeholder for the type
            z = float(p - mean) / math.sqrt(variance)
            with self.subTest(n=n, m=m, pairs=p):
                self.assertLessEqual(abs(values[0] - float(mean)), 1e-15 * float(mean))
                self.assertLessEqual(abs(values[1] - math.sqrt(variance)), 1e-15 * math.sqrt(variance))
                self.assertLessEqual(abs(values[2] - z), 1e-12 * abs(z) + 1e-15)


class Occupancy(unittest.TestCase):
    # (keys, slots, values, first k): the whole histogram from 0, or a piece
    # of it. The long ones underflow on both sides of the mode, where the
    # values past the first 0 are not computed: the piece across the mode,
    # pieces wholly below and above it, and one past the keys.
    CASES = [(0, 5, 3, None), (9, 1, 11, None), (3, 3, 5, None), (1000, 1000, 12, None),
             (5000, 1000, 25, None), (1 << 31, 1 << 31, 20, None), (1 << 40, 1 << 31, 700, None),
             (12, 1 << 31, 4, None), (3000000, 4, 760000, None), (3000000, 4, 4096, 745000),
             (3000000, 4, 4096, 740000), (3000000, 4, 4096, 751000), (3000000, 4, 4096, 700000),
             (600000, 2, 4096, 301000),
             (20, 3, 10, 15), (5, 2, 4, 4)]

    def test_against_scipy_binomial(self):
        got = run_values([f"occupancy {n} {m} {k}" + ("" if f is None else f" {f}")
                          for n, m, k, f in self.CASES])
        for (n, m, k, f), values in zip(self.CASES, got):
            self.assertEqual(len(values), k)
            expected = m * stats.binom.pmf(range(f or 0, (f or 0) + k), n, 1 / m)
            with self.subTest(n=n, m=m, first=f):
                self.assertEqual(max(values) > 0.0, max(expected) > 0.0)
                for j, (value, want) in enumerate(zip(values, expected)):
                    # Far in the tails (below 1e-200) the binomial's own
                    # evaluation keeps about 10 digits.
                    relative = 1e-11 if want > 1e-200 else 1e-9
                    if abs(value - want) > relative * want + 1e-290:
                        self.fail(f"k = {(f or 0) + j}: {value} against {want}")


class ChiSquare(unittest.TestCase):
    # (keys, slots, seed, skew): random tables, and skewed ones that fit badly.
    CASES = [(1000, 1000, 1, 0), (5000, 1000, 2, 0), (200, 50, 3, 0), (65536, 4096, 4, 0),
             (3000, 1 << 20, 5, 0), (40000, 4096, 6, 0.3), (20000, 1000, 7, 0.3),
             (100, 100, 8, 0)]

    def test_against_scipy(self):
        histograms = [random_histogram(n, m, seed, skew) for n, m, seed, skew in self.CASES]
        got = run_values([f"chi {n} {m} " + " ".join(map(str, h))
                          for (n, m, _, _), h in zip(self.CASES, histograms)])
        p_values = []
        for (n, m, seed, skew), h, (statistic, dof, p) in zip(self.CASES, histograms, got):
            with self.subTest(n=n, m=m, seed=seed):
                e_statistic, e_dof, e_p = pooled_chi_square(h, n, m)
                self.assertEqual(dof, e_dof)
                self.assertLessEqual(abs(statistic - e_statistic), 1e-9 * e_statistic + 1e-12)
                # The p-value's law is checked in ChiSquareLaw; where no cell
                # is small it is the chi-square law of dof degrees of freedom.
                if min(e for e, _ in pooled_cells(h, n, m)) >= 200:
                    self.assertLessEqual(abs(p - e_p), 1e-9 * e_p + 1e-300)
                p_values.append(p)
        # The skewed tables are caught; the random ones are not.
        self.assertLess(p_values[5], 1e-6)
        self.assertLess(p_values[6], 1e-20)
        self.assertTrue(all(p > 1e-4 for p in p_values[:5]))


def exact_cell_law(n, m, cells):
    """(X^2, probability) of every cell histogram of n keys in m slots,
    exactly (to rounding): the slots one at a time, the state the keys so far
    and the slots so far in each cell but the last, a slot of c keys weighted
    1/c!, and n!/m^n at the end (the multinomial law of the slots' counts)."""
    import numpy
    C = len(cells)

    def cell_of(c):
        return next(i for i, (first, last, _) in enumerate(cells)
                    if c >= first and (last < 0 or c <= last))

    shape = (n + 1,) + (m + 1,) * (C - 1)
    law = numpy.zeros(shape)
    law[(0,) * C] = 1.0
    for _ in range(m):
        new = numpy.zeros(shape)
        for c in range(n + 1):
            i = cell_of(c)
            source = [slice(0, n + 1 - c)] + [slice(None)] * (C - 1)
            target = [slice(c, n + 1)] + [slice(None)] * (C - 1)
            if i < C - 1:
                source[1 + i], target[1 + i] = slice(0, m), slice(1, m + 1)
            new[tuple(target)] += law[tuple(source)] / float(math.factorial(c))
        law = new
    final = law[n] * math.exp(math.lgamma(n + 1) - n * math.log(m))
    result = []
    for index in zip(*numpy.nonzero(final)):
        counts = [int(i) for i in index] + [m - sum(int(i) for i in index)]
        if counts[-1] >= 0:
            x = sum((o - e) ** 2 / e for o, (_, _, e) in zip(counts, cells))
            result.append((x, float(final[index])))
    return result


class ChiSquareLaw(unittest.TestCase):
    """The histogram's p-value on small tables, where every cell expects a
    few slots, against the exact law of the cells' counts: the share of
    tables whose p-value falls below each level L, exactly, within 0.3 L
    and 1.5 L from 1e-2 to 1e-6 (chi-square(cells - 2) alone gives 2.1 L at
    1e-4 for 60 keys in 30 slots, 3 L at 1e-6 for 70 in 35)."""

    CASES = [(60, 30), (70, 35), (50, 50), (25, 25)]

    def test_false_alarms_against_the_exact_law(self):
        for n, m in self.CASES:
            (raw,) = run_values([f"cells {n} {m}"])
            cells = [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]
            self.assertEqual(len(cells), 3)
            law = exact_cell_law(n, m, cells)
            self.assertAlmostEqual(sum(p for _, p in law), 1.0, delta=1e-12)
            got = run_values([f"chi_law {n} {m} {x!r}" for x, _ in law])
            for level in (1e-2, 1e-3, 1e-4, 1e-5, 1e-6):
                rate = sum(p for (_, p), (_, value) in zip(law, got) if value < level) / level
                with self.subTest(n=n, m=m, level=level):
                    self.assertTrue(0.3 < rate < 1.5, rate)


class Calibration(unittest.TestCase):
    """Seeded random tables: the p-values of a random hash are uniform, as a
    test's must be (the chi-square's with dof = cells - 2; cells - 1 would
    leave the statistic's mean one below dof). The levels down to 1e-6 take
    10^7 tables a load: bench/stats_calibration.cpp."""

    def tables(self, n, m, count, seed):
        import numpy
        rng = numpy.random.default_rng(seed)
        for _ in range(count):
            slots = numpy.bincount(rng.integers(0, m, n), minlength=m)
            yield numpy.bincount(slots)

    def test_chi_square(self):
        for n, m in ((4096, 4096), (100000, 1000), (2000, 4096), (1000, 256)):
            histograms = list(self.tables(n, m, 2000, seed=n + m))
            got = run_values([f"chi {n} {m} " + " ".join(map(str, h)) for h in histograms])
            statistic = sum(g[0] for g in got) / len(got)
            dof = got[0][1]
            low = sum(g[2] < 0.05 for g in got) / len(got)
            with self.subTest(n=n, m=m):
                self.assertTrue(all(g[1] == dof for g in got))
                # Where cells are wide (few slots) the mean is dof plus the
                # share of the keys' variance within the cells, not dof.
                if m >= 1000:
                    self.assertAlmostEqual(statistic / dof, 1.0, delta=0.07)
                self.assertTrue(0.035 < low < 0.065, low)

    def test_pairs(self):
        """Both tails of the pairs at sparse and full loads, on many and on
        few slots: shapes counted (3000 in 2^16), slot by slot (60 in 16),
        the dispersion's chi-square law (the rest)."""
        import numpy
        for n, m in ((3000, 1 << 16), (60, 16), (4096, 4096), (20000, 200), (5000, 16)):
            rng = numpy.random.default_rng(n * 7 + m)
            counts = [numpy.bincount(rng.integers(0, m, n)) for _ in range(4000)]
            pairs = [int((c * (c - 1) // 2).sum()) for c in counts]
            values = sorted(set(int(p) for p in pairs))
            tails = dict(zip(values, run_values([f"pairs {n} {m} {p}" for p in values])))
            for level in (0.05, 0.01):
                for column, tail in ((3, "upper"), (4, "lower")):
                    share = sum(tails[int(p)][column] < level for p in pairs) / len(pairs)
                    with self.subTest(n=n, m=m, level=level, tail=tail):
                        self.assertLess(share, level * 1.3 + 0.003)
                        self.assertGreater(share, level * 0.5)

    def test_collisions(self):
        for n, m in ((3000, 1 << 16), (4096, 4096), (60000, 1 << 16)):
            collisions = [n - int((h[1:]).sum()) for h in self.tables(n, m, 4000, seed=m + n)]
            got = run_values([f"collisions {n} {m} {c}" for c in collisions])
            with self.subTest(n=n, m=m):
                for level in (0.2, 0.05, 0.01):
                    share = sum(p < level for (p,) in got) / len(got)
                    # discrete counts: at most the level, give or take the noise
                    self.assertLess(share, level * 1.3 + 0.003, level)
                    self.assertGreater(share, level * 0.5, level)


if __name__ == "__main__":
    VALUES = sys.argv.pop(1)
    unittest.main()
