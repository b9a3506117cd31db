#pragma once
// Masked element loops in AVX2, eight and four elements at a time.
//
// The compiler's own vectorisation of the masked loops widens each mask byte
// to a 64-bit lane through a chain of unpacks and integer selects, which costs
// more than the arithmetic. Here four mask bytes are read as one 32-bit word,
// widened with a single zero-extension, compared with zero and used as the
// blend selector. The 4-lane form of each rule applies the same IEEE
// operations as its scalar form (which does the tail), so every element has the
// same bits on either path.

#include "brindlecap/core/simd.hpp"

#if BRINDLECAP_AVX2_KERNELS

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brindlecap/core/elementwise/common.hpp"

namespace brindlecap::ops::elementwise::avx2 {

inline bool available() noexcept {
    static const bool ok = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return ok;
}

// True when [p, p + bytes) does not overlap the n output doubles, or is the
// output itself: the four-at-a-time loop reads a block before writing it, so
// only a shifted overlap could see its own writes.
inline bool separate(const void* p, std::size_t bytes, const double* out, std::size_t n) noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const auto o = reinterpret_cast<std::uintptr_t>(out);
    return a == o || a + bytes <= o || o + n * sizeof(double) <= a;
}

// All ones in lanes whose mask byte is zero (the element is kept).
BRINDLECAP_AVX2_TARGET inline __m256d keep_lanes(std::uint32_t mask_bytes) noexcept {
    const __m256i wide = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(static_cast<int>(mask_bytes)));
    return _mm256_castsi256_pd(_mm256_cmpeq_epi64(wide, _mm256_setzero_si256()));
}

BRINDLECAP_AVX2_TARGET inline std::uint32_t load4(const std::uint8_t* m) noexcept {
    std::uint32_t w;
    std::memcpy(&w, m, sizeof w);
    return w;
}

BRINDLECAP_AVX2_TARGET inline std::uint64_t load8(const std::uint8_t* m) noexcept {
    std::uint64_t w;
    std::memcpy(&w, m, sizeof w);
    return w;
}

BRINDLECAP_AVX2_TARGET inline __m256d abs4(__m256d v) noexcept {
    return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
}

// `cond ? a : b` per lane.
BRINDLECAP_AVX2_TARGET inline __m256d select4(__m256d cond, __m256d a, __m256d b) noexcept {
    return _mm256_blendv_pd(b, a, cond);
}

// out[i] = NaN where m[i] is set, else f(x[i]), for the whole blocks of four;
// returns how many elements were written (the caller's scalar loop does the
// rest). The caller has checked the buffers with `separate`.
template <class V>
BRINDLECAP_AVX2_TARGET std::size_t masked_unary(const double* x, const std::uint8_t* m, double* out,
                                                std::size_t n, V vf) noexcept {
    const __m256d nan = _mm256_set1_pd(kNaN);
    std::size_t i = 0;
    // Eight elements (one 64-bit word of mask bytes) per step, then one step
    // of four.
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = load8(m + i);
        const __m256d r0 = vf(_mm256_loadu_pd(x + i));
        const __m256d r1 = vf(_mm256_loadu_pd(x + i + 4));
        _mm256_storeu_pd(out + i, _mm256_blendv_pd(nan, r0, keep_lanes((std::uint32_t)w)));
        _mm256_storeu_pd(out + i + 4,
                         _mm256_blendv_pd(nan, r1, keep_lanes((std::uint32_t)(w >> 32))));
    }
    for (; i + 4 <= n; i += 4) {
        const __m256d r = vf(_mm256_loadu_pd(x + i));
        _mm256_storeu_pd(out + i, _mm256_blendv_pd(nan, r, keep_lanes(load4(m + i))));
    }
    return i;
}

// out[i] = NaN where ma[i] or mb[i] is set, else f(a[i], b[i]), as above.
template <class V>
BRINDLECAP_AVX2_TARGET std::size_t masked_binary(const double* a, const double* b,
                                                 const std::uint8_t* ma, const std::uint8_t* mb,
                                                 double* out, std::size_t n, V vf) noexcept {
    const __m256d nan = _mm256_set1_pd(kNaN);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = load8(ma + i) | load8(mb + i);
        const __m256d r0 = vf(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i));
        const __m256d r1 = vf(_mm256_loadu_pd(a + i + 4), _mm256_loadu_pd(b + i + 4));
        _mm256_storeu_pd(out + i, _mm256_blendv_pd(nan, r0, keep_lanes((std::uint32_t)w)));
        _mm256_storeu_pd(out + i + 4,
                         _mm256_blendv_pd(nan, r1, keep_lanes((std::uint32_t)(w >> 32))));
    }
    for (; i + 4 <= n; i += 4) {
        const __m256d r = vf(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i));
        _mm256_storeu_pd(out + i,
                         _mm256_blendv_pd(nan, r, keep_lanes(load4(ma + i) | load4(mb + i))));
    }
    return i;
}

// out[i] = fill where m[i] is set, else x[i], as above.
BRINDLECAP_AVX2_TARGET inline std::size_t fill_masked(const double* x, const std::uint8_t* m,
                                                      double* out, std::size_t n,
                                                      double fill) noexcept {
    const __m256d f = _mm256_set1_pd(fill);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        _mm256_storeu_pd(out + i, _mm256_blendv_pd(f, v, keep_lanes(load4(m + i))));
    }
    return i;
}

}  // namespace brindlecap::ops::elementwise::avx2

#endif
