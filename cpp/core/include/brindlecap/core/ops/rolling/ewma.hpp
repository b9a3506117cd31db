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

#include "brindlecap/core/export.hpp"
#include "brindlecap/core/ops/rolling/window.hpp"

namespace brindlecap::ops::rolling::ewma {

// The second moment's step also runs on four lanes, inlined into the row
// built for AVX2 (never called across another vector ABI).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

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

// The biased variance of a column after its step (not floored); T a double
// or four lanes.
template <class T>
[[gnu::always_inline]] inline T biased_variance(T s, T q, T z) noexcept {
    const T m = s / z;
    const T mean_square = q / z;
    const T var = mean_square - m * m;
    return pick(var <= kCancellationTolerance * mean_square, splat<T>(0.0), var);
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

// One column's (or four lanes') step and second moment: `debiased` gives the
// standard deviation with the small-sample correction (and counts the values
// seen), otherwise the biased variance. `correction_of(count)` gives the
// correction of each count. Every case is computed and the undefined ones
// chosen away at the end, so the step has no branch.
template <bool debiased, class T, class C, class Correction>
[[gnu::always_inline]] inline T second_moment(T v, T& S, T& Q, T& Z, C& count, double alpha,
                                              double lambda, Correction&& correction_of) noexcept {
    S = lambda * S;
    Q = lambda * Q;
    Z = lambda * Z;
    const auto absent = v != v;
    const T w = v * alpha;
    S = pick(absent, S, w + S);
    Q = pick(absent, Q, w * v + Q);
    Z = pick(absent, Z, alpha + Z);
    const auto undefined = absent | (Z <= kWeightFloor);
    const T nan = splat<T>(std::numeric_limits<double>::quiet_NaN());
    T var = biased_variance(S, Q, Z);
    if constexpr (debiased) {
        count = pick(absent, count, count + 1);
        const T u = correction_of(count);
        var = pick(u > 0.0, var / u, var);
        const T r = pick(var <= kVarianceFloor, nan, root(var));
        return pick(undefined | (count < 2), nan, r);
    } else {
        return pick(undefined, nan, var);
    }
}

// The row four columns a step, for processors with AVX2 (the same bits as
// the column step).
BRINDLECAP_CORE_API void second_moment_lanes(bool debiased, const double* x, double* S, double* Q,
                                             double* Z, std::int64_t* count, double* out,
                                             std::int64_t n, double alpha, double lambda) noexcept;

// One row of the second moment (see second_moment).
template <bool debiased>
void second_moment_row(const double* x, double* S, double* Q, double* Z, std::int64_t* count,
                       double* out, std::int64_t n, double alpha, double lambda) noexcept {
#if BRINDLECAP_AVX2_KERNELS
    if (elementwise::avx2::available())
        return second_moment_lanes(debiased, x, S, Q, Z, count, out, n, alpha, lambda);
#endif
    [[maybe_unused]] Corrections corrections(alpha, lambda, debiased ? n : 0);
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t seen = debiased ? count[i] : 0;
        out[i] = second_moment<debiased>(x[i], S[i], Q[i], Z[i], seen, alpha, lambda,
                                         [&](std::int64_t c) { return corrections.of(c); });
        if constexpr (debiased) count[i] = seen;
    }
}

#pragma GCC diagnostic pop

}  // namespace brindlecap::ops::rolling::ewma
