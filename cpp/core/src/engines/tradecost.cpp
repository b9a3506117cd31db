/*
 * Computes the trading cost of one row of weight changes, split into impact, spread, slippage and
 * fixed fee. The ring buffers supply a standard deviation of returns and a mean of the dv values
 * per instrument, and charge turns these and the size of the change into costs. When few
 * instruments trade, their windows are gathered singly; otherwise blocks of columns are summed
 * together. Both routes add numbers in the same order, so the choice affects speed and not the
 * result. Instruments that do not trade keep whatever their output slots already held.
 */
#include "brindlecap/core/engines/tradecost.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "brindlecap/core/gates/figures.hpp"

namespace brindlecap::engines {

namespace {
// The % operator keeps the sign of a, so a window reaching back before slot 0 needs the
// correction: -2 modulo 5 is -2 in C++, and 3 here.
std::int64_t positive_mod(std::int64_t a, std::int64_t m) {
    std::int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// Population standard deviation in the array library's summation order (mean
// by pairwise sum, then the pairwise sum of squared deviations), so the
// windows' statistics agree with it bit for bit. `sq` holds n scratch values.
double population_std(const double* x, std::size_t n, double* sq) {
    const double mean = gates::pairwise_sum(x, n) / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = x[i] - mean;
        sq[i] = d * d;
    }
    return std::sqrt(gates::pairwise_sum(sq, n) / static_cast<double>(n));
}

// Column-wise pairwise sums: out[j] is the sum over window rows lo..lo+n of
// rows[k][j] (or of (rows[k][j] - mean[j])^2 when Squared), formed in exactly
// the tree the one-dimensional pairwise sum uses (so each column's result
// equals that of its own window), while each ring row is read as one
// contiguous run of m columns.
template <bool Squared>
inline double term(const double* row, const double* mean, std::size_t j) {
    if constexpr (Squared) {
        const double d = row[j] - mean[j];
        return d * d;
    } else {
        (void)mean;
        return row[j];
    }
}

// The summation order depends on n alone: a plain loop below 8 rows, eight running sums up to 128,
// and a recursive split beyond that. Changing a threshold or a grouping changes the last bits and
// breaks the match with gates::pairwise_sum.
template <bool Squared>
void pairwise_columns(const double* const* rows, const double* mean, std::size_t lo, std::size_t n,
                      std::size_t m, double* out) {
    if (n < 8) {
        // -0.0 leaves any addend unchanged, even another -0.0, which +0.0 would turn positive.
        // reduce_columns adds 0.0 at the end to settle the sign.
        for (std::size_t j = 0; j < m; ++j) out[j] = -0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double* row = rows[lo + i];
            for (std::size_t j = 0; j < m; ++j) out[j] += term<Squared>(row, mean, j);
        }
        return;
    }
    if (n <= 128) {
        std::vector<double> r(8 * m);
        for (std::size_t t = 0; t < 8; ++t) {
            const double* row = rows[lo + t];
            double* acc = r.data() + t * m;
            for (std::size_t j = 0; j < m; ++j) acc[j] = term<Squared>(row, mean, j);
        }
        std::size_t i = 8;
        // Only full groups of eight go to the running sums. With n = 20, rows 0 to 15 do, and rows
        // 16 to 19 are added one by one after the eight are merged.
        for (; i < n - (n % 8); i += 8) {
            for (std::size_t t = 0; t < 8; ++t) {
                const double* row = rows[lo + i + t];
                double* acc = r.data() + t * m;
                for (std::size_t j = 0; j < m; ++j) acc[j] += term<Squared>(row, mean, j);
            }
        }
        const double* r0 = r.data();
        for (std::size_t j = 0; j < m; ++j)
            out[j] = ((r0[j] + r0[m + j]) + (r0[2 * m + j] + r0[3 * m + j])) +
                     ((r0[4 * m + j] + r0[5 * m + j]) + (r0[6 * m + j] + r0[7 * m + j]));
        for (; i < n; ++i) {
            const double* row = rows[lo + i];
            for (std::size_t j = 0; j < m; ++j) out[j] += term<Squared>(row, mean, j);
        }
        return;
    }
    // The left part is rounded down to a multiple of 8: 200 rows split into 96 and 104.
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    std::vector<double> right(m);
    pairwise_columns<Squared>(rows, mean, lo, n2, m, out);
    pairwise_columns<Squared>(rows, mean, lo + n2, n - n2, m, right.data());
    for (std::size_t j = 0; j < m; ++j) out[j] = out[j] + right[j];
}

// A full reduction starts from the additive identity.
template <bool Squared>
void reduce_columns(const double* const* rows, const double* mean, std::size_t n, std::size_t m,
                    double* out) {
    pairwise_columns<Squared>(rows, mean, 0, n, m, out);
    for (std::size_t j = 0; j < m; ++j) out[j] = 0.0 + out[j];
}

// The charge of one instrument from its window statistics.
void charge(const TradeCostRow& row, std::size_t i, double ch, double rolling_vol,
            double rolling_adv) {
    // Impact stays zero unless both statistics are positive, which avoids dividing by a power of
    // zero. The change ch enters twice, so doubling a trade makes its impact four times as large.
    double impact = 0.0;
    if (rolling_adv > 0.0 && rolling_vol > 0.0)
        impact = ((row.impact_coeff * rolling_vol) *
                  ((row.booksize * ch) / std::pow(rolling_adv, row.impact_exp))) *
                 ch;
    // bid_ask is optional, and a null pointer makes the spread cost zero.
    const double bas = row.bid_ask ? row.bid_ask[i] : 0.0;
    const double spread = (((row.spread_coeff * bas) * row.single_trip) * ch) * row.taker_ratio;
    const double slippage = (row.slippage_coeff * rolling_vol) * ch;
    // A blend of both rates: with taker_ratio 0.25, rates 0.0004 and 0.0002 and a change of 0.1,
    // the fee is 0.00001 + 0.000015 = 0.000025.
    const double fee = ((row.taker_ratio * row.fixed_taker) * ch) +
                       (((1.0 - row.taker_ratio) * row.fixed_maker) * ch);
    row.impact[i] = impact;
    row.spread[i] = spread;
    row.slippage[i] = slippage;
    row.fixed_fee[i] = fee;
    row.costs[i] = ((impact + spread) + slippage) + fee;
}

// Columns handled together when most instruments trade.
constexpr std::size_t kColumns = 2048;
}  // namespace

