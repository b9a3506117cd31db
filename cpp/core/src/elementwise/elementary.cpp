/*
 * Applies one elementary function, chosen by op, to an array of doubles through masked_unary. It
 * is a single scalar switch, and factor matters only to rounding.
 */
#include "brindlecap/core/elementwise/elementary.hpp"

#include <cmath>

#include "brindlecap/core/elementwise/common.hpp"

namespace brindlecap::ops::elementary {

using elementwise::choose;
using elementwise::masked_unary;

BRINDLECAP_VECTOR_CLONES void apply(Op op, double factor, const double* x, const std::uint8_t* m,
                                    double* out, std::size_t n) noexcept {
    switch (op) {
        case Op::absolute:
            masked_unary(x, m, out, n, [](double v) { return std::fabs(v); });
            break;
        case Op::negate:
            masked_unary(x, m, out, n, [](double v) { return -v; });
            break;
        case Op::sign:
            // Both zeros and NaN fail the two compares and give 0.0.
            masked_unary(x, m, out, n,
                         [](double v) { return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0); });
            break;
        case Op::ceiling:
            masked_unary(x, m, out, n, [](double v) { return std::ceil(v); });
            break;
        case Op::floor:
            masked_unary(x, m, out, n, [](double v) { return std::floor(v); });
            break;
        case Op::round:
            // Halves away from zero on the scaled value; no decimal correction.
            masked_unary(x, m, out, n, [=](double v) { return std::round(v * factor) / factor; });
            break;
        case Op::reciprocal:
            // A zero of either sign gives NaN instead of an infinity.
            masked_unary(x, m, out, n, [](double v) { return choose(v == 0.0, kNaN, 1.0 / v); });
            break;
        case Op::fractional:
            // Measured from the floor, so -1.25 gives 0.75, not -0.25. A tiny negative such as
            // -1e-20 rounds up to 1.0.
            masked_unary(x, m, out, n, [](double v) { return v - std::floor(v); });
            break;
    }
}

}  // namespace brindlecap::ops::elementary
