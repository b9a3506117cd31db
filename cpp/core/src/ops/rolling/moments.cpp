#include "brindlecap/core/ops/rolling/moments.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "brindlecap/core/elementwise/avx2.hpp"
#include "brindlecap/core/ops/rolling/accumulators.hpp"
#include "brindlecap/core/row_protocol.hpp"
#include "brindlecap/core/simd.hpp"

// The four-lane helpers are inlined into the rows built for AVX2; none is
// called across another vector ABI.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace brindlecap::ops::rolling {

namespace {

inline double finite_or_nan(double v) noexcept { return std::isfinite(v) ? v : kNaN; }

// A second moment from running sums or a scan that lies within rounding of
// zero relative to the values' mean square is zero (a constant window).
inline bool no_spread(double m2, double mean_square) noexcept {
    return !(m2 > kCancellationTolerance * mean_square);
}

double skewness(double s1, double s2, double s3, std::int64_t count, bool standardised) noexcept {
    const double n = (double)count;
    const double mu = s1 / n;
    const double m2 = s2 / n - mu * mu;
    if (m2 < 0.0 || m2 == 0.0 || (m2 > 0.0 && no_spread(m2, s2 / n))) return kNaN;
    const double m3 = (s3 / n - (s2 * (mu * 3.0)) / n) + ((mu + mu) * mu) * mu;
    double skew = finite_or_nan(m3 / (std::sqrt(m2) * m2));
    if (standardised && std::isfinite(skew)) skew = finite_or_nan(skew / std::sqrt(6.0 / n));
    return skew;
}

}  // namespace

void skewness_row(bool standardised, const Window<3>& s, const double* x, double* out) noexcept {
    const double* s1 = s.acc[0];
    const double* s2 = s.acc[1];
    const double* s3 = s.acc[2];
    update_row<Powers<3>>(s, x, out, [&](std::int64_t i, double, bool absent, std::int64_t n) {
        if (absent || n < 3) return kNaN;
        return skewness(s1[i], s2[i], s3[i], n, standardised);
    });
}

