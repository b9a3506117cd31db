#include "brindlecap/core/ops/rolling/moments.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "brindlecap/core/ops/rolling/accumulators.hpp"
#include "brindlecap/core/row_protocol.hpp"
#include "brindlecap/core/simd.hpp"

// The running sums' update is instantiated on four lanes here for the AVX2
// row; nothing is called across another vector ABI.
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
// kBlock), walking the window's slot rows in order, J of them per pass over
// the block: each slot row of the block is one contiguous read, four columns
// share each operation, and a lane's sums are loaded and stored once per J
// slots. An invalid slot's terms are masked to +0.0: a sum only ever grows
// from +0.0 by squares and fourth powers, never -0.0, so adding +0.0 leaves
// its bits as skipping the slot does.
inline constexpr std::int64_t kBlock = 256;

template <std::int64_t J>
__attribute__((always_inline)) inline void centred_sums_rows(const Window<4>& s, std::int64_t j,
                                                             std::int64_t i, std::int64_t width,
                                                             const double* mu, double* a2,
                                                             double* a4, double* sq) noexcept {
    for (std::int64_t k = 0; k < width; k += 4) {
        const Lanes m = load<Lanes>(mu + k);
        Lanes x2 = load<Lanes>(a2 + k), x4 = load<Lanes>(a4 + k), xs = load<Lanes>(sq + k);
        for (std::int64_t r = 0; r < J; ++r) {
            const std::int64_t cell = (j + r) * s.n + i + k;
            const LaneMask keep = flags_set(s.valid + cell);
            const Lanes v = load<Lanes>(s.ring + cell);
            const Lanes d = v - m;
            const Lanes p = d * d;
            x2 += (Lanes)((LaneMask)p & keep);
            x4 += (Lanes)((LaneMask)((p * d) * d) & keep);
            xs += (Lanes)((LaneMask)(v * v) & keep);
        }
        store(a2 + k, x2);
        store(a4 + k, x4);
        store(sq + k, xs);
    }
}

__attribute__((always_inline)) inline void centred_sums_block(const Window<4>& s, std::int64_t i,
                                                              std::int64_t width, const double* mu,
                                                              double* a2, double* a4,
                                                              double* sq) noexcept {
    for (std::int64_t k = 0; k < width; ++k) a2[k] = a4[k] = sq[k] = 0.0;
    constexpr std::int64_t J = 4;
    std::int64_t j = 0;
    for (; j + J <= s.w; j += J) centred_sums_rows<J>(s, j, i, width, mu, a2, a4, sq);
    for (; j < s.w; ++j) centred_sums_rows<1>(s, j, i, width, mu, a2, a4, sq);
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

}  // namespace

// The running sums are updated first (four columns a step where the
// processor has AVX2); the centred sums are then taken over the window a
// block of columns at a time, so that each pass reads whole slot rows
// instead of one column of every row.
BRINDLECAP_VECTOR_CLONES void kurtosis_row(bool standardised, const Window<4>& s, const double* x,
                                           double* out) noexcept {
    // out takes a copy of the row meanwhile (the row may be out itself).
    update_row<Powers<4>, true>(s, x, out, [](std::int64_t, auto v, auto, auto) { return v; });
    const double* s1 = s.acc[0];
    const std::int64_t* nobs = s.nobs;
    std::int64_t i = 0;
    while (s.n - i >= 4) {
        const std::int64_t width = std::min(kBlock, (s.n - i) & ~std::int64_t{3});
        alignas(32) double mu[kBlock], a2[kBlock], a4[kBlock], sq[kBlock];
        for (std::int64_t k = 0; k < width; ++k) mu[k] = s1[i + k] / (double)nobs[i + k];
        centred_sums_block(s, i, width, mu, a2, a4, sq);
        for (std::int64_t k = 0; k < width; ++k) {
            const std::int64_t count = nobs[i + k];
            out[i + k] = missing(out[i + k]) || count < 4
                             ? kNaN
                             : kurtosis({a2[k], a4[k], sq[k]}, count, standardised);
        }
        i += width;
    }
    for (; i < s.n; ++i) {
        const std::int64_t count = nobs[i];
        if (missing(out[i]) || count < 4) {
            out[i] = kNaN;
            continue;
        }
        out[i] = kurtosis(centred_sums(s, i, s1[i] / (double)count), count, standardised);
    }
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
