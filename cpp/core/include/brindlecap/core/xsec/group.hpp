#pragma once
// Group operators of one row: each statistic is computed within the groups
// that a trailing vector of group ids defines. Positions whose ids are not
// NaN and compare equal as float64 numbers form one group (-0.0 and +0.0
// alike); a NaN id belongs to no group. Ids are only ever compared, never
// turned into indices, so any id (fractional, huge, infinite) is safe.
//
// The row is bucketed once (a sort of (id, position) pairs), after which every
// group is visited with its members in ascending position order, so sums run
// in position order exactly as a scan of the row would add them.

#include <cstdint>
#include <memory>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::xsec {

class BRINDLECAP_CORE_API GroupRows {
  public:
    // Buckets the positions of ids[0..n) whose id is not NaN (and not below
    // zero, with exclude_negative). False when the scratch cannot be had.
    bool build(const double* ids, std::int64_t n, bool exclude_negative) noexcept;
    std::int64_t count() const noexcept { return groups_; }
    const std::int64_t* members(std::int64_t g) const noexcept { return pos_.get() + starts_[g]; }
    std::int64_t size(std::int64_t g) const noexcept { return starts_[g + 1] - starts_[g]; }

  private:
    std::unique_ptr<double[]> keys_;  // (id, position) records, two doubles each
    std::unique_ptr<std::int64_t[]> pos_;
    std::unique_ptr<std::int64_t[]> starts_;
    std::int64_t capacity_ = -1;
    std::int64_t groups_ = 0;
};

// Every family below writes out[0..n) (NaN where a position has no result)
// and returns 0, or kStatusNoMemory when its scratch cannot be had (nothing
// written). Each
// selects its rule by an enum; the families whose Python classes carry a
// statistic index also take that index (the enum's value, in the order the
// classes number them).

enum class GroupFill { mean, resize, resize_by_side, resize_long_short, long_only, short_only };
// a: scaledsize (the long one for resize_long_short), b: the short scale.
BRINDLECAP_CORE_API int group_fill_row(const double* x, const double* ids, double* out,
                                       std::int64_t n, GroupFill kind, double a, double b) noexcept;
BRINDLECAP_CORE_API int group_fill_median_row(const double* x, const double* ids, double* out,
                                              std::int64_t n) noexcept;

enum class GroupNorm { zscore, demean, minmax, minmax_bounded };
BRINDLECAP_CORE_API int group_norm_row(const double* x, const double* ids, double* out,
                                       std::int64_t n, GroupNorm kind) noexcept;

// The rank probability of each value within its group, as sigma times its
// normal quantile (Abramowitz-Stegun 26.2.23), as it stands, or as its Cauchy
// score.
enum class GroupCdf { normal_score = 0, probability = 1, cauchy_score = 2 };
BRINDLECAP_CORE_API int group_cdf_row(const double* x, const double* ids, double* out,
                                      std::int64_t n, GroupCdf kind, double sigma) noexcept;
// Index 0 the normal score, 1 the probability, any other the Cauchy score.
BRINDLECAP_CORE_API int group_cdf_row(const double* x, const double* ids, double* out,
                                      std::int64_t n, int which, double sigma) noexcept;
BRINDLECAP_CORE_API double normal_ppf_as26223(double p) noexcept;

enum class GroupRank { rank, posneg };
BRINDLECAP_CORE_API int group_rank_row(const double* x, const double* ids, double* out,
                                       std::int64_t n, GroupRank kind) noexcept;
BRINDLECAP_CORE_API int group_amgm_row(const double* x, const double* y, const double* ids,
                                       double* out, std::int64_t n) noexcept;

// Each value over a statistic of its group (over_*), or one ratio of two
// group statistics given to every member.
enum class GroupRatio {
    over_mean = 0,
    over_sum = 1,
    over_min = 2,
    over_max = 3,
    over_median = 4,
    over_std = 5,
    mean_over_max = 6,
    min_over_max = 7,
    min_over_mean = 8,
    mean_over_median = 9,
    median_over_max = 10,
    min_over_median = 11,
    long_over_short = 12,  // sum of the positives over the magnitude of the negatives'
    mean_long_over_mean_short = 13,
};
BRINDLECAP_CORE_API int group_ratio_row(const double* x, const double* ids, double* out,
                                        std::int64_t n, GroupRatio kind) noexcept;
BRINDLECAP_CORE_API int group_ratio_row(const double* x, const double* ids, double* out,
                                        std::int64_t n, int which) noexcept;

// The group's median, its linear quantile at q, or its nearest-rank one.
enum class GroupQuantile { median = 0, linear = 1, nearest = 2 };
BRINDLECAP_CORE_API int group_quantile_row(const double* x, const double* ids, double* out,
                                           std::int64_t n, GroupQuantile kind, double q) noexcept;
