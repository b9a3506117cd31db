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
// and returns 0, or 1 when its scratch cannot be had (nothing written).

enum class GroupFill { mean, resize, resize_by_side, resize_long_short, long_only, short_only };
// a: scaledsize (the long one for resize_long_short), b: the short scale.
BRINDLECAP_CORE_API int group_fill_row(const double* x, const double* ids, double* out,
                                       std::int64_t n, GroupFill kind, double a, double b) noexcept;
BRINDLECAP_CORE_API int group_fill_median_row(const double* x, const double* ids, double* out,
                                              std::int64_t n) noexcept;

enum class GroupNorm { zscore, demean, minmax, minmax_bounded };
BRINDLECAP_CORE_API int group_norm_row(const double* x, const double* ids, double* out,
                                       std::int64_t n, GroupNorm kind) noexcept;

// which 0: sigma times the normal quantile (Abramowitz-Stegun 26.2.23) of the
// rank probability; 1: the probability; other: the Cauchy score.
BRINDLECAP_CORE_API int group_cdf_row(const double* x, const double* ids, double* out,
                                      std::int64_t n, int which, double sigma) noexcept;
BRINDLECAP_CORE_API double normal_ppf_as26223(double p) noexcept;

enum class GroupRank { rank, posneg };
BRINDLECAP_CORE_API int group_rank_row(const double* x, const double* ids, double* out,
                                       std::int64_t n, GroupRank kind) noexcept;
BRINDLECAP_CORE_API int group_amgm_row(const double* x, const double* y, const double* ids,
                                       double* out, std::int64_t n) noexcept;

// Indices as the group ratio family numbers them (0..13).
BRINDLECAP_CORE_API int group_ratio_row(const double* x, const double* ids, double* out,
                                        std::int64_t n, int which) noexcept;
// 0 median, 1 linear at q, other nearest at q.
BRINDLECAP_CORE_API int group_quantile_row(const double* x, const double* ids, double* out,
                                           std::int64_t n, int which, double q) noexcept;
// Indices as the group spread family numbers them (0..10).
BRINDLECAP_CORE_API int group_spread_row(const double* x, const double* ids, double* out,
                                         std::int64_t n, int which) noexcept;
// Indices as the group moment family numbers them (0..13).
BRINDLECAP_CORE_API int group_moment_row(const double* x, const double* ids, double* out,
                                         std::int64_t n, int which) noexcept;
// Indices as the group regression family numbers them (0..8).
BRINDLECAP_CORE_API int group_regression_row(const double* y, const double* x, const double* ids,
                                             double* out, std::int64_t n, int which) noexcept;

// Missing values of x taken from b plus an offset: the given one, or (when
// none is given) the largest present value of x, 0.0 for a row without any.
BRINDLECAP_CORE_API void fill_from_second_row(const double* x, const double* b, double* out,
                                              std::int64_t n, bool has_offset,
                                              double offset) noexcept;

// Group percentile clips (negative ids form no group). Both sides: mode 1
// clips into [P(p), P(1 - p)], any other keeps the band and blanks the rest.
// One side (side 0 greater, 1 lesser): mode 0 removes beyond P(p), 1 clips to
// it, 2 keeps only the tail. nearest: the nearest-rank rule, else linear.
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
