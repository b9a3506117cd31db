#include "brindlecap/core/ops/rolling/two_input.hpp"

namespace brindlecap::ops::rolling::two_input {

namespace {

// Columns per block: a block's rings, sums and counts (about 20 arrays of
// 8 bytes per column) stay in the first two cache levels between the passes.
constexpr std::int64_t kBlock = 256;

template <Stat stat>
void regression_row_of(const Window& s, const double* a, const double* b, double* out) noexcept {
    for (std::int64_t first = 0; first < s.n; first += kBlock) {
        const std::int64_t last = s.n - first < kBlock ? s.n : first + kBlock;
        evict_insert_columns(s, a, b, first, last);
        const PairSums p{s.sum_a + first,    s.sum_b + first,  s.sum_sq_a + first,
                         s.sum_sq_b + first, s.sum_ab + first, s.nobs_pair + first};
        regression_stat_of<stat>(p, a + first, b + first, out + first, last - first);
    }
}

}  // namespace

void regression_row(int stat, const Window& s, const double* a, const double* b,
                    double* out) noexcept {
    const bool known =
        with_stat(stat, [&](auto st) { regression_row_of<decltype(st)::value>(s, a, b, out); });
    if (!known) {
        evict_insert(s, a, b);
        for (std::int64_t i = 0; i < s.n; ++i) out[i] = kNaN;
    }
}

}  // namespace brindlecap::ops::rolling::two_input
