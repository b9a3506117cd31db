#pragma once
// The sorted window, written once: per column a time-aligned ring of the last
// W inputs (NaN included, so the value that leaves is known when it leaves)
// and an ascending run of the window's valid values, so that every order
// statistic reads its answer by index or by one binary search.
//
// A row's update per column: on a full window a valid slot's old value is
// removed from the run (one copy of it), the new value is written to the
// slot, and a present value is inserted before its equals. Both moves are
// one binary search and one overlapping block move.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "brindlecap/core/ops/rolling/window.hpp"

namespace brindlecap::ops::rolling::sorted {

// The views of one row. Every pointer is the instance's own array, checked by
// the caller: ring and valid of w * n, sorted of n * cap with cap > w, lens
// of n with 0 <= lens[i] <= count <= w, 0 <= pos < w.
struct Runs {
    double* ring;         // slot s of column i at s * n + i
    std::uint8_t* valid;  // 1 where the slot holds a present value
    double* sorted;       // column i's run at i * cap, first lens[i] entries
    std::int64_t* lens;
    std::int64_t n;      // columns
    std::int64_t w;      // window length in rows
    std::int64_t cap;    // run capacity (w + 1)
    std::int64_t pos;    // the slot of this row
    std::int64_t count;  // rows held before this row
};

// The first index whose entry is not less than v: also the number of entries
// strictly below v.
inline std::int64_t lower_bound(const double* r, std::int64_t n, double v) noexcept {
    std::int64_t lo = 0, hi = n;
    while (lo < hi) {
        const std::int64_t mid = (lo + hi) >> 1;
        if (v > r[mid]) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Removes one copy of v (the first entry not less than it); nothing when no
// entry is.
inline void remove(double* r, std::int64_t& n, double v) noexcept {
    const std::int64_t p = lower_bound(r, n, v);
    if (p >= n) return;
    if (p < n - 1) std::memmove(r + p, r + p + 1, sizeof(double) * (std::size_t)(n - 1 - p));
    n -= 1;
}

// Inserts v before its equals. A full run (which valid state never holds)
// takes nothing rather than write past its capacity.
inline void insert(double* r, std::int64_t& n, std::int64_t cap, double v) noexcept {
    if (n >= cap) return;
    const std::int64_t p = lower_bound(r, n, v);
    if (p < n) std::memmove(r + p + 1, r + p, sizeof(double) * (std::size_t)(n - p));
    r[p] = v;
    n += 1;
}

inline void update_row(const Runs& s, const double* x) noexcept {
    double* ring = s.ring + s.pos * s.n;
    std::uint8_t* valid = s.valid + s.pos * s.n;
    const bool full = s.count == s.w;
    for (std::int64_t i = 0; i < s.n; ++i) {
        double* run = s.sorted + i * s.cap;
        std::int64_t len = s.lens[i];
        if (full && valid[i] != 0) remove(run, len, ring[i]);
        const double v = x[i];
        ring[i] = v;
        if (missing(v)) {
            valid[i] = 0;
        } else {
            valid[i] = 1;
            insert(run, len, s.cap, v);
        }
        s.lens[i] = len;
    }
}

enum class Stat {
    median,
    rank,
    signed_rank,
    quantile_linear,
    quantile_nearest,
    inverse_gaussian,
    inverse_cauchy,
    inverse_uniform,
};

// The inverse standard normal CDF by rational approximation (lower tail,
// centre, upper tail), without a refinement step; for 0 < p < 1.
inline double inverse_normal_cdf(double p) noexcept {
    constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                            1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                            6.680131188771972e+01, -1.328068155288572e+01};
    constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                            -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                            3.754408661907416e+00};
    constexpr double low = 0.02425, high = 1.0 - 0.02425;
    if (p < low) {
        const double q = std::sqrt(-2.0 * std::log(p));
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    }
    if (p <= high) {
        const double q = p - 0.5;
        const double r = q * q;
        return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
               (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
    }
    const double q = std::sqrt(-2.0 * std::log(1.0 - p));
    return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
}

inline constexpr double kPi = 3.141592653589793;

// One row of a statistic over the runs (after the row's update: a present
// current value is already in its run). `param` is the quantile fraction or
// the Gaussian scale; `w` the window, for the rank position's margin.
inline void stat_row(Stat stat, const double* sorted, const std::int64_t* lens, std::int64_t cap,
                     const double* x, double* out, std::int64_t n, std::int64_t w,
                     double param) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double a = 1.0 - 2.0 / (double)w;
    const double margin = 1.0 / (double)w;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        const double* r = sorted + i * cap;
        const std::int64_t len = lens[i];
        double o = nan;
        if (missing(v)) {
            out[i] = nan;
            continue;
        }
        switch (stat) {
            case Stat::median:
                if (len > 0) o = (len & 1) ? r[len >> 1] : (r[len / 2 - 1] + r[len / 2]) * 0.5;
                break;
            case Stat::rank:
                if (len > 1) o = (double)lower_bound(r, len, v) / (double)(len - 1);
                break;
            case Stat::signed_rank:
                if (len > 1) {
                    const double mag = std::fabs(v);
                    std::int64_t c = 0;
                    for (std::int64_t j = 0; j < len; ++j) c += std::fabs(r[j]) < mag ? 1 : 0;
                    const double sign = v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0);
                    o = sign * (double)c / (double)(len - 1);
                }
                break;
            case Stat::quantile_linear:
                if (len == 1) {
                    o = r[0];
                } else if (len > 1) {
                    const double at = (double)(len - 1) * param;
                    const auto lo = (std::int64_t)std::floor(at);
                    const auto hi = (std::int64_t)std::ceil(at);
                    if (lo == hi) {
                        o = r[lo];
                    } else {
                        const double frac = at - (double)lo;
                        o = (1.0 - frac) * r[lo] + frac * r[hi];
                    }
                }
                break;
            case Stat::quantile_nearest:
                if (len > 0) {
                    const double at = (double)(len - 1) * param;
                    const double f = std::floor(at);
                    const auto k = (std::int64_t)f + (at - f >= 0.5 ? 1 : 0);
                    o = r[k];
                }
                break;
            case Stat::inverse_gaussian:
            case Stat::inverse_cauchy:
            case Stat::inverse_uniform:
                if (len > 1) {
                    const double u = (double)lower_bound(r, len, v) / (double)(len - 1);
                    const double p = u * a + margin;
                    if (stat == Stat::inverse_gaussian) {
                        o = inverse_normal_cdf(p) * param;
                    } else if (stat == Stat::inverse_cauchy) {
                        o = std::tan((p - 0.5) * kPi);
                    } else {
                        o = p;
                    }
                }
                break;
        }
        out[i] = o;
    }
}

