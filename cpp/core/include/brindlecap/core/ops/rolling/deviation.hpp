#pragma once
// Windowed deviations over a ring of the last W rows: mean and median
// absolute deviations from the window's mean or median, the absolute-to-mean
// ratio, and the scalar change tracking of the previous-change operators.
//
// Layouts: a slot-major ring is (w, n), slot s of column i at s * n + i; a
// sorted window or an instrument-major ring is (n, w), column i's row at
// i * w. Every pointer is the caller's checked array. A sorted length is
// trusted only within 0..w, so a length that does not describe its row can
// give a wrong value but never an access outside the row.

#include <cmath>
#include <cstdint>

#include "brindlecap/core/ops/rolling/two_input.hpp"

namespace brindlecap::ops::rolling::deviation {

using two_input::held;
using two_input::kNaN;
using two_input::lower_bound;
using two_input::missing;
using two_input::sorted_insert;
using two_input::sorted_remove;

struct Ring {
    double* ring;
    std::uint8_t* valid;
    double* sum;
    std::int64_t* nobs;
    std::int64_t n, w, pos, count;
};

// The eviction of slot pos (on a full ring) and the admission of x[i] into
// the running sum and count of column i; a count that falls to 0 leaves the
// sum at exactly 0.0 (no residue of past values in an empty window). Returns
// whether a value was evicted, and its value.
inline bool evict(const Ring& r, std::int64_t i, double& old) noexcept {
    const std::int64_t c = r.pos * r.n + i;
    if (r.count != r.w || !r.valid[c]) return false;
    old = r.ring[c];
    r.sum[i] -= old;
    r.nobs[i] -= 1;
    if (r.nobs[i] == 0) r.sum[i] = 0.0;
    return true;
}

inline bool admit(const Ring& r, std::int64_t i, double v) noexcept {
    const std::int64_t c = r.pos * r.n + i;
    if (missing(v)) {
        r.ring[c] = 0.0;
        r.valid[c] = 0;
        return false;
    }
    r.ring[c] = v;
    r.valid[c] = 1;
    r.sum[i] += v;
    r.nobs[i] += 1;
    return true;
}

inline void ring_update(const Ring& r_in, const double* x) noexcept {
    const Ring r = r_in;  // local: stores cannot move its pointers
    for (std::int64_t i = 0; i < r.n; ++i) {
        double old;
        evict(r, i, old);
        admit(r, i, x[i]);
    }
}

// |x| / mean(|valid window values|).
inline void abs_div_mean_ratio(const Ring& r_in, double* abs_ring, double* sum_abs, const double* x,
                               double* out) noexcept {
    const Ring r = r_in;  // local: stores cannot move its pointers
    for (std::int64_t i = 0; i < r.n; ++i) {
        const std::int64_t c = r.pos * r.n + i;
        double old;
        if (evict(r, i, old)) {
            sum_abs[i] -= abs_ring[c];
            if (r.nobs[i] == 0) sum_abs[i] = 0.0;
        }
        const double v = x[i];
        if (admit(r, i, v)) {
            abs_ring[c] = std::fabs(v);
            sum_abs[i] += std::fabs(v);
        } else {
            abs_ring[c] = 0.0;
        }
        const std::int64_t n = r.nobs[i];
        if (n < 1 || missing(v)) {
            out[i] = kNaN;
            continue;
        }
        const double mean_abs = sum_abs[i] / (double)n;
        if (mean_abs == 0.0) {
            out[i] = kNaN;
            continue;
        }
        const double q = std::fabs(v) / mean_abs;
        out[i] = std::isfinite(q) ? q : kNaN;
    }
}

// (1/n) sum |v - mean| over the valid slots, in slot order.
inline void mean_ad_mean_output(const double* x, const double* ring, const std::uint8_t* valid,
                                const double* sum, const std::int64_t* nobs, double* out,
                                std::int64_t n, std::int64_t w) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t cnt = nobs[i];
        if (cnt <= 0 || missing(x[i])) {
            out[i] = kNaN;
            continue;
        }
        const double m = sum[i] / (double)cnt;
        double s = 0.0;
        for (std::int64_t j = 0; j < w; ++j) {
            const std::int64_t c = j * n + i;
            if (valid[c] == 1) s += std::fabs(ring[c] - m);
        }
        out[i] = s / (double)cnt;
    }
}

