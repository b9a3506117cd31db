#pragma once
// Exponentially weighted moments with skip and renormalise, written once.
// Per column: the decayed weighted sum S of the values, Q of their squares
// and Z of the weights. Every row first decays all three by lambda; a present
// value then adds alpha * v, alpha * v * v and alpha. A missing value adds
// nothing but ages every earlier weight, and every output divides by Z, the
// weight of the values actually seen.
//
// Each operation is rounded on its own, in the order written (the build never
// contracts to fused multiply-add), so outputs are reproducible bit for bit.

#include <cmath>
#include <cstdint>
#include <limits>

#include "brindlecap/core/ops/rolling/window.hpp"

namespace brindlecap::ops::rolling::ewma {

// Below this total weight a column has seen nothing worth renormalising.
inline constexpr double kWeightFloor = 1e-300;
// A corrected variance at or below this is reported as no deviation (NaN).
inline constexpr double kVarianceFloor = 1e-12;

inline double alpha_from_span(std::int32_t window) noexcept {
    return 2.0 / (double)((std::int64_t)window + 1);
}

inline double alpha_from_halflife(std::int32_t window) noexcept {
    return 1.0 - std::exp(-std::log(2.0) / (double)window);
}

// One column's decay and admission (count advanced when given).
inline void step(double v, double alpha, double lambda, double& s, double& z) noexcept {
    s = lambda * s;
    z = lambda * z;
    if (!missing(v)) {
        s = v * alpha + s;
        z = alpha + z;
    }
}

inline void mean_row(const double* x, double* S, double* Z, double* out, std::int64_t n,
                     double alpha, double lambda) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        step(v, alpha, lambda, S[i], Z[i]);
        out[i] = (missing(v) || Z[i] <= kWeightFloor) ? nan : S[i] / Z[i];
    }
}

// A variance by cancellation (mean square less squared mean) that lies
// within rounding of zero relative to the mean square is zero: a constant
// series has no deviation, not the noise of its rounding (which, for values
// like 123.456, can exceed any absolute floor).
inline constexpr double kCancellationTolerance = 1e-13;

// The biased variance of a column after its step (not floored).
inline double biased_variance(double s, double q, double z) noexcept {
    const double m = s / z;
    const double mean_square = q / z;
    const double var = mean_square - m * m;
    if (var <= kCancellationTolerance * mean_square) return 0.0;
    return var;
}

// lambda^(2n) by squaring, lowest bit first.
inline double decay_power(double lambda, std::int64_t n) noexcept {
    std::uint64_t e = 2 * (std::uint64_t)n;
    double result = 1.0, base = lambda;
    while (e != 0) {
        if (e & 1U) result *= base;
        base *= base;
        e >>= 1U;
    }
    return result;
}

// The small-sample correction of a column that has seen `count` values:
// 1 - (1 - lambda^(2 count)) alpha / (2 - alpha).
inline double correction(double alpha, double lambda, std::int64_t count) noexcept {
    const double t = decay_power(lambda, count);
    return 1.0 - (1.0 - t) * alpha / (2.0 - alpha);
}

// The corrections of one row, each computed once per distinct count: the
// columns of a row mostly share a few counts, so a direct-mapped table of
// the counts met so far answers nearly every column without the squaring
// loop (whose branches follow the bits of the count).
class Corrections {
  public:
    static constexpr std::int64_t kSlots = 256;

    // A table of at least min(columns, kSlots) slots, a power of two.
    Corrections(double alpha, double lambda, std::int64_t columns) noexcept
        : alpha_(alpha), lambda_(lambda) {
        std::int64_t size = 1;
        while (size < columns && size < kSlots) size *= 2;
        mask_ = size - 1;
        for (std::int64_t k = 0; k < size; ++k) key_[k] = -1;
    }

    double of(std::int64_t count) noexcept {
        const std::int64_t slot = count & mask_;
        if (key_[slot] != count) {
            key_[slot] = count;
            value_[slot] = correction(alpha_, lambda_, count);
        }
        return value_[slot];
    }

  private:
    double alpha_, lambda_;
    std::int64_t mask_;
    std::int64_t key_[kSlots];
    double value_[kSlots];
};

// One row of the second moment: `debiased` gives the standard deviation with
// the small-sample correction (and counts the values seen), otherwise the
// biased variance.
template <bool debiased>
void second_moment_row(const double* x, double* S, double* Q, double* Z, std::int64_t* count,
                       double* out, std::int64_t n, double alpha, double lambda) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    [[maybe_unused]] Corrections corrections(alpha, lambda, debiased ? n : 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        S[i] = lambda * S[i];
        Q[i] = lambda * Q[i];
        Z[i] = lambda * Z[i];
        const bool absent = missing(v);
        if (!absent) {
            const double w = v * alpha;
            S[i] = w + S[i];
            Q[i] = w * v + Q[i];
            Z[i] = alpha + Z[i];
            if constexpr (debiased) count[i] = count[i] + 1;
        }
        if (absent || Z[i] <= kWeightFloor) {
            out[i] = nan;
            continue;
        }
        double var = biased_variance(S[i], Q[i], Z[i]);
        if constexpr (debiased) {
            if (count[i] < 2) {
                out[i] = nan;
                continue;
            }
            const double u = corrections.of(count[i]);
            if (u > 0.0) var = var / u;
            out[i] = var <= kVarianceFloor ? nan : std::sqrt(var);
        } else {
            out[i] = var;
        }
    }
}

}  // namespace brindlecap::ops::rolling::ewma
