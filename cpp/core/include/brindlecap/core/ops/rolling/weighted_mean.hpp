#pragma once
// Linearly weighted means over a (W, N) ring: the O(1) linear decay (weight W
// for the newest slot, one less per row back) and the bucket means, whose
// effective window per column comes from the column's bucket in the row.
// Missing values take their slot as 0.0, flagged invalid, and the weights are
// renormalised over the valid slots.

#include <cmath>
#include <cstdint>
#include <limits>

#include "brindlecap/core/ops/rolling/window.hpp"

namespace brindlecap::ops::rolling::weighted {

struct LinearViews {
    double* ring;
    std::uint8_t* valid;
    double* wsum;    // sum of weight * value
    double* rsum;    // sum of values (invalid slots hold 0.0)
    double* wvalid;  // sum of the weights of the valid slots
    std::int64_t* pic;
    std::int64_t* nobs;
    std::int64_t n, w, pos, count;
};

// One row of the linear decay. Subtracting the raw sum from the weighted sum
// lowers every slot's weight by one; the slot leaving had weight 1 and so
// drops out of both.
inline void linear_decay_row(const LinearViews& s, const double* x, double* out) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double wd = (double)s.w;
    double* ring = s.ring + s.pos * s.n;
    std::uint8_t* valid = s.valid + s.pos * s.n;
    const bool full = s.count == s.w;
    for (std::int64_t i = 0; i < s.n; ++i) {
        double v = x[i];
        const bool present = !missing(v);
        const double before = (double)s.nobs[i];
        const double old = ring[i];
        if (full) {
            if (valid[i] != 0) s.nobs[i] -= 1;
            if (present) {
                s.wsum[i] = (wd * v + s.wsum[i]) - s.rsum[i];
                s.wvalid[i] = (wd + s.wvalid[i]) - before;
                s.rsum[i] = (v + s.rsum[i]) - old;
                s.nobs[i] += 1;
            } else {
                s.wsum[i] = s.wsum[i] - s.rsum[i];
                s.wvalid[i] = s.wvalid[i] - before;
                s.rsum[i] = s.rsum[i] - old;
                v = 0.0;
            }
        } else {
            s.wsum[i] = s.wsum[i] - s.rsum[i];
            s.wvalid[i] = s.wvalid[i] - before;
            if (present) {
                s.wsum[i] = wd * v + s.wsum[i];
                s.wvalid[i] = wd + s.wvalid[i];
                s.rsum[i] = v + s.rsum[i];
                s.nobs[i] += 1;
            } else {
                v = 0.0;
            }
        }
        ring[i] = v;
        valid[i] = present ? 1 : 0;
        if (s.pic[i] < s.w) s.pic[i] += 1;
        out[i] = (present && s.nobs[i] >= 1 && s.wvalid[i] > 0.0) ? s.wsum[i] / s.wvalid[i] : nan;
    }
}

// The weight total of a column's last `filled` slots from its valid flags:
// how a state saved without it is completed.
inline double linear_weight_total(const std::uint8_t* valid, std::int64_t i, std::int64_t n,
                                  std::int64_t w, std::int64_t head, std::int64_t filled) noexcept {
    double total = 0.0;
    for (std::int64_t k = 0; k < filled; ++k) {
        std::int64_t idx = (head - filled + k + w) % w;
        if (idx < 0) idx += w;
        if (valid[idx * n + i] != 0) total += (double)(w - filled + k + 1);
    }
    return total;
}

enum class BucketMode { linear, exponential };

struct BucketViews {
    double* ring;
    std::uint8_t* valid;
    std::int64_t* pic;
    std::int64_t* nobs;
    std::int64_t n, w, window_min, pos, count;
};

// Rounds half away from zero.
inline double round_half_away(double r) noexcept { return std::round(r); }

// One row of a bucket mean. The row's buckets decide, for each column, an
// effective window B in [window_min, W]; a row whose buckets do not describe
// a layout (none present, below 1, above the column count, or a window_min
// outside [1, W]) passes each present value through as the mean of itself.
inline void bucket_row(BucketMode mode, const BucketViews& s, const double* x,
                       const double* buckets, double* out, double scale) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    bool any = false;
    for (std::int64_t j = 0; j < s.n; ++j) {
        const double b = buckets[j];
        if (missing(b)) continue;
        any = true;
        lo = b < lo ? b : lo;
        hi = b > hi ? b : hi;
    }
    const bool usable =
        any && lo >= 1.0 && hi <= (double)s.n && s.window_min >= 1 && s.window_min <= s.w;
    const double top = usable ? std::trunc(hi) : 1.0;
    if (s.n <= 0) return;
    const double L = std::log(scale);
    const double D = 1.0 - std::exp(-L);
    const double wd = (double)s.w, wmin = (double)s.window_min;
    double* ring = s.ring + s.pos * s.n;
    std::uint8_t* valid = s.valid + s.pos * s.n;
    for (std::int64_t j = 0; j < s.n; ++j) {
        const double v = x[j];
        const double b = buckets[j];
        const bool present = !missing(v) && !missing(b);
        if (s.count == s.w && valid[j] == 1) s.nobs[j] -= 1;
        if (present) {
            ring[j] = v;
            valid[j] = 1;
            s.nobs[j] += 1;
        } else {
            ring[j] = 0.0;
            valid[j] = 0;
        }
        if (s.pic[j] < s.w) s.pic[j] += 1;
        const std::int64_t p = s.pic[j] < 0 ? 0 : s.pic[j];
        if (!usable) {
            out[j] = present ? v : nan;
            continue;
        }
        if (!present) {
            out[j] = nan;
            continue;
        }
        std::int64_t B;
        double r;
        if (mode == BucketMode::linear) {
            r = ((wmin - wd) / top) * b + wd;
        } else if (scale <= 0.0 || D == 0.0) {
            r = wd;
        } else {
            const double e = std::exp((-(L / top)) * b);
            const double f = 1.0 - (1.0 - e) / D;
            r = f * (wd - wmin) + wmin;
        }
        if (std::isnan(r)) {
            B = s.window_min;
        } else {
            const double rr = round_half_away(r);
            B = rr < wmin ? s.window_min : (rr > wd ? s.w : (std::int64_t)rr);
        }
        const std::int64_t m = B < p ? B : p;
        double sum = 0.0, total = 0.0;
        for (std::int64_t k = 0; k < m; ++k) {
            const std::int64_t slot = ((s.pos - m + 1 + k) % s.w + s.w) % s.w;
            const std::int64_t cell = slot * s.n + j;
            if (s.valid[cell] == 1) {
                const double wt = (double)(B - m + 1 + k);
                sum += wt * s.ring[cell];
                total += wt;
            }
        }
        out[j] = total > 0.0 ? sum / total : nan;
    }
}

}  // namespace brindlecap::ops::rolling::weighted