// Mean absolute deviation from the median in constant time: sorted values
// and the sum of their lower half give sum |a - median| as
// total - 2 * lower - (middle value when the count is odd).
inline void mean_ad_median_sorted_full(const Ring& r_in, double* sorted, std::int64_t* lens,
                                       double* lower, const double* x, double* out) noexcept {
    const Ring r = r_in;  // local: stores cannot move its pointers
    const std::int64_t w = r.w;
    for (std::int64_t i = 0; i < r.n; ++i) {
        double* row = sorted + i * w;
        double v;
        if (evict(r, i, v)) {
            const std::int64_t len = held(lens[i], w);
            const std::int64_t h = len / 2;
            const std::int64_t k = lower_bound(row, len, v);
            if (k < len) {
                const bool in_lower = k < h;
                if (in_lower) lower[i] -= v;
                for (std::int64_t j = k; j + 1 < len; ++j) row[j] = row[j + 1];
                lens[i] = len - 1;
                if (len % 2 == 0) {
                    if (!in_lower) lower[i] -= row[(len - 1) / 2];
                } else if (len >= 3 && in_lower) {
                    lower[i] += row[(len - 1) / 2 - 1];
                }
                if (len - 1 == 0) lower[i] = 0.0;
            }
        }
        const double xv = x[i];
        if (admit(r, i, xv)) {
            const std::int64_t len = held(lens[i], w);
            if (len < w) {
                const std::int64_t h = len / 2;
                const std::int64_t k = lower_bound(row, len, xv);
                for (std::int64_t j = len; j > k; --j) row[j] = row[j - 1];
                row[k] = xv;
                lens[i] = len + 1;
                if (len % 2 == 1) {
                    lower[i] += k > h ? row[h] : xv;
                } else if (k < h) {
                    lower[i] += xv - row[h];
                }
            }
        }
        const std::int64_t len = held(lens[i], w);
        if (missing(xv) || len < 1) {
            out[i] = kNaN;
            continue;
        }
        double d = r.sum[i] - 2.0 * lower[i];
        if (len % 2 == 1) d -= row[len / 2];
        if (d > -1e-9 && d < 0.0) d = 0.0;
        out[i] = d / (double)len;
    }
}

inline double median_of_sorted(const double* row, std::int64_t len) noexcept {
    return len % 2 == 1 ? row[len / 2] : (row[len / 2 - 1] + row[len / 2]) * 0.5;
}

// The same statistic by a scan of the ring around the sorted window's median
// (updates nothing).
inline void mean_ad_median_sorted_output(const double* x, const double* ring,
                                         const std::uint8_t* valid, const std::int64_t* nobs,
                                         const double* sorted, const std::int64_t* lens,
                                         double* out, std::int64_t n, std::int64_t w) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t cnt = nobs[i];
        const std::int64_t len = held(lens[i], w);
        if (cnt <= 0 || missing(x[i]) || len <= 0) {
            out[i] = kNaN;
            continue;
        }
        const double m = median_of_sorted(sorted + i * w, len);
        double s = 0.0;
        for (std::int64_t j = 0; j < w; ++j) {
            const std::int64_t c = j * n + i;
            if (valid[c] == 1) s += std::fabs(ring[c] - m);
        }
        out[i] = s / (double)cnt;
    }
}

// One row of a slot-major ring with its running sum and sorted window.
inline void sorted_insert_sum(const Ring& r_in, double* sorted, std::int64_t* lens,
                              const double* x) noexcept {
    const Ring r = r_in;  // local: stores cannot move its pointers
    for (std::int64_t i = 0; i < r.n; ++i) {
        double* row = sorted + i * r.w;
        double v;
        if (evict(r, i, v)) sorted_remove(row, lens[i], r.w, v);
        if (admit(r, i, x[i])) sorted_insert(row, lens[i], r.w, x[i]);
    }
}

// The k-th smallest (from 0) of |values[j] - m| over n ascending values,
// without forming them: two runs of ascending deviations walked from the
// split at m, halving the rank still to skip.
inline double kth_abs_deviation_sorted(const double* values, std::int64_t n, double m,
                                       std::int64_t k) noexcept {
    const std::int64_t b = lower_bound(values, n, m);
    std::int64_t dl = 0, dr = 0, r = k;
    while (dl < b) {
        if (dr >= n - b) return m - values[b - 1 - dl - r];
        if (r == 0) {
            const double left = m - values[b - dl - 1];
            const double right = values[b + dr] - m;
            return left <= right ? left : right;
        }
        const std::int64_t h = (r + 1) / 2;
        const std::int64_t sl = h < b - dl ? h : b - dl;
        const std::int64_t sr = h < n - b - dr ? h : n - b - dr;
        const double right = values[b + dr + sr - 1] - m;
        const double left = m - values[b - dl - sl];
        if (right >= left) {
            dl += sl;
            r -= sl;
        } else {
            dr += sr;
            r -= sr;
        }
    }
    return values[b + dr + r] - m;
}

