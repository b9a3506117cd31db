#pragma once
// Row kernels of the limit operators: per column only a held output, a held
// input and a seeded flag, so a row costs constant time per column. Plain
// loops over raw arrays; they touch no interpreter object and can run without
// the interpreter lock.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace brindlecap::ops::limits {

// A missing value is a NaN, told from its bits: the modules are built with
// fast floating-point optimisation, under which a self-comparison is unsafe.
inline bool missing(double v) noexcept {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL && (b & 0x000fffffffffffffULL);
}

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Relative change of v against ref; a zero reference gives +inf, -inf or NaN
// by the sign of v instead of a division by zero.
inline double relative(double v, double ref) noexcept {
    if (ref != 0.0) return (v - ref) / ref;
    if (v > 0.0) return kInf;
    if (v < 0.0) return -kInf;
    return kNaN;
}

// One row of the relative-change operators. The change is that of the input
// against the reference (one input) or of the driver b against its previous
// value (dependent). A dead band holds the reference while the change stays
// within `threshold` and otherwise follows the input or scales the reference
// by 1 +/- `step`; a rate limit scales the reference only beyond `threshold`.
// A missing input counts as 0.0 for the state and is emitted as NaN.
template <bool dependent, bool rate>
int relative_row(const double* x, const double* b, double* prev_output, double* prev_input,
                 double* prev_aux, std::uint8_t* initialized, double* out, std::int64_t n,
                 double threshold, double step, int limit_change, int actual_pos) noexcept {
    const double up = step + 1.0, down = 1.0 - step;
    for (std::int64_t j = 0; j < n; ++j) {
        double v = x[j];
        bool miss = missing(v);
        if (miss) v = 0.0;
        double y = 0.0;
        if (dependent) {
            y = b[j];
            if (missing(y)) {
                miss = true;
                y = 0.0;
            }
        }
        double res;
        if (initialized[j] == 0) {
            initialized[j] = 1;
            res = v;
        } else {
            double ref = actual_pos ? prev_output[j] : prev_input[j];
            if (missing(ref)) ref = 0.0;
            double p;
            if (dependent) {
                double q = prev_aux[j];
                if (missing(q)) q = 0.0;
                p = relative(y, q);
            } else {
                p = relative(v, ref);
            }
            if (rate) {
                res = (!missing(p) && std::fabs(p) > threshold) ? (p > 0.0 ? ref * up : ref * down)
                                                                : v;
            } else if (!missing(p) && threshold >= std::fabs(p)) {
                res = ref;
            } else if (!limit_change) {
                res = v;
            } else {
                res = p > 0.0 ? ref * up : ref * down;
            }
        }
        prev_input[j] = v;
        if (dependent) prev_aux[j] = y;
        prev_output[j] = res;
        out[j] = miss ? kNaN : res;
    }
    return 0;
}

// Blend of the input with the previous raw input; a column's first row is NaN.
inline void lag_blend_row(const double* x, double* prev_input, std::uint8_t* initialized,
                          double* out, std::int64_t n, double factor) noexcept {
    const double keep = 1.0 - factor;
    for (std::int64_t j = 0; j < n; ++j) {
        double v = x[j];
        const bool miss = missing(v);
        if (miss) v = 0.0;
        double y;
        if (initialized[j] == 0) {
            initialized[j] = 1;
            y = kNaN;
        } else {
            y = keep * prev_input[j] + v * factor;
        }
        prev_input[j] = v;
        out[j] = miss ? kNaN : y;
    }
}

// Weight of the current input for a bucket, along a straight line or an
// exponential curve from `factor` (bucket 0) to `factor_min` (top bucket).
struct BucketCurve {
    double factor, factor_min, k, norm, scaling;
    std::int32_t count;
    bool exponential;

    double weight(double q) const noexcept {
        if (!exponential) {
            if (count > 1) return (factor_min - factor) / (double)(count - 1) * q + factor;
            return factor;
        }
        if (count <= 1 || scaling <= 0.0 || norm == 0.0) return factor;
        const double s = std::exp(-(k / (double)(count - 1)) * q);
        return (1.0 - (1.0 - s) / norm) * (factor - factor_min) + factor_min;
    }
};