// Whether a restored run is what the ring says: lens[i] equals the number of
// valid slots among the window's rows, the run is ascending, holds no NaN and
// is exactly the multiset of those slots' values. Checked before any kernel
// reads a restored state. `scratch` holds at least w doubles. O(w log w).
inline bool run_matches_ring(const double* ring, const std::uint8_t* valid, const double* run,
                             std::int64_t len, std::int64_t i, std::int64_t n, std::int64_t w,
                             std::int64_t cap, double* scratch) noexcept {
    if (len < 0 || len > w || len >= cap) return false;
    std::int64_t k = 0;
    for (std::int64_t s = 0; s < w; ++s) {
        const std::int64_t cell = s * n + i;
        if (valid[cell] == 0) continue;
        if (missing(ring[cell]) || k >= len) return false;
        scratch[k++] = ring[cell];
    }
    if (k != len) return false;
    for (std::int64_t j = 0; j < len; ++j) {
        if (missing(run[j])) return false;
        if (j > 0 && run[j] < run[j - 1]) return false;
    }
    // The same multiset: the ring's values sorted equal the run entry by
    // entry (as numbers, so 0.0 and -0.0 stand for each other as in the run).
    std::sort(scratch, scratch + len);
    for (std::int64_t j = 0; j < len; ++j)
        if (!(scratch[j] == run[j])) return false;
    return true;
}

}  // namespace brindlecap::ops::rolling::sorted
