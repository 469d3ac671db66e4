// SPDX-License-Identifier: MIT
// The statistics of a random hash on cases known by hand, on every placement
// of a few keys in a few slots, and where cancellation would show. SciPy and
// exact rational arithmetic check the same functions on a wider table in
// stats_oracle_test.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <tuple>
#include <vector>

#include "hash_stats.h"

namespace {

using namespace tarn::stats;

// Relative agreement, with an absolute floor for values that are 0.
void expect_close(double actual, double expected, double relative, const char* what) {
  const double tolerance = std::max(relative * std::fabs(expected), 1e-300);
  EXPECT_NEAR(actual, expected, tolerance) << what;
}

struct HandCase {
  std::uint64_t keys, slots;
  double occupied, variance, free, collisions, largest;
};

// m = 1, n = 0, n = 1, n = m: counted on paper. Three keys in three slots:
// of the 27 placements 6 fill all three slots, 3 put all keys in one and 18
// fill two, so E[O] = 57/27, E[O^2] = 129/27 and the fullest slot averages
// (6 + 36 + 9)/27. Two keys in 2^31 slots collide with probability 1/m.
const double kBig = 2147483648.0;
const HandCase kHandCases[] = {
    {0, 1, 0, 0, 1, 0, 0},
    {1, 1, 1, 0, 0, 0, 1},
    {5, 1, 1, 0, 0, 4, 5},
    {0, 8, 0, 0, 8, 0, 0},
    {1, 8, 1, 0, 7, 0, 1},
    {2, 2, 1.5, 0.25, 0.5, 0.5, 1.5},
    {3, 3, 57.0 / 27, 129.0 / 27 - (57.0 / 27) * (57.0 / 27), 3 - 57.0 / 27, 3 - 57.0 / 27,
     51.0 / 27},
    {2, 1ull << 31, 2 - 1 / kBig, (1 / kBig) * (1 - 1 / kBig), kBig - 2 + 1 / kBig, 1 / kBig,
     1 + 1 / kBig},
};

TEST(RandomExpectation, HandComputedCases) {
  for (const HandCase& c : kHandCases) {
    SCOPED_TRACE(testing::Message() << c.keys << " keys in " << c.slots << " slots");
    const RandomExpectation e = random_expectation(c.keys, c.slots);
    expect_close(e.occupied_mean, c.occupied, 1e-14, "occupied");
    expect_close(e.occupied_variance, c.variance, 1e-13, "variance");
    expect_close(e.collisions_sd, std::sqrt(c.variance), 1e-13, "sd");
    expect_close(e.free_mean, c.free, 1e-14, "free");
    expect_close(e.collisions_mean, c.collisions, 1e-13, "collisions");
    expect_close(e.largest_mean, c.largest, 1e-13, "largest");
  }
}

// Every one of the m^n placements, for all m <= 5 and n <= 6.
TEST(RandomExpectation, EqualsEnumerationOfAllPlacements) {
  for (std::uint64_t m = 1; m <= 5; ++m) {
    for (std::uint64_t n = 0; n <= 6; ++n) {
      SCOPED_TRACE(testing::Message() << n << " keys in " << m << " slots");
      std::uint64_t placements = 1;
      for (std::uint64_t i = 0; i < n; ++i) placements *= m;
      double occupied = 0, occupied_sq = 0, largest = 0, pairs = 0, pairs_sq = 0;
      std::vector<double> histogram(n + 1, 0.0), pairs_law(n * n + 1, 0.0);
      for (std::uint64_t code = 0; code < placements; ++code) {
        std::vector<unsigned> count(m, 0);
        for (std::uint64_t i = 0, c = code; i < n; ++i, c /= m) ++count[c % m];
        const double used = double(std::count_if(count.begin(), count.end(),
                                                 [](unsigned x) { return x > 0; }));
        occupied += used;
        occupied_sq += used * used;
        largest += *std::max_element(count.begin(), count.end());
        for (unsigned x : count) histogram[x] += 1;
        double p = 0;
        for (unsigned x : count) p += x * (x - 1.0) / 2;
        pairs += p;
        pairs_sq += p * p;
        pairs_law[std::size_t(p)] += 1;
      }
      const double p = double(placements);
      const double mean = occupied / p;
      const RandomExpectation e = random_expectation(n, m);
      expect_close(e.occupied_mean, mean, 1e-13, "occupied");
      EXPECT_NEAR(e.occupied_variance, occupied_sq / p - mean * mean, 1e-13) << "variance";
      expect_close(e.free_mean, double(m) - mean, 1e-13, "free");
      EXPECT_NEAR(e.collisions_mean, double(n) - mean, 1e-13) << "collisions";
      expect_close(e.largest_mean, largest / p, 1e-13, "largest");
      const std::vector<double> expected = expected_occupancy(n, m, n + 3);
      ASSERT_EQ(expected.size(), n + 3);
      for (std::uint64_t k = 0; k <= n; ++k)
        expect_close(expected[k], histogram[k] / p, 1e-13, "histogram");
      EXPECT_EQ(expected[n + 1], 0.0);
      EXPECT_EQ(expected[n + 2], 0.0);
      // The pairs: their mean, variance and both tails at every count.
      expect_close(e.pairs_mean, pairs / p, 1e-13, "pairs");
      EXPECT_NEAR(e.pairs_sd * e.pairs_sd, pairs_sq / p - (pairs / p) * (pairs / p), 1e-12);
      for (std::size_t k = 0; k < pairs_law.size(); ++k) {
        if (pairs_law[k] == 0) continue;
        double upper = 0, lower = 0;
        for (std::size_t j = 0; j < pairs_law.size(); ++j) {
          if (j >= k) upper += pairs_law[j] / p;
          if (j <= k) lower += pairs_law[j] / p;
        }
        const Tails t = pairs_tails(k, e);
        const bool certain = m == 1 || n <= 1;
        EXPECT_NEAR(t.upper, certain ? 1.0 : upper, 1e-12) << k << " pairs";
        EXPECT_NEAR(t.lower, certain ? 1.0 : lower, 1e-12) << k << " pairs";
        EXPECT_NEAR(t.two_sided, certain ? 1.0 : std::min(1.0, 2 * std::min(upper, lower)), 1e-12);
      }
    }
  }
}

// The variance is evaluated as a series of positive terms up to n = m and in
// closed form above; both sides of the seam and a long double evaluation of
// the plain formula (good to about 1e-10 here) must agree, up to m = 2^31.
TEST(RandomExpectation, VarianceAcrossTheSeamAndAtLargeTables) {
  for (std::uint64_t m : {3ull, 1000ull, 1ull << 20, 1ull << 31}) {
    for (std::uint64_t n : {m - 1, m, m + 1, 2 * m}) {
      SCOPED_TRACE(testing::Message() << n << " keys in " << m << " slots");
      const long double ml = m, nl = n;
      const long double q1 = std::exp(nl * std::log1p(-1.0L / ml));
      const long double q2 = std::exp(nl * std::log1p(-2.0L / ml));
      const long double plain = ml * (ml - 1) * q2 + ml * q1 - ml * ml * q1 * q1;
      expect_close(random_expectation(n, m).occupied_variance, double(plain), 1e-8, "variance");
    }
  }
  // One key more never lowers the variance at n <= m / 2 (more keys, more
  // room to differ), so nothing jumps at the seam's small side either.
  double previous = 0;
  for (std::uint64_t n = 2; n <= 512; ++n) {
    const double v = random_expectation(n, 1024).occupied_variance;
    EXPECT_GT(v, previous) << n;
    previous = v;
  }
}

// A few keys in a vast table: the direct forms lose every digit here.
TEST(RandomExpectation, FewKeysInAVastTable) {
  const double m = 2147483648.0;
  for (std::uint64_t n : {3ull, 10ull, 1000ull}) {
    const RandomExpectation e = random_expectation(n, 1ull << 31);
    const double pairs = double(n) * double(n - 1) / 2;
    // E[C] = pairs/m - (triples' correction, below 1e-6 of it here).
    EXPECT_NEAR(e.collisions_mean / (pairs / m), 1.0, double(n) / m * 2) << n;
    EXPECT_NEAR(e.occupied_variance / (pairs / m), 1.0, double(n) * double(n) / m * 2) << n;
  }
}

// Huge n against few and many slots: finite, in range, the mean of the
// fullest slot above n/m and not far above it.
TEST(RandomExpectation, HugeKeyCounts) {
  for (std::uint64_t m : {2ull, 15ull, 16ull, 1ull << 31}) {
    for (std::uint64_t n : {1ull << 32, 1ull << 40}) {
      SCOPED_TRACE(testing::Message() << n << " keys in " << m << " slots");
      const RandomExpectation e = random_expectation(n, m);
      const double lambda = double(n) / double(m);
      EXPECT_TRUE(std::isfinite(e.occupied_variance));
      EXPECT_GE(e.occupied_variance, 0.0);
      EXPECT_LE(e.free_mean, double(m));
      EXPECT_GT(e.largest_mean, lambda);
      EXPECT_LT(e.largest_mean, lambda + 7 * std::sqrt(lambda) + 10);
    }
  }
}

TEST(RandomExpectation, HistogramAddsUpToSlotsAndKeys) {
  for (auto [n, m] : {std::pair{100000ull, 1000ull}, {1ull << 20, 1ull << 20}, {5ull, 1ull << 31}}) {
    const std::vector<double> h = expected_occupancy(n, m, 400);
    double slots = 0, keys = 0;
    for (std::size_t k = 0; k < h.size(); ++k) {
      slots += h[k];
      keys += double(k) * h[k];
    }
    expect_close(slots, double(m), 1e-12, "slots");
    expect_close(keys, double(n), 1e-12, "keys");
  }
}

struct ZCase {
  std::uint64_t keys, slots;
  std::vector<std::uint64_t> histogram;
  std::optional<double> collisions, pairs;  // by hand, or absent
};

// C is 0 or 1 for two keys in two slots (mean 1/2, sd 1/2), P too. 100 keys
// in 2 slots leave none free but with odds 2^-99: no collision z; the pairs
// (2 C(50,2) = 2450 against C(100,2)/2 = 2475, sd sqrt(4950/4)) still have
// one. One slot, or one key: both certain. Sixteen keys in each of 256
// slots: no slot free (3e-5 expected: a z of -0.005), pairs 30,720 against
// 32,760, sd
// sqrt(8386560/256 * 255/256).
const ZCase kZCases[] = {
    {2, 2, {1, 0, 1}, 1.0, 1.0},
    {2, 2, {0, 2}, -1.0, -1.0},
    {100, 2, [] { std::vector<std::uint64_t> h(51); h[50] = 2; return h; }(), std::nullopt,
     -25.0 / std::sqrt(4950.0 / 4)},
    {5, 1, {0, 0, 0, 0, 0, 1}, std::nullopt, std::nullopt},
    {1, 64, {63, 1}, std::nullopt, std::nullopt},
    {4096, 256, [] { std::vector<std::uint64_t> h(17); h[16] = 256; return h; }(),
     [] {
       const double q1 = std::pow(255.0 / 256, 4096), q2 = std::pow(254.0 / 256, 4096);
       return -256 * q1 / std::sqrt(256 * 255 * q2 + 256 * q1 - 256 * 256 * q1 * q1);
     }(),
     (30720 - 32760.0) / std::sqrt(8386560.0 / 256 * 255 / 256)},
};

TEST(Deviations, ByHandAndAbsentWhereCertain) {
  for (const ZCase& c : kZCases) {
    SCOPED_TRACE(testing::Message() << c.keys << " keys in " << c.slots << " slots");
    const Occupancy o = analyse_occupancy(c.histogram, c.keys, c.slots);
    ASSERT_EQ(o.collisions_z.has_value(), c.collisions.has_value());
    if (c.collisions) {
      EXPECT_NEAR(*o.collisions_z, *c.collisions, 1e-12);
    }
    ASSERT_EQ(o.pairs_z.has_value(), c.pairs.has_value());
    if (c.pairs) {
      EXPECT_NEAR(*o.pairs_z, *c.pairs, 1e-12 * std::fabs(*c.pairs) + 1e-15);
    }
  }
}

// Full tables where the deviation is tiny against n: the collisions' z from
// the free slots, checked against the plain formulas in long double (which
// keep a few digits there); and a table so full that no z is shown (the
// n - E[C] form gave -6e58 here).
TEST(Deviations, FullTablesKeepTheirDigits) {
  for (auto [n, m, free] : {std::tuple{20000ull, 2048ull, 0ull}, {20000ull, 2048ull, 1ull},
                            {1ull << 20, 1ull << 16, 0ull}, {9000ull, 1024ull, 3ull}}) {
    SCOPED_TRACE(testing::Message() << n << " keys in " << m << " slots, " << free << " free");
    const RandomExpectation e = random_expectation(n, m);
    const long double ml = m, nl = n;
    const long double q1 = std::exp(nl * std::log1p(-1.0L / ml));
    const long double q2 = std::exp(nl * std::log1p(-2.0L / ml));
    const long double var = ml * (ml - 1) * q2 + ml * q1 - ml * ml * q1 * q1;
    const auto z = collisions_z(n - m + free, e);
    ASSERT_TRUE(z.has_value());
    expect_close(*z, double((free - ml * q1) / std::sqrt(var)), 1e-6, "z");
  }
  EXPECT_FALSE(collisions_z(650000 - 2048, random_expectation(650000, 2048)).has_value());
}

// Eighty keys in a hundred slots: expected counts 44.75, 36.16, 14.43,
// 3.79, 0.76, ... The cells are {0} and {1}; {2} would reach 5, but the rest
// from 3 up (4.66) would not, so it joins {2}: three cells, dof 1.
TEST(OccupancyChiSquare, PoolsCellsAndCountsDegreesOfFreedom) {
  const std::vector<std::uint64_t> observed{45, 36, 13, 6};  // 100 slots, 80 keys
  const ChiSquare c = occupancy_chi_square(observed, 80, 100);
  EXPECT_EQ(c.dof, 1.0);
  EXPECT_LT(c.statistic, 0.01);
  EXPECT_GT(c.p_value, 0.9);
  // The same table with a slot of six keys in place of two slots of three:
  // still three cells, and the pile shows only through the pooled tail.
  const std::vector<std::uint64_t> piled{46, 36, 13, 4, 0, 0, 1};
  EXPECT_EQ(occupancy_chi_square(piled, 80, 100).dof, 1.0);
}

// The cells cover k = 0, 1, ... once each and expect m slots in all; the
// p-value is occupancy_p_value() of the statistic, 1 at 0 and falling with
// it (the calibration tool turns each level into one threshold), from
// sparse tables to 16 slots.
TEST(OccupancyChiSquare, CellsAndALawFallingWithTheStatistic) {
  for (auto [n, m] : {std::pair{2000ull, 4096ull}, {3000ull, 1ull << 16}, {5000ull, 16ull},
                      {100000ull, 256ull}, {19939ull, 1024ull}, {1000ull, 64ull}}) {
    SCOPED_TRACE(testing::Message() << n << " keys in " << m << " slots");
    const std::vector<OccupancyCell> cells = occupancy_cells(n, m);
    ASSERT_GE(cells.size(), 3u);
    double expected = 0;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      EXPECT_EQ(cells[c].first, c == 0 ? 0 : cells[c - 1].last + 1);
      EXPECT_GE(cells[c].expected, kMinExpectedCount);
      expected += cells[c].expected;
    }
    EXPECT_EQ(cells.back().last, UINT64_MAX);
    expect_close(expected, double(m), 1e-12, "slots");
    EXPECT_EQ(occupancy_p_value(0.0, cells, n, m), 1.0);
    double previous = 1.0;
    for (double x = 0.25; x <= 250.0; x += 0.25) {
      const double p = occupancy_p_value(x, cells, n, m);
      // (within 1e-4 where it is within 1e-3 of 1: the exact cells' counts
      // there cross x one by one)
      EXPECT_LE(p, previous + (previous > 0.999 ? 1e-4 : 1e-9 * previous)) << x;
      previous = p;
    }
    EXPECT_LT(previous, 1e-20);
    // Through the one entry point: the same law of the same statistic, for
    // a table as even as can be (n mod m slots hold one key more).
    const std::uint64_t q = n / m, r = n % m;
    std::vector<std::uint64_t> histogram(q + 2, 0);
    histogram[q] = m - r;
    histogram[q + 1] = r;
    const ChiSquare c = occupancy_chi_square(histogram, n, m);
    EXPECT_EQ(c.dof, double(cells.size() - 2));
    EXPECT_EQ(c.p_value, occupancy_p_value(c.statistic, cells, n, m));
  }
}