namespace {

// The centred sums of column i over the window, slot 0 to W - 1, valid slots
// only: a2 = sum of d·d, a4 = sum of ((d·d)·d)·d and sq = sum of v·v, with
// d = v - mu.
struct Centred {
    double a2, a4, sq;
};

inline Centred centred_sums(const Window<4>& s, std::int64_t i, double mu) noexcept {
    double a2 = 0.0, a4 = 0.0, sq = 0.0;
    for (std::int64_t j = 0; j < s.w; ++j) {
        const std::int64_t cell = j * s.n + i;
        if (!s.valid[cell]) continue;
        const double v = s.ring[cell];
        const double d = v - mu;
        a2 = a2 + d * d;
        a4 = a4 + ((d * d) * d) * d;
        sq += v * v;
    }
    return {a2, a4, sq};
}

// The same for the `width` columns from i (a multiple of four, at most
// kBlock), walking the window's slot rows in order: each slot row of the
// block is one contiguous read, and four columns share each operation. A sum
// only ever grows from +0.0 by squares and fourth powers, never -0.0, so
// adding +0.0 for an invalid slot leaves its bits as skipping the slot does.
inline constexpr std::int64_t kBlock = 256;

__attribute__((always_inline)) inline void centred_sums_block(const Window<4>& s, std::int64_t i,
                                                              std::int64_t width, const double* mu,
                                                              double* a2, double* a4,
                                                              double* sq) noexcept {
    const Lanes zero = {0.0, 0.0, 0.0, 0.0};
    for (std::int64_t k = 0; k < width; k += 4) {
        std::memcpy(a2 + k, &zero, sizeof zero);
        std::memcpy(a4 + k, &zero, sizeof zero);
        std::memcpy(sq + k, &zero, sizeof zero);
    }
    for (std::int64_t j = 0; j < s.w; ++j) {
        const double* r = s.ring + j * s.n + i;
        const std::uint8_t* f = s.valid + j * s.n + i;
        for (std::int64_t k = 0; k < width; k += 4) {
            Lanes v, m, x2, x4, xs;
            std::memcpy(&v, r + k, sizeof v);
            std::memcpy(&m, mu + k, sizeof m);
            std::memcpy(&x2, a2 + k, sizeof x2);
            std::memcpy(&x4, a4 + k, sizeof x4);
            std::memcpy(&xs, sq + k, sizeof xs);
            const LaneMask keep = LaneMask{f[k], f[k + 1], f[k + 2], f[k + 3]} != 0;
            const Lanes d = v - m;
            const Lanes p = d * d;
            x2 += keep ? p : zero;
            x4 += keep ? (p * d) * d : zero;
            xs += keep ? v * v : zero;
            std::memcpy(a2 + k, &x2, sizeof x2);
            std::memcpy(a4 + k, &x4, sizeof x4);
            std::memcpy(sq + k, &xs, sizeof xs);
        }
    }
}

double kurtosis(const Centred& c, std::int64_t count, bool standardised) noexcept {
    const double n = (double)count;
    const double m2 = c.a2 / n;
    const double m4 = c.a4 / n;
    if (m2 == 0.0 || no_spread(m2, c.sq / n)) return kNaN;
    double kurt = finite_or_nan(m4 / (m2 * m2) - 3.0);
    if (standardised && std::isfinite(kurt)) kurt = finite_or_nan(kurt / std::sqrt(24.0 / n));
    return kurt;
}

// Column i's output from its centred sums; x is the current value.
inline double kurtosis_of(const Window<4>& s, std::int64_t i, double x, const Centred& c,
                          bool standardised) noexcept {
    const std::int64_t count = s.nobs[i];
    return missing(x) || count < 4 ? kNaN : kurtosis(c, count, standardised);
}

// Column i's output by its own scan of the window.
inline double kurtosis_column(const Window<4>& s, std::int64_t i, double x,
                              bool standardised) noexcept {
    const std::int64_t count = s.nobs[i];
    if (missing(x) || count < 4) return kNaN;
    return kurtosis(centred_sums(s, i, s.acc[0][i] / (double)count), count, standardised);
}

// The portable row: the running sums are updated column by column first
// (the compiler's own vector form of that loop), then the centred sums are
// taken over the window a block of columns at a time, so that each pass reads
// whole slot rows instead of one column of every row.
void kurtosis_row_columns(bool standardised, const Window<4>& s, const double* x,
                          double* out) noexcept {
    // out takes a copy of the row meanwhile (the row may be out itself).
    update_row<Powers<4>>(s, x, out, [](std::int64_t, double v, bool, std::int64_t) { return v; });
    const double* s1 = s.acc[0];
    const std::int64_t* nobs = s.nobs;
    std::int64_t i = 0;
    while (s.n - i >= 4) {
        const std::int64_t width = std::min(kBlock, (s.n - i) & ~std::int64_t{3});
        alignas(32) double mu[kBlock], a2[kBlock], a4[kBlock], sq[kBlock];
        for (std::int64_t k = 0; k < width; ++k) mu[k] = s1[i + k] / (double)nobs[i + k];
        centred_sums_block(s, i, width, mu, a2, a4, sq);
        for (std::int64_t k = 0; k < width; ++k)
            out[i + k] = kurtosis_of(s, i + k, out[i + k], {a2[k], a4[k], sq[k]}, standardised);
        i += width;
    }
    for (; i < s.n; ++i) out[i] = kurtosis_column(s, i, out[i], standardised);
}

#if BRINDLECAP_AVX2_KERNELS

// A lane is finite when its magnitude is below infinity (NaN is not).
[[gnu::always_inline]] inline LaneMask finite(Lanes v) noexcept {
    const Lanes magnitude = (Lanes)((LaneCounts)v & 0x7fffffffffffffffLL);
    return magnitude < splat<Lanes>(HUGE_VAL);
}

// kurtosis() on four lanes from m2 = a2 / n once m2 has passed its tests
// (in `keep`), operation for operation; `keep` false gives NaN.
template <bool Standardised>
BRINDLECAP_AVX2_TARGET [[gnu::always_inline]] inline Lanes kurtosis_finish(Lanes m2, Lanes a4,
                                                                           Lanes n,
                                                                           LaneMask keep) noexcept {
    const Lanes nan = splat<Lanes>(kNaN);
    const Lanes m4 = a4 / n;
    Lanes kurt = m4 / (m2 * m2) - 3.0;
    kurt = pick(finite(kurt), kurt, nan);
    if constexpr (Standardised) {
        const Lanes t = kurt / root(24.0 / n);
        kurt = pick(finite(t), t, nan);
    }
    return pick(keep, kurt, nan);
}

// kurtosis() on four lanes, operation for operation; `keep` false gives NaN.
template <bool Standardised>
BRINDLECAP_AVX2_TARGET [[gnu::always_inline]] inline Lanes kurtosis_lanes(Lanes a2, Lanes a4,
                                                                          Lanes sq, Lanes n,
                                                                          LaneMask keep) noexcept {
    const Lanes m2 = a2 / n;
    keep &= (m2 != 0.0) & (m2 > kCancellationTolerance * (sq / n));
    return kurtosis_finish<Standardised>(m2, a4, n, keep);
}

// The centred sums of eight columns from i, held in registers while the
// window's slot rows pass in order (each slot row of the eight is one cache
// line of the ring), then finished. Each lane adds what the scalar scan adds
// for its column, in the same slot order; an invalid slot's d and v are
// masked to +0.0, whose square and fourth power add +0.0 to sums that never
// hold -0.0, as skipping the slot does.
template <bool Standardised>
BRINDLECAP_AVX2_TARGET [[gnu::always_inline]] inline void kurtosis_octet(
    const double* ring, const std::uint8_t* valid, std::int64_t n, std::int64_t w, Lanes mu0,
    Lanes mu1, Lanes n0, Lanes n1, LaneMask keep0, LaneMask keep1, double* out) noexcept {
    const Lanes zero = splat<Lanes>(0.0);
    Lanes a2_0 = zero, a2_1 = zero, a4_0 = zero, a4_1 = zero, sq0 = zero, sq1 = zero;
    for (std::int64_t j = 0; j < w; ++j) {
        const double* r = ring + j * n;
        const std::uint8_t* f = valid + j * n;
        __builtin_prefetch(r + 32);
        const Lanes z0 = (Lanes)(LaneMask{f[0], f[1], f[2], f[3]} == 0);
        const Lanes z1 = (Lanes)(LaneMask{f[4], f[5], f[6], f[7]} == 0);
        const Lanes v0 = __builtin_ia32_andnpd256(z0, load<Lanes>(r));
        const Lanes v1 = __builtin_ia32_andnpd256(z1, load<Lanes>(r + 4));
        const Lanes d0 = __builtin_ia32_andnpd256(z0, v0 - mu0);
        const Lanes d1 = __builtin_ia32_andnpd256(z1, v1 - mu1);
        const Lanes p0 = d0 * d0, p1 = d1 * d1;
        a2_0 += p0;
        a2_1 += p1;
        a4_0 += (p0 * d0) * d0;
        a4_1 += (p1 * d1) * d1;
        sq0 += v0 * v0;
        sq1 += v1 * v1;
    }
    store(out, kurtosis_lanes<Standardised>(a2_0, a4_0, sq0, n0, keep0));
    store(out + 4, kurtosis_lanes<Standardised>(a2_1, a4_1, sq1, n1, keep1));
}

// The near-constant test without the sum of squares. A column's output is
// NaN when m2 = a2 / n is not above kCancellationTolerance times sq / n,
// sq = sum of v·v over its valid slots; the scan below leaves sq out (one
// product, one sum and one mask fewer per value) and settles the test from
// a2 and the mean mu where the margin is wide:
//
//   spread:  a2 >= 2^-900,  t = a2 + W·(mu·mu) < 2^1020  and  a2 > 4·T·t,
//
// T the tolerance, evaluated in doubles. When it holds, the test on sq holds
// too. With k <= W valid slots, u = 2^-53 and every quantity finite (a NaN or
// an infinity fails the comparisons, so such a column is never settled here):
//  - exactly, sum v·v <= 2·sum (v - mu)^2 + 2·k·mu^2, as (a + b)^2 <= 2a^2 + 2b^2;
//  - each d = fl(v - mu) is within a factor (1 ± u) of v - mu (a difference
//    in the subnormal range is exact), and a sum of k non-negative rounded
//    products lies within a factor (1 ± u)^k of the exact sum, give or take
//    k·2^-1075 where a product underflows; so sum (v - mu)^2 is at most
//    (a2 + k·2^-1075) / (1 - u)^(k+2), and the rounded sq at most
//    (1 + u)^k·sum v·v + k·2^-1075;
//  - together, sq <= 2·r·(a2 + W·mu^2) + W·2^-1070 with r < 1 + 2^-10 for
//    any W up to 2^40; the spread test's own four roundings lose less than a
//    factor 1 + 2^-50 and, where mu·mu underflows, W·2^-1074; hence
//    T·sq < 0.51·a2 + 2^-1000, and t < 2^1020 keeps sq below 2^1022, finite
//    (an infinite sq says no spread; it comes only with values whose d^4
//    overflows too, so that the output is NaN either way, but the bound
//    keeps the argument to a finite sq);
//  - the test on sq compares fl(a2 / n) >= (1 - u)·a2 / n against
//    fl(T·fl(sq / n)) <= (1 + u)^2·T·sq / n + 2^-1074, so it holds once
//    (1 - u)·a2 > (1 + u)^2·T·sq + n·2^-1074: true for a2 >= 2^-900 (n is
//    at most W).
// A column that is not settled and needs an output takes the scan with sq.
inline constexpr double kSpreadMargin = 4.0 * kCancellationTolerance;
inline constexpr double kSpreadFloor = 0x1p-900;
inline constexpr double kSpreadCeiling = 0x1p1020;
inline constexpr std::int64_t kSpreadWindowLimit = std::int64_t{1} << 40;

// The lanes settled as spread by the test above, over a window of w slots.
BRINDLECAP_AVX2_TARGET [[gnu::always_inline]] inline LaneMask spread_settled(Lanes a2, Lanes mu,
                                                                             Lanes slots) noexcept {
    const Lanes t = a2 + slots * (mu * mu);
    return (a2 >= kSpreadFloor) & (t < kSpreadCeiling) & (a2 > kSpreadMargin * t);
}

// kurtosis_octet with a2 and a4 only, for a window of at most
// kSpreadWindowLimit slots: the same operations in the same slot order for
// those two sums (an invalid slot's d masked to +0.0), then the columns
// settled by the spread test are finished, and an octet with a column that
// needs an output and is not settled is taken again by kurtosis_octet (its
// slot rows are still in the first-level cache).
template <bool Standardised>
BRINDLECAP_AVX2_TARGET [[gnu::always_inline]] inline void kurtosis_octet_lean(
    const double* ring, const std::uint8_t* valid, std::int64_t n, std::int64_t w, Lanes mu0,
    Lanes mu1, Lanes n0, Lanes n1, LaneMask keep0, LaneMask keep1, double* out) noexcept {
    const Lanes zero = splat<Lanes>(0.0);
    Lanes a2_0 = zero, a2_1 = zero, a4_0 = zero, a4_1 = zero;
    for (std::int64_t j = 0; j < w; ++j) {
        const double* r = ring + j * n;
        const std::uint8_t* f = valid + j * n;
        __builtin_prefetch(r + 32);
        // The eight flags compared with zero as bytes in one step, each
        // byte then widened to its lane.
        std::uint64_t flags;
        std::memcpy(&flags, f, sizeof flags);
        const __m128i z = _mm_cmpeq_epi8(_mm_cvtsi64_si128((long long)flags), _mm_setzero_si128());
        const Lanes z0 = (Lanes)_mm256_cvtepi8_epi64(z);
        const Lanes z1 = (Lanes)_mm256_cvtepi8_epi64(_mm_srli_si128(z, 4));
        const Lanes d0 = __builtin_ia32_andnpd256(z0, load<Lanes>(r) - mu0);
        const Lanes d1 = __builtin_ia32_andnpd256(z1, load<Lanes>(r + 4) - mu1);
        const Lanes p0 = d0 * d0, p1 = d1 * d1;
        a2_0 += p0;
        a2_1 += p1;
        a4_0 += (p0 * d0) * d0;
        a4_1 += (p1 * d1) * d1;
    }
    const Lanes slots = splat<Lanes>((double)w);
    if (any((keep0 & ~spread_settled(a2_0, mu0, slots)) |
            (keep1 & ~spread_settled(a2_1, mu1, slots)))) {
        kurtosis_octet<Standardised>(ring, valid, n, w, mu0, mu1, n0, n1, keep0, keep1, out);
        return;
    }
    const Lanes m2_0 = a2_0 / n0, m2_1 = a2_1 / n1;
    store(out, kurtosis_finish<Standardised>(m2_0, a4_0, n0, keep0 & (m2_0 != 0.0)));
    store(out + 4, kurtosis_finish<Standardised>(m2_1, a4_1, n1, keep1 & (m2_1 != 0.0)));
}

// kurtosis_octet_lean for sixteen columns from i, four registers a step:
// each slot row of the sixteen is two cache lines of the ring and one
// 16-byte read of the flags, compared with zero in one step. Each octet with
// a column that needs an output and is not settled is taken again by
// kurtosis_octet.
template <bool Standardised>
BRINDLECAP_AVX2_TARGET [[gnu::always_inline]] inline void kurtosis_hex_lean(
    const double* ring, const std::uint8_t* valid, std::int64_t n, std::int64_t w, const Lanes* mu,
    const Lanes* cnt, const LaneMask* keep, double* out) noexcept {
    const Lanes zero = splat<Lanes>(0.0);
    Lanes a2[4] = {zero, zero, zero, zero}, a4[4] = {zero, zero, zero, zero};
    const Lanes m0 = mu[0], m1 = mu[1], m2 = mu[2], m3 = mu[3];
    for (std::int64_t j = 0; j < w; ++j) {
        const double* r = ring + j * n;
        const std::uint8_t* f = valid + j * n;
        __builtin_prefetch(r + 64);
        __builtin_prefetch(r + 72);
        __m128i flags;
        std::memcpy(&flags, f, sizeof flags);
        const __m128i z = _mm_cmpeq_epi8(flags, _mm_setzero_si128());
        const Lanes z0 = (Lanes)_mm256_cvtepi8_epi64(z);
        const Lanes z1 = (Lanes)_mm256_cvtepi8_epi64(_mm_srli_si128(z, 4));
        const Lanes z2 = (Lanes)_mm256_cvtepi8_epi64(_mm_srli_si128(z, 8));
        const Lanes z3 = (Lanes)_mm256_cvtepi8_epi64(_mm_srli_si128(z, 12));
        const Lanes d0 = __builtin_ia32_andnpd256(z0, load<Lanes>(r) - m0);
        const Lanes d1 = __builtin_ia32_andnpd256(z1, load<Lanes>(r + 4) - m1);
        const Lanes d2 = __builtin_ia32_andnpd256(z2, load<Lanes>(r + 8) - m2);
        const Lanes d3 = __builtin_ia32_andnpd256(z3, load<Lanes>(r + 12) - m3);
        const Lanes p0 = d0 * d0, p1 = d1 * d1, p2 = d2 * d2, p3 = d3 * d3;
        a2[0] += p0;
        a2[1] += p1;
        a2[2] += p2;
        a2[3] += p3;
        a4[0] += (p0 * d0) * d0;
        a4[1] += (p1 * d1) * d1;
        a4[2] += (p2 * d2) * d2;
        a4[3] += (p3 * d3) * d3;
    }
    const Lanes slots = splat<Lanes>((double)w);
    for (int g = 0; g < 4; g += 2) {
        if (any((keep[g] & ~spread_settled(a2[g], mu[g], slots)) |
                (keep[g + 1] & ~spread_settled(a2[g + 1], mu[g + 1], slots)))) {
            kurtosis_octet<Standardised>(ring + 4 * g, valid + 4 * g, n, w, mu[g], mu[g + 1],
                                         cnt[g], cnt[g + 1], keep[g], keep[g + 1], out + 4 * g);
            continue;
        }
        for (int h = g; h < g + 2; ++h) {
            const Lanes m2h = a2[h] / cnt[h];
            store(out + 4 * h,
                  kurtosis_finish<Standardised>(m2h, a4[h], cnt[h], keep[h] & (m2h != 0.0)));
        }
    }
}

// Eight columns in one register where the processor has AVX-512, and the
// comparison's result in each.
typedef double Wide __attribute__((vector_size(64)));
typedef std::int64_t WideMask __attribute__((vector_size(64)));

// kurtosis_octet's centred sums for sixteen columns from the ring's column
// block at `ring`, eight to a register, with the same operations in the same
// slot order: sums[0..16) a2, [16..32) a4, [32..48) sq. Called only where the
// processor has AVX-512 (never inlined into the AVX2 row).
__attribute__((target("avx512f"), noinline)) void centred_sums_sixteen(
    const double* ring, const std::uint8_t* valid, std::int64_t n, std::int64_t w, const double* mu,
    double* sums) noexcept {
    Wide m0, m1;
    std::memcpy(&m0, mu, sizeof m0);
    std::memcpy(&m1, mu + 8, sizeof m1);
    const Wide zero = {};
    Wide a2_0 = zero, a2_1 = zero, a4_0 = zero, a4_1 = zero, sq0 = zero, sq1 = zero;
    for (std::int64_t j = 0; j < w; ++j) {
        const double* r = ring + j * n;
        const std::uint8_t* f = valid + j * n;
        __builtin_prefetch(r + 64);
        __builtin_prefetch(r + 72);
        const WideMask z0 = WideMask{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]} == 0;
        const WideMask z1 = WideMask{f[8], f[9], f[10], f[11], f[12], f[13], f[14], f[15]} == 0;
        Wide r0, r1;
        std::memcpy(&r0, r, sizeof r0);
        std::memcpy(&r1, r + 8, sizeof r1);
        const Wide v0 = z0 ? zero : r0;
        const Wide v1 = z1 ? zero : r1;
        const Wide d0 = z0 ? zero : v0 - m0;
        const Wide d1 = z1 ? zero : v1 - m1;
        const Wide p0 = d0 * d0, p1 = d1 * d1;
        a2_0 += p0;
        a2_1 += p1;
        a4_0 += (p0 * d0) * d0;
        a4_1 += (p1 * d1) * d1;
        sq0 += v0 * v0;
        sq1 += v1 * v1;
    }
    std::memcpy(sums, &a2_0, 64);
    std::memcpy(sums + 8, &a2_1, 64);
    std::memcpy(sums + 16, &a4_0, 64);
    std::memcpy(sums + 24, &a4_1, 64);
    std::memcpy(sums + 32, &sq0, 64);
    std::memcpy(sums + 40, &sq1, 64);
}

