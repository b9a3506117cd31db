#pragma once
// The numeric passes of one backtest row: weight preparation (forward fill,
// universe masking and the row's exposure tallies), the lagged gross PnL and
// the per-column running statistics.

#include <cstddef>

#include "brindlecap/core/export.hpp"

namespace brindlecap::backtest {

// A column belongs to the universe when its value is finite and not zero.
inline bool in_universe(double u) { return u - u == 0.0 && u != 0.0; }

struct WeightTallies {
    double turnover = 0.0;
    double net = 0.0;
    double max_weight = 0.0;
    double abs_sum = 0.0;
    double long_count = 0.0;
    double short_count = 0.0;
};

// One pass over n columns: columns outside the universe get weight and return
// 0.0; a NaN target inside takes the column's forward-fill memory, a valid one
// becomes it. Tallies turnover against `prev`, the net sum, the largest
// absolute weight (NaN never counts) and the finite absolute sum and counts.
BRINDLECAP_CORE_API WeightTallies prepare_weights(double* filled, double* returns,
                                                  const double* universe, double* ffill_memory,
                                                  const double* prev, std::size_t n);

// The gross PnL of a row: per column lagged weight x return into `pnl_row`
// (may be null, NaN products kept), the non-NaN products summed in order.
BRINDLECAP_CORE_API double lagged_pnl(const double* lagged, const double* returns, std::size_t n,
                                      double* pnl_row);

// Folds one epoch row of p column values into the running sums, sums of
// squares, cumulative sums, peaks and maximum drawdowns.
BRINDLECAP_CORE_API void accumulate_columns(const double* values, std::size_t p, double* sums,
                                            double* sum_sqs, double* cumsums, double* peaks,
                                            double* max_drawdowns);

}  // namespace brindlecap::backtest

namespace brindlecap::backtest {

// One engine column computed natively from the row: (context, lagged weights,
// masked returns, universe values, row index, n) -> value.
using EngineColumn = double (*)(void* context, const double* lagged, const double* returns,
                                const double* universe, std::size_t row, std::size_t n);

// The running state of a stream whose columns are the gross return and,
// optionally, one native engine column, laid out as the streaming state
// keeps it.
struct GrossStream {
    double* prev = nullptr;          // n
    double* ffill_memory = nullptr;  // n
    double* ring = nullptr;          // shift x n
    long long shift = 1;
    long long buffer_index = 0;
    long long rows = 0;  // rows processed before the first matrix row
    long long epoch_start_row = 0;
    long long epoch_rows = 0;
    double return_sum = 0.0, return_sum_sq = 0.0, turnover_sum = 0.0, max_delta_exposure = 0.0,
           max_weight = 0.0, abs_weight_sum_total = 0.0, long_count_total = 0.0,
           short_count_total = 0.0, turnover_full_sum = 0.0, first_epoch_turnover = 0.0;
    long long turnover_full_count = 0;
    // Per-column accumulators, p of each (p = 1, or 2 with an engine column).
    std::size_t p = 1;
    double column_sum[2] = {0.0, 0.0}, column_sum_sq[2] = {0.0, 0.0}, column_cumsum[2] = {0.0, 0.0},
           column_peak[2] = {0.0, 0.0}, column_max_drawdown[2] = {0.0, 0.0};
    bool column_started = false;
    EngineColumn engine = nullptr;
    void* engine_context = nullptr;
    // Set when an engine value was not finite on an epoch row: the row.
    long long failed_tick = -1;
    double slowest_row_seconds = 0.0;
};

// Every row of a t x n matrix through the same passes, in the same order, as
// the row kernel runs them: the row's columns into `pnl` (t x p), the filled
// weights into `processed` (t x n, may be null); `scratch` holds 3n values.
// Stops at the first epoch row whose engine value is not finite (failed_tick).
BRINDLECAP_CORE_API void gross_matrix(const double* weights, const double* returns,
                                      const double* universe, std::size_t t, std::size_t n,
                                      GrossStream& s, double* pnl, double* processed,
                                      double* scratch);

}  // namespace brindlecap::backtest
