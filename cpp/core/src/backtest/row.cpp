#include "brindlecap/core/backtest/row.hpp"

#include <cmath>

namespace brindlecap::backtest {

WeightTallies prepare_weights(double* filled, double* returns, const double* universe,
                              double* ffill_memory, const double* prev, std::size_t n) {
    WeightTallies t;
    for (std::size_t i = 0; i < n; ++i) {
        if (!in_universe(universe[i])) {
            filled[i] = 0.0;
            returns[i] = 0.0;
        } else if (std::isnan(filled[i])) {
            filled[i] = ffill_memory[i];
        } else {
            ffill_memory[i] = filled[i];
        }
        const double w = filled[i];
        t.turnover += std::fabs(w - prev[i]);
        t.net += w;
        const double a = std::fabs(w);
        if (t.max_weight < a) t.max_weight = a;
        if (std::isfinite(w)) {
            t.abs_sum += a;
            if (w > 0.0) {
                t.long_count += 1.0;
            } else if (w < 0.0) {
                t.short_count += 1.0;
            }
        }
    }
    return t;
}

double lagged_pnl(const double* lagged, const double* returns, std::size_t n, double* pnl_row) {
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double p = lagged[i] * returns[i];
        if (pnl_row) pnl_row[i] = p;
        if (!std::isnan(p)) total += p;
    }
    return total;
}

void accumulate_columns(const double* values, std::size_t p, double* sums, double* sum_sqs,
                        double* cumsums, double* peaks, double* max_drawdowns) {
    for (std::size_t c = 0; c < p; ++c) {
        const double v = values[c];
        sums[c] += v;
        sum_sqs[c] += v * v;
        cumsums[c] += v;
        if (cumsums[c] > peaks[c]) peaks[c] = cumsums[c];
        const double dd = peaks[c] - cumsums[c];
        if (dd > max_drawdowns[c]) max_drawdowns[c] = dd;
    }
}

}  // namespace brindlecap::backtest
