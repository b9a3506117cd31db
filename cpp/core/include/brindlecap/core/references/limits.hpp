#pragma once
// Whole-matrix references of the limit operators: dead-band limits and rate
// limits on one input or driven by a second series, bucket-weighted and
// constant lag blends, and the limit hold. Each walks the cells row by row,
// columns inside, with per-column state local to the call. Independent of the
// operators' kernels. Matrices are row-major; a second matrix may be wider or
// taller than the first (its leading block is read), `*_stride` is its row
// length. Every output cell starts as NaN.

#include <cstddef>

#include "brindlecap/core/export.hpp"

namespace brindlecap::references {

// (curr - prev) / prev; for prev == 0: +inf above, -inf below, NaN otherwise.
BRINDLECAP_CORE_API double safe_pct(double curr, double prev);

struct LimitRule {
    bool rate = false;          // rate limit (bound/change) rather than dead band (limit)
    bool limit_change = false;  // dead band: move by a fraction instead of jumping
    bool actual_pos = true;     // reference value: previous output (else previous raw input)
    double limit = 1.0;
    double bound = 10.0;
    double change = 1.0;
};

BRINDLECAP_CORE_API void limit_single(const double* data, std::size_t rows, std::size_t cols,
                                      const LimitRule& rule, double* out);
BRINDLECAP_CORE_API void limit_dependent(const double* data, const double* dep,
                                         std::size_t dep_stride, std::size_t rows, std::size_t cols,
                                         const LimitRule& rule, double* out);

BRINDLECAP_CORE_API double linear_factor(double bucket, double factor, double factor_min,
                                         double bucket_count);
// False when the exponential leaves the double range.
BRINDLECAP_CORE_API bool exp_factor(double bucket, double factor, double factor_min,
                                    double scaling_factor, double bucket_count, double* weight);

struct BucketLag {
    bool exponential = false;
    double factor = 0.5, factor_min = 0.1, bucket_count = 10.0, scaling_factor = 2.0;
};
// True when some cell blends (and so needs the weights' settings).
BRINDLECAP_CORE_API bool bucket_lag_blends(const double* data, const double* buckets,
                                           std::size_t bucket_stride, std::size_t rows,
                                           std::size_t cols);
// False when a weight overflowed (the result is then not to be used).
BRINDLECAP_CORE_API bool bucket_lag(const double* data, const double* buckets,
                                    std::size_t bucket_stride, std::size_t rows, std::size_t cols,
                                    const BucketLag& params, double* out);

BRINDLECAP_CORE_API void limit_hold(const double* data, std::size_t rows, std::size_t cols,
                                    double limit, double* out);
BRINDLECAP_CORE_API void lag_blend(const double* data, std::size_t rows, std::size_t cols,
                                   double factor, double* out);

}  // namespace brindlecap::references
