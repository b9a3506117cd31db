/*
 * Applies one mathematical function, picked by an integer code, to an array through masked_unary.
 * Inputs outside a function's real domain are turned into kNaN by tests placed before the library
 * call, and poles such as log at 0 are treated the same way, so they do not produce an infinity.
 * Odd-symmetric variants work on the magnitude and put the sign back afterwards. signed_power does
 * the same with an exponent given by the caller.
 */
#include "brindlecap/core/elementwise/transcendental.hpp"

#include <cmath>

#include "brindlecap/core/elementwise/common.hpp"

namespace brindlecap::ops::transcendental {

using elementwise::masked_unary;

namespace {
// The double nearest to one third: the cube root is a power, not cbrt.
constexpr double kThird = 1.0 / 3.0;
}  // namespace

// The numeric codes are a contract with callers, so renumbering a case changes results without a
// compile error. A code outside 0 to 20 leaves out as it was.
BRINDLECAP_VECTOR_CLONES void apply(int which, const double* x, const std::uint8_t* m, double* out,
                                    std::size_t n) noexcept {
    switch (which) {
        case 0:
            masked_unary(x, m, out, n, [](double v) { return std::exp(v); });
            break;
        case 1:
            masked_unary(x, m, out, n, [](double v) { return v <= 0.0 ? kNaN : std::log(v); });
            break;
        case 2:
            // log1p keeps tiny inputs: for v = 1e-17, 1 + v rounds to 1 and its log would be 0,
            // while log1p gives about 1e-17.
            masked_unary(x, m, out, n, [](double v) { return v <= -1.0 ? kNaN : std::log1p(v); });
            break;
        case 3:
            masked_unary(x, m, out, n, [](double v) {
                // Returning 0.0 for zero also turns -0.0 into +0.0, which copysign would not do.
                return v == 0.0 ? 0.0 : std::copysign(std::log1p(std::fabs(v)), v);
            });
            break;
        case 4:
            masked_unary(x, m, out, n, [](double v) { return std::log1p(std::fabs(v)); });
            break;
        case 5:
            masked_unary(x, m, out, n, [](double v) { return v < 0.0 ? kNaN : std::sqrt(v); });
            break;
        case 6:
            masked_unary(x, m, out, n, [](double v) {
                // pow of a negative base with a fractional exponent is NaN, so the root is taken
                // of the magnitude: -8 gives about -2.
                return v == 0.0 ? 0.0 : std::copysign(std::pow(std::fabs(v), kThird), v);
            });
            break;
        case 7:
            masked_unary(x, m, out, n, [](double v) { return std::sin(v); });
            break;
        case 8:
            masked_unary(x, m, out, n, [](double v) { return std::cos(v); });
            break;
        case 9:
            masked_unary(x, m, out, n, [](double v) { return std::tan(v); });
            break;
        case 10:
            masked_unary(x, m, out, n, [](double v) {
                const double t = std::tan(v);
                // The cotangent at 0 would be an infinity, and is reported as NaN.
                return t == 0.0 ? kNaN : 1.0 / t;
            });
            break;
        case 11:
            masked_unary(x, m, out, n,
                         [](double v) { return std::fabs(v) > 1.0 ? kNaN : std::asin(v); });
            break;
        case 12:
            masked_unary(x, m, out, n,
                         [](double v) { return std::fabs(v) > 1.0 ? kNaN : std::acos(v); });
            break;
        case 13:
            masked_unary(x, m, out, n, [](double v) { return std::atan(v); });
            break;
        case 14:
            masked_unary(x, m, out, n, [](double v) { return std::sinh(v); });
            break;
        case 15:
            masked_unary(x, m, out, n, [](double v) { return std::cosh(v); });
            break;
        case 16:
            masked_unary(x, m, out, n, [](double v) { return std::tanh(v); });
            break;
        case 17:
            // The bound itself is excluded, unlike for asin and acos, because atanh is infinite at
            // -1 and 1.
            masked_unary(x, m, out, n,
                         [](double v) { return std::fabs(v) >= 1.0 ? kNaN : std::atanh(v); });
            break;
        case 18:
            masked_unary(x, m, out, n, [](double v) { return std::asinh(v); });
            break;
        case 19:
            masked_unary(x, m, out, n, [](double v) { return v < 1.0 ? kNaN : std::acosh(v); });
            break;
        case 20:
            masked_unary(x, m, out, n, [](double v) {
                // Overflow here is harmless: v = -1000 makes e infinite and the result 0, while v
                // = 1000 makes e zero and the result 1.
                const double e = std::exp(-v);
                return 1.0 / (e + 1.0);
            });
            break;
        default:
            break;
    }
}

BRINDLECAP_VECTOR_CLONES void signed_power(double power, const double* x, const std::uint8_t* m,
                                           double* out, std::size_t n) noexcept {
    masked_unary(x, m, out, n, [=](double v) {
        // With power 2, -3 gives -9. The zero test also fixes the result at 0 for powers of zero
        // or below, where pow would give 1 or infinity.
        return v == 0.0 ? 0.0 : std::copysign(std::pow(std::fabs(v), power), v);
    });
}

}  // namespace brindlecap::ops::transcendental
