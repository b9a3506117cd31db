#pragma once
// Cross-sectional regression of one row (y) on another (x) over the pairs
// where both are present, and the projection of a signal orthogonally to a
// set of factor columns.

#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::xsec {

struct RegressionStats {
    std::int64_t n_valid = 0;
    double sum_y = 0.0, sum_x = 0.0;
    double mean_y = 0.0, mean_x = 0.0;
    double cov = 0.0, var_x = 0.0, var_y = 0.0;
    double beta, alpha;  // NaN unless var_x is non-zero
};

BRINDLECAP_CORE_API RegressionStats regression_stats(const double* y, const double* x,
                                                     std::int64_t n) noexcept;

enum class Reg {
    covariance,
    correlation,
    beta,
    alpha,
    y_est,
    error,
    r_squared,
    orthogonal_map,
    idempotent_map,
};

BRINDLECAP_CORE_API void regression_row(const double* y, const double* x, double* out,
                                        std::int64_t n, Reg stat) noexcept;

// The least-squares residual of signal[i] on the k factor columns (loadings
// is n x k, row-major) over the active rows; NaN at every inactive row. Factor
// columns that add nothing to the span of the earlier ones (numerically
// dependent, or zero over the active rows) are dropped, so a rank-deficient
// matrix projects onto the span it has. work holds n * k + n doubles.
BRINDLECAP_CORE_API void project_orthogonal(const double* signal, const double* loadings,
                                            const std::uint8_t* active, std::int64_t n,
                                            std::int64_t k, double* out, double* work) noexcept;

}  // namespace brindlecap::ops::xsec
