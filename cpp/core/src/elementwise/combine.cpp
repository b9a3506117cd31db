/*
 * Combines two arrays of doubles element by element under a numbered operation, with a mask for
 * each input. apply lets apply_avx2 write the whole blocks of four, then finishes with the scalar
 * switch, which also does all the work for power and remainder. The vector and scalar forms of an
 * operation must agree, including on zero divisors and NaN, since one output array can hold
 * results from both.
 */
#include "brindlecap/core/elementwise/combine.hpp"

#include <cmath>

#include "brindlecap/core/elementwise/avx2.hpp"
#include "brindlecap/core/elementwise/common.hpp"

namespace brindlecap::ops::combine {

using elementwise::choose;
using elementwise::masked_binary;

namespace {
#if BRINDLECAP_AVX2_KERNELS
namespace vx = elementwise::avx2;

// The combinations with a 4-lane form, over the whole blocks of four; returns
// how many elements were written (0 for power and remainder, which call the C
// library). Each form applies the scalar rule's operations in its order.
BRINDLECAP_AVX2_TARGET std::size_t apply_avx2(int which, const double* a, const double* b,
                                              const std::uint8_t* ma, const std::uint8_t* mb,
                                              double* out, std::size_t n) noexcept {
    const __m256d zero = _mm256_setzero_pd(), nan = _mm256_set1_pd(kNaN),
                  inf = _mm256_set1_pd(HUGE_VAL);
// The argument is a whole lambda body with its own return, which lets a rule name intermediate
// vectors before its result.
#define BC_RULE(...)                        \
    vx::masked_binary(a, b, ma, mb, out, n, \
                      [=](__m256d x, __m256d y) BRINDLECAP_AVX2_TARGET { __VA_ARGS__ })
    switch (which) {
        case 0:
            return BC_RULE(return _mm256_add_pd(x, y););
        case 1:
            return BC_RULE(return _mm256_sub_pd(x, y););
        case 2:
            return BC_RULE(return _mm256_mul_pd(x, y););
        case 3:
            // All four lanes are divided, and lanes with a zero divisor are then overwritten with
            // NaN. The compare also matches -0.0.
            return BC_RULE(
                return vx::select4(_mm256_cmp_pd(y, zero, _CMP_EQ_OQ), nan, _mm256_div_pd(x, y)););
        case kFloorQuotient:
            // floor rounds toward -inf exactly as std::floor does (-0.0 stays
            // -0.0); |r| < inf is false for NaN and for either infinity.
            return BC_RULE(const __m256d r = _mm256_div_pd(x, y);
                           const __m256d q = vx::select4(
                               _mm256_cmp_pd(vx::abs4(r), inf, _CMP_LT_OQ), _mm256_floor_pd(r), r);
                           return vx::select4(_mm256_cmp_pd(y, zero, _CMP_EQ_OQ), nan, q););
        case 7:
            // The operand order matters: an unordered compare is false and selects y, just as the
            // scalar conditional does.
            return BC_RULE(return vx::select4(_mm256_cmp_pd(x, y, _CMP_GE_OQ), x, y););
        case 8:
            return BC_RULE(return vx::select4(_mm256_cmp_pd(x, y, _CMP_LE_OQ), x, y););
        case 9:
            return BC_RULE(const __m256d d = _mm256_add_pd(vx::abs4(x), vx::abs4(y));
                           return vx::select4(_mm256_cmp_pd(d, zero, _CMP_EQ_OQ), nan,
                                              _mm256_div_pd(_mm256_sub_pd(x, y), d)););
        default:
            return 0;
    }
#undef BC_RULE
}
#endif
}  // namespace

BRINDLECAP_VECTOR_CLONES void apply(int which, const double* a, const double* b,
                                    const std::uint8_t* ma, const std::uint8_t* mb, double* out,
                                    std::size_t n) noexcept {
#if BRINDLECAP_AVX2_KERNELS
    namespace vx = elementwise::avx2;
    // Each of the three input kinds of range is checked against out: the values at eight bytes per
    // element, the masks at one. A refused check sends the full array to the scalar switch.
    if (which >= 0 && which < kCombinationCount && vx::available() &&
        vx::separate(a, n * sizeof(double), out, n) &&
        vx::separate(b, n * sizeof(double), out, n) && vx::separate(ma, n, out, n) &&
        vx::separate(mb, n, out, n)) {
        // With n = 7 this writes 4 elements, and the switch continues at the fifth. All five
        // pointers move by the same count to keep operands, masks and output aligned.
        const std::size_t done = apply_avx2(which, a, b, ma, mb, out, n);
        a += done;
        b += done;
        ma += done;
        mb += done;
        out += done;
        n -= done;
    }
#endif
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
                // Zero divisors are settled first; otherwise a quotient such as 1 / 0 would be
                // written as infinity.
                if (y == 0.0) return kNaN;
                const double r = x / y;
                // Rounds toward minus infinity: 7 and -2 give -3.5, then -4. An overflowed
                // quotient stays infinite.
                return std::isfinite(r) ? std::floor(r) : r;
            });
            break;
        case 7:
            // A NaN on either side selects y, so (NaN, 2) gives 2 and (2, NaN) gives NaN. The
            // minimum below behaves alike.
            masked_binary(a, b, ma, mb, out, n, [](double x, double y) { return x >= y ? x : y; });
            break;
        case 8:
            masked_binary(a, b, ma, mb, out, n, [](double x, double y) { return x <= y ? x : y; });
            break;
        case 9:
            masked_binary(a, b, ma, mb, out, n, [](double x, double y) {
                // Relative difference: 3 and 1 give 2 / 4 = 0.5. The divisor is zero only when
                // both inputs are zero, and that case yields NaN.
                const double d = std::fabs(x) + std::fabs(y);
                return choose(d == 0.0, kNaN, (x - y) / d);
            });
            break;
        // An unknown number leaves the remaining output untouched.
        default:
            break;
    }
}

}  // namespace brindlecap::ops::combine