TEST(OccupancyChiSquare, NothingToTest) {
  const std::vector<std::uint64_t> one_slot{0, 0, 0, 1};
  for (const ChiSquare& c : {occupancy_chi_square(one_slot, 3, 1),
                             occupancy_chi_square(std::vector<std::uint64_t>{14}, 0, 14),
                             occupancy_chi_square(std::vector<std::uint64_t>{10, 4}, 4, 14),
                             // No histogram: a table too full to keep one.
                             occupancy_chi_square(std::span<const std::uint64_t>{}, 1ull << 53, 16),
                             // 100 keys in 2^31 slots: only {0}, {1} and a tail of 2e-6.
                             occupancy_chi_square(std::vector<std::uint64_t>{(1ull << 31) - 100, 100},
                                                  100, 1ull << 31)}) {
    EXPECT_EQ(c.dof, 0.0);
    EXPECT_EQ(c.statistic, 0.0);
    EXPECT_EQ(c.p_value, 1.0);
  }
}

// Far more keys than slots: the first cell starts near n/m, and the sums
// run over the histogram's entries, not over every k below it.
TEST(OccupancyChiSquare, HugeKeyCounts) {
  const std::uint64_t n = 1ull << 53;
  const std::vector<std::uint64_t> none_yet{16};  // 16 slots, none holding k >= 1
  const ChiSquare c = occupancy_chi_square(none_yet, n, 16);
  EXPECT_EQ(c.dof, 1.0);  // {<= a}, {middle}, {tail}
  EXPECT_NEAR(c.statistic, 16.0 * 16.0 / 5.0 - 16.0, 0.01);  // all 16 in a cell expecting 5
  // Every slot in one cell: below n/m all 16 cannot be (their keys add up
  // to n), and within +-0.43 sd of it (the middle cell) all 16 lie with odds
  // far below 1e-7.
  EXPECT_LT(c.p_value, 1e-7);
}

