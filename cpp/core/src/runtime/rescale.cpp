#include "brindlecap/core/runtime/rescale.hpp"

#include <cmath>

#include "brindlecap/core/gates/figures.hpp"

namespace brindlecap::runtime {

void finite_unit_gross_rows(const double* src, double* out, std::size_t rows, std::size_t cols,
                            bool rescale) noexcept {
    const std::size_t n = rows * cols;
    for (std::size_t i = 0; i < n; ++i) out[i] = std::isfinite(src[i]) ? src[i] : 0.0;
    if (!rescale || cols == 0) return;
    // The absolute values of one row at a time, summed as numpy sums a row of
    // np.abs(matrix) along its contiguous axis (one pairwise sum from 0.0).
    double* row = out;
    for (std::size_t t = 0; t < rows; ++t, row += cols) {
        const double gross = gates::abs_pairwise_sum(row, cols);
        if (gross > 0.0)
            for (std::size_t j = 0; j < cols; ++j) row[j] = row[j] / gross;
    }
}

}  // namespace brindlecap::runtime
