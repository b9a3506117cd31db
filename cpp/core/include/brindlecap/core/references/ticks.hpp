#pragma once
// Whole-matrix references of the tick operators: counts of rising and falling
// changes, sums taken by the sign of the current input, relative strength,
// turnover rate and the percentage / sum-ratio variants. Every row re-reads its
// own trailing window (rows max(0, t - W + 1) .. t); nothing is carried from
// row to row. Independent of the operators' kernels. T x N, row-major; every
// output cell starts as NaN.

#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::references {

// deltas[t] = data[t] - data[t - 1]; row 0 NaN.
BRINDLECAP_CORE_API void tick_deltas(const double* data, std::size_t rows, std::size_t cols,
                                     double* deltas);

enum class TickCount { Up, Down, Net, Missing };
BRINDLECAP_CORE_API void tick_count(const double* data, std::size_t rows, std::size_t cols,
                                    std::int64_t window, TickCount what, double* out);

enum class TickSum { UpSum, DownAbsSum, UpDownRatio };
BRINDLECAP_CORE_API void tick_sum(const double* data, std::size_t rows, std::size_t cols,
                                  std::int64_t window, TickSum what, double* out);

BRINDLECAP_CORE_API void tick_rsi(const double* data, std::size_t rows, std::size_t cols,
                                  std::int64_t window, double* out);
BRINDLECAP_CORE_API void tick_turnover(const double* data, std::size_t rows, std::size_t cols,
                                       std::int64_t window, double* out);

enum class TickVariant {
    CountUpPct,
    CountDownPct,
    CountNetPct,
    SumUpPct,
    SumDownPct,
    SumRatio,
    SumNet,
    SumNetPct,
    Unknown,
};
BRINDLECAP_CORE_API void tick_variant(const double* data, std::size_t rows, std::size_t cols,
                                      std::int64_t window, TickVariant kind, double* out);

}  // namespace brindlecap::references
