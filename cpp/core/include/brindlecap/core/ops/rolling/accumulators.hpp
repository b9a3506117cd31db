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

// Where `defined` holds and `absent` does not (a column's count and its
// missing input), lane by lane or for one column.
inline bool defined_present(bool defined, bool absent) noexcept { return defined && !absent; }
[[gnu::always_inline]] inline LaneMask defined_present(LaneMask defined, LaneMask absent) noexcept {
    return defined & ~absent;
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

// A variance's finish in its three steps, each shared by the column's finish
// and the lanes' passes over a span: the mean, the variance (its division by
// n - 1), and the statistic from them. Every value is computed and the
// undefined cases are chosen away at the end, so the column loop has no
// branch (a count below 2 divides by zero in a lane whose result is
// discarded); a missing input (`absent`) gives NaN as well. A negative
// variance and one within rounding of zero (cancellation) are zero, chosen in
// one step: a negative v would pass the cancellation test once clamped to
// zero anyway.
template <class T>
[[gnu::always_inline]] inline T variance_by_count(T sum_sq, T n, T m) noexcept {
    return (sum_sq - (n * m) * m) / (n - 1.0);
}

template <VarStat stat, class T, class C, class M>
[[gnu::always_inline]] inline T finish_from_variance(T x, T sum_sq, C count, T n, T m, T v,
                                                     M absent) noexcept {
    v = pick((v < 0.0) | (v * n <= kCancellationTolerance * sum_sq), splat<T>(0.0), v);
    if constexpr (stat == VarStat::mean_over_var) {
        return pick(defined_present((count >= 2) & (v > 0.0), absent), m / v, splat<T>(kNaN));
    } else {
        const T s = root(v);
        T r;
        if constexpr (stat == VarStat::std) r = s;
        if constexpr (stat == VarStat::zscore) r = (x - m) / s;
        if constexpr (stat == VarStat::tstat) r = m / s;
        if constexpr (stat == VarStat::inverse_std) r = 1.0 / s;
        return pick(defined_present((count >= 2) & (s > 0.0), absent), r, splat<T>(kNaN));
    }
}

template <VarStat stat, class T, class C, class M>
[[gnu::always_inline]] inline T finish_variance(T x, T sum, T sum_sq, C count, M absent) noexcept {
    const T n = as_double(count);
    const T m = sum / n;
    return finish_from_variance<stat>(x, sum_sq, count, n, m, variance_by_count(sum_sq, n, m),
                                      absent);
}

// The finish of a running-variance row: column by column, and, in lanes,
// span by span after the span's update (update_lanes with Split).
template <VarStat stat>
struct VarianceFinish {
    const double* sum;
    const double* sum_sq;

    double operator()(std::int64_t i, double x, bool absent, std::int64_t count) const noexcept {
        return finish_variance<stat>(x, sum[i], sum_sq[i], count, absent);
    }

#if BRINDLECAP_AVX2_KERNELS
    // The four-column steps of [first, last) not marked in `skip` (bit g for
    // the step from first + 4 g), in three passes: every mean, then every
    // variance, then the statistics. No division then waits on the one
    // before it, so the divider is never idle for a dependency (the same
    // operations on the same operands as finish_variance: the same bits).
    // absent(i) is the lanes' missing mask and put(i, r) stores.
    template <class Absent, class Put>
    [[gnu::always_inline]] void span(const double* x, const std::int64_t* nobs, std::int64_t first,
                                     std::int64_t last, std::uint32_t skip, Absent& absent,
                                     Put& put) const noexcept {
        Lanes mean[kSplitSpan / 4];
        Lanes var[kSplitSpan / 4];
        auto count_at = [nobs](std::int64_t i) {
            LaneCounts c;
            std::memcpy(&c, nobs + i, sizeof c);
            return c;
        };
        const std::int64_t steps = (last - first) / 4;
        for (std::int64_t g = 0; g < steps; ++g) {
            if ((skip >> g) & 1U) continue;
            const std::int64_t i = first + 4 * g;
            mean[g] = load<Lanes>(sum + i) / as_double(count_at(i));
        }
        for (std::int64_t g = 0; g < steps; ++g) {
            if ((skip >> g) & 1U) continue;
            const std::int64_t i = first + 4 * g;
            var[g] = variance_by_count(load<Lanes>(sum_sq + i), as_double(count_at(i)), mean[g]);
        }
        for (std::int64_t g = 0; g < steps; ++g) {
            if ((skip >> g) & 1U) continue;
            const std::int64_t i = first + 4 * g;
            const LaneCounts count = count_at(i);
            put(i, finish_from_variance<stat>(load<Lanes>(x + i), load<Lanes>(sum_sq + i), count,
                                              as_double(count), mean[g], var[g], absent(i)));
        }
    }
#endif
};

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
// root, or more) is split off from the update in lanes, span by span
// (VarianceFinish::span).
template <VarStat stat, bool InLanes = false, class Row = RawRow>
void variance_row_of(const Window<2>& s, const double* x, double* out,
                     const Row& row = {}) noexcept {
    update_row<SumSq, InLanes, true>(s, x, out, VarianceFinish<stat>{s.acc[0], s.acc[1]}, row);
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
