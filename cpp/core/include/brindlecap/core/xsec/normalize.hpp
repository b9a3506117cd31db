#pragma once
// Cross-sectional normalisations of one row: z-score, demean, min-max (plain
// and bounded) and the rank-probability transforms (uniform, Gaussian,
// Cauchy), and the one inverse standard normal CDF of the system.

#include <cstdint>

#include "brindlecap/core/export.hpp"
#include "brindlecap/core/xsec/rank.hpp"

namespace brindlecap::ops::xsec {

BRINDLECAP_CORE_API void zscore_row(const double* x, double* out, std::int64_t n) noexcept;
BRINDLECAP_CORE_API void demean_row(const double* x, double* out, std::int64_t n) noexcept;
// Demeans every row of a rows x cols C-contiguous matrix.
BRINDLECAP_CORE_API void demean_rows(const double* data, double* out, std::int64_t rows,
                                     std::int64_t cols) noexcept;
BRINDLECAP_CORE_API void minmax_row(const double* x, double* out, std::int64_t n,
                                    bool bounded) noexcept;

// Inverse standard normal CDF by the rational approximation of Acklam (no
// refinement step): -inf for p <= 0, +inf for p >= 1, exactly 0 at 0.5.
BRINDLECAP_CORE_API double normal_ppf(double p) noexcept;

enum class Cdf { uniform, gaussian, cauchy };

// Rank probability of each tie group, u = ((last + first) / 2 * (m - 2) +
// (m - 1)) / (m (m - 1)), through the chosen transform (the Gaussian one times
// sigma). Fewer than two present values give an all-NaN row. s.vals holds
// 2n doubles (see RankScratch).
BRINDLECAP_CORE_API void cdf_row(const double* x, double* out, std::int64_t n, RankScratch s,
                                 Cdf kind, double sigma) noexcept;

// The transform of one rank probability.
BRINDLECAP_CORE_API double cdf_of(double u, Cdf kind, double sigma) noexcept;

}  // namespace brindlecap::ops::xsec
