#pragma once
// Row updates of the percent-change statistics: per instrument, the percent
// change against the input W rows back (a raw ring of the last W inputs), then
// a rolling statistic of the last W percent changes (a ring of them with a
// count of the valid ones; running sums, sorted runs or scans of the ring).
// Ring row s of instrument i sits at s * n + i; a NaN percent change never
// enters an accumulator.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "brindlecap/core/ops/rolling/order_stat.hpp"
#include "brindlecap/core/ops/rolling/sorted_window.hpp"
#include "brindlecap/core/ops/rolling/window.hpp"

namespace brindlecap::ops::rolling::pct_change {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Stores x in raw ring row pos; with a full ring, pct receives the change
// against the row it replaces (NaN against 0.0, -0.0 included).
inline void pct_change_row(const double* x, double* raw, double* pct, std::int64_t n,
                           std::int64_t pos, bool full) noexcept {
    double* row = raw + pos * n;
    for (std::int64_t i = 0; i < n; ++i) {
        const double old = row[i];
        row[i] = x[i];
        if (full) pct[i] = old == 0.0 ? kNaN : (x[i] - old) / old;
    }
}

// Writes pct into ring row pos, keeping the valid counts; with a full ring
// the replaced row is copied to evicted first.
inline void insert_pct_row(const double* pct, double* ring, std::int64_t* nobs, double* evicted,
                           std::int64_t n, std::int64_t pos, bool full) noexcept {
    double* row = ring + pos * n;
    for (std::int64_t i = 0; i < n; ++i) {
        if (full) {
            evicted[i] = row[i];
            if (!missing(row[i])) --nobs[i];
        }
        if (!missing(pct[i])) ++nobs[i];
        row[i] = pct[i];
    }
}

inline void mean_row(const double* pct, const double* ev, bool has_ev, double* sum,
                     const std::int64_t* nobs, double* out, std::int64_t count,
                     std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        if (has_ev && !missing(ev[i])) sum[i] = sum[i] - ev[i];
        if (!missing(pct[i])) sum[i] = pct[i] + sum[i];
    }
    for (std::int64_t i = 0; i < n; ++i) {
        out[i] = (count < 1 || missing(pct[i]) || nobs[i] < 1) ? kNaN : sum[i] / (double)nobs[i];
    }
}

inline void std_row(const double* pct, const double* ev, bool has_ev, double* sum, double* sq,
                    const std::int64_t* nobs, double* out, std::int64_t count,
                    std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        if (has_ev && !missing(ev[i])) {
            sum[i] = sum[i] - ev[i];
            sq[i] = sq[i] - ev[i] * ev[i];
        }
        if (!missing(pct[i])) {
            sum[i] = pct[i] + sum[i];
            sq[i] = pct[i] * pct[i] + sq[i];
        }
    }
    for (std::int64_t i = 0; i < n; ++i) {
        if (count < 1 || missing(pct[i]) || nobs[i] < 2) {
            out[i] = kNaN;
            continue;
        }
        const double k = (double)nobs[i];
        const double mean = sum[i] / k;
        double var = (sq[i] - (k * mean) * mean) / (k - 1.0);
        if (var < 0.0) var = 0.0;
        const double s = std::sqrt(var);
        out[i] = s == 0.0 ? kNaN : s;
    }
}

// One sorted row of W slots per instrument. A count from a restored state is
// clamped to 0..W and an insertion into a full row is skipped, so no row is
// ever read or written past its W slots.
inline void sorted_row(const double* pct, const double* ev, bool has_ev, double* data,
                       std::int64_t* lens, double* out, std::int64_t n, std::int64_t w,
                       int stat_code) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        double* r = data + i * w;
        std::int64_t c = std::clamp<std::int64_t>(lens[i], 0, w);
        if (has_ev && !missing(ev[i])) sorted::remove(r, c, ev[i]);
        const double p = pct[i];
        if (!missing(p)) sorted::insert(r, c, w, p);
        lens[i] = c;
        out[i] = (missing(p) || c < 1) ? kNaN : order_stat(r, c, stat_code);
    }
}

// Scans of the dense ring (W rows of n); scratch holds W values (median).
inline void dense_row(const double* pct, const double* ring, const std::int64_t* nobs, double* out,
                      std::int64_t count, std::int64_t w, std::int64_t n, int stat_code,
                      double* scratch) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        out[i] = (count < 1 || missing(pct[i]) || nobs[i] < 1)
                     ? kNaN
                     : ring_stat(ring, nullptr, i, n, w, stat_code, scratch);
    }
}

}  // namespace brindlecap::ops::rolling::pct_change
