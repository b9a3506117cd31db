/*
 * Runs a weights-and-returns backtest row by row and keeps its running totals in a GrossStream, so
 * one history can be fed over several calls. gross_matrix copies each row, lets prepare_weights
 * fill it, earns the weights held shift rows earlier through lagged_pnl, then stores the new
 * weights for later rows. Rows before epoch_start_row only advance this carried state; from there
 * on the tallies and accumulate_columns count as well. An engine, when set, supplies a second
 * result column.
 */
#include "brindlecap/core/backtest/row.hpp"

#include <cmath>
#include <limits>

namespace brindlecap::backtest {

// Columns outside the universe are zeroed without touching ffill_memory, so a column that comes
// back with a NaN weight gets its last in-universe weight. With weights 0.2, NaN, NaN and the
// column outside on the second row, filled becomes 0.2, 0, 0.2. prev must still hold the row
// before, since turnover is measured against it.
WeightTallies prepare_weights(double* filled, double* returns, const double* universe,
                              double* ffill_memory, const double* prev, std::size_t n) {
    WeightTallies t;
    // The counts are whole numbers far below 2^53, so counting them as
    // integers and converting once gives the same value as adding 1.0 per
    // column; the tests below are evaluated without branches because the
    // signs of a weight row are as good as random, and a mispredicted sign
    // test per column cost more than the rest of the pass. Adding 0.0 for a
    // non-finite weight leaves the absolute sum as it was (it is never -0.0).
    std::size_t longs = 0, shorts = 0;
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
        // NaN and infinity both fail this test, so neither reaches the absolute sum or the counts;
        // an infinite weight has still raised max_weight just above.
        const bool finite = a <= std::numeric_limits<double>::max();
        t.abs_sum += finite ? a : 0.0;
        longs += static_cast<std::size_t>(finite & (w > 0.0));
        shorts += static_cast<std::size_t>(finite & (w < 0.0));
    }
    t.long_count = static_cast<double>(longs);
    t.short_count = static_cast<double>(shorts);
    return t;
}

// A NaN product is left out of the total but still written to pnl_row, which may be null when only
// the total is wanted.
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
        // The peak moves before the drawdown is taken, so a new high gives 0. Values 1, -3, 2 give
        // running sums 1, -2, 0, a peak of 1 and a largest drawdown of 3.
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
// Remainder with the sign of m: floor_mod(-1, 5) is 4 where % gives -1. m must not be zero.
long long floor_mod(long long a, long long m) {
    long long r = a % m;
    return (r != 0 && ((r < 0) != (m < 0))) ? r + m : r;
}
}  // namespace

void gross_matrix(const double* weights, const double* returns, const double* universe,
                  std::size_t t_rows, std::size_t n, GrossStream& s, double* pnl, double* processed,
                  double* scratch) {
    // scratch holds 3 * n values: the filled weights, the adjusted returns and a row of zeros that
    // stands in while no lagged weights exist.
    double* filled = scratch;
    double* rets = scratch + n;
    double* zeros = scratch + 2 * n;
    std::fill(zeros, zeros + n, 0.0);
    const std::size_t p = s.engine ? 2 : 1;
    s.p = p;
    // One clock read per row: a row ends where the next one starts.
    auto start = std::chrono::steady_clock::now();
    for (std::size_t r = 0; r < t_rows; ++r) {
        const long long t = s.rows;
        std::copy(weights + r * n, weights + (r + 1) * n, filled);
        std::copy(returns + r * n, returns + (r + 1) * n, rets);
        const double* urow = universe + r * n;
        const WeightTallies tallies =
            prepare_weights(filled, rets, urow, s.ffill_memory, s.prev, n);
        const double delta = std::fabs(tallies.net);
        // Finite weights can still add up to infinity, which would stay in the running total for
        // good.
        const double abs_tick = std::isfinite(tallies.abs_sum) ? tallies.abs_sum : 0.0;
        // The slot at buffer_index was written shift rows ago and is read before this row
        // overwrites it. With shift 2, row 2 reads the weights of row 0 and then takes their
        // place.
        const double* lagged =
            t >= s.shift ? s.ring + floor_mod(s.buffer_index, s.shift) * n : zeros;
        double values[2] = {t >= s.shift ? lagged_pnl(lagged, rets, n, nullptr) : 0.0, 0.0};
        const bool is_epoch = t >= s.epoch_start_row;
        if (s.engine) {
            const double v = s.engine(s.engine_context, lagged, rets, urow, r, n);
            // Inside the epoch a non-finite engine result ends the run: failed_tick names the row,
            // and rows, prev, the ring and this row's outputs stay as they were. During warm-up it
            // counts as 0.
            if (!std::isfinite(v)) {
                if (is_epoch) {
                    s.failed_tick = t;
                    return;
                }
                values[1] = 0.0;
            } else {
                values[1] = v;
            }
        }
        std::copy(filled, filled + n, s.ring + floor_mod(s.buffer_index, s.shift) * n);
        s.buffer_index = floor_mod(s.buffer_index + 1, s.shift);
        if (is_epoch) {
            const double portfolio = values[0];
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
            // The column totals are reset at the first epoch row. A peak of minus infinity makes
            // the first running sum the peak, so an opening loss is not itself a drawdown.
            if (!s.column_started) {
                s.column_started = true;
                for (std::size_t c = 0; c < p; ++c) {
                    s.column_sum[c] = s.column_sum_sq[c] = s.column_cumsum[c] = 0.0;
                    s.column_max_drawdown[c] = 0.0;
                    s.column_peak[c] = -std::numeric_limits<double>::infinity();
                }
            }
            accumulate_columns(values, p, s.column_sum, s.column_sum_sq, s.column_cumsum,
                               s.column_peak, s.column_max_drawdown);
        }
        // prev is replaced only after the turnover of this row has been measured against it.
        std::copy(filled, filled + n, s.prev);
        s.rows = t + 1;
        for (std::size_t c = 0; c < p; ++c) pnl[r * p + c] = values[c];
        if (processed) std::copy(filled, filled + n, processed + r * n);
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        start = end;
        if (seconds > s.slowest_row_seconds) s.slowest_row_seconds = seconds;
    }
}

}  // namespace brindlecap::backtest