void trade_cost_row(const TradeCostRow& row) {
    const std::size_t n = row.n;
    std::int64_t vol_win = 0, adv_win = 0;
    std::vector<std::int64_t> vol_idx, adv_idx;
    if (row.count >= 1) {
        // Until the ring has filled, the window shrinks to the rows recorded so far.
        vol_win = std::min(row.vol_lookback, row.count);
        vol_idx.resize(static_cast<std::size_t>(vol_win));
        // The window ends at the slot just before head: head 2, a window of 3 and a ring of 5 give
        // slots 4, 0, 1. This order also fixes the order of summation.
        for (std::int64_t k = 0; k < vol_win; ++k)
            vol_idx[k] = positive_mod(row.head - vol_win + k, row.max_lookback);
    }
    if (row.dv_count >= 1) {
        adv_win = std::min(row.adv_lookback, row.dv_count);
        adv_idx.resize(static_cast<std::size_t>(adv_win));
        // This ring wraps at adv_lookback, not at max_lookback as the returns ring does.
        for (std::int64_t k = 0; k < adv_win; ++k)
            adv_idx[k] = positive_mod(row.dv_head - adv_win + k, row.adv_lookback);
    }
    const std::size_t vw = static_cast<std::size_t>(vol_win),
                      aw = static_cast<std::size_t>(adv_win);
    const std::int64_t stride = static_cast<std::int64_t>(n);

    std::vector<double> change(n);
    std::size_t traded = 0;
    for (std::size_t i = 0; i < n; ++i) {
        change[i] = std::fabs(row.filled[i] - row.prev[i]);
        // The negated test counts a NaN change as traded, in line with the loops below, whose skip
        // test is also false for NaN.
        if (!(change[i] < 1e-20)) ++traded;
    }
    if (traded == 0) return;

    // The switch comes at a quarter: of 1000 instruments, 249 trades are gathered singly and 250
    // go through the blocks.
    if (traded * 4 < n) {
        // Few trades: each traded instrument's windows are gathered on their own.
        for (std::size_t i = 0; i < n; ++i) {
            const double ch = change[i];
            if (ch < 1e-20) continue;
            double rolling_vol = 0.0, rolling_adv = 0.0;
            // With no rows recorded, both statistics stay zero, so only spread and fee can be
            // charged.
            if (vw) {
                for (std::size_t k = 0; k < vw; ++k)
                    row.vol_scratch[k] = row.returns_ring[vol_idx[k] * stride + i];
                std::vector<double> sq(vw);
                rolling_vol = population_std(row.vol_scratch, vw, sq.data());
            }
            if (aw) {
                for (std::size_t k = 0; k < aw; ++k)
                    row.adv_scratch[k] = row.dv_ring[adv_idx[k] * stride + i];
                rolling_adv = gates::pairwise_sum(row.adv_scratch, aw) / static_cast<double>(aw);
            }
            charge(row, i, ch, rolling_vol, rolling_adv);
        }
        return;
    }

    // Most instruments trade: the window statistics of a block of columns are
    // formed together, streaming whole ring rows.
    std::vector<double> mean(kColumns), var(kColumns), adv(kColumns);
    std::vector<const double*> vol_rows(vw), adv_rows(aw);
    for (std::size_t base = 0; base < n; base += kColumns) {
        const std::size_t m = std::min(kColumns, n - base);
        if (vw) {
            // Each pointer starts at column base of its ring row, so column j of the block is
            // instrument base + j.
            for (std::size_t k = 0; k < vw; ++k)
                vol_rows[k] =
                    row.returns_ring + vol_idx[k] * stride + static_cast<std::int64_t>(base);
            // The means must be finished before the second pass, which subtracts them. These are
            // the steps of population_std, done for m columns at once.
            reduce_columns<false>(vol_rows.data(), nullptr, vw, m, mean.data());
            for (std::size_t j = 0; j < m; ++j) mean[j] = mean[j] / static_cast<double>(vw);
            reduce_columns<true>(vol_rows.data(), mean.data(), vw, m, var.data());
        }
        if (aw) {
            for (std::size_t k = 0; k < aw; ++k)
                adv_rows[k] = row.dv_ring + adv_idx[k] * stride + static_cast<std::int64_t>(base);
            reduce_columns<false>(adv_rows.data(), nullptr, aw, m, adv.data());
        }
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t i = base + j;
            const double ch = change[i];
            // Statistics exist for the whole block by now, but untraded columns are skipped so
            // their outputs stay untouched.
            if (ch < 1e-20) continue;
            const double rolling_vol = vw ? std::sqrt(var[j] / static_cast<double>(vw)) : 0.0;
            const double rolling_adv = aw ? adv[j] / static_cast<double>(aw) : 0.0;
            charge(row, i, ch, rolling_vol, rolling_adv);
        }
    }
}

}  // namespace brindlecap::engines
