#pragma once
// Relational comparisons: of one input against a scalar, and of two inputs.
// A NaN operand (read from its bit pattern) gives NaN; otherwise 1.0 or 0.0.

#include <cstddef>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::relational {

enum class Rel { lt, le, gt, ge, eq, ne };

// out[i] = NaN if x[i] is NaN, else (x[i] rel v) as 1.0 / 0.0. A NaN v leaves
// every ordered relation false and "ne" true.
BRINDLECAP_CORE_API void against_scalar(Rel rel, double v, const double* x, double* out,
                                        std::size_t n) noexcept;

// out[i] = NaN if a[i] or b[i] is NaN, else (a[i] rel b[i]) as 1.0 / 0.0.
BRINDLECAP_CORE_API void pairwise(Rel rel, const double* a, const double* b, double* out,
                                  std::size_t n) noexcept;

}  // namespace brindlecap::ops::relational