// Tables known by hand, through the one entry point: every slot holding
// one key (as even as can be: collisions and pairs 0, far below random's, and
// a histogram that fits the binomial law terribly: better, not worse); all
// keys in one slot (worse on every count); sixteen keys in each of 256
// slots (collisions fixed at n - m, pairs far below random's: more even);
// a slot of 2^21 keys, whose histogram would be too long to keep, from its
// counts alone.
TEST(AnalyseOccupancy, ExtremeTables) {
  const std::uint64_t m = 1 << 16;
  const Threshold threshold{kDefaultAlpha, 30};

  const Occupancy even = analyse_occupancy(std::vector<std::uint64_t>{0, m}, m, m);
  EXPECT_LT(even.chi_square.p_value, 1e-100);
  EXPECT_EQ(even.observed.pairs, 0u);
  EXPECT_LT(even.pairs_test.lower, 1e-100);
  EXPECT_EQ(verdict(even, threshold), Verdict::better_than_random);

  std::vector<std::uint64_t> piled(m + 1, 0);
  piled[0] = m - 1;
  piled[m] = 1;
  const Occupancy pile = analyse_occupancy(piled, m, m);
  EXPECT_LT(pile.chi_square.p_value, 1e-100);
  EXPECT_EQ(pile.observed.collisions, m - 1);
  EXPECT_EQ(pile.observed.pairs, Pairs(m) * (m - 1) / 2);
  EXPECT_LT(pile.pairs_test.upper, 1e-100);
  EXPECT_EQ(verdict(pile, threshold), Verdict::worse_than_random);

  std::vector<std::uint64_t> sixteen(17, 0);
  sixteen[16] = 256;
  const Occupancy crc = analyse_occupancy(sixteen, 4096, 256);
  EXPECT_GT(crc.collisions_p_value, 0.99);  // fixed at n - m: never significant
  EXPECT_EQ(tests_used(crc), 3);
  EXPECT_LT(crc.pairs_test.lower, 1e-20);
  EXPECT_EQ(verdict(crc, Threshold{kDefaultAlpha, 27}), Verdict::more_even_than_random);

  Tally big;
  big.keys = (1ull << 21) + 3;
  big.slots = 4;
  big.largest = 1ull << 21;
  big.largest_slots = 1;
  big.collisions = big.keys - 4;
  big.pairs = Pairs(1ull << 21) * ((1ull << 21) - 1) / 2;
  const Occupancy tall = analyse_occupancy(big);
  EXPECT_EQ(tall.chi_square.dof, 0.0);
  ASSERT_TRUE(tall.pairs_z.has_value());
  EXPECT_GT(*tall.pairs_z, 1000.0);
  EXPECT_EQ(verdict(tall, threshold), Verdict::worse_than_random);
}

