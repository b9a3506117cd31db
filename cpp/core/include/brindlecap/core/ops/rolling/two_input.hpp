#pragma once
// The two-input window, written once: per column a ring of the last W rows
// of two inputs A and B, kept under pairwise validity (a row counts for the
// cross-moments only when both are present) and per input, with running
// sums and counts over it. Invalid slots hold 0.0, so evicting them
// subtracts nothing. The statistics read the running sums, the window scans
// read the rings.
//
// Every pointer is the caller's checked array: rings of w * n values (slot s
// of column i at s * n + i), per-column arrays of n values; 0 <= pos < w and
// 0 <= count <= w.

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "brindlecap/core/export.hpp"
#include "brindlecap/core/ops/rolling/window.hpp"
#include "brindlecap/core/row_protocol.hpp"

namespace brindlecap::ops::rolling::two_input {

using ::brindlecap::ops::kNaN;
using ::brindlecap::ops::rolling::missing;

// The variance floor of the statistics: a variance at or below it is no
// variance (a constant input).
inline constexpr double kEps = 1e-12;

struct Window {
    double* ring_a;            // A where the pair is valid, else 0.0
    double* ring_b;            // B where the pair is valid, else 0.0
    std::uint8_t* valid_pair;  // 1 where both were present
    double* raw_a;             // A where present, else 0.0
    double* raw_b;             // B where present, else 0.0
    std::uint8_t* valid_a;
    std::uint8_t* valid_b;
    double* sum_a;  // pair sums
    double* sum_b;
    double* sum_sq_a;
    double* sum_sq_b;
    double* sum_ab;
    double* sum_ab2;
    double* sum_ab3;
    double* sum_b3;
    double* sum_a_ind;  // per-input sums
    double* sum_b_ind;
    std::int64_t* nobs_a;
    std::int64_t* nobs_b;
    std::int64_t* nobs_pair;
    std::int64_t n;
    std::int64_t w;
    std::int64_t pos;    // the slot of this row
    std::int64_t count;  // rows held before this row
};

// One row enters the window (eviction of the oldest on a full ring first).
// The products removed are formed from the stored values exactly as they were
// formed when added, so each subtraction removes what was once added. A count
// that falls to 0 leaves its sums at exactly 0.0: an empty window must not
// carry the rounding residue of its past into the next values.
// Columns first..last-1 of the row; `a` and `b` are the whole row.
inline void evict_insert_columns(const Window& s, const double* __restrict a,
                                 const double* __restrict b, std::int64_t first,
                                 std::int64_t last) noexcept {
    // Every array into a local restrict pointer: a store through one of them
    // can then not be taken to change another pointer, so nothing is
    // reloaded per column.
    const std::int64_t base = s.pos * s.n;
    double* __restrict ring_a = s.ring_a + base;
    double* __restrict ring_b = s.ring_b + base;
    std::uint8_t* __restrict vpair = s.valid_pair + base;
    double* __restrict raw_a = s.raw_a + base;
    double* __restrict raw_b = s.raw_b + base;
    std::uint8_t* __restrict va = s.valid_a + base;
    std::uint8_t* __restrict vb = s.valid_b + base;
    double* __restrict sa = s.sum_a;
    double* __restrict sb = s.sum_b;
    double* __restrict saa = s.sum_sq_a;
    double* __restrict sbb = s.sum_sq_b;
    double* __restrict sab = s.sum_ab;
    double* __restrict sab2 = s.sum_ab2;
    double* __restrict sab3 = s.sum_ab3;
    double* __restrict sb3 = s.sum_b3;
    double* __restrict sai = s.sum_a_ind;
    double* __restrict sbi = s.sum_b_ind;
    std::int64_t* __restrict na = s.nobs_a;
    std::int64_t* __restrict nb = s.nobs_b;
    std::int64_t* __restrict np = s.nobs_pair;
    const bool full = s.count == s.w;
    for (std::int64_t i = first; i < last; ++i) {
        if (full) {
            const double x0 = ring_a[i], y0 = ring_b[i];
            sa[i] -= x0;
            sb[i] -= y0;
            saa[i] -= x0 * x0;
            sbb[i] -= y0 * y0;
            sab[i] -= y0 * x0;
            sab2[i] -= (y0 * y0) * x0;
            sab3[i] -= ((y0 * y0) * x0) * y0;
            sb3[i] -= (y0 * y0) * y0;
            if (vpair[i]) np[i] -= 1;
            sai[i] -= raw_a[i];
            sbi[i] -= raw_b[i];
            if (va[i]) na[i] -= 1;
            if (vb[i]) nb[i] -= 1;
            if (np[i] == 0) {
                sa[i] = sb[i] = saa[i] = sbb[i] = 0.0;
                sab[i] = sab2[i] = sab3[i] = sb3[i] = 0.0;
            }
            if (na[i] == 0) sai[i] = 0.0;
            if (nb[i] == 0) sbi[i] = 0.0;
        }
        const double x = a[i], y = b[i];
        const bool xa = missing(x), ya = missing(y);
        if (xa || ya) {
            ring_a[i] = 0.0;
            ring_b[i] = 0.0;
            vpair[i] = 0;
        } else {
            ring_a[i] = x;
            ring_b[i] = y;
            vpair[i] = 1;
            sa[i] += x;
            sb[i] += y;
            saa[i] += x * x;
            sbb[i] += y * y;
            sab[i] += y * x;
            sab2[i] += x * (y * y);
            sab3[i] += (x * (y * y)) * y;
            sb3[i] += y * (y * y);
            np[i] += 1;
        }
        if (xa) {
            raw_a[i] = 0.0;
            va[i] = 0;
        } else {
            raw_a[i] = x;
            va[i] = 1;
            sai[i] += x;
            na[i] += 1;
        }
        if (ya) {
            raw_b[i] = 0.0;
            vb[i] = 0;
        } else {
            raw_b[i] = y;
            vb[i] = 1;
            sbi[i] += y;
            nb[i] += 1;
        }
    }
}

inline void evict_insert(const Window& s, const double* a, const double* b) noexcept {
    evict_insert_columns(s, a, b, 0, s.n);
}

// The statistics of the simple regression of A on B, by code.
enum class Stat : int {
    covariance = 0,
    correlation = 1,
    beta = 2,
    alpha = 3,
    fitted = 4,
    residual = 5,
    r_squared = 6,
    projection = 7,
    neutralized = 8,
};

struct PairSums {
    const double* sum_a;
    const double* sum_b;
    const double* sum_sq_a;
    const double* sum_sq_b;
    const double* sum_ab;
    const std::int64_t* nobs_pair;
};

inline double floored_variance(double v) noexcept {
    if (v < 0.0) v = 0.0;
    if (v <= kEps) v = 0.0;
    return v;
}

// One statistic per column from the pair sums, in the fixed order of
// operations (sample moments, denominator n - 1).
template <Stat stat>
void regression_stat_of(const PairSums& ps, const double* __restrict a, const double* __restrict b,
                        double* __restrict out, std::int64_t n_cols) noexcept {
    const PairSums p = ps;  // a local copy: stores to `out` cannot move its pointers
    for (std::int64_t i = 0; i < n_cols; ++i) {
        const std::int64_t cnt = p.nobs_pair[i];
        const double x = a[i], y = b[i];
        if (cnt < 2 || missing(x) || missing(y)) {
            out[i] = kNaN;
            continue;
        }
        const double n = (double)cnt;
        const double mean_a = p.sum_a[i] / n;
        const double mean_b = p.sum_b[i] / n;
        double var_a = (p.sum_sq_a[i] - (mean_a * n) * mean_a) / (n - 1.0);
        double var_b = (p.sum_sq_b[i] - (mean_b * n) * mean_b) / (n - 1.0);
        const double cov = (p.sum_ab[i] - (mean_a * n) * mean_b) / (n - 1.0);
        var_a = floored_variance(var_a);
        var_b = floored_variance(var_b);
        const double s = std::sqrt(var_b) * std::sqrt(var_a);
        const double beta = var_b > 0.0 ? cov / var_b : kNaN;
        const double alpha = mean_a - beta * mean_b;
        double r;
        if constexpr (stat == Stat::covariance) r = cov;
        if constexpr (stat == Stat::correlation) r = s > 0.0 ? cov / s : kNaN;
        if constexpr (stat == Stat::beta) r = beta;
        if constexpr (stat == Stat::alpha) r = alpha;
        if constexpr (stat == Stat::fitted) r = alpha + beta * y;
        if constexpr (stat == Stat::residual) r = x - (beta * y + alpha);
        if constexpr (stat == Stat::r_squared) {
            const double c = cov / s;
            r = s > 0.0 ? c * c : kNaN;
        }
        if constexpr (stat == Stat::projection) r = beta * y;
        if constexpr (stat == Stat::neutralized) r = x - beta * y;
        out[i] = r;
    }
}

// Calls f(std::integral_constant<Stat, stat>{}) for the statistic of `code`
// and returns true; false, nothing called, for a code outside 0..8.
template <class F>
bool with_stat(int code, F&& f) {
    return [&]<int... I>(std::integer_sequence<int, I...>) {
        return ((code == I ? (f(std::integral_constant<Stat, Stat(I)>{}), true) : false) || ...);
    }(std::make_integer_sequence<int, 9>{});
}

// The same by code; a code outside 0..8 gives NaN everywhere.
inline void regression_stat(int code, const PairSums& p, const double* a, const double* b,
                            double* out, std::int64_t n_cols) noexcept {
    const bool known = with_stat(
        code, [&](auto stat) { regression_stat_of<decltype(stat)::value>(p, a, b, out, n_cols); });
    if (!known)
        for (std::int64_t i = 0; i < n_cols; ++i) out[i] = kNaN;
}

// The row step of the regression statistics: the row enters the window
// (evict_insert), then `stat` is read from the pair sums for every column
// (regression_stat). Both run over one block of columns at a time, so the
// block's sums are still in cache when they are read; each column's result
// is the one the two passes over the whole row give. A code outside 0..8
// enters the row and gives NaN.
BRINDLECAP_CORE_API void regression_row(int stat, const Window& s, const double* a, const double* b,
                                        double* out) noexcept;

enum class Scan { coskewness, cokurtosis };

// The co-moment scans: means from the running pair sums, then one pass over
// the ring's valid pairs, oldest slot first, for the centred products
// (population moments).
template <Scan scan>
void co_moment_scan(const Window& s_in, std::int64_t n_cols, double* out) noexcept {
    const Window s = s_in;  // local: stores cannot move its pointers
    const std::int64_t cur = s.pos * s.n;
    for (std::int64_t i = 0; i < n_cols; ++i) {
        const std::int64_t cnt = s.nobs_pair[i];
        if (cnt < 3 || s.valid_pair[cur + i] == 0) {
            out[i] = kNaN;
            continue;
        }
        const double n = (double)cnt;
        const double mean_a = s.sum_a[i] / n;
        const double mean_b = s.sum_b[i] / n;
        double s_aa = 0.0, s_bb = 0.0, s_ab = 0.0;
        for (std::int64_t j = 0; j < s.w; ++j) {
            const std::int64_t c = j * s.n + i;
            if (!s.valid_pair[c]) continue;
            const double da = s.ring_a[c] - mean_a;
            const double db = s.ring_b[c] - mean_b;
            s_aa += da * da;
            if constexpr (scan == Scan::coskewness) {
                s_ab += (db * da) * db;
            } else {
                s_ab += ((db * da) * db) * db;
            }
            s_bb += db * db;
        }
        double den;
        if constexpr (scan == Scan::coskewness) {
            den = std::sqrt(s_aa / n) * (s_bb / n);
        } else {
            den = std::sqrt(s_aa / n) * std::sqrt(s_bb / n) * (s_bb / n);
        }
        out[i] = den <= kEps ? kNaN : (s_ab / n) / den;
    }
}

// mean(A) / mean(B), each over its own present values in the window.
inline void mean_ratio(const Window& s_in, const double* a, const double* b, double* out,
                       std::int64_t n_cols) noexcept {
    const Window s = s_in;  // local: stores cannot move its pointers
    for (std::int64_t i = 0; i < n_cols; ++i) {
        const std::int64_t na = s.nobs_a[i], nb = s.nobs_b[i];
        const double mean_a = s.sum_a_ind[i] / (na > 0 ? (double)na : 1.0);
        const double mean_b = s.sum_b_ind[i] / (nb > 0 ? (double)nb : 1.0);
        const double ratio = mean_b != 0.0 ? mean_a / mean_b : kNaN;
        const bool invalid = na < 1 || nb < 1 || missing(a[i]) || missing(b[i]);
        out[i] = invalid ? kNaN : ratio;
    }
}

// ------------------------------------------------------------------ sorted caches

// A row of at most `cap` ascending values and its length. Insertion puts a
// value in front of equal ones; removal takes one copy out. A length outside
// 0..cap is never produced and never trusted: insertion into a full row and
// removal from an empty one do nothing.
inline std::int64_t lower_bound(const double* row, std::int64_t len, double v) noexcept {
    std::int64_t lo = 0, hi = len;
    while (lo < hi) {
        const std::int64_t mid = (lo + hi) / 2;
        if (v > row[mid]) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// A length as far as it can be trusted for reading a row of `cap` values.
inline std::int64_t held(std::int64_t len, std::int64_t cap) noexcept {
    return len < 0 ? 0 : (len > cap ? cap : len);
}

inline void sorted_insert(double* row, std::int64_t& len, std::int64_t cap, double v) noexcept {
    if (len < 0 || len >= cap) return;
    const std::int64_t p = lower_bound(row, len, v);
    for (std::int64_t k = len; k > p; --k) row[k] = row[k - 1];
    row[p] = v;
    len += 1;
}

inline void sorted_remove(double* row, std::int64_t& len, std::int64_t cap, double v) noexcept {
    if (len <= 0 || len > cap) return;
    const std::int64_t p = lower_bound(row, len, v);
    if (p >= len) return;
    for (std::int64_t k = p; k + 1 < len; ++k) row[k] = row[k + 1];
    len -= 1;
}

struct SortedCaches {
    double* sorted_a;  // (n, w): row i is column i's ascending values
    double* sorted_b;
    std::int64_t* len_a;
    std::int64_t* len_b;
};

// The rank AM-GM delta row: each input's own window (the pair view is not
// touched), its ascending cache, and sqrt(ra rb) - (ra + rb) / 2 of the
// current values' time-series ranks.
inline void amgm_rank_delta(const Window& s_in, const SortedCaches& c, const double* a,
                            const double* b, double* out, std::int64_t n_cols) noexcept {
    const Window s = s_in;  // local: stores cannot move its pointers
    const bool full = s.count == s.w;
    const std::int64_t base = s.pos * s.n;
    for (std::int64_t i = 0; i < n_cols; ++i) {
        const std::int64_t cell = base + i;
        double* ra_row = c.sorted_a + i * s.w;
        double* rb_row = c.sorted_b + i * s.w;
        if (full) {
            if (s.valid_a[cell]) {
                const double old = s.raw_a[cell];
                s.sum_a_ind[i] -= old;
                s.nobs_a[i] -= 1;
                sorted_remove(ra_row, c.len_a[i], s.w, old);
            }
            if (s.valid_b[cell]) {
                const double old = s.raw_b[cell];
                s.sum_b_ind[i] -= old;
                s.nobs_b[i] -= 1;
                sorted_remove(rb_row, c.len_b[i], s.w, old);
            }
        }
        const double x = a[i], y = b[i];
        const bool xa = missing(x), ya = missing(y);
        if (xa) {
            s.raw_a[cell] = 0.0;
            s.valid_a[cell] = 0;
        } else {
            s.raw_a[cell] = x;
            s.valid_a[cell] = 1;
            s.sum_a_ind[i] = x + s.sum_a_ind[i];
            s.nobs_a[i] += 1;
            sorted_insert(ra_row, c.len_a[i], s.w, x);
        }
        if (ya) {
            s.raw_b[cell] = 0.0;
            s.valid_b[cell] = 0;
        } else {
            s.raw_b[cell] = y;
            s.valid_b[cell] = 1;
            s.sum_b_ind[i] = y + s.sum_b_ind[i];
            s.nobs_b[i] += 1;
            sorted_insert(rb_row, c.len_b[i], s.w, y);
        }
        if (s.nobs_a[i] < 2 || s.nobs_b[i] < 2 || xa || ya) {
            out[i] = kNaN;
            continue;
        }
        const std::int64_t la = lower_bound(ra_row, held(c.len_a[i], s.w), x);
        const std::int64_t lb = lower_bound(rb_row, held(c.len_b[i], s.w), y);
        const double ra = (double)la / (double)(s.nobs_a[i] - 1);
        const double rb = (double)lb / (double)(s.nobs_b[i] - 1);
        out[i] = std::sqrt(ra * rb) - (ra + rb) * 0.5;
    }
}

}  // namespace brindlecap::ops::rolling::two_input
