// SPDX-License-Identifier: MIT
// What the laws' evaluations share (not installed: the laws' own files
// include it). Boost.Math supplies the binomial, Poisson and chi-square laws;
// its errors are turned into quiet NaN / infinity / 0 results rather than
// exceptions, and the edge cases that would reach them are taken first.
#pragma once

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/poisson.hpp>
#include <boost/math/policies/policy.hpp>

namespace tarn::stats::detail {

namespace bp = boost::math::policies;
using Policy = bp::policy<bp::domain_error<bp::ignore_error>, bp::pole_error<bp::ignore_error>,
                          bp::overflow_error<bp::ignore_error>,
                          bp::evaluation_error<bp::ignore_error>>;
using Binomial = boost::math::binomial_distribution<double, Policy>;
using Poisson = boost::math::poisson_distribution<double, Policy>;
using ChiSquared = boost::math::chi_squared_distribution<double, Policy>;

// Series are summed until a term falls below this share of the sum.
inline constexpr double kSeriesEpsilon = 1e-18;

}  // namespace tarn::stats::detail