// Every placement of up to 6 keys in up to 5 slots gives the law of the
// collisions; the p-value is twice the smaller tail, at most 1.
TEST(CollisionsPValue, EqualsEnumerationOfAllPlacements) {
  for (std::uint64_t m = 1; m <= 5; ++m) {
    for (std::uint64_t n = 0; n <= 6; ++n) {
      std::uint64_t placements = 1;
      for (std::uint64_t i = 0; i < n; ++i) placements *= m;
      std::vector<double> law(n + 1, 0.0);
      for (std::uint64_t code = 0; code < placements; ++code) {
        std::vector<bool> used(m, false);
        std::uint64_t occupied = 0;
        for (std::uint64_t i = 0, c = code; i < n; ++i, c /= m)
          if (!used[c % m]) used[c % m] = true, ++occupied;
        law[n - occupied] += 1.0 / double(placements);
      }
      const RandomExpectation e = random_expectation(n, m);
      for (std::uint64_t c = 0; c < n; ++c) {
        if (law[c] == 0.0) continue;
        double upper = 0, lower = 0;
        for (std::uint64_t j = 0; j <= n; ++j) (j >= c ? upper : lower) += law[j];
        lower += law[c];
        const double expected = e.collisions_sd > 0 ? std::min(1.0, 2 * std::min(upper, lower)) : 1.0;
        EXPECT_NEAR(collisions_p_value(c, e), expected, 1e-12) << n << " keys, " << m << " slots, " << c;
      }
    }
  }
}