// Index 0 the median, 1 linear at q, any other nearest at q.
BRINDLECAP_CORE_API int group_quantile_row(const double* x, const double* ids, double* out,
                                           std::int64_t n, int which, double q) noexcept;

// Each value less a group statistic (minus_*), or one spread of the group
// given to every member.
enum class GroupSpread {
    minus_median = 0,
    minus_min = 1,
    minus_max = 2,
    range = 3,
    max_minus_mean = 4,
    mean_minus_min = 5,
    median_minus_min = 6,
    mean_minus_median = 7,
    max_minus_median = 8,
    range_over_mean = 9,
    range_over_sum = 10,
};
BRINDLECAP_CORE_API int group_spread_row(const double* x, const double* ids, double* out,
                                         std::int64_t n, GroupSpread kind) noexcept;
BRINDLECAP_CORE_API int group_spread_row(const double* x, const double* ids, double* out,
                                         std::int64_t n, int which) noexcept;

// One statistic of the group given to every member.
enum class GroupMoment {
    mean = 0,
    std = 1,  // sample deviation
    skew = 2,
    kurtosis = 3,  // excess, population moments
    sum = 4,
    max = 5,
    min = 6,
    count = 7,
    nonzero_count = 8,
    sign_balance = 9,  // (positives - negatives) / (positives + negatives)
    l1_norm = 10,
    l2_norm = 11,
    abs_sum = 12,
    sum_sq = 13,
};
BRINDLECAP_CORE_API int group_moment_row(const double* x, const double* ids, double* out,
                                         std::int64_t n, GroupMoment kind) noexcept;
BRINDLECAP_CORE_API int group_moment_row(const double* x, const double* ids, double* out,
                                         std::int64_t n, int which) noexcept;

// The least-squares fit of y on x within each group (pairs with both valid):
// one statistic of the fit for every member, or each member's fitted value or
// residual; the *_origin rules fit a line through the origin.
enum class GroupRegression {
    covariance = 0,
    correlation = 1,
    slope = 2,
    intercept = 3,
    fitted = 4,
    residual = 5,
    r_squared = 6,
    residual_origin = 7,
    fitted_origin = 8,
};
BRINDLECAP_CORE_API int group_regression_row(const double* y, const double* x, const double* ids,
                                             double* out, std::int64_t n,
                                             GroupRegression kind) noexcept;
BRINDLECAP_CORE_API int group_regression_row(const double* y, const double* x, const double* ids,
                                             double* out, std::int64_t n, int which) noexcept;

// Missing values of x taken from b plus an offset: the given one, or (when
// none is given) the largest present value of x, 0.0 for a row without any.
BRINDLECAP_CORE_API void fill_from_second_row(const double* x, const double* b, double* out,
                                              std::int64_t n, bool has_offset,
                                              double offset) noexcept;

// Group percentile clips (negative ids form no group), P(q) the group's
// quantile at q by the nearest-rank rule (nearest) or the linear one. Both
// sides: clip into [P(p), P(1 - p)], or keep that band and blank the rest.
// One side at P(p): remove the values beyond it, clip them to it, or keep
// only them (the tail).
enum class GroupPercentileClip {
    clip_both,
    keep_band,
    remove_above,
    clip_above,
    keep_above,
    remove_below,
    clip_below,
    keep_below,
};
BRINDLECAP_CORE_API int group_percentile_clip_row(const double* x, const double* ids, double* out,
                                                  std::int64_t n, double p, bool nearest,
                                                  GroupPercentileClip kind) noexcept;
// The rule as the clip classes code it. Both sides: mode 1 clips, any other
// keeps the band. One side (side 0 above, other below): mode 0 removes, 1
// clips, any other keeps the tail.
BRINDLECAP_CORE_API int group_percentile_clip_row(const double* x, const double* ids, double* out,
                                                  std::int64_t n, double p, bool nearest,
                                                  bool one_side, int mode, int side) noexcept;

enum class GroupBand { std, exposure, long_short };
// Clip into a band per group: mean -/+ a sample deviations (std); the short
// and long exposures times a (exposure) or times b and a (long_short).
BRINDLECAP_CORE_API int group_band_clip_row(const double* x, const double* ids, double* out,
                                            std::int64_t n, GroupBand kind, double a,
                                            double b) noexcept;

// floor(x) for finite x, NaN otherwise.
BRINDLECAP_CORE_API void bin_row(const double* x, double* out, std::int64_t n) noexcept;
// Ids renumbered 0, 1, 2, ... in the order of first appearance; NaN stays NaN.
BRINDLECAP_CORE_API int renumber_row(const double* ids, double* out, std::int64_t n) noexcept;

}  // namespace brindlecap::ops::xsec
