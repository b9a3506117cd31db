#pragma once
// Elementary functions of one input.

#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::elementary {

enum class Op { absolute, negate, sign, ceiling, floor, round, reciprocal, fractional };

// Writes out[0..n-1]; `factor` is read by Op::round only (10 to the number of
// decimal places).
BRINDLECAP_CORE_API void apply(Op op, double factor, const double* x, const std::uint8_t* mask,
                               double* out, std::size_t n) noexcept;

}  // namespace brindlecap::ops::elementary
