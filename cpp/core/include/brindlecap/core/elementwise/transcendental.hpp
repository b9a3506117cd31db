#pragma once
// Transcendental functions of one input, selected by index (0 to 20), and the
// signed power.

#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::transcendental {

inline constexpr int kFunctionCount = 21;

// Writes out[0..n-1] with function `which`; an index outside 0..20 writes
// nothing. Domains are tested before the function is called.
BRINDLECAP_CORE_API void apply(int which, const double* x, const std::uint8_t* mask, double* out,
                               std::size_t n) noexcept;

// +0.0 at zero (either sign), else copysign(pow(|x|, power), x).
BRINDLECAP_CORE_API void signed_power(double power, const double* x, const std::uint8_t* mask,
                                      double* out, std::size_t n) noexcept;

}  // namespace brindlecap::ops::transcendental
