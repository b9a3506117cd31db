/*
 * Applies one numbered rule to an array of doubles: limiting to bounds, blanking to NaN, replacing
 * values, filling by mask, or taking a signed logarithm. apply first offers the array to
 * apply_avx2, which handles whole blocks of four, then runs the scalar switch on what is left.
 * Both switches use the same numbers and must give the same result for a rule, because one call
 * can use both. A rule changed in one has to be changed in the other.
 */
#include "brindlecap/core/elementwise/clip.hpp"

#include <cmath>

#include "brindlecap/core/elementwise/avx2.hpp"
#include "brindlecap/core/elementwise/common.hpp"

namespace brindlecap::ops::clip {

namespace {
using elementwise::choose;
using elementwise::masked_unary;

// Signed logarithm: +0.0 at zero of either sign.
inline double signed_log(double v) noexcept {
    // log1p keeps precision for small magnitudes and copysign restores the sign, so 3 gives about
    // 1.386 and -3 about -1.386. NaN fails the zero test and stays NaN.
    return v == 0.0 ? 0.0 : std::copysign(std::log1p(std::fabs(v)), v);
}

// The lower bound is tested first, so with L > U a value below L takes L.
inline double clip_to(double x, double L, double U) noexcept { return x < L ? L : (x > U ? U : x); }

#if BRINDLECAP_AVX2_KERNELS
namespace vx = elementwise::avx2;

// The rules with a 4-lane form, over the whole blocks of four; returns how many
// elements were written (0 for the rules without one). Each form is the scalar
// rule written as compares and blends: an ordered compare is false with NaN,
// as in the scalar code, and the blend picks the same value bits.
BRINDLECAP_AVX2_TARGET std::size_t apply_avx2(int which, const Params& p, const double* x,
                                              const std::uint8_t* m, double* out,
                                              std::size_t n) noexcept {
    // The parameters are spread over four lanes once, before the loop, and the lambdas capture
    // these vectors by value.
    const __m256d L = _mm256_set1_pd(p.lower), U = _mm256_set1_pd(p.upper),
                  T = _mm256_set1_pd(p.threshold), R = _mm256_set1_pd(p.replacement),
                  G = _mm256_set1_pd(p.target), nan = _mm256_set1_pd(kNaN),
                  one = _mm256_set1_pd(1.0), minus_one = _mm256_set1_pd(-1.0);
// Wraps an expression in v as the lambda that is run on each block. The lambda repeats the target
// attribute because its body is a function of its own.
#define BC_RULE(expr) \
    vx::masked_unary(x, m, out, n, [=](__m256d v) BRINDLECAP_AVX2_TARGET { return expr; })
#define BC_CMP(a, b, op) _mm256_cmp_pd(a, b, op)
    switch (which) {
        case 0:  // x < L ? L : (x > U ? U : x)
            return BC_RULE(vx::select4(BC_CMP(v, L, _CMP_LT_OQ), L,
                                       vx::select4(BC_CMP(v, U, _CMP_GT_OQ), U, v)));
        case 1:
            // The lower test is the outer blend, so it wins when a value meets both bounds, as in
            // the scalar form.
            return BC_RULE(vx::select4(BC_CMP(v, L, _CMP_LE_OQ), minus_one,
                                       vx::select4(BC_CMP(v, U, _CMP_GE_OQ), one, nan)));
        case 2:
            return BC_RULE(vx::select4(BC_CMP(v, T, _CMP_GT_OQ), T, v));
        case 3:
            return BC_RULE(vx::select4(BC_CMP(v, T, _CMP_LT_OQ), T, v));
        case 4:
            return BC_RULE(vx::select4(
                _mm256_or_pd(BC_CMP(v, L, _CMP_LT_OQ), BC_CMP(v, U, _CMP_GT_OQ)), nan, v));
        case 5:
            return BC_RULE(vx::select4(
                _mm256_and_pd(BC_CMP(v, L, _CMP_GE_OQ), BC_CMP(v, U, _CMP_LE_OQ)), nan, v));
        case 6:
            return BC_RULE(vx::select4(BC_CMP(v, T, _CMP_GT_OQ), nan, v));
        case 7:
            return BC_RULE(vx::select4(BC_CMP(v, T, _CMP_LT_OQ), nan, v));
        case 8:
            // Here the kept value sits on the true side of the blend, so a NaN input fails the
            // compare and comes out as kNaN.
            return BC_RULE(vx::select4(BC_CMP(v, T, _CMP_GE_OQ), v, nan));
        case 9:
            return BC_RULE(vx::select4(BC_CMP(v, T, _CMP_LE_OQ), v, nan));
        case 10:
            return BC_RULE(vx::select4(
                _mm256_and_pd(BC_CMP(v, L, _CMP_GE_OQ), BC_CMP(v, U, _CMP_LE_OQ)), R, v));
        case 11:
            return BC_RULE(vx::select4(
                _mm256_or_pd(BC_CMP(v, L, _CMP_LT_OQ), BC_CMP(v, U, _CMP_GT_OQ)), R, v));
        case 12:
            return BC_RULE(vx::select4(BC_CMP(v, T, _CMP_GT_OQ), R, v));
        case 13:
            return BC_RULE(vx::select4(BC_CMP(v, T, _CMP_LT_OQ), R, v));
        case 14:
            return BC_RULE(vx::select4(BC_CMP(v, G, _CMP_EQ_OQ), R, v));
        case 15:
            return BC_RULE(vx::select4(BC_CMP(v, G, _CMP_EQ_OQ), nan, v));
        case 16:
            // This rule reads the mask as its condition, so it has a helper of its own instead of
            // a compare on the value.
            return vx::fill_masked(x, m, out, n, p.fill_value);
        default:
            return 0;  // 17 and 18 call log1p
    }
#undef BC_CMP
#undef BC_RULE
}
#endif
}  // namespace

BRINDLECAP_VECTOR_CLONES void apply(int which, const Params& p, const double* x,
                                    const std::uint8_t* m, double* out, std::size_t n) noexcept {
#if BRINDLECAP_AVX2_KERNELS
    // The vector path needs a known rule number, a processor that supports it, and an output that
    // separate accepts against both inputs. x is measured in bytes at eight per element, m at one.
    // If a test fails, the scalar switch does the whole array.
    if (which >= 0 && which < kRuleCount && elementwise::avx2::available() &&
        elementwise::avx2::separate(x, n * sizeof(double), out, n) &&
        elementwise::avx2::separate(m, n, out, n)) {
        // With n = 10 the vector part writes 8 elements and the scalar switch the last 2. All
        // three pointers must advance together, or values and mask would no longer line up. Rules
        // without a vector form return 0 and leave everything to the switch.
        const std::size_t done = apply_avx2(which, p, x, m, out, n);
        x += done;
        m += done;
        out += done;
        n -= done;
    }
#endif
    const double L = p.lower, U = p.upper, T = p.threshold, R = p.replacement, G = p.target;
    switch (which) {
        case 0:
            // NaN fails both compares in clip_to and passes through unchanged.
            masked_unary(x, m, out, n, [=](double v) { return clip_to(v, L, U); });
            break;
        case 1:
            // Marks the side a value falls on, bounds included: with L = 0 and U = 10, 0 gives -1,
            // 10 gives 1, and 5 gives NaN.
            masked_unary(x, m, out, n,
                         [=](double v) { return v <= L ? -1.0 : (v >= U ? 1.0 : kNaN); });
            break;
        case 2:
            // Caps from above only; the next rule is its mirror and raises values below T.
            masked_unary(x, m, out, n, [=](double v) { return v > T ? T : v; });
            break;
        case 3:
            masked_unary(x, m, out, n, [=](double v) { return v < T ? T : v; });
            break;
        case 4:
            // The compares are strict, so values equal to a bound are kept.
            masked_unary(x, m, out, n, [=](double v) { return choose(v < L || v > U, kNaN, v); });
            break;
        case 5:
            // The inverse choice, with inclusive bounds: for L = 0 and U = 10, both 0 and 10
            // become NaN while 11 is kept.
            masked_unary(x, m, out, n, [=](double v) { return choose(v >= L && v <= U, kNaN, v); });
            break;
        case 6:
            masked_unary(x, m, out, n, [=](double v) { return choose(v > T, kNaN, v); });
            break;
        case 7:
            masked_unary(x, m, out, n, [=](double v) { return choose(v < T, kNaN, v); });
            break;
        case 8:
            // Keeps values equal to T, where rule 7 blanks those strictly below it. The two split
            // ordinary numbers alike.
            masked_unary(x, m, out, n, [=](double v) { return v >= T ? v : kNaN; });
            break;
        case 9:
            masked_unary(x, m, out, n, [=](double v) { return v <= T ? v : kNaN; });
            break;
        case 10:
            // Replaces inside the closed range, while the next rule replaces strictly outside it,
            // so a value on a bound changes here and not there.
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
            // Exact equality: a target of 0.0 also matches -0.0, and a NaN target matches nothing.
            masked_unary(x, m, out, n, [=](double v) { return v == G ? R : v; });
            break;
        case 15:
            masked_unary(x, m, out, n, [=](double v) { return choose(v == G, kNaN, v); });
            break;
        case 16: {
            const double F = p.fill_value;
            // A nonzero mask byte selects the fill value; the other elements are copied from x.
            for (std::size_t i = 0; i < n; ++i) out[i] = choose(m[i] != 0, F, x[i]);
            break;
        }
        case 17:
            // The range is tested on the raw value, before the logarithm. With L = -1 and U = 1,
            // an input of 5 becomes NaN.
            masked_unary(x, m, out, n,
                         [=](double v) { return (v < L || v > U) ? kNaN : signed_log(v); });
            break;
        case 18:
            // Clips first and then takes the logarithm, so with the same bounds 5 becomes 1 and
            // gives about 0.693.
            masked_unary(x, m, out, n, [=](double v) { return signed_log(clip_to(v, L, U)); });
            break;
        // An unknown rule number writes nothing, so out keeps its earlier contents.
        default:
            break;
    }
}

}  // namespace brindlecap::ops::clip
