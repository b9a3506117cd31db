#pragma once
// Higher moments over the streaming window: running power sums (a missing
// slot holds 0.0), skewness from the sums, excess kurtosis from a scan of the
// window around the running mean, and the central moment of any order.

#include <cstdint>

#include "brindlecap/core/export.hpp"
#include "brindlecap/core/ops/rolling/window.hpp"

namespace brindlecap::ops::rolling {

// The power sums also run on four lanes, inlined into the rows built for
// AVX2 (never called across another vector ABI).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Sums of the first to P-th powers, each power formed as ((v·v)·v)·v.
template <std::size_t P>
struct Powers {
    static constexpr std::size_t K = P;
    static constexpr bool clears_missing_slots = true;
    template <class T, class B>
    static void add(T (&a)[P], T v, B when) noexcept {
        T p = v;
#pragma GCC unroll 8
        for (std::size_t k = 0; k < P; ++k) {
            if (k > 0) p = p * v;
            a[k] = pick(when, p + a[k], a[k]);
        }
    }
    template <class T, class B>
    static void remove(T (&a)[P], T v, B when) noexcept {
        T p = v;
#pragma GCC unroll 8
        for (std::size_t k = 0; k < P; ++k) {
            if (k > 0) p = p * v;
            a[k] = pick(when, a[k] - p, a[k]);
        }
    }
};

#pragma GCC diagnostic pop

// Skewness m3 / m2^1.5 from s1..s3 (divided by sqrt(6 / n) when
// standardised); NaN below 3 values, for a missing current value, for a second
// moment that is zero within rounding, or a result that is not finite.
BRINDLECAP_CORE_API void skewness_row(bool standardised, const Window<3>& s, const double* x,
                                      double* out) noexcept;

// Excess kurtosis m4 / m2^2 - 3 from a scan of the window around s1 / n
// (divided by sqrt(24 / n) when standardised); NaN below 4 values, etc.
BRINDLECAP_CORE_API void kurtosis_row(bool standardised, const Window<4>& s, const double* x,
                                      double* out) noexcept;

// Central moment of order k (population), s[0] the sum and s[1] the sum of
// k-th powers: from the sums for k = 2, from a scan of the window otherwise;
// NaN below max(k + 1, 2) values or for a missing current value.
BRINDLECAP_CORE_API void moment_row(int k, const Window<2>& s, const double* x,
                                    double* out) noexcept;

}  // namespace brindlecap::ops::rolling
