#pragma once
// Finite weights whose non-zero rows have gross exposure one: the weights of
// an evaluation whose transform pipeline rescales them.

#include <cstddef>

#include "brindlecap/core/export.hpp"

namespace brindlecap::runtime {

// out = src with NaN and infinities replaced by 0.0 (rows x cols, row-major;
// out may not alias src). With `rescale`, every row whose gross exposure (the
// sum of its absolute values, in the array library's pairwise order, so that
// it agrees bit for bit with its row sums) is above 0.0 is divided by it.
BRINDLECAP_CORE_API void finite_unit_gross_rows(const double* src, double* out, std::size_t rows,
                                                std::size_t cols, bool rescale) noexcept;

}  // namespace brindlecap::runtime
