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
// The same sum of the absolute values (what numpy gives for np.abs(a).sum()).
BRINDLECAP_CORE_API double abs_pairwise_sum(const double* a, std::size_t n);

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

// (sum of |w|, count of w > 0, count of w < 0) over the finite weights of n
// values, before any averaging or guard (the caller applies its running-mean
// guard, which may be replaced). The sum is pairwise over the finite values in
// order (weight_totals_row) or over all values with non-finite read as 0.0
// (weight_totals_matrix), as the array library sums them.
BRINDLECAP_CORE_API Triple weight_totals_row(const double* row, std::size_t n);
BRINDLECAP_CORE_API Triple weight_totals_matrix(const double* data, std::size_t n);

// Sum of |w| of n values, pairwise.
BRINDLECAP_CORE_API double abs_sum(const double* data, std::size_t n);

// Mean over rows of the L1 change from the previous row (all-zero before row 0).
BRINDLECAP_CORE_API double turnover_matrix(const double* data, std::size_t rows, std::size_t cols);
// Largest |w| with non-finite weights read as 0.0; 0.0 when empty.
BRINDLECAP_CORE_API double max_abs_finite(const double* data, std::size_t n);
// Largest |row sum| (NaN propagates).
BRINDLECAP_CORE_API double max_abs_row_sum(const double* data, std::size_t rows, std::size_t cols);

// ---------------------------------------------------------------- weight quality

// |sum of |w| - 1| of one row.
BRINDLECAP_CORE_API double abs_sum_deviation(const double* row, std::size_t n);
// The largest such deviation over the rows of a row-major matrix (rows > 0); a
// NaN deviation, once met, is the result.
BRINDLECAP_CORE_API double max_abs_sum_deviation(const double* data, std::size_t rows,
                                                 std::size_t cols);
// Any w != 0 (NaN counts) in n values.
BRINDLECAP_CORE_API bool any_nonzero(const double* data, std::size_t n);
// Share of rows holding any w != 0 (rows > 0).
BRINDLECAP_CORE_API double nonzero_row_share(const double* data, std::size_t rows,
                                             std::size_t cols);
// An instrument is active where its universe value is finite and not 0; it is
// invested where it is active and its weight is finite and not 0.
BRINDLECAP_CORE_API bool any_active(const double* universe, std::size_t n);
// Invested / active over n pairs; 0.0 when nothing is active.
BRINDLECAP_CORE_API double coverage_row(const double* weights, const double* universe,
                                        std::size_t n);
// The mean of coverage_row over the rows with an active instrument (pairwise
// sum of the ratios); 0.0 when no row has one.
BRINDLECAP_CORE_API double mean_coverage(const double* weights, const double* universe,
                                         std::size_t rows, std::size_t cols);

}  // namespace brindlecap::gates
