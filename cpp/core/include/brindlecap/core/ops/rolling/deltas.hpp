#pragma once
// Row updates of the delta operators: each instrument's current input against
// its own past. The look-back rows compare it with the input W rows back and
// propagate NaN strictly; the window rows compare it with a statistic (mean,
// order statistic) of the valid values of the last W rows, kept in the
// streaming engine's ring (slot s of instrument i at s * n + i), where a NaN
// input gives NaN and stays out of the window.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "brindlecap/core/ops/rolling/order_stat.hpp"
#include "brindlecap/core/ops/rolling/sorted_window.hpp"
#include "brindlecap/core/ops/rolling/window.hpp"

namespace brindlecap::ops::rolling::deltas {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Delta { pct_change, difference, log_return, log1p_abs_diff, signed_log1p_diff };

template <Delta d>
inline double delta(double a, double b) noexcept {
    if (missing(a) || missing(b)) return kNaN;
    if constexpr (d == Delta::pct_change) {
        return b == 0.0 ? kNaN : (a - b) / b;
    } else if constexpr (d == Delta::difference) {
        return a - b;
    } else if constexpr (d == Delta::log_return) {
        if (b == 0.0) return kNaN;
        const double r = a / b;
        // sign-symmetric: a ratio of opposite signs gives minus the log of
        // its magnitude
        if (r > 0.0) return std::log(r);
        if (r < 0.0) return -std::log(-r);
        return kNaN;
    } else if constexpr (d == Delta::log1p_abs_diff) {
        return std::log1p(std::fabs(a - b));
    } else {
        const double v = a - b;
        if (v > 0.0) return std::log1p(v);
        if (v < 0.0) return -std::log1p(-v);
        return 0.0;
    }
}

template <Delta d>
inline void delta_row(const double* x, const double* old, double* out, std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i) out[i] = delta<d>(x[i], old[i]);
}

// ------------------------------------------------------------------ window kernels

// The slot's flag and value after the eviction test; returns whether a valid
// value left the window (its value in `left`).
template <std::size_t K>
inline bool evict(const Window<K>& r, std::int64_t i, double& left) noexcept {
    const std::int64_t k = r.pos * r.n + i;
    if (r.count == r.w && r.valid[k]) {
        left = r.ring[k];
        --r.nobs[i];
        return true;
    }
    return false;
}

// Writes the row's input into the slot: a valid value is flagged and counted,
// a NaN clears the flag and leaves the slot's old value alone.
template <std::size_t K>
inline bool admit(const Window<K>& r, const double* x, std::int64_t i) noexcept {
    const std::int64_t k = r.pos * r.n + i;
    if (missing(x[i])) {
        r.valid[k] = 0;
        return false;
    }
    r.ring[k] = x[i];
    r.valid[k] = 1;
    ++r.nobs[i];
    return true;
}

// The running sum is the window's one accumulator.
inline void mean_delta_row(const Window<1>& r, const double* x, double* out) noexcept {
    double* rsum = r.acc[0];
    for (std::int64_t i = 0; i < r.n; ++i) {
        double left;
        if (evict(r, i, left)) rsum[i] = rsum[i] - left;
        if (!admit(r, x, i)) {
            out[i] = kNaN;
            continue;
        }
        rsum[i] = x[i] + rsum[i];
        out[i] = r.nobs[i] < 1 ? kNaN : x[i] - rsum[i] / (double)r.nobs[i];
    }
}

// The sorted runs are (n, w): a run never holds more than its w slots (a
// restored count is clamped and an insertion into a full run is skipped).
inline void sorted_delta_row(const Window<0>& r, const double* x, double* out, double* data,
                             std::int64_t* lens, int code) noexcept {
    for (std::int64_t i = 0; i < r.n; ++i) {
        double* run = data + i * r.w;
        std::int64_t c = std::clamp<std::int64_t>(lens[i], 0, r.w);
        double left;
        if (evict(r, i, left)) sorted::remove(run, c, left);
        if (admit(r, x, i)) {
            sorted::insert(run, c, r.w, x[i]);
            out[i] = c < 1 ? kNaN : x[i] - order_stat(run, c, code);
        } else {
            out[i] = kNaN;
        }
        lens[i] = c;
    }
}

// A scan of the window's valid values; scratch holds w values (median only).
inline void scan_delta_row(const Window<0>& r, const double* x, double* out, int code,
                           double* scratch) noexcept {
    for (std::int64_t i = 0; i < r.n; ++i) {
        double left;
        evict(r, i, left);
        out[i] =
            admit(r, x, i) ? x[i] - ring_stat(r.ring, r.valid, i, r.n, r.w, code, scratch) : kNaN;
    }
}

}  // namespace brindlecap::ops::rolling::deltas
