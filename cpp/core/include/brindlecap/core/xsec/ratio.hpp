#pragma once
// Cross-sectional ratios and spreads of a row: each value against one row
// statistic (per element), or one ratio or difference of two row statistics
// given to every present value (broadcast).

#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::xsec {

enum class Ratio {
    mean_ratio,
    sum_ratio,
    min_ratio,
    max_ratio,
    median_ratio,
    std_ratio,
    mean_max,
    min_max,
    min_mean,
    mean_median,
    median_max,
    min_median,
    sum_by_side,
    mean_by_side,
};
inline constexpr int kRatioCount = 14;

enum class Spread {
    median_delta,
    min_delta,
    max_delta,
    min_max_range,
    mean_max_range,
    min_mean_range,
    min_median_range,
    mean_median_range,
    median_max_range,
    mean_min_max_delta_range,
    min_max_sum_range,
};
inline constexpr int kSpreadCount = 11;

BRINDLECAP_CORE_API bool ratio_needs_median(Ratio r) noexcept;
BRINDLECAP_CORE_API bool spread_needs_median(Spread s) noexcept;

// scratch holds n values when the statistic needs a median.
BRINDLECAP_CORE_API void ratio_row(const double* x, double* out, std::int64_t n, Ratio r,
                                   double* scratch) noexcept;
BRINDLECAP_CORE_API void spread_row(const double* x, double* out, std::int64_t n, Spread s,
                                    double* scratch) noexcept;

// Median of the present values of x (NaN when there is none); their count to
// *count.
BRINDLECAP_CORE_API double nan_skip_median(const double* x, std::int64_t n, double* scratch,
                                           std::int64_t* count) noexcept;

}  // namespace brindlecap::ops::xsec