// Where the normal law fails: few collisions in a vast table, few free
// slots in a full one. 1,000 keys in 2^31 slots collide at all with
// probability 1 - prod_{i<1000} (1 - i/m) = 2.3e-4; 2^20 keys in 2^12 slots
// leave a slot free with probability about m (1 - 1/m)^n = 3e-108.
TEST(CollisionsPValue, SkewedCounts) {
  const double m = 2147483648.0;
  double none = 1.0;
  for (int i = 0; i < 1000; ++i) none *= 1.0 - i / m;
  const RandomExpectation sparse = random_expectation(1000, 1ull << 31);
  EXPECT_EQ(collisions_p_value(0, sparse), 1.0);
  EXPECT_NEAR(collisions_p_value(1, sparse) / (2 * (1 - none)), 1.0, 1e-9);
  EXPECT_LT(collisions_p_value(2, sparse), 1e-7);
  EXPECT_GT(collisions_z(1, sparse).value(), 60.0);  // what a normal test would have flagged
  // No pair at all is no collision at all; counted by the tables' shapes.
  EXPECT_NEAR(pairs_tails(0, sparse).lower / none, 1.0, 1e-9);
  EXPECT_NEAR(pairs_tails(1, sparse).upper / (1 - none), 1.0, 1e-6);

  const std::uint64_t n = 1 << 20, slots = 1 << 12;
  const RandomExpectation full = random_expectation(n, slots);
  EXPECT_EQ(collisions_p_value(n - slots, full), 1.0);  // no slot free: as expected
  const double one_free = 2 * full.free_mean;
  EXPECT_NEAR(collisions_p_value(n - slots + 1, full) / one_free, 1.0, 1e-6);

  // Past about 700 keys a slot the free slots' variance underflows, but a
  // free slot is not certain to be absent: it is as rare as it is. 100,000
  // keys in one of 4 slots: probability 4^(1-n); 13 of 16 slots free under
  // 120,000 keys: at most C(16,13) (3/16)^n. 76,800 keys in 128 slots leave
  // one free with probability between S1 - S2 and S1, S_j = C(m,j)
  // (1 - j/m)^n, and S2 / S1 is below e^-590 (the sum's own form, not the
  // exact key-by-key law).
  EXPECT_LT(collisions_p_value(99999, random_expectation(100000, 4)), 1e-300);
  EXPECT_LT(collisions_p_value(119997, random_expectation(120000, 16)), 1e-300);
  const double s1 = 128 * std::exp(76800 * std::log1p(-1.0 / 128));
  EXPECT_NEAR(collisions_p_value(76800 - 128 + 1, random_expectation(76800, 128)) / (2 * s1), 1.0,
              1e-9);
}

