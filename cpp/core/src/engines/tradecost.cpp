#include "brindlecap/core/engines/tradecost.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "brindlecap/core/gates/figures.hpp"

namespace brindlecap::engines {

namespace {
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

// Instruments are handled in blocks whose windows are gathered row by row
// from the rings: each ring row is read as one contiguous run instead of one
// scattered value per instrument, and the block's windows stay in cache.
constexpr std::size_t kBlock = 8;
}  // namespace

void trade_cost_row(const TradeCostRow& row) {
    const std::size_t n = row.n;
    std::int64_t vol_win = 0, adv_win = 0;
    std::vector<std::int64_t> vol_idx, adv_idx;
    if (row.count >= 1) {
        vol_win = std::min(row.vol_lookback, row.count);
        vol_idx.resize(static_cast<std::size_t>(vol_win));
        for (std::int64_t k = 0; k < vol_win; ++k)
            vol_idx[k] = positive_mod(row.head - vol_win + k, row.max_lookback);
    }
    if (row.dv_count >= 1) {
        adv_win = std::min(row.adv_lookback, row.dv_count);
        adv_idx.resize(static_cast<std::size_t>(adv_win));
        for (std::int64_t k = 0; k < adv_win; ++k)
            adv_idx[k] = positive_mod(row.dv_head - adv_win + k, row.adv_lookback);
    }
    const std::size_t vw = static_cast<std::size_t>(vol_win),
                      aw = static_cast<std::size_t>(adv_win);
    std::vector<double> vol_block(kBlock * vw), adv_block(kBlock * aw);
    double change[kBlock];
    bool traded[kBlock];
    for (std::size_t base = 0; base < n; base += kBlock) {
        const std::size_t m = std::min(kBlock, n - base);
        bool any = false;
        for (std::size_t j = 0; j < m; ++j) {
            change[j] = std::fabs(row.filled[base + j] - row.prev[base + j]);
            traded[j] = !(change[j] < 1e-20);
            any = any || traded[j];
        }
        if (!any) continue;
        for (std::size_t k = 0; k < vw; ++k) {
            const double* src = row.returns_ring + vol_idx[k] * static_cast<std::int64_t>(n) + base;
            for (std::size_t j = 0; j < m; ++j) vol_block[j * vw + k] = src[j];
        }
        for (std::size_t k = 0; k < aw; ++k) {
            const double* src = row.dv_ring + adv_idx[k] * static_cast<std::int64_t>(n) + base;
            for (std::size_t j = 0; j < m; ++j) adv_block[j * aw + k] = src[j];
        }
        for (std::size_t j = 0; j < m; ++j) {
            if (!traded[j]) continue;
            const std::size_t i = base + j;
            const double ch = change[j];
            const double rolling_vol =
                vw ? population_std(vol_block.data() + j * vw, vw, row.vol_scratch) : 0.0;
            const double rolling_adv =
                aw ? gates::pairwise_sum(adv_block.data() + j * aw, aw) / static_cast<double>(aw)
                   : 0.0;
            double impact = 0.0;
            if (rolling_adv > 0.0 && rolling_vol > 0.0)
                impact = ((row.impact_coeff * rolling_vol) *
                          ((row.booksize * ch) / std::pow(rolling_adv, row.impact_exp))) *
                         ch;
            const double bas = row.bid_ask ? row.bid_ask[i] : 0.0;
            const double spread =
                (((row.spread_coeff * bas) * row.single_trip) * ch) * row.taker_ratio;
            const double slippage = (row.slippage_coeff * rolling_vol) * ch;
            const double fee = ((row.taker_ratio * row.fixed_taker) * ch) +
                               (((1.0 - row.taker_ratio) * row.fixed_maker) * ch);
            row.impact[i] = impact;
            row.spread[i] = spread;
            row.slippage[i] = slippage;
            row.fixed_fee[i] = fee;
            row.costs[i] = ((impact + spread) + slippage) + fee;
        }
    }
}

}  // namespace brindlecap::engines
