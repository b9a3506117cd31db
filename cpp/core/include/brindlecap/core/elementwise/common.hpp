#pragma once
// Pieces every element-wise kernel shares: the NaN this system writes, the
// bit-pattern NaN test, and the one-pass loops over masked rows.
//
// Kernels decide missing values from the masks (or, where a family reads the
// values themselves, from the bit pattern), never from NaN arithmetic, so their
// answers do not depend on how the compiler treats NaN comparisons.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "brindlecap/core/row_protocol.hpp"

namespace brindlecap::ops::elementwise {

// Any NaN, of any sign or payload (exponent all ones, non-zero fraction). The
// build never assumes finite math, so the unordered self-comparison is exactly
// that bit test, and it vectorises where a 64-bit integer compare does not.
inline bool is_nan(double v) noexcept { return v != v; }

// +inf or -inf (exponent all ones, zero fraction).
inline bool is_inf(double v) noexcept {
    return std::fabs(v) == std::numeric_limits<double>::infinity();
}

// `take_a ? a : b`, chosen on the bits. Both values are computed before the
// choice, so the compiler neither branches nor moves an operation under the
// condition, and the element loops vectorise.
inline double choose(bool take_a, double a, double b) noexcept {
    std::uint64_t ua, ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    const std::uint64_t sel = std::uint64_t{0} - static_cast<std::uint64_t>(take_a);
    const std::uint64_t r = (ua & sel) | (ub & ~sel);
    double out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}

// out[i] = NaN where the mask byte is set, else f(x[i]). f is evaluated at
// masked positions too (its result is discarded there).
template <class F>
inline void masked_unary(const double* x, const std::uint8_t* m, double* out, std::size_t n,
                         F f) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = choose(m[i] != 0, kNaN, f(x[i]));
}

// out[i] = NaN where either mask byte is set, else f(a[i], b[i]).
template <class F>
inline void masked_binary(const double* a, const double* b, const std::uint8_t* ma,
                          const std::uint8_t* mb, double* out, std::size_t n, F f) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = choose((ma[i] | mb[i]) != 0, kNaN, f(a[i], b[i]));
}

}  // namespace brindlecap::ops::elementwise

#include "brindlecap/core/simd.hpp"
