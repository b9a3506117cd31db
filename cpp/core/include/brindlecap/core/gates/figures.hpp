#pragma once
// Statistic mathematics of the simulator: Sharpe ratios, guarded means,
// drawdowns and weight statistics over plain buffers. Sums follow the
// array library's pairwise order so that results agree with it bit for bit.

#include <cstddef>

#include "brindlecap/core/export.hpp"

namespace brindlecap::gates {

// Pairwise summation in the order the array library uses for float64 sums
// (blocks of eight accumulators, halving above 128 elements).
BRINDLECAP_CORE_API double pairwise_sum(const double* a, std::size_t n);

// Annualised Sharpe ratio; a deviation below 1e-15 gives 0.0. The caller
// checks that annualization_factor is not negative before the ratio is formed.
BRINDLECAP_CORE_API bool sharpe_needs_sqrt(double std_value);
BRINDLECAP_CORE_API double sharpe_from_mean_std(double mean, double std_value,
                                                double annualization_factor);

// Population moments of `count` (> 0) observations, with a relative floor
// under which the variance is rounding noise. Writes mean and deviation.
BRINDLECAP_CORE_API void moments_mean_std(double total, double total_sq, double count, double* mean,
                                          double* std_value);

// total / count when count > 0 and the quotient is finite, else 0.0.
BRINDLECAP_CORE_API double finite_running_mean(double total, double count);

// Largest peak-to-trough fall of the running sum; 0.0 when empty or not finite.
BRINDLECAP_CORE_API double drawdown(const double* values, std::size_t n);

struct Triple {
    double a, b, c;
};

// (gross exposure, long count, short count) of one row, non-finite removed.
BRINDLECAP_CORE_API Triple weight_distribution_row(const double* row, std::size_t n);
// The same as per-row averages over a T x N row-major matrix (T, N > 0).
BRINDLECAP_CORE_API Triple weight_distribution_matrix(const double* data, std::size_t rows,
                                                      std::size_t cols);

// Mean over rows of the L1 change from the previous row (all-zero before row 0).
BRINDLECAP_CORE_API double turnover_matrix(const double* data, std::size_t rows, std::size_t cols);
// Largest |w| with non-finite weights read as 0.0; 0.0 when empty.
BRINDLECAP_CORE_API double max_abs_finite(const double* data, std::size_t n);
// Largest |row sum| (NaN propagates).
BRINDLECAP_CORE_API double max_abs_row_sum(const double* data, std::size_t rows, std::size_t cols);

}  // namespace brindlecap::gates