bool wide_lanes_available() noexcept {
    static const bool ok = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return ok;
}

// The counts of sixteen columns from nobs, four to a group; true when one
// lies outside the exact lane conversion.
BRINDLECAP_AVX2_TARGET [[gnu::always_inline]] inline bool sixteen_counts(
    const std::int64_t* nobs, LaneCounts (&c)[4]) noexcept {
    bool bad = false;
    for (int g = 0; g < 4; ++g) {
        std::memcpy(&c[g], nobs + 4 * g, sizeof c[g]);
        bad |= any((c[g] < 0) | (c[g] > kLaneCountLimit));
    }
    return bad;
}

// The row where the processor has AVX2: the power sums four columns a step,
// then the centred sums sixteen columns at a time (in AVX-512 registers
// where the processor has them, else four AVX2 registers without the sum of
// squares while the window is within kSpreadWindowLimit), then eight at a
// time for what remains, each finished four columns a step. A group whose
// counts lie outside the exact lane conversion, and the last columns short
// of eight, take the column scan.
template <bool Standardised>
BRINDLECAP_AVX2_TARGET __attribute__((flatten)) void kurtosis_row_lanes(const Window<4>& s,
                                                                        const double* x,
                                                                        double* out) noexcept {
    update_row<Powers<4>, true>(s, x, out, [](std::int64_t, auto v, auto, auto) { return v; });
    const double* s1 = s.acc[0];
    const std::int64_t* nobs = s.nobs;
    const double* ring = s.ring;
    const std::uint8_t* valid = s.valid;
    const std::int64_t n = s.n, w = s.w;
    std::int64_t i = 0;
    if (wide_lanes_available()) {
        for (; i + 16 <= n; i += 16) {
            LaneCounts c[4];
            if (sixteen_counts(nobs + i, c)) {
                for (std::int64_t k = i; k < i + 16; ++k)
                    out[k] = kurtosis_column(s, k, out[k], Standardised);
                continue;
            }
            alignas(64) double mu[16], sums[48];
            Lanes nn[4];
            for (int g = 0; g < 4; ++g) {
                nn[g] = as_double(c[g]);
                store(mu + 4 * g, load<Lanes>(s1 + i + 4 * g) / nn[g]);
            }
            centred_sums_sixteen(ring + i, valid + i, n, w, mu, sums);
            for (int g = 0; g < 4; ++g) {
                const Lanes xv = load<Lanes>(out + i + 4 * g);
                store(out + i + 4 * g,
                      kurtosis_lanes<Standardised>(
                          load<Lanes>(sums + 4 * g), load<Lanes>(sums + 16 + 4 * g),
                          load<Lanes>(sums + 32 + 4 * g), nn[g], (xv == xv) & (c[g] >= 4)));
            }
        }
    }
    const bool lean = w <= kSpreadWindowLimit;
    if (lean) {
        for (; i + 16 <= n; i += 16) {
            LaneCounts c[4];
            if (sixteen_counts(nobs + i, c)) break;  // the eight-column steps below take it
            Lanes mu[4], cnt[4];
            LaneMask keep[4];
            for (int g = 0; g < 4; ++g) {
                cnt[g] = as_double(c[g]);
                mu[g] = load<Lanes>(s1 + i + 4 * g) / cnt[g];
                const Lanes xv = load<Lanes>(out + i + 4 * g);
                keep[g] = (xv == xv) & (c[g] >= 4);
            }
            kurtosis_hex_lean<Standardised>(ring + i, valid + i, n, w, mu, cnt, keep, out + i);
        }
    }
    for (; i + 8 <= n; i += 8) {
        LaneCounts c0, c1;
        std::memcpy(&c0, nobs + i, sizeof c0);
        std::memcpy(&c1, nobs + i + 4, sizeof c1);
        if (any((c0 < 0) | (c0 > kLaneCountLimit) | (c1 < 0) | (c1 > kLaneCountLimit))) {
            for (std::int64_t k = i; k < i + 8; ++k)
                out[k] = kurtosis_column(s, k, out[k], Standardised);
            continue;
        }
        const Lanes n0 = as_double(c0), n1 = as_double(c1);
        const Lanes x0 = load<Lanes>(out + i), x1 = load<Lanes>(out + i + 4);
        const Lanes mu0 = load<Lanes>(s1 + i) / n0, mu1 = load<Lanes>(s1 + i + 4) / n1;
        const LaneMask keep0 = (x0 == x0) & (c0 >= 4), keep1 = (x1 == x1) & (c1 >= 4);
        if (lean)
            kurtosis_octet_lean<Standardised>(ring + i, valid + i, n, w, mu0, mu1, n0, n1, keep0,
                                              keep1, out + i);
        else
            kurtosis_octet<Standardised>(ring + i, valid + i, n, w, mu0, mu1, n0, n1, keep0, keep1,
                                         out + i);
    }
    for (; i < n; ++i) out[i] = kurtosis_column(s, i, out[i], Standardised);
}

