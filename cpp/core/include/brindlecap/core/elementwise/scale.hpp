#pragma once
// Arithmetic of one input with one scalar.

#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::scale {

enum class Op { add, subtract, multiply, divide, power, remainder, floor_divide, maximum, minimum };

// True for the operations whose whole row is NaN when the scalar is zero.
inline bool guarded(Op op) noexcept {
    return op == Op::divide || op == Op::remainder || op == Op::floor_divide;
}

// Writes out[0..n-1]. For the guarded operations a zero scalar (either sign)
// makes every position NaN without reading x or the mask.
BRINDLECAP_CORE_API void apply(Op op, double s, const double* x, const std::uint8_t* mask,
                               double* out, std::size_t n) noexcept;

}  // namespace brindlecap::ops::scale
