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