// Each test is significant below per_row / tests used: with 10 rows and
// all three tests, below 0.001 / 30 = 3.3e-5; with two, 5e-5.
struct VerdictCase {
  std::optional<double> collisions_z;
  double collisions_p;
  std::optional<double> pairs_z;
  double pairs_p, chi_dof, chi_p;
  std::uint64_t rows;
  Verdict expected;
};

const auto none = std::nullopt;
const VerdictCase kVerdictCases[] = {
    {0.0, 0.5, 0.0, 0.5, 5, 0.5, 10, Verdict::ok},
    {4.1, 3e-5, 1.0, 0.3, 5, 0.5, 10, Verdict::worse_than_random},
    {4.1, 4e-5, 1.0, 0.3, 5, 0.5, 10, Verdict::ok},  // 3 tests: 4e-5 is not enough
    {4.1, 4e-5, 1.0, 0.3, 0, 1.0, 10, Verdict::worse_than_random},  // 2 tests
    {-4.1, 3e-5, -4.0, 3e-5, 5, 0.5, 10, Verdict::better_than_random},
    {-4.1, 3e-5, 4.0, 3e-5, 5, 0.5, 10, Verdict::worse_than_random},  // piles win
    {0.0, 0.5, 4.2, 2e-5, 5, 0.5, 10, Verdict::worse_than_random},
    {0.0, 0.5, -4.2, 2e-5, 5, 0.5, 10, Verdict::more_even_than_random},
    {none, 1.0, -4.2, 4e-5, 5, 0.5, 10, Verdict::more_even_than_random},  // 2 tests
    {0.0, 0.5, 0.5, 0.6, 5, 1e-6, 10, Verdict::worse_than_random},  // misfit, pairs above
    {0.0, 0.5, -0.5, 0.6, 5, 1e-6, 10, Verdict::more_even_than_random},  // misfit, below
    {-4.1, 3e-5, -0.5, 0.6, 5, 1e-30, 10, Verdict::better_than_random},
    {none, 1.0, none, 1.0, 0, 1.0, 10, Verdict::ok},  // nothing to test
    {3.6, 2e-4, 0.0, 0.5, 5, 0.5, 1, Verdict::worse_than_random},  // one row: 3.3e-4
    {3.6, 4e-4, 0.0, 0.5, 5, 0.5, 1, Verdict::ok},
    {0.0, 0.5, 5.0, 3e-7, 5, 0.5, 1000, Verdict::worse_than_random},  // 3.3e-7
    {0.0, 0.5, 5.0, 4e-7, 5, 0.5, 1000, Verdict::ok},
};

TEST(Verdict, RuleAndThreshold) {
  for (const VerdictCase& c : kVerdictCases) {
    Occupancy o;
    o.collisions_z = c.collisions_z;
    o.collisions_p_value = c.collisions_p;
    o.pairs_z = c.pairs_z;
    o.pairs_test = {1.0, 1.0, c.pairs_p};
    o.chi_square = {1.0, c.chi_dof, c.chi_p};
    EXPECT_EQ(verdict(o, Threshold{kDefaultAlpha, c.rows}), c.expected)
        << "collisions p " << c.collisions_p << ", pairs p " << c.pairs_p << ", chi p "
        << c.chi_p << ", rows " << c.rows;
  }
  EXPECT_DOUBLE_EQ((Threshold{0.001, 40}).per_row(), 0.001 / 40);
  EXPECT_STREQ(verdict_text(Verdict::ok), "ok");
  EXPECT_STREQ(verdict_text(Verdict::worse_than_random), "worse than random");
  EXPECT_STREQ(verdict_text(Verdict::better_than_random), "better than random");
  EXPECT_STREQ(verdict_text(Verdict::more_even_than_random), "more even than random");
}

}  // namespace