#endif

}  // namespace

void kurtosis_row(bool standardised, const Window<4>& s, const double* x, double* out) noexcept {
#if BRINDLECAP_AVX2_KERNELS
    if (elementwise::avx2::available()) {
        if (standardised) return kurtosis_row_lanes<true>(s, x, out);
        return kurtosis_row_lanes<false>(s, x, out);
    }
#endif
    kurtosis_row_columns(standardised, s, x, out);
}

void moment_row(int k, const Window<2>& s, const double* x, double* out) noexcept {
    const double order = (double)k;
    const std::int64_t floor = (std::int64_t)k + 1 > 2 ? (std::int64_t)k + 1 : 2;
    const bool full = s.count == s.w;
    double* ring = s.ring + s.pos * s.n;
    std::uint8_t* valid = s.valid + s.pos * s.n;
    double* s1 = s.acc[0];
    double* sk = s.acc[1];
    for (std::int64_t i = 0; i < s.n; ++i) {
        if (full && valid[i]) {
            const double o = ring[i];
            s1[i] = s1[i] - o;
            sk[i] = sk[i] - std::pow(o, order);
            s.nobs[i] -= 1;
            if (s.nobs[i] == 0) s1[i] = sk[i] = 0.0;
        }
        const double v = x[i];
        const bool absent = missing(v);
        if (absent) {
            ring[i] = 0.0;
            valid[i] = 0;
        } else {
            ring[i] = v;
            valid[i] = 1;
            s1[i] = v + s1[i];
            sk[i] = std::pow(v, order) + sk[i];
            s.nobs[i] += 1;
        }
        const std::int64_t count = s.nobs[i];
        if (absent || count < floor) {
            out[i] = kNaN;
            continue;
        }
        const double n = (double)count;
        const double mean = s1[i] / n;
        double m;
        if (k == 2) {
            m = sk[i] / n - mean * mean;
            if (m < 0.0 || no_spread(m, sk[i] / n)) m = 0.0;
        } else {
            double acc = 0.0;
            for (std::int64_t j = 0; j < s.w; ++j) {
                const std::int64_t cell = j * s.n + i;
                if (s.valid[cell]) acc += std::pow(s.ring[cell] - mean, order);
            }
            m = acc / n;
        }
        out[i] = finite_or_nan(m);
    }
}

}  // namespace brindlecap::ops::rolling