inline double median_abs_deviation(const double* row, std::int64_t len, double m) noexcept {
    const std::int64_t h = len / 2;
    if (len % 2 == 1) return kth_abs_deviation_sorted(row, len, m, h);
    return (kth_abs_deviation_sorted(row, len, m, h - 1) +
            kth_abs_deviation_sorted(row, len, m, h)) *
           0.5;
}

// Median of |v - mean| from the sorted window.
inline void median_ad_mean_sorted_output(const double* x, const double* sum,
                                         const std::int64_t* nobs, const double* sorted,
                                         const std::int64_t* lens, double* out, std::int64_t n,
                                         std::int64_t w) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t len = held(lens[i], w);
        if (nobs[i] < 1 || missing(x[i]) || len < 1) {
            out[i] = kNaN;
            continue;
        }
        const double m = sum[i] / (double)nobs[i];
        out[i] = median_abs_deviation(sorted + i * w, len, m);
    }
}

// The classic median absolute deviation over an instrument-major ring.
inline void median_ad_median_sorted_full(const double* x, double* ring_t, std::uint8_t* valid_t,
                                         std::int64_t* nobs, double* sorted, std::int64_t* lens,
                                         double* out, std::int64_t n, std::int64_t w,
                                         std::int64_t pos, std::int64_t count) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        double* row = sorted + i * w;
        const std::int64_t c = i * w + pos;
        if (count == w && valid_t[c] == 1) {
            nobs[i] -= 1;
            sorted_remove(row, lens[i], w, ring_t[c]);
        }
        const double v = x[i];
        if (missing(v)) {
            ring_t[c] = 0.0;
            valid_t[c] = 0;
        } else {
            ring_t[c] = v;
            valid_t[c] = 1;
            nobs[i] += 1;
            sorted_insert(row, lens[i], w, v);
        }
        const std::int64_t len = held(lens[i], w);
        if (missing(v) || len < 1) {
            out[i] = kNaN;
            continue;
        }
        out[i] = median_abs_deviation(row, len, median_of_sorted(row, len));
    }
}

// Ascending insertion sort (each value moves down past every greater one).
inline void insertion_sort(double* a, std::int64_t n) noexcept {
    for (std::int64_t j = 1; j < n; ++j) {
        const double v = a[j];
        std::int64_t k = j - 1;
        while (k >= 0 && a[k] > v) {
            a[k + 1] = a[k];
            --k;
        }
        a[k + 1] = v;
    }
}

// The same statistic recomputed from the ring with two scratch rows of at
// least w values.
inline void median_ad_median_full(const double* x, double* ring_t, std::uint8_t* valid_t,
                                  std::int64_t* nobs, double* s1, double* s2, double* out,
                                  std::int64_t n, std::int64_t w, std::int64_t pos,
                                  std::int64_t count) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t c = i * w + pos;
        if (count == w && valid_t[c] == 1) nobs[i] -= 1;
        if (missing(x[i])) {
            ring_t[c] = 0.0;
            valid_t[c] = 0;
        } else {
            ring_t[c] = x[i];
            valid_t[c] = 1;
            nobs[i] += 1;
        }
    }
    for (std::int64_t i = 0; i < n; ++i) {
        if (nobs[i] < 1 || missing(x[i])) {
            out[i] = kNaN;
            continue;
        }
        std::int64_t m = 0;
        for (std::int64_t j = 0; j < w; ++j)
            if (valid_t[i * w + j]) s1[m++] = ring_t[i * w + j];
        const std::int64_t cnt = nobs[i] < m ? nobs[i] : m;
        insertion_sort(s1, cnt);
        const double d = median_of_sorted(s1, cnt);
        std::int64_t q = 0;
        for (std::int64_t j = 0; j < w && q < cnt; ++j)
            if (valid_t[i * w + j]) s2[q++] = std::fabs(ring_t[i * w + j] - d);
        insertion_sort(s2, cnt);
        out[i] = median_of_sorted(s2, cnt);
    }
}

// ------------------------------------------------------------------ change tracking

struct Change {
    std::int64_t* per_inst_count;
    double* prev_value;
    double* last_change_value;
    std::int64_t* last_change_timestep;
    std::int64_t* steps_since_change;
};

