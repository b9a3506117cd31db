#pragma once
// Liquidity metric: per row, the transformed liquidity averaged over the
// instruments weighted by |target|; the metric is the mean of the row values.

#include <cstddef>

#include "brindlecap/core/export.hpp"

namespace brindlecap::gates {

// 1.0 where v < n, 0.0 where v >= n, NaN where v is NaN or infinite.
BRINDLECAP_CORE_API double top_n_mask_value(double v, double n);

// Both matrices row-major with `cols` columns; rows paired up to `rows`.
// NaN targets count in neither sum; a NaN transformed value counts as 0 while
// its weight stays in the denominator; a row without positive weight gives 0.0.
BRINDLECAP_CORE_API double liquidity_metric(const double* transformed, const double* target,
                                            std::size_t rows, std::size_t cols);

}  // namespace brindlecap::gates
