#pragma once
// Numerical utilities: affine map, logistic squashing with a gain, and keeping
// a value only where a condition is strictly positive.

#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::utility {

// a * x + b, two roundings (never fused).
BRINDLECAP_CORE_API void affine(double a, double b, const double* x, const std::uint8_t* mask,
                                double* out, std::size_t n) noexcept;

// z = -k * x; 0.0 above 709, 1.0 below -709, else 1 / (exp(z) + 1).
BRINDLECAP_CORE_API void logit_amplify(double k, const double* x, const std::uint8_t* mask,
                                       double* out, std::size_t n) noexcept;

// x where the condition c is present and > 0, else NaN.
BRINDLECAP_CORE_API void keep_where_positive(const double* x, const double* c,
                                             const std::uint8_t* mask_x, const std::uint8_t* mask_c,
                                             double* out, std::size_t n) noexcept;

}  // namespace brindlecap::ops::utility
