#pragma once
// Whole-matrix references of the two-input regression, extreme-ratio,
// co-moment and rolling slope operators. Every row recomputes its statistics
// from the raw window rows; nothing is carried from row to row. Independent
// of the operators' kernels. Matrices are T x N, row-major; every output cell
// starts as NaN.

#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::references {

// Statistics of the valid pairs (both values present) of one column over
// `count` window rows: A rows from a_first, B rows from b_first (equal unless
// the regressor is lagged). One-pass sums; sample variances and covariance
// (divisor n - 1, NaN below two pairs), variances floored at 0.
struct PairStats {
    std::int64_t nobs = 0;
    double mean_a = 0.0, mean_b = 0.0;
    double var_a = 0.0, var_b = 0.0, cov = 0.0, std_a = 0.0, std_b = 0.0;
};
BRINDLECAP_CORE_API PairStats pair_stats(const double* a, const double* b, std::size_t cols,
                                         std::size_t col, std::int64_t a_first,
                                         std::int64_t b_first, std::int64_t count);

enum class PairMetric {
    Covariance,
    Correlation,
    Beta,
    Alpha,
    YEst,
    Error,
    Projection,
    Neutralization,
    RSquared,
};
BRINDLECAP_CORE_API double regression_beta(const PairStats& s);
BRINDLECAP_CORE_API double regression_correlation(const PairStats& s);
BRINDLECAP_CORE_API double pair_metric(PairMetric metric, const PairStats& s, double current_a,
                                       double current_b);

BRINDLECAP_CORE_API void rolling_pairwise(const double* a, const double* b, std::size_t rows,
                                          std::size_t cols, std::int64_t window, PairMetric metric,
                                          double* out);
// Regression of A on B lagged by `fwd` rows, evaluated at the current B.
BRINDLECAP_CORE_API void forward_regression(const double* a, const double* b, std::size_t rows,
                                            std::size_t cols, double total_window, std::int64_t fwd,
                                            std::int64_t window, double* out);
// Sum over lags 1..W of (x[t] - x[t - lag]) / lag; a lag that cannot be formed adds 0.
BRINDLECAP_CORE_API void rolling_slope(const double* x, std::size_t rows, std::size_t cols,
                                       std::int64_t window, double* out);
// GM minus AM of the two inputs' time-series ranks within their own windows.
BRINDLECAP_CORE_API void rank_ordering(const double* a, const double* b, std::size_t rows,
                                       std::size_t cols, std::int64_t window, double* out);

enum class RatioStat { Mean, Min, Max };
// stat(A) / stat(B) over each input's own valid window values.
BRINDLECAP_CORE_API void statistic_ratio(const double* a, const double* b, std::size_t rows,
                                         std::size_t cols, std::int64_t window, RatioStat stat,
                                         double* out);

// E[dA dB^p] / (sA sB^p), population moments over valid pairs (p = 2 or 3).
BRINDLECAP_CORE_API void comoment(const double* a, const double* b, std::size_t rows,
                                  std::size_t cols, std::int64_t window, int power, double* out);

}  // namespace brindlecap::references
