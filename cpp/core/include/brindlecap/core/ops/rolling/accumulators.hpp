#pragma once
// Running sums and running sums of squares, and the statistics finished from
// them: the families of the accumulator operators.

#include <cmath>
#include <cstdint>

#include "brindlecap/core/ops/rolling/window.hpp"
#include "brindlecap/core/row_protocol.hpp"

namespace brindlecap::ops::rolling {

// One running sum.
struct Sum {
    static constexpr std::size_t K = 1;
    static void admit(const std::array<double*, 1>& a, std::int64_t i, double v) noexcept {
        a[0][i] = v + a[0][i];
    }
    static void evict(const std::array<double*, 1>& a, std::int64_t i, double v) noexcept {
        a[0][i] -= v;
    }
};

// A running sum and a running sum of squares.
struct SumSq {
    static constexpr std::size_t K = 2;
    static void admit(const std::array<double*, 2>& a, std::int64_t i, double v) noexcept {
        a[0][i] += v;
        a[1][i] += v * v;
    }
    static void evict(const std::array<double*, 2>& a, std::int64_t i, double v) noexcept {
        a[0][i] -= v;
        a[1][i] -= v * v;
    }
};

enum class SumStat { sum, mean, sum_divide_scalar };
enum class VarStat { std, zscore, tstat, mean_over_var, inverse_std };

// A variance computed by cancellation (sum of squares less n m^2) that lies
// within rounding of zero relative to the values' mean square is zero: a
// constant window must give "no variance", not the noise of its rounding.
inline constexpr double kCancellationTolerance = 1e-13;

inline double cancelled_to_zero(double v, double sum_sq, double n) noexcept {
    return v <= kCancellationTolerance * (sum_sq / n) ? 0.0 : v;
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

template <VarStat stat>
inline double finish_variance(double x, double sum, double sum_sq, std::int64_t count) noexcept {
    if (count < 2) return kNaN;
    const double n = (double)count;
    const double m = sum / n;
    double v = (sum_sq - (n * m) * m) / (n - 1.0);
    if (v < 0.0) v = 0.0;
    v = cancelled_to_zero(v, sum_sq, n);
    if constexpr (stat == VarStat::mean_over_var) {
        return v > 0.0 ? m / v : kNaN;
    } else {
        const double s = std::sqrt(v);
        if (!(s > 0.0)) return kNaN;
        if constexpr (stat == VarStat::std) return s;
        if constexpr (stat == VarStat::zscore) return (x - m) / s;
        if constexpr (stat == VarStat::tstat) return m / s;
        return 1.0 / s;
    }
}

// The row of a running-sum statistic.
template <SumStat stat>
void sum_row(const Window<1>& s, const double* x, double* out, double scalar) noexcept {
    const double* sum = s.acc[0];
    update_row<Sum>(s, x, out, [&](std::int64_t i, double, bool absent, std::int64_t n) {
        return absent ? kNaN : finish_sum<stat>(sum[i], n, scalar);
    });
}

// The row of a running-variance statistic.
template <VarStat stat>
void variance_row(const Window<2>& s, const double* x, double* out) noexcept {
    const double* sum = s.acc[0];
    const double* sum_sq = s.acc[1];
    update_row<SumSq>(s, x, out, [&](std::int64_t i, double v, bool absent, std::int64_t n) {
        return absent ? kNaN : finish_variance<stat>(v, sum[i], sum_sq[i], n);
    });
}

}  // namespace brindlecap::ops::rolling
