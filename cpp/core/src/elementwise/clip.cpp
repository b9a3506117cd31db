#include "brindlecap/core/elementwise/clip.hpp"

#include <cmath>

#include "brindlecap/core/elementwise/common.hpp"

namespace brindlecap::ops::clip {

namespace {
using elementwise::choose;
using elementwise::masked_unary;

// Signed logarithm: +0.0 at zero of either sign.
inline double signed_log(double v) noexcept {
    return v == 0.0 ? 0.0 : std::copysign(std::log1p(std::fabs(v)), v);
}

// The lower bound is tested first, so with L > U a value below L takes L.
inline double clip_to(double x, double L, double U) noexcept { return x < L ? L : (x > U ? U : x); }
}  // namespace

BRINDLECAP_VECTOR_CLONES void apply(int which, const Params& p, const double* x,
                                         const std::uint8_t* m, double* out,
                                         std::size_t n) noexcept {
    const double L = p.lower, U = p.upper, T = p.threshold, R = p.replacement, G = p.target;
    switch (which) {
        case 0:
            masked_unary(x, m, out, n, [=](double v) { return clip_to(v, L, U); });
            break;
        case 1:
            masked_unary(x, m, out, n,
                         [=](double v) { return v <= L ? -1.0 : (v >= U ? 1.0 : kNaN); });
            break;
        case 2:
            masked_unary(x, m, out, n, [=](double v) { return v > T ? T : v; });
            break;
        case 3:
            masked_unary(x, m, out, n, [=](double v) { return v < T ? T : v; });
            break;
        case 4:
            masked_unary(x, m, out, n, [=](double v) { return choose(v < L || v > U, kNaN, v); });
            break;
        case 5:
            masked_unary(x, m, out, n, [=](double v) { return choose(v >= L && v <= U, kNaN, v); });
            break;
        case 6:
            masked_unary(x, m, out, n, [=](double v) { return choose(v > T, kNaN, v); });
            break;
        case 7:
            masked_unary(x, m, out, n, [=](double v) { return choose(v < T, kNaN, v); });
            break;
        case 8:
            masked_unary(x, m, out, n, [=](double v) { return v >= T ? v : kNaN; });
            break;
        case 9:
            masked_unary(x, m, out, n, [=](double v) { return v <= T ? v : kNaN; });
            break;
        case 10:
            masked_unary(x, m, out, n, [=](double v) { return (v >= L && v <= U) ? R : v; });
            break;
        case 11:
            masked_unary(x, m, out, n, [=](double v) { return (v < L || v > U) ? R : v; });
            break;
        case 12:
            masked_unary(x, m, out, n, [=](double v) { return v > T ? R : v; });
            break;
        case 13:
            masked_unary(x, m, out, n, [=](double v) { return v < T ? R : v; });
            break;
        case 14:
            masked_unary(x, m, out, n, [=](double v) { return v == G ? R : v; });
            break;
        case 15:
            masked_unary(x, m, out, n, [=](double v) { return choose(v == G, kNaN, v); });
            break;
        case 16: {
            const double F = p.fill_value;
            for (std::size_t i = 0; i < n; ++i) out[i] = choose(m[i] != 0, F, x[i]);
            break;
        }
        case 17:
            masked_unary(x, m, out, n,
                         [=](double v) { return (v < L || v > U) ? kNaN : signed_log(v); });
            break;
        case 18:
            masked_unary(x, m, out, n, [=](double v) { return signed_log(clip_to(v, L, U)); });
            break;
        default:
            break;
    }
}

}  // namespace brindlecap::ops::clip
