/*
 * Three small array helpers: a linear map, a logistic curve with adjustable steepness, and a
 * filter that keeps x where c is positive. The first two run through masked_unary, while the
 * filter combines two masks itself.
 */
#include "brindlecap/core/elementwise/utility.hpp"

#include <cmath>

#include "brindlecap/core/elementwise/common.hpp"

namespace brindlecap::ops::utility {

using elementwise::masked_unary;

BRINDLECAP_VECTOR_CLONES void affine(double a, double b, const double* x, const std::uint8_t* m,
                                     double* out, std::size_t n) noexcept {
    masked_unary(x, m, out, n, [=](double v) { return a * v + b; });
}

BRINDLECAP_VECTOR_CLONES void logit_amplify(double k, const double* x, const std::uint8_t* m,
                                            double* out, std::size_t n) noexcept {
    const double neg_k = -k;
    // exp is called only inside [-709, 709], where it cannot overflow.
    masked_unary(x, m, out, n, [=](double v) {
        // Working on z = -k * v gives 0.5 at v = 0. A NaN z fails both cutoff tests and reaches
        // exp, so it stays NaN.
        const double z = neg_k * v;
        if (z > 709.0) return 0.0;
        if (z < -709.0) return 1.0;
        return 1.0 / (std::exp(z) + 1.0);
    });
}

BRINDLECAP_VECTOR_CLONES void keep_where_positive(const double* x, const double* c,
                                                  const std::uint8_t* mx, const std::uint8_t* mc,
                                                  double* out, std::size_t n) noexcept {
    // One nonzero byte in either mask is enough to void the element. The bound is strict: x = 4
    // with c = 0 gives NaN, with c = 0.1 it gives 4.
    for (std::size_t i = 0; i < n; ++i)
        out[i] = elementwise::choose((mx[i] | mc[i]) != 0 || c[i] <= 0.0, kNaN, x[i]);
}

}  // namespace brindlecap::ops::utility
