/*
 * Combines each array element with one scalar s under a chosen arithmetic operation. A zero scalar
 * is settled first for the operations that guarded names; otherwise one switch picks a lambda, and
 * masked_unary runs it over x with the mask m.
 */
#include "brindlecap/core/elementwise/scale.hpp"

#include <cmath>

#include "brindlecap/core/elementwise/common.hpp"

namespace brindlecap::ops::scale {

using elementwise::masked_unary;

BRINDLECAP_VECTOR_CLONES void apply(Op op, double s, const double* x, const std::uint8_t* m,
                                    double* out, std::size_t n) noexcept {
    // This must come before the switch: the whole output becomes NaN, and neither x nor m is read.
    if (guarded(op) && s == 0.0) {
        fill_nan(out, n);
        return;
    }
    switch (op) {
        case Op::add:
            masked_unary(x, m, out, n, [=](double v) { return v + s; });
            break;
        case Op::subtract:
            masked_unary(x, m, out, n, [=](double v) { return v - s; });
            break;
        case Op::multiply:
            masked_unary(x, m, out, n, [=](double v) { return v * s; });
            break;
        case Op::divide:
            masked_unary(x, m, out, n, [=](double v) { return v / s; });
            break;
        case Op::power: {
            // Decided once: NaN is not whole, an infinity is.
            const bool whole = s == std::floor(s);
            // A negative base with a fractional exponent has no real result, so -8 to the power
            // 0.5 gives NaN, while -3 squared gives 9.
            masked_unary(x, m, out, n,
                         [=](double v) { return (v < 0.0 && !whole) ? kNaN : std::pow(v, s); });
            break;
        }
        case Op::remainder:
            // fmod takes the sign of v: -7 by 3 gives -1, not 2.
            masked_unary(x, m, out, n, [=](double v) { return std::fmod(v, s); });
            break;
        case Op::floor_divide:
            masked_unary(x, m, out, n, [=](double v) {
                const double q = v / s;
                // An infinite quotient, from an infinite v or from overflow such as 1e308 / 0.1,
                // becomes NaN.
                return elementwise::is_inf(q) ? kNaN : std::floor(q);
            });
            break;
        case Op::maximum:
            masked_unary(x, m, out, n, [=](double v) { return v > s ? v : s; });
            break;
        case Op::minimum:
            masked_unary(x, m, out, n, [=](double v) { return v < s ? v : s; });
            break;
    }
}

}  // namespace brindlecap::ops::scale