inline void change_update(const Change& s_in, const double* x, std::int64_t n, std::int64_t w,
                          std::int64_t t) noexcept {
    const Change s = s_in;  // local: stores cannot move its pointers
    for (std::int64_t i = 0; i < n; ++i) {
        if (s.per_inst_count[i] < w) s.per_inst_count[i] += 1;
        const double v = x[i];
        if (missing(v)) continue;
        const double p = s.prev_value[i];
        if (missing(p)) {
            s.prev_value[i] = v;
            s.steps_since_change[i] += 1;
        } else if (v != p) {
            s.last_change_value[i] = p;
            s.last_change_timestep[i] = t;
            s.steps_since_change[i] = 0;
            s.prev_value[i] = v;
        } else {
            s.steps_since_change[i] += 1;
            s.prev_value[i] = v;
        }
    }
}

enum class ChangeOut { value, timesteps, delta };

template <ChangeOut kind>
void change_output(const Change& s_in, const double* x, double* out, std::int64_t n, std::int64_t w,
                   std::int64_t t) noexcept {
    const Change s = s_in;  // local: stores cannot move its pointers
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t at = s.last_change_timestep[i];
        // The age in the wider type cannot overflow for any restored clock.
        const bool reportable =
            !missing(x[i]) && at >= 0 && (long double)t - (long double)at < (long double)w;
        if (!reportable) {
            out[i] = kNaN;
        } else if constexpr (kind == ChangeOut::value) {
            out[i] = s.last_change_value[i];
        } else if constexpr (kind == ChangeOut::timesteps) {
            out[i] = (double)s.steps_since_change[i];
        } else {
            const double lc = s.last_change_value[i];
            out[i] = missing(lc) ? kNaN : x[i] - lc;
        }
    }
}

// ------------------------------------------------------------------ rolling statistics

// A running sum that cancellation leaves within rounding of zero, next to
// the spread of the values it sums (|sum| <= sqrt(n * sum_sq) always), is
// zero: a window whose values cancel must divide by zero, as an exactly zero
// statistic does, not by the rounding residue.
inline constexpr double kCancellation = 1e-13;

inline double cancelled_sum(double sum, double sum_sq, double n) noexcept {
    return std::fabs(sum) <= kCancellation * std::sqrt(n * sum_sq) ? 0.0 : sum;
}

// The sample variance from running sums; a value within rounding of zero
// (a constant window) is zero.
inline double sample_variance(double sum, double sum_sq, std::int64_t count) noexcept {
    const double n = (double)count;
    const double mean = sum / n;
    double v = (sum_sq - n * mean * mean) / (count > 1 ? n - 1.0 : 1.0);
    if (v < 0.0) v = 0.0;
    if (v * n <= kCancellation * sum_sq) v = 0.0;
    return v;
}

struct Stats {
    Ring r;
    double* sum_sq;
    double* sorted;  // null when the sorted window is not kept
    std::int64_t* lens;
};

// One row into the window: ring, flags, running sum and sum of squares,
// count, and (when kept) the sorted row.
inline void stat_insert(const Stats& s_in, const double* x) noexcept {
    const Stats s = s_in;  // local: stores cannot move its pointers
    const Ring& r = s.r;
    for (std::int64_t i = 0; i < r.n; ++i) {
        const std::int64_t c = r.pos * r.n + i;
        if (r.count == r.w && r.valid[c]) {
            const double old = r.ring[c];
            r.sum[i] -= old;
            s.sum_sq[i] -= old * old;
            r.nobs[i] -= 1;
            if (r.nobs[i] == 0) r.sum[i] = s.sum_sq[i] = 0.0;
            if (s.sorted) sorted_remove(s.sorted + i * r.w, s.lens[i], r.w, old);
        }
        const double v = x[i];
        if (missing(v)) {
            r.ring[c] = 0.0;
            r.valid[c] = 0;
            continue;
        }
        r.ring[c] = v;
        r.valid[c] = 1;
        r.sum[i] = v + r.sum[i];
        s.sum_sq[i] = v * v + s.sum_sq[i];
        r.nobs[i] += 1;
        if (s.sorted) sorted_insert(s.sorted + i * r.w, s.lens[i], r.w, v);
    }
}

enum class Stat { mean, sum, std, min, max, median, none };

