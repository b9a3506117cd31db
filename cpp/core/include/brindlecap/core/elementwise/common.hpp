#pragma once
// Pieces every element-wise kernel shares: the NaN this system writes, the
// bit-pattern NaN test, and the one-pass loops over masked rows.
//
// Kernels decide missing values from the masks (or, where a family reads the
// values themselves, from the bit pattern), never from NaN arithmetic, so their
// answers do not depend on how the compiler treats NaN comparisons.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brindlecap/core/row_protocol.hpp"

namespace brindlecap::ops::elementwise {

// Exponent all ones and a non-zero fraction: any NaN, of any sign or payload.
inline bool is_nan_bits(double v) noexcept {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull;
}

// Exponent all ones and a zero fraction: +inf or -inf.
inline bool is_inf_bits(double v) noexcept {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b & 0x7FFFFFFFFFFFFFFFull) == 0x7FF0000000000000ull;
}

// out[i] = NaN where the mask byte is set, else f(x[i]).
template <class F>
inline void masked_unary(const double* __restrict x, const std::uint8_t* __restrict m,
                         double* __restrict out, std::size_t n, F f) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = m[i] ? kNaN : f(x[i]);
}

// out[i] = NaN where either mask byte is set, else f(a[i], b[i]).
template <class F>
inline void masked_binary(const double* __restrict a, const double* __restrict b,
                          const std::uint8_t* __restrict ma, const std::uint8_t* __restrict mb,
                          double* __restrict out, std::size_t n, F f) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = (ma[i] | mb[i]) ? kNaN : f(a[i], b[i]);
}

}  // namespace brindlecap::ops::elementwise
