#pragma once
// Absolute Pearson similarity of a candidate's epoch returns with the PnL of
// pool signals, scanned in pool order with an early stop above a threshold.

#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::gates {

// |r| of two vectors of length n, two passes in index order. -1.0 when n <= 0
// or `a` is constant; 0.0 when `b` is constant; 1.0 when rounding puts |r| above 1.
BRINDLECAP_CORE_API double pearson_kernel(const double* a, const double* b, std::ptrdiff_t n);

// Scores rows of `found` (m x n, row-major) against `candidate` into `pairwise`.
// Rows flagged constant, and every row after the first score above `threshold`,
// are skipped (their entries keep their value). `terminated` is set to 1 at the
// early stop. Allocates nothing and touches no interpreter state.
BRINDLECAP_CORE_API void pearson_scan(const double* candidate, const double* found,
                                      double* pairwise, const std::int32_t* zero_var_flags,
                                      std::ptrdiff_t m, std::ptrdiff_t n, double threshold,
                                      std::int32_t* terminated);

}  // namespace brindlecap::gates
