#pragma once
// Whole-matrix rolling statistics of the evaluator's long-run path: the mean,
// the population standard deviation and the z-score of the newest value over
// the last W rows of each column.
//
// The rules are the path's own, not those of the streaming operators of the
// same names: a cell is computed only when all W cells of its window are
// non-NaN (so the first W-1 rows are NaN), the deviation divides by W, and a
// z-score whose window has deviation 0 is 0.0. Window sums are differences of
// whole-column prefix sums accumulated in long double from row 0 without
// restart; every statistic is computed in long double and rounded to float64
// only when written. Infinite values are valid and enter the prefix sums.

#include <cstddef>

#include "brindlecap/core/export.hpp"

namespace brindlecap::evaluator {

enum class LongRunStat { Mean, Std, ZScore };

// out[t, j] = the statistic of data[t-W+1 .. t, j] where that window holds no
// NaN, NaN elsewhere (every cell when rows < window or window < 1). `data` and
// `out` are rows x cols row-major and do not overlap. Memory beyond `out` is
// bounded by the window, not by the row count.
BRINDLECAP_CORE_API void long_run_rolling(const double* data, std::size_t rows, std::size_t cols,
                                          std::size_t window, LongRunStat stat, double* out);

}  // namespace brindlecap::evaluator
