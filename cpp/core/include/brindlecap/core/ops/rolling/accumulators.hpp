#pragma once
// Running sums and running sums of squares, and the statistics finished from
// them: the families of the accumulator operators.

#include <cmath>
#include <cstdint>

#include "brindlecap/core/export.hpp"
#include "brindlecap/core/ops/rolling/window.hpp"
#include "brindlecap/core/row_protocol.hpp"

namespace brindlecap::ops::rolling {

// The accumulators and finishes also run on four lanes, inlined into the rows
// built for AVX2 (never called across another vector ABI).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// One running sum.
struct Sum {
    static constexpr std::size_t K = 1;
    template <class T, class B>
    static void add(T (&a)[1], T v, B when) noexcept {
        a[0] = pick(when, v + a[0], a[0]);
    }
    template <class T, class B>
    static void remove(T (&a)[1], T v, B when) noexcept {
        a[0] = pick(when, a[0] - v, a[0]);
    }
};

// A running sum and a running sum of squares.
struct SumSq {
    static constexpr std::size_t K = 2;
    template <class T, class B>
    static void add(T (&a)[2], T v, B when) noexcept {
        a[0] = pick(when, a[0] + v, a[0]);
        a[1] = pick(when, a[1] + v * v, a[1]);
    }
    template <class T, class B>
    static void remove(T (&a)[2], T v, B when) noexcept {
        a[0] = pick(when, a[0] - v, a[0]);
        a[1] = pick(when, a[1] - v * v, a[1]);
    }
};

enum class SumStat { sum, mean, sum_divide_scalar };
enum class VarStat { std, zscore, tstat, mean_over_var, inverse_std };

// A variance computed by cancellation (sum of squares less n m^2) that lies
// within rounding of zero relative to the values' mean square is zero: a
// constant window must give "no variance", not the noise of its rounding.
inline constexpr double kCancellationTolerance = 1e-13;

template <class T>
[[gnu::always_inline]] inline T cancelled_to_zero(T v, T sum_sq, T n) noexcept {
    return pick(v * n <= kCancellationTolerance * sum_sq, splat<T>(0.0), v);
}

// T is a double and C a count, or T four lanes and C their counts (from a
// caller built for AVX2).
template <SumStat stat, class T, class C>
[[gnu::always_inline]] inline T finish_sum(T sum, C n, double scalar) noexcept {
    if constexpr (stat == SumStat::sum) {
        return sum;
    } else if constexpr (stat == SumStat::mean) {
        return sum / as_double(n);
    } else {
        return sum / scalar;
    }
}

// Every value is computed and the undefined cases are chosen away at the end,
// so the column loop has no branch (a count below 2 divides by zero in a lane
// whose result is discarded).
template <VarStat stat, class T, class C>
[[gnu::always_inline]] inline T finish_variance(T x, T sum, T sum_sq, C count) noexcept {
    const T n = as_double(count);
    const T m = sum / n;
    T v = (sum_sq - (n * m) * m) / (n - 1.0);
    v = pick(v < 0.0, splat<T>(0.0), v);
    v = cancelled_to_zero(v, sum_sq, n);
    if constexpr (stat == VarStat::mean_over_var) {
        return pick((count >= 2) & (v > 0.0), m / v, splat<T>(kNaN));
    } else {
        const T s = root(v);
        T r;
        if constexpr (stat == VarStat::std) r = s;
        if constexpr (stat == VarStat::zscore) r = (x - m) / s;
        if constexpr (stat == VarStat::tstat) r = m / s;
        if constexpr (stat == VarStat::inverse_std) r = 1.0 / s;
        return pick((count >= 2) & (s > 0.0), r, splat<T>(kNaN));
    }
}

// The row of a running-sum statistic (out[i] for every column).
template <SumStat stat, bool InLanes = false, class Row = RawRow>
void sum_row_of(const Window<1>& s, const double* x, double* out, double scalar,
                const Row& row = {}) noexcept {
    const double* sum = s.acc[0];
    update_row<Sum, InLanes>(
        s, x, out,
        [sum, scalar](std::int64_t i, auto v, auto absent, auto n) {
            using T = decltype(v);
            return pick(absent, splat<T>(kNaN), finish_sum<stat>(load<T>(sum + i), n, scalar));
        },
        row);
}

// The row of a running-variance statistic. Its finish (two divisions and a
// root, or more) is split off from the update in lanes, span by span.
template <VarStat stat, bool InLanes = false, class Row = RawRow>
void variance_row_of(const Window<2>& s, const double* x, double* out,
                     const Row& row = {}) noexcept {
    const double* sum = s.acc[0];
    const double* sum_sq = s.acc[1];
    update_row<SumSq, InLanes, true>(
        s, x, out,
        [sum, sum_sq](std::int64_t i, auto v, auto absent, auto n) {
            using T = decltype(v);
            return pick(absent, splat<T>(kNaN),
                        finish_variance<stat>(v, load<T>(sum + i), load<T>(sum_sq + i), n));
        },
        row);
}

#pragma GCC diagnostic pop

// The same, compiled once in the core library; the row runs four columns a
// step where the processor has AVX2.
BRINDLECAP_CORE_API void sum_row(SumStat stat, const Window<1>& s, const double* x, double* out,
                                 double scalar) noexcept;
BRINDLECAP_CORE_API void variance_row(VarStat stat, const Window<2>& s, const double* x,
                                      double* out) noexcept;

// The same rows done as the call protocol's row in one pass (FinishedRow):
// an infinite input is missing, and each output is blanked by the universe
// complement and its finiteness, to out and copy (copy may be null).
BRINDLECAP_CORE_API void sum_row(SumStat stat, const Window<1>& s, const double* x, double* out,
                                 double scalar, const FinishedRow& row) noexcept;
BRINDLECAP_CORE_API void variance_row(VarStat stat, const Window<2>& s, const double* x,
                                      double* out, const FinishedRow& row) noexcept;

}  // namespace brindlecap::ops::rolling
