#pragma once
// Running sums and running sums of squares, and the statistics finished from
// them: the families of the accumulator operators.

#include <cmath>
#include <cstdint>

#include "brindlecap/core/export.hpp"
#include "brindlecap/core/ops/rolling/window.hpp"
#include "brindlecap/core/row_protocol.hpp"

namespace brindlecap::ops::rolling {

// One running sum.
struct Sum {
    static constexpr std::size_t K = 1;
    static void admit(const std::array<double*, 1>& a, std::int64_t i, double v,
                      bool when) noexcept {
        a[0][i] = pick(when, v + a[0][i], a[0][i]);
    }
    static void evict(const std::array<double*, 1>& a, std::int64_t i, double v,
                      bool when) noexcept {
        a[0][i] = pick(when, a[0][i] - v, a[0][i]);
    }
};

// A running sum and a running sum of squares.
struct SumSq {
    static constexpr std::size_t K = 2;
    static void admit(const std::array<double*, 2>& a, std::int64_t i, double v,
                      bool when) noexcept {
        a[0][i] = pick(when, a[0][i] + v, a[0][i]);
        a[1][i] = pick(when, a[1][i] + v * v, a[1][i]);
    }
    static void evict(const std::array<double*, 2>& a, std::int64_t i, double v,
                      bool when) noexcept {
        a[0][i] = pick(when, a[0][i] - v, a[0][i]);
        a[1][i] = pick(when, a[1][i] - v * v, a[1][i]);
    }
};

enum class SumStat { sum, mean, sum_divide_scalar };
enum class VarStat { std, zscore, tstat, mean_over_var, inverse_std };

// A variance computed by cancellation (sum of squares less n m^2) that lies
// within rounding of zero relative to the values' mean square is zero: a
// constant window must give "no variance", not the noise of its rounding.
inline constexpr double kCancellationTolerance = 1e-13;

inline double cancelled_to_zero(double v, double sum_sq, double n) noexcept {
    return v * n <= kCancellationTolerance * sum_sq ? 0.0 : v;
}

template <SumStat stat>
inline double finish_sum(double sum, std::int64_t n, double scalar) noexcept {
    if constexpr (stat == SumStat::sum) {
        return sum;
    } else if constexpr (stat == SumStat::mean) {
        return sum / (double)n;
    } else {
        return sum / scalar;
    }
}

// Every value is computed and the undefined cases are chosen away at the end,
// so the column loop has no branch (a count below 2 divides by zero in a lane
// whose result is discarded).
template <VarStat stat>
inline double finish_variance(double x, double sum, double sum_sq, std::int64_t count) noexcept {
    const double n = (double)count;
    const double m = sum / n;
    double v = (sum_sq - (n * m) * m) / (n - 1.0);
    v = pick(v < 0.0, 0.0, v);
    v = cancelled_to_zero(v, sum_sq, n);
    if constexpr (stat == VarStat::mean_over_var) {
        return pick((count >= 2) & (v > 0.0), m / v, kNaN);
    } else {
        const double s = std::sqrt(v);
        double r;
        if constexpr (stat == VarStat::std) r = s;
        if constexpr (stat == VarStat::zscore) r = (x - m) / s;
        if constexpr (stat == VarStat::tstat) r = m / s;
        if constexpr (stat == VarStat::inverse_std) r = 1.0 / s;
        return pick((count >= 2) & (s > 0.0), r, kNaN);
    }
}

// The row of a running-sum statistic (out[i] for every column).
template <SumStat stat>
void sum_row_of(const Window<1>& s, const double* x, double* out, double scalar) noexcept {
    const double* sum = s.acc[0];
    update_row<Sum>(s, x, out, [&](std::int64_t i, double, bool absent, std::int64_t n) {
        return pick(absent, kNaN, finish_sum<stat>(sum[i], n, scalar));
    });
}

// The row of a running-variance statistic.
template <VarStat stat>
void variance_row_of(const Window<2>& s, const double* x, double* out) noexcept {
    const double* sum = s.acc[0];
    const double* sum_sq = s.acc[1];
    update_row<SumSq>(s, x, out, [&](std::int64_t i, double v, bool absent, std::int64_t n) {
        return pick(absent, kNaN, finish_variance<stat>(v, sum[i], sum_sq[i], n));
    });
}

// The same, compiled once in the core library for the baseline instruction
// set and for AVX2.
BRINDLECAP_CORE_API void sum_row(SumStat stat, const Window<1>& s, const double* x, double* out,
                                 double scalar) noexcept;
BRINDLECAP_CORE_API void variance_row(VarStat stat, const Window<2>& s, const double* x,
                                      double* out) noexcept;

}  // namespace brindlecap::ops::rolling
