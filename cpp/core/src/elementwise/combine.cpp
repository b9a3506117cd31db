#include "brindlecap/core/elementwise/combine.hpp"

#include <cmath>

#include "brindlecap/core/elementwise/common.hpp"

namespace brindlecap::ops::combine {

using elementwise::choose;
using elementwise::masked_binary;

BRINDLECAP_VECTOR_CLONES void apply(int which, const double* a, const double* b,
                                         const std::uint8_t* ma, const std::uint8_t* mb,
                                         double* out, std::size_t n) noexcept {
    switch (which) {
        case 0:
            masked_binary(a, b, ma, mb, out, n, [](double x, double y) { return x + y; });
            break;
        case 1:
            masked_binary(a, b, ma, mb, out, n, [](double x, double y) { return x - y; });
            break;
        case 2:
            masked_binary(a, b, ma, mb, out, n, [](double x, double y) { return x * y; });
            break;
        case 3:
            masked_binary(a, b, ma, mb, out, n,
                          [](double x, double y) { return choose(y == 0.0, kNaN, x / y); });
            break;
        case 4:
            masked_binary(a, b, ma, mb, out, n, [](double x, double y) { return std::pow(x, y); });
            break;
        case 5:
            masked_binary(a, b, ma, mb, out, n,
                          [](double x, double y) { return y == 0.0 ? kNaN : std::fmod(x, y); });
            break;
        case kFloorQuotient:
            // The floor of the rounded quotient; a quotient that is not finite
            // is written as it is.
            masked_binary(a, b, ma, mb, out, n, [](double x, double y) {
                if (y == 0.0) return kNaN;
                const double r = x / y;
                return std::isfinite(r) ? std::floor(r) : r;
            });
            break;
        case 7:
            masked_binary(a, b, ma, mb, out, n, [](double x, double y) { return x >= y ? x : y; });
            break;
        case 8:
            masked_binary(a, b, ma, mb, out, n, [](double x, double y) { return x <= y ? x : y; });
            break;
        case 9:
            masked_binary(a, b, ma, mb, out, n, [](double x, double y) {
                const double d = std::fabs(x) + std::fabs(y);
                return choose(d == 0.0, kNaN, (x - y) / d);
            });
            break;
        default:
            break;
    }
}

}  // namespace brindlecap::ops::combine
