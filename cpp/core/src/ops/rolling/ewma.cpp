#include "brindlecap/core/ops/rolling/ewma.hpp"

// The step is instantiated on four lanes here and inlined into the AVX2 row;
// it is never called across another vector ABI.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace brindlecap::ops::rolling::ewma {

#if BRINDLECAP_AVX2_KERNELS
namespace {

template <bool debiased>
BRINDLECAP_AVX2_TARGET __attribute__((flatten)) void second_moment_lanes_of(
    const double* x, double* S, double* Q, double* Z, std::int64_t* count, double* out,
    std::int64_t n, double alpha, double lambda) noexcept {
    Corrections corrections(alpha, lambda, debiased ? n : 0);
    // The correction of each lane's count (the table is scalar; the columns
    // of a row share few counts).
    auto lane_corrections = [&](LaneCounts c) {
        return Lanes{corrections.of(c[0]), corrections.of(c[1]), corrections.of(c[2]),
                     corrections.of(c[3])};
    };
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Lanes s = load<Lanes>(S + i), q = load<Lanes>(Q + i), z = load<Lanes>(Z + i);
        LaneCounts seen = {};
        if constexpr (debiased) std::memcpy(&seen, count + i, sizeof seen);
        const Lanes r = second_moment<debiased>(load<Lanes>(x + i), s, q, z, seen, alpha, lambda,
                                                lane_corrections);
        store(S + i, s);
        store(Q + i, q);
        store(Z + i, z);
        if constexpr (debiased) std::memcpy(count + i, &seen, sizeof seen);
        store(out + i, r);
    }
    for (; i < n; ++i) {
        std::int64_t seen = debiased ? count[i] : 0;
        out[i] = second_moment<debiased>(x[i], S[i], Q[i], Z[i], seen, alpha, lambda,
                                         [&](std::int64_t c) { return corrections.of(c); });
        if constexpr (debiased) count[i] = seen;
    }
}

}  // namespace
#endif

void second_moment_lanes(bool debiased, const double* x, double* S, double* Q, double* Z,
                         std::int64_t* count, double* out, std::int64_t n, double alpha,
                         double lambda) noexcept {
#if BRINDLECAP_AVX2_KERNELS
    if (debiased) return second_moment_lanes_of<true>(x, S, Q, Z, count, out, n, alpha, lambda);
    return second_moment_lanes_of<false>(x, S, Q, Z, count, out, n, alpha, lambda);
#endif
}

}  // namespace brindlecap::ops::rolling::ewma
