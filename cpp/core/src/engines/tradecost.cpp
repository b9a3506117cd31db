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

// Population standard deviation and mean in the array library's summation
// order, so the windows' statistics agree with it bit for bit.
double population_std(const double* x, std::size_t n) {
    const double mean = gates::pairwise_sum(x, n) / static_cast<double>(n);
    std::vector<double> sq(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = x[i] - mean;
        sq[i] = d * d;
    }
    return std::sqrt(gates::pairwise_sum(sq.data(), n) / static_cast<double>(n));
}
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
    for (std::size_t i = 0; i < n; ++i) {
        const double change = std::fabs(row.filled[i] - row.prev[i]);
        if (change < 1e-20) continue;
        double rolling_vol = 0.0;
        if (row.count >= 1) {
            for (std::int64_t k = 0; k < vol_win; ++k)
                row.vol_scratch[k] =
                    row.returns_ring[vol_idx[k] * static_cast<std::int64_t>(n) + i];
            rolling_vol = population_std(row.vol_scratch, static_cast<std::size_t>(vol_win));
        }
        double rolling_adv = 0.0;
        if (row.dv_count >= 1) {
            for (std::int64_t k = 0; k < adv_win; ++k)
                row.adv_scratch[k] = row.dv_ring[adv_idx[k] * static_cast<std::int64_t>(n) + i];
            rolling_adv = gates::pairwise_sum(row.adv_scratch, static_cast<std::size_t>(adv_win)) /
                          static_cast<double>(adv_win);
        }
        double impact = 0.0;
        if (rolling_adv > 0.0 && rolling_vol > 0.0)
            impact = ((row.impact_coeff * rolling_vol) *
                      ((row.booksize * change) / std::pow(rolling_adv, row.impact_exp))) *
                     change;
        const double bas = row.bid_ask ? row.bid_ask[i] : 0.0;
        const double spread =
            (((row.spread_coeff * bas) * row.single_trip) * change) * row.taker_ratio;
        const double slippage = (row.slippage_coeff * rolling_vol) * change;
        const double fee = ((row.taker_ratio * row.fixed_taker) * change) +
                           (((1.0 - row.taker_ratio) * row.fixed_maker) * change);
        row.impact[i] = impact;
        row.spread[i] = spread;
        row.slippage[i] = slippage;
        row.fixed_fee[i] = fee;
        row.costs[i] = ((impact + spread) + slippage) + fee;
    }
}

}  // namespace brindlecap::engines
