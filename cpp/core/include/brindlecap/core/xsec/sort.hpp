#pragma once
// Row kernels shared by every cross-sectional operator: the in-place sorts of
// a NaN-free range, the sort of (value, position) pairs, the missing-value
// skipping sum and the broadcast of one row statistic.
//
// Missing values are found on the bit pattern (any NaN, whatever its sign or
// payload); infinities are ordinary values. Sums keep one accumulator in index
// order, so a result is the one of the plain left-to-right loop.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::xsec {

// The NaN the cross-sectional kernels write (bit pattern 0x7ff8000000000000).
inline double qnan() noexcept {
    const std::uint64_t b = 0x7ff8000000000000ULL;
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

// Any NaN, tested on the bits: the pattern with the sign cleared lies above
// that of +inf.
inline bool is_missing(double v) noexcept {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b & 0x7fffffffffffffffULL) > 0x7ff0000000000000ULL;
}

// All ones when v is present, zero when it is missing.
inline std::uint64_t present_bits(double v) noexcept {
    return is_missing(v) ? 0 : ~std::uint64_t{0};
}

// t where keep is all ones, -0.0 where it is zero. Adding -0.0 leaves every
// sum as it is (+0.0 included), so a running sum that adds this for every
// element equals the one that skips the missing ones, with no branch on them.
inline double term_or_neg_zero(double t, std::uint64_t keep) noexcept {
    std::uint64_t b;
    std::memcpy(&b, &t, sizeof b);
    b = (b & keep) | (0x8000000000000000ULL & ~keep);
    double r;
    std::memcpy(&r, &b, sizeof r);
    return r;
}

// Depth limit of the introsorts for m values: 2 * floor(log2 m) (0 for m < 2).
inline std::uint64_t depth_limit(std::int64_t m) noexcept {
    std::uint64_t d = 0;
    while (m > 1) {
        m >>= 1;
        ++d;
    }
    return 2 * d;
}

// Ascending in-place sorts of values[start..end] (both ends included). The
// range must hold no NaN.
BRINDLECAP_CORE_API void heap_sort_range(double* values, std::int64_t start,
                                         std::int64_t end) noexcept;
BRINDLECAP_CORE_API void introsort_range(double* values, std::int64_t start, std::int64_t end,
                                         std::uint64_t depth) noexcept;
// Sorts the first m values with the depth limit every caller passes.
inline void sort_values(double* values, std::int64_t m) noexcept {
    if (m > 1) introsort_range(values, 0, m - 1, depth_limit(m));
}

// Sort of (value, position) pairs kept in two arrays that always move
// together, lexicographic (value first, then position); lo..hi inclusive.
BRINDLECAP_CORE_API void introsort_pairs(double* values, std::int64_t* positions, std::int64_t lo,
                                         std::int64_t hi, std::uint64_t depth) noexcept;
inline void sort_pairs(double* values, std::int64_t* positions, std::int64_t m) noexcept {
    if (m > 1) introsort_pairs(values, positions, 0, m - 1, depth_limit(m));
}

// A (value, position) pair kept together, for the rank-based kernels.
struct ValuePos {
    double v;
    std::int64_t p;
};
// Sorts pairs ascending by value. The order of equal values is left open:
// every caller treats a run of equal values as one tie group, so the result
// does not depend on it.
BRINDLECAP_CORE_API void sort_by_value(ValuePos* pairs, std::int64_t m) noexcept;

// Number of non-NaN values among values[0..n-1]; their left-to-right sum from
// +0.0 goes to *sum (+0.0 when there is none, or n <= 0).
BRINDLECAP_CORE_API std::int64_t nan_skip_sum_count(const double* values, std::int64_t n,
                                                    double* sum) noexcept;

// The sum of (v - mean)^2 over the non-NaN values v of values[0..n-1], left
// to right from +0.0.
BRINDLECAP_CORE_API double nan_skip_centred_squares(const double* values, std::int64_t n,
                                                    double mean) noexcept;

// out[i] = value where values[i] is present, NaN elsewhere.
BRINDLECAP_CORE_API void broadcast_to_valid(const double* values, double* out, std::int64_t n,
                                            double value) noexcept;

// out[0..n-1] = NaN.
BRINDLECAP_CORE_API void fill_qnan(double* out, std::int64_t n) noexcept;

// Gathers the present values of x[0..n-1] (in index order) into vals and
// their positions into pos; returns their count.
BRINDLECAP_CORE_API std::int64_t gather_present(const double* x, std::int64_t n, double* vals,
                                                std::int64_t* pos) noexcept;

// Copies the present values of x[0..n-1] (in index order) into vals; returns
// their count.
BRINDLECAP_CORE_API std::int64_t copy_present(const double* x, std::int64_t n,
                                              double* vals) noexcept;

// Writes the average 1-based place of each tie group of the c sorted pairs,
// divided by c and times s, at the pairs' positions of out.
BRINDLECAP_CORE_API void assign_average_ranks(const double* vals, const std::int64_t* pos,
                                              std::int64_t c, double* out, double s) noexcept;

}  // namespace brindlecap::ops::xsec
