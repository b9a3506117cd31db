/*
 * Moves a rolling window over two series on by one row and writes one regression statistic per
 * column to out. regression_row turns the run-time code into a template argument and picks the
 * four-lane path or the column path. Both go block by block in two passes: the first evicts the
 * old row and inserts the new one, the second reads the sums and pair counts that the first left
 * behind the Window's pointers. That order must hold within a block. Both paths keep their state
 * in the same arrays, so a row may mix them.
 */
#include "brindlecap/core/ops/rolling/two_input.hpp"

#include <cstring>

#include "brindlecap/core/elementwise/avx2.hpp"
#include "brindlecap/core/simd.hpp"

// The four-lane helpers are inlined into the rows built for AVX2; none is
// called across another vector ABI.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace brindlecap::ops::rolling::two_input {

namespace {

// Columns per block: a block's rings, sums and counts (about 20 arrays of
// 8 bytes per column) stay in the first two cache levels between the passes.
constexpr std::int64_t kBlock = 256;

template <Stat stat>
void regression_row_of(const Window& s, const double* a, const double* b, double* out) noexcept {
    // With s.n = 600 the blocks are 0 to 256, 256 to 512 and 512 to 600.
    for (std::int64_t first = 0; first < s.n; first += kBlock) {
        // Comparing the remaining width means first + kBlock is formed only when it does not pass
        // s.n.
        const std::int64_t last = s.n - first < kBlock ? s.n : first + kBlock;
        evict_insert_columns(s, a, b, first, last);
        // The sums, inputs and output are shifted by the same offset, because the statistic code
        // counts its columns from 0.
        const PairSums p{s.sum_a + first,    s.sum_b + first,  s.sum_sq_a + first,
                         s.sum_sq_b + first, s.sum_ab + first, s.nobs_pair + first};
        regression_stat_of<stat>(p, a + first, b + first, out + first, last - first);
    }
}

#if BRINDLECAP_AVX2_KERNELS

// evict_insert_columns on four columns from i, lane for lane the same
// operations in the same order; the branches become choices by mask.
BRINDLECAP_AVX2_TARGET [[gnu::always_inline]] inline void evict_insert_lanes(
    const Window& s, std::int64_t base, bool full, const double* a, const double* b,
    std::int64_t i) noexcept {
    const Lanes zero = splat<Lanes>(0.0);
    const LaneCounts one = {1, 1, 1, 1};
    Lanes sa = load<Lanes>(s.sum_a + i), sb = load<Lanes>(s.sum_b + i);
    Lanes saa = load<Lanes>(s.sum_sq_a + i), sbb = load<Lanes>(s.sum_sq_b + i);
    Lanes sab = load<Lanes>(s.sum_ab + i), sab2 = load<Lanes>(s.sum_ab2 + i);
    Lanes sab3 = load<Lanes>(s.sum_ab3 + i), sb3 = load<Lanes>(s.sum_b3 + i);
    Lanes sai = load<Lanes>(s.sum_a_ind + i), sbi = load<Lanes>(s.sum_b_ind + i);
    LaneCounts np, na, nb;
    // memcpy reads the counts with no demand on alignment and no aliasing trouble.
    std::memcpy(&np, s.nobs_pair + i, sizeof np);
    std::memcpy(&na, s.nobs_a + i, sizeof na);
    std::memcpy(&nb, s.nobs_b + i, sizeof nb);
    // A slot's columns lie side by side in the rings, so four neighbouring columns of one slot
    // load as one group.
    const std::int64_t cell = base + i;
    // Until the window is full, the slot holds no row that the sums contain, and there is nothing
    // to take out.
    if (full) {
        // A column whose pair was incomplete was stored as 0.0 in both rings, so the subtractions
        // below leave its sums alone; its count is guarded by the flag instead.
        const Lanes x0 = load<Lanes>(s.ring_a + cell), y0 = load<Lanes>(s.ring_b + cell);
        sa = sa - x0;
        sb = sb - y0;
        saa = saa - x0 * x0;
        sbb = sbb - y0 * y0;
        sab = sab - y0 * x0;
        // The products are grouped as on insertion, y * y first, so that a leaving term matches
        // the one that was added.
        sab2 = sab2 - (y0 * y0) * x0;
        sab3 = sab3 - ((y0 * y0) * x0) * y0;
        sb3 = sb3 - (y0 * y0) * y0;
        np = pick(flags_set(s.valid_pair + cell), np - one, np);
        // These sums follow each series alone: a value of a counts here even when b was NaN in the
        // same row.
        sai = sai - load<Lanes>(s.raw_a + cell);
        sbi = sbi - load<Lanes>(s.raw_b + cell);
        na = pick(flags_set(s.valid_a + cell), na - one, na);
        nb = pick(flags_set(s.valid_b + cell), nb - one, nb);
        // With no pair left the true sums are zero. Setting them to 0.0 drops rounding residue,
        // and also the NaN that an infinity leaves behind through inf - inf.
        const LaneMask empty = np == 0;
        sa = pick(empty, zero, sa);
        sb = pick(empty, zero, sb);
        saa = pick(empty, zero, saa);
        sbb = pick(empty, zero, sbb);
        sab = pick(empty, zero, sab);
        sab2 = pick(empty, zero, sab2);
        sab3 = pick(empty, zero, sab3);
        sb3 = pick(empty, zero, sb3);
        // The single-series sums have counts of their own, since a may still hold values when no
        // complete pair is left.
        sai = pick(na == 0, zero, sai);
        sbi = pick(nb == 0, zero, sbi);
    }
    const Lanes x = load<Lanes>(a + i), y = load<Lanes>(b + i);
    // x != x holds only for NaN, so an infinity counts as present.
    const LaneMask xa = x != x, ya = y != y;
    const LaneMask pair = ~(xa | ya);
    // The new row overwrites the slot that the eviction above has just read, so this store cannot
    // move ahead of it.
    store(s.ring_a + cell, pick(pair, x, zero));
    store(s.ring_b + cell, pick(pair, y, zero));
    // Four one-byte flags are written at once; the mask's bits select the word that holds them.
    std::memcpy(s.valid_pair + cell, &kFlagWords[lane_bits(pair)], sizeof(std::uint32_t));
    const Lanes yy = y * y;
    const Lanes xyy = x * yy;
    // The addition runs in each lane, and a lane with a NaN takes its old sum back, otherwise the
    // NaN would stay in the sum.
    sa = pick(pair, sa + x, sa);
    sb = pick(pair, sb + y, sb);
    saa = pick(pair, saa + x * x, saa);
    sbb = pick(pair, sbb + yy, sbb);
    sab = pick(pair, sab + y * x, sab);
    sab2 = pick(pair, sab2 + xyy, sab2);
    sab3 = pick(pair, sab3 + xyy * y, sab3);
    sb3 = pick(pair, sb3 + y * yy, sb3);
    np = pick(pair, np + one, np);
    store(s.raw_a + cell, pick(xa, zero, x));
    std::memcpy(s.valid_a + cell, &kFlagWords[lane_bits(~xa)], sizeof(std::uint32_t));
    sai = pick(xa, sai, sai + x);
    na = pick(xa, na, na + one);
    store(s.raw_b + cell, pick(ya, zero, y));
    std::memcpy(s.valid_b + cell, &kFlagWords[lane_bits(~ya)], sizeof(std::uint32_t));
    sbi = pick(ya, sbi, sbi + y);
    nb = pick(ya, nb, nb + one);
    store(s.sum_a + i, sa);
    store(s.sum_b + i, sb);
    store(s.sum_sq_a + i, saa);
    store(s.sum_sq_b + i, sbb);
    store(s.sum_ab + i, sab);
    store(s.sum_ab2 + i, sab2);
    store(s.sum_ab3 + i, sab3);
    store(s.sum_b3 + i, sb3);
    store(s.sum_a_ind + i, sai);
    store(s.sum_b_ind + i, sbi);
    std::memcpy(s.nobs_pair + i, &np, sizeof np);
    std::memcpy(s.nobs_a + i, &na, sizeof na);
    std::memcpy(s.nobs_b + i, &nb, sizeof nb);
}

// regression_stat_of on four columns from i whose pair counts lie in the
// exact lane conversion's range, operation for operation.
template <Stat stat>
BRINDLECAP_AVX2_TARGET [[gnu::always_inline]] inline Lanes regression_stat_lanes(
    const Window& s, LaneCounts cnt, Lanes x, Lanes y, std::int64_t i) noexcept {
    const Lanes nan = splat<Lanes>(kNaN);
    const Lanes zero = splat<Lanes>(0.0);
    const Lanes n = as_double(cnt);
    // A count of 0 or 1 divides by zero here or at dof; the last pick replaces those lanes with
    // NaN.
    const Lanes mean_a = load<Lanes>(s.sum_a + i) / n;
    const Lanes mean_b = load<Lanes>(s.sum_b + i) / n;
    const Lanes dof = n - 1.0;
    // For a = 2, 4, 6 and b = 1, 2, 3: var_a is (56 - 12 * 4) / 2 = 4, var_b is (14 - 6 * 2) / 2 =
    // 1 and cov is (28 - 12 * 2) / 2 = 2, so beta is 2 and alpha is 0.
    Lanes var_a = (load<Lanes>(s.sum_sq_a + i) - (mean_a * n) * mean_a) / dof;
    Lanes var_b = (load<Lanes>(s.sum_sq_b + i) - (mean_b * n) * mean_b) / dof;
    const Lanes cov = (load<Lanes>(s.sum_ab + i) - (mean_a * n) * mean_b) / dof;
    // floored_variance: a negative variance becomes 0.0 and so does one at
    // or below the floor.
    var_a = pick(var_a <= kEps, zero, var_a);
    var_b = pick(var_b <= kEps, zero, var_b);
    const Lanes sd = root(var_b) * root(var_a);
    // The fit is of a on b. A constant b has its variance floored to 0.0, which makes beta NaN,
    // and with it alpha and the statistics built on them.
    const Lanes beta = pick(var_b > 0.0, cov / var_b, nan);
    const Lanes alpha = mean_a - beta * mean_b;
    Lanes r;
    if constexpr (stat == Stat::covariance) r = cov;
    if constexpr (stat == Stat::correlation) r = pick(sd > 0.0, cov / sd, nan);
    if constexpr (stat == Stat::beta) r = beta;
    if constexpr (stat == Stat::alpha) r = alpha;
    if constexpr (stat == Stat::fitted) r = alpha + beta * y;
    if constexpr (stat == Stat::residual) r = x - (beta * y + alpha);
    if constexpr (stat == Stat::r_squared) {
        const Lanes c = cov / sd;
        r = pick(sd > 0.0, c * c, nan);
    }
    if constexpr (stat == Stat::projection) r = beta * y;
    if constexpr (stat == Stat::neutralized) r = x - beta * y;
    // Two complete pairs are needed, and the current row must have both values: a NaN in x or y
    // gives NaN even if the window's sums are usable.
    return pick((cnt >= 2) & (x == x) & (y == y), r, nan);
}

// The row where the processor has AVX2: per block of columns the row enters
// four columns a step, then the statistic is read four columns a step; a
// group whose pair counts lie outside the lane conversion's range, and the
// last n % 4 columns, take the column code.
template <Stat stat>
BRINDLECAP_AVX2_TARGET __attribute__((flatten)) void regression_row_lanes(const Window& s_in,
                                                                          const double* a,
                                                                          const double* b,
                                                                          double* out) noexcept {
    const Window s = s_in;  // local: stores cannot move its pointers
    const std::int64_t base = s.pos * s.n;
    const bool full = s.count == s.w;
    for (std::int64_t first = 0; first < s.n; first += kBlock) {
        const std::int64_t last = s.n - first < kBlock ? s.n : first + kBlock;
        // Rounds the block's width down to a multiple of 4. With s.n = 602 the last block starts
        // at 512 and is 90 wide, so lanes_end is 600 and two columns are left. Full blocks leave
        // none, as kBlock is a multiple of 4.
        const std::int64_t lanes_end = first + ((last - first) & ~std::int64_t{3});
        for (std::int64_t i = first; i < lanes_end; i += 4)
            evict_insert_lanes(s, base, full, a, b, i);
        evict_insert_columns(s, a, b, lanes_end, last);
        for (std::int64_t i = first; i < lanes_end; i += 4) {
            LaneCounts cnt;
            // The counts are read after the insertion, so they include the current row.
            std::memcpy(&cnt, s.nobs_pair + i, sizeof cnt);
            const Lanes x = load<Lanes>(a + i), y = load<Lanes>(b + i);
            // One lane outside the range sends the whole group of four to the column code.
            if (any((cnt < 0) | (cnt > kLaneCountLimit))) {
                const PairSums p{s.sum_a + i,    s.sum_b + i,  s.sum_sq_a + i,
                                 s.sum_sq_b + i, s.sum_ab + i, s.nobs_pair + i};
                regression_stat_of<stat>(p, a + i, b + i, out + i, 4);
                continue;
            }
            store(out + i, regression_stat_lanes<stat>(s, cnt, x, y, i));
        }
        const PairSums p{s.sum_a + lanes_end,    s.sum_b + lanes_end,  s.sum_sq_a + lanes_end,
                         s.sum_sq_b + lanes_end, s.sum_ab + lanes_end, s.nobs_pair + lanes_end};
        regression_stat_of<stat>(p, a + lanes_end, b + lanes_end, out + lanes_end,
                                 last - lanes_end);
    }
}

#endif

}  // namespace

void regression_row(int stat, const Window& s, const double* a, const double* b,
                    double* out) noexcept {
    // The callback gets a tag whose type carries the statistic, so the choice is made once per row
    // and not once per column.
    const bool known = with_stat(stat, [&](auto st) {
#if BRINDLECAP_AVX2_KERNELS
        // The kernels being compiled in does not mean that the processor has AVX2, so this is
        // asked at run time.
        if (elementwise::avx2::available())
            return regression_row_lanes<decltype(st)::value>(s, a, b, out);
#endif
        regression_row_of<decltype(st)::value>(s, a, b, out);
    });
    // An unknown code still enters the row into the window, which keeps the state in step with the
    // input; just the output is NaN.
    if (!known) {
        evict_insert(s, a, b);
        for (std::int64_t i = 0; i < s.n; ++i) out[i] = kNaN;
    }
}

}  // namespace brindlecap::ops::rolling::two_input
