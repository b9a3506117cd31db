/*
 * Turns values into a top-n mask and averages, over rows, the mean of one matrix weighted by the
 * absolute values of another.
 */
#include "brindlecap/core/gates/liquidity.hpp"

#include <cmath>
#include <vector>

#include "brindlecap/core/gates/figures.hpp"

namespace brindlecap::gates {

double top_n_mask_value(double v, double n) {
    if (!std::isfinite(v)) return std::nan("");
    // The comparison is strict: with n = 3, 2 is kept and 3 is not.
    return v < n ? 1.0 : 0.0;
}

double liquidity_metric(const double* transformed, const double* target, std::size_t rows,
                        std::size_t cols) {
    if (rows == 0) return 0.0;
    std::vector<double> weights(cols), products(cols), row_values(rows);
    for (std::size_t t = 0; t < rows; ++t) {
        const double* x = transformed + t * cols;
        const double* w = target + t * cols;
        for (std::size_t j = 0; j < cols; ++j) {
            double a = std::fabs(w[j]);
            double p = a * x[j];
            weights[j] = std::isnan(a) ? 0.0 : a;
            // A NaN value loses its product but its weight stays in the divisor: weights 0.5, -0.5
            // with values 4, NaN give 2.
            products[j] = std::isnan(p) ? 0.0 : p;
        }
        double total_abs = pairwise_sum(weights.data(), cols);
        row_values[t] = total_abs > 0.0 ? pairwise_sum(products.data(), cols) / total_abs : 0.0;
    }
    return pairwise_sum(row_values.data(), rows) / static_cast<double>(rows);
}

}  // namespace brindlecap::gates
