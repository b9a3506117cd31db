#pragma once
// Row statistics written back to every present position of a row (moments,
// sums, norms, extremes, counts, median and percentiles), and the quantile
// rules over sorted values that the percentile operators share.

#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::xsec {

enum class Stat {
    mean,
    std,
    skewness,
    kurtosis,
    sum,
    squared_sum,
    abs_sum,
    norm_l2,
    max,
    min,
    count,
    count_nonzero,
    sign_balance,
};

// The statistic of the present values of x[0..n-1]; false when it is
// undefined for the row (too few values, zero second moment, no signed value).
BRINDLECAP_CORE_API bool row_stat(const double* x, std::int64_t n, Stat stat, double* s) noexcept;

// Writes the statistic at every present position and NaN elsewhere, or NaN
// across the row when it is undefined.
BRINDLECAP_CORE_API void stat_row(const double* x, double* out, std::int64_t n, Stat stat) noexcept;

// Quantile rules over m >= 1 ascending values. Positions outside the values
// (a level below 0 or above 1) are held to the first or last value; a NaN
// level gives NaN.
//
// Nearest rank: (m - 1) q rounded half to even.
BRINDLECAP_CORE_API double quantile_nearest(const double* v, std::int64_t m, double q) noexcept;
// Linear, as the two-sided percentile operators blend: v[a] (1 - f) + f v[a+1].
BRINDLECAP_CORE_API double quantile_linear_blend(const double* v, std::int64_t m,
                                                 double q) noexcept;
// Linear, as the row percentile operator steps: v[k] + (v[k+1] - v[k]) f.
BRINDLECAP_CORE_API double quantile_linear_step(const double* v, std::int64_t m, double q) noexcept;
// Linear, as the one-sided percentile operators weigh: v[lo] (1 - f) + v[hi] f.
BRINDLECAP_CORE_API double quantile_linear_weighted(const double* v, std::int64_t m,
                                                    double q) noexcept;
// Median: the middle value, or (v[h-1] + v[h]) * 0.5 for an even count.
BRINDLECAP_CORE_API double median_sorted(const double* v, std::int64_t m) noexcept;

// Selection in place of a full sort: after select_ranks, v[k] is the k-th
// smallest of the m values for every requested k (the other entries are only
// partitioned around them), which is all the quantile rules above read.
// idx holds at most 4 ranks in [0, m).
BRINDLECAP_CORE_API void select_ranks(double* v, std::int64_t m, std::int64_t* idx,
                                      int count) noexcept;
// The ranks a quantile at level q reads (floor of (m - 1) q and the next one,
// held inside the values); their count (0 for a NaN level) goes first.
BRINDLECAP_CORE_API int quantile_ranks(std::int64_t m, double q, std::int64_t* idx) noexcept;
// The ranks the median reads.
BRINDLECAP_CORE_API int median_ranks(std::int64_t m, std::int64_t* idx) noexcept;
// The median of m unsorted values (reordered in place).
BRINDLECAP_CORE_API double select_median(double* v, std::int64_t m) noexcept;

enum class OrderStat { median, linear, nearest };

// The order statistic of the present values of x, broadcast to the present
// positions (NaN across a row without any). scratch holds n values.
BRINDLECAP_CORE_API void order_stat_row(const double* x, double* out, std::int64_t n,
                                        double* scratch, OrderStat kind, double p) noexcept;

}  // namespace brindlecap::ops::xsec
