#pragma once
// Cross-sectional clips of one row: the cap at a fraction of each side's
// gross, the extreme-deviation winsorisation, and the percentile trims (two
// tails or one).

#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::xsec {

// Caps every value at max_limit times the gross of its own side (sum of the
// positives, sum of the negatives); strict tests, lower bound first.
BRINDLECAP_CORE_API void clip_row(const double* x, double* out, std::int64_t n,
                                  double max_limit) noexcept;
// The same for every row of a rows x cols C-contiguous matrix.
BRINDLECAP_CORE_API void clip_rows(const double* data, double* out, std::int64_t rows,
                                   std::int64_t cols, double max_limit) noexcept;

// The side cap with one fraction per side, bounds applied as
// min(max(x, lo), hi) (the upper bound wins when they cross). The side sums
// are the pairwise sums a whole-array sum of the selected values gives.
BRINDLECAP_CORE_API void clip_by_side_row(const double* x, double* out, std::int64_t n,
                                          double limit_long, double limit_short,
                                          double* scratch) noexcept;

// Sum of v[0..n-1] in the pairwise blocks of numpy's float64 sum.
BRINDLECAP_CORE_API double pairwise_sum(const double* v, std::int64_t n) noexcept;

// Winsorises to mean -/+ k sample standard deviations.
BRINDLECAP_CORE_API void limit_extreme_std_row(const double* x, double* out, std::int64_t n,
                                               double k) noexcept;

enum class QuantileRule { linear, nearest };
enum class Treatment { remove, clip, retain };

// Two-tailed trim at the p- and (1 - p)-quantiles; scratch holds n values.
BRINDLECAP_CORE_API void both_sides_percentile_row(const double* x, double* out, std::int64_t n,
                                                   double* scratch, double p, QuantileRule rule,
                                                   Treatment treatment) noexcept;

enum class Side { greater, lesser };

// One-tailed trim at the p-quantile. Returns the number of present values
// (0: the row is all NaN). scratch holds n values.
BRINDLECAP_CORE_API std::int64_t one_side_percentile_row(const double* x, double* out,
                                                         std::int64_t n, double* scratch, double p,
                                                         QuantileRule rule, Treatment treatment,
                                                         Side side) noexcept;

}  // namespace brindlecap::ops::xsec