inline void bucket_lag_row(const double* x, const double* buckets, double* prev_input,
                           std::uint8_t* initialized, double* out, std::int64_t n, double factor,
                           double factor_min, double scaling, std::int32_t count,
                           bool exponential) noexcept {
    if (n <= 0) return;
    const double k = std::log(scaling);
    const BucketCurve c{factor, factor_min, k, 1.0 - std::exp(-k), scaling, count, exponential};
    for (std::int64_t j = 0; j < n; ++j) {
        double v = x[j];
        const double q = buckets[j];
        const bool miss = missing(v) || missing(q);
        if (missing(v)) v = 0.0;
        if (initialized[j] == 0) {
            initialized[j] = 1;
            out[j] = kNaN;
        } else if (miss) {
            out[j] = kNaN;
        } else if (q < 1.0) {
            out[j] = v;
        } else {
            const double w = c.weight(q);
            out[j] = (1.0 - w) * prev_input[j] + v * w;
        }
        prev_input[j] = v;
    }
}

// Absolute-distance hold; a missing input freezes the column.
inline void hold_row(const double* x, double* prev_output, std::uint8_t* initialized, double* out,
                     std::int64_t n, double limit) noexcept {
    for (std::int64_t j = 0; j < n; ++j) {
        const double v = x[j];
        if (missing(v)) {
            out[j] = kNaN;
            continue;
        }
        double y;
        if (initialized[j] == 0) {
            initialized[j] = 1;
            y = v;
        } else {
            double h = prev_output[j];
            const bool held_missing = missing(h);
            if (held_missing) h = 0.0;
            if (limit >= std::fabs(v - h)) {
                y = held_missing ? kNaN : h;
            } else {
                y = v;
            }
        }
        prev_output[j] = y;
        out[j] = y;
    }
}

// lo when lo > v, hi when v > hi, else v (a NaN v passes through).
inline double clip(double v, double lo, double hi) noexcept {
    if (lo > v) return lo;
    if (v > hi) return hi;
    return v;
}

enum class Step { level, change, change_bounded, change_asymmetric, rate };

// Level and step clips over caller-owned arrays; a missing input leaves the
// column's held value and flag as they are. With a driver b the limits `a`
// (and, for the rate clamp, `b2`) are scaled by |b| per column.
template <Step kind, bool driven>
void clip_row(const double* x, const double* drv, double* prev, std::uint8_t* init, double* out,
              std::int64_t n, double a0, double b0) noexcept {
    for (std::int64_t j = 0; j < n; ++j) {
        const double v = x[j];
        if (missing(v) || (driven && missing(drv[j]))) {
            out[j] = kNaN;
            continue;
        }
        double a = a0, b = b0;
        if (driven) {
            const double m = std::fabs(drv[j]);
            a = m * a0;
            if (kind == Step::rate) b = m * b0;
        }
        double y;
        if (kind == Step::level) {
            y = clip(v, -a, a);
        } else if (kind == Step::rate) {
            const double c = clip(v, -a, a);
            y = init[j] == 0 ? c : prev[j] + clip(c - prev[j], -b, b);
        } else if (init[j] == 0) {
            y = kind == Step::change_bounded ? clip(v, -b, b) : v;
        } else {
            const double p = prev[j];
            if (kind == Step::change) {
                y = p + clip(v - p, -a, a);
            } else if (kind == Step::change_bounded) {
                y = clip(p + clip(v - p, -a, a), -b, b);
            } else {
                y = p + clip(v - p, -b, a);  // a: largest rise, b: largest fall
            }
        }
        out[j] = y;
        prev[j] = y;
        init[j] = 1;
    }
}

// Exponential smoothing over caller-owned arrays (prev holds the previous
// output); a missing input leaves the column as it is.
inline void smooth_row(const double* x, double* prev, std::uint8_t* init, double* out,
                       std::int64_t n, double factor) noexcept {
    const double keep = 1.0 - factor;
    for (std::int64_t j = 0; j < n; ++j) {
        const double v = x[j];
        if (missing(v)) {
            out[j] = kNaN;
            continue;
        }
        const double y = init[j] == 0 ? v : keep * prev[j] + v * factor;
        out[j] = y;
        prev[j] = y;
        init[j] = 1;
    }
}

}  // namespace brindlecap::ops::limits