// Column i's statistic after the row's update (NaN where none exists; the
// mean and sum of an empty window are 0.0).
inline double stat_of(const Stats& s, Stat stat, std::int64_t i) noexcept {
    const std::int64_t n = s.r.nobs[i];
    const double sum = s.r.sum[i];
    const double nd = n > 0 ? (double)n : 1.0;
    switch (stat) {
        case Stat::sum:
            return n > 0 ? cancelled_sum(sum, s.sum_sq[i], nd) : sum;
        case Stat::mean:
            return (n > 0 ? cancelled_sum(sum, s.sum_sq[i], nd) : sum) / nd;
        case Stat::std:
            return n > 1 ? std::sqrt(sample_variance(sum, s.sum_sq[i], n)) : kNaN;
        case Stat::min:
        case Stat::max:
        case Stat::median: {
            const std::int64_t len = held(s.lens[i], s.r.w);
            if (len <= 0) return kNaN;
            const double* row = s.sorted + i * s.r.w;
            if (stat == Stat::min) return row[0];
            if (stat == Stat::max) return row[len - 1];
            return median_of_sorted(row, len);
        }
        default:
            return kNaN;
    }
}

// x / statistic over the window as it stands (no guard on a zero statistic:
// IEEE decides).
inline void ratio_output(const Stats& s, Stat stat, const double* x, double* out) noexcept {
    for (std::int64_t i = 0; i < s.r.n; ++i) {
        const std::int64_t n = s.r.nobs[i];
        const bool ok = !missing(x[i]) && n >= 1 && (stat != Stat::std || n >= 2);
        out[i] = ok ? x[i] / stat_of(s, stat, i) : kNaN;
    }
}

// The row into the window, then x / statistic.
inline void ratio_row(const Stats& s_in, Stat stat, const double* x, double* out) noexcept {
    const Stats s = s_in;  // local: stores cannot move its pointers
    stat_insert(s, x);
    ratio_output(s, stat, x, out);
}

enum class Range {
    max_min,
    mean_max,
    mean_min,
    min_median,
    median_max,
    median_mean,
    min_max_sum_delta_input,
    mean_delta_max_min,
    none
};

// The mean of a column's window lies between its minimum and maximum; a
// running mean that rounding puts outside is brought back, so a constant
// window has no spread at all.
inline double window_mean(const Stats& s, std::int64_t i, double lo, double hi) noexcept {
    double m = s.r.sum[i] / (double)s.r.nobs[i];
    if (m < lo) m = lo;
    if (m > hi) m = hi;
    return m;
}

// The range of each column's window as it stands, from its sorted row.
inline void range_output(const Stats& s, Range kind, const double* x, double* out) noexcept {
    for (std::int64_t i = 0; i < s.r.n; ++i) {
        const std::int64_t len = held(s.lens[i], s.r.w);
        if (missing(x[i]) || s.r.nobs[i] < 1 || len < 1) {
            out[i] = kNaN;
            continue;
        }
        const double* row = s.sorted + i * s.r.w;
        const double lo = row[0], hi = row[len - 1];
        double v;
        switch (kind) {
            case Range::max_min:
                v = hi - lo;
                break;
            case Range::mean_max:
                v = window_mean(s, i, lo, hi) - hi;
                break;
            case Range::mean_min:
                v = window_mean(s, i, lo, hi) - lo;
                break;
            case Range::min_median:
                v = lo - median_of_sorted(row, len);
                break;
            case Range::median_max:
                v = median_of_sorted(row, len) - hi;
                break;
            case Range::median_mean:
                v = median_of_sorted(row, len) - window_mean(s, i, lo, hi);
                break;
            case Range::min_max_sum_delta_input:
                v = (hi + lo) - x[i] * 0.5;
                break;
            case Range::mean_delta_max_min:
                v = window_mean(s, i, lo, hi) - (hi - lo) * 0.5;
                break;
            default:
                v = kNaN;
        }
        out[i] = v;
    }
}

// The row into the window, then the range.
inline void range_row(const Stats& s_in, Range kind, const double* x, double* out) noexcept {
    const Stats s = s_in;  // local: stores cannot move its pointers
    stat_insert(s, x);
    range_output(s, kind, x, out);
}

// Minimum (0), maximum (1) or median (other) of each sorted row.
inline void sorted_output(const double* sorted, const std::int64_t* lens, double* out,
                          std::int64_t n, std::int64_t w, int code) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t len = held(lens[i], w);
        const double* row = sorted + i * w;
        out[i] = len <= 0    ? kNaN
                 : code == 0 ? row[0]
                 : code == 1 ? row[len - 1]
                             : median_of_sorted(row, len);
    }
}

}  // namespace brindlecap::ops::rolling::deviation
