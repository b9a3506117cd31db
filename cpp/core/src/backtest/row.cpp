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

#include <algorithm>
#include <chrono>
#include <limits>

namespace brindlecap::backtest {

namespace {
long long floor_mod(long long a, long long m) {
    long long r = a % m;
    return (r != 0 && ((r < 0) != (m < 0))) ? r + m : r;
}
}  // namespace

void gross_matrix(const double* weights, const double* returns, const double* universe,
                  std::size_t t_rows, std::size_t n, GrossStream& s, double* pnl, double* processed,
                  double* scratch) {
    double* filled = scratch;
    double* rets = scratch + n;
    for (std::size_t r = 0; r < t_rows; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const long long t = s.rows;
        std::copy(weights + r * n, weights + (r + 1) * n, filled);
        std::copy(returns + r * n, returns + (r + 1) * n, rets);
        const WeightTallies tallies =
            prepare_weights(filled, rets, universe + r * n, s.ffill_memory, s.prev, n);
        const double delta = std::fabs(tallies.net);
        const double abs_tick = std::isfinite(tallies.abs_sum) ? tallies.abs_sum : 0.0;
        double portfolio = 0.0;
        if (t >= s.shift)
            portfolio =
                lagged_pnl(s.ring + floor_mod(s.buffer_index, s.shift) * n, rets, n, nullptr);
        std::copy(filled, filled + n, s.ring + floor_mod(s.buffer_index, s.shift) * n);
        s.buffer_index = floor_mod(s.buffer_index + 1, s.shift);
        if (t >= s.epoch_start_row) {
            s.return_sum += portfolio;
            s.return_sum_sq += std::pow(portfolio, 2.0);
            if (s.epoch_rows == 0) s.first_epoch_turnover = tallies.turnover;
            s.turnover_sum += tallies.turnover;
            if (delta > s.max_delta_exposure) s.max_delta_exposure = delta;
            if (tallies.max_weight > s.max_weight) s.max_weight = tallies.max_weight;
            s.abs_weight_sum_total += abs_tick;
            s.long_count_total += tallies.long_count;
            s.short_count_total += tallies.short_count;
            s.turnover_full_sum += tallies.turnover;
            s.turnover_full_count += 1;
            s.epoch_rows += 1;
            if (!s.column_started) {
                s.column_started = true;
                s.column_sum = s.column_sum_sq = s.column_cumsum = s.column_max_drawdown = 0.0;
                s.column_peak = -std::numeric_limits<double>::infinity();
            }
            accumulate_columns(&portfolio, 1, &s.column_sum, &s.column_sum_sq, &s.column_cumsum,
                               &s.column_peak, &s.column_max_drawdown);
        }
        std::copy(filled, filled + n, s.prev);
        s.rows = t + 1;
        pnl[r] = portfolio;
        if (processed) std::copy(filled, filled + n, processed + r * n);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds > s.slowest_row_seconds) s.slowest_row_seconds = seconds;
    }
}

}  // namespace brindlecap::backtest
