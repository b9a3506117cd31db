#pragma once
// Whole-matrix references of the windowed time-series operators: two-window
// deltas and MACD lines, rolling ratios and ranges, deviations and changes.
//
// They are the yardstick the streaming operators are held to, so they share
// nothing with the operators' kernels and keep no incremental state: every
// output cell is computed from the rows of its own trailing window, gathered
// afresh, with textbook formulas and left-to-right sums. Rows are time (oldest
// first), columns instruments; NaN is missing, infinities are values. Every
// output cell starts as NaN. Matrices are T x N, row-major.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brindlecap/core/export.hpp"

namespace brindlecap::references {

// Statistics of the valid values of one column over a block of rows.
enum class WindowStat { Mean, Median, Min, Max, Std, Sum, Count };

// The statistic a reference names by text ("mean", "median", "min", "max",
// "std", "sum", "nobs"); false for any other text.
inline bool window_stat_named(std::string_view kind, WindowStat* out) {
    struct Named {
        std::string_view name;
        WindowStat stat;
    };
    static constexpr Named kNamed[] = {{"mean", WindowStat::Mean}, {"median", WindowStat::Median},
                                       {"min", WindowStat::Min},   {"max", WindowStat::Max},
                                       {"std", WindowStat::Std},   {"sum", WindowStat::Sum},
                                       {"nobs", WindowStat::Count}};
    for (const Named& n : kNamed) {
        if (n.name == kind) {
            *out = n.stat;
            return true;
        }
    }
    return false;
}

// The statistic of column `col` over rows [first, last] (inclusive; first may
// exceed last for an empty block). Mean/median/min/max need one value, std
// two (NaN otherwise); sum of nothing is 0.0; count is the number of values.
BRINDLECAP_CORE_API double column_window_stat(const double* data, std::size_t cols, std::size_t col,
                                              std::int64_t first, std::int64_t last,
                                              WindowStat stat);

// First row of the trailing window of `window` rows ending at row t
// (clamped at 0); a window of 0 or less gives first = t + 1 (an empty block).
BRINDLECAP_CORE_API std::int64_t window_first(std::int64_t t, std::int64_t window);

// stat1 over the last w1 rows minus stat2 over the last w2 rows, at present
// cells only.
BRINDLECAP_CORE_API void two_window_delta(const double* data, std::size_t rows, std::size_t cols,
                                          std::int64_t w1, std::int64_t w2, WindowStat stat1,
                                          WindowStat stat2, double* out);

enum class MacdOutput { Line, Signal, Histogram, SignSum };

struct MacdParams {
    double alpha_slow;
    double alpha_fast;
    double alpha_signal;
    std::int64_t window_hist;
};

// Exponentially weighted means held as decayed sums (S, Z) from zero, decay
// then add for present values; outputs per MacdOutput.
BRINDLECAP_CORE_API void macd(const double* data, std::size_t rows, std::size_t cols,
                              const MacdParams& params, MacdOutput output, double* out);

// One step of the EW sums: decays, adds a present value and gives the MACD
// value (fast mean minus slow mean) or NaN.
struct MacdState {
    double s_slow = 0.0, z_slow = 0.0, s_fast = 0.0, z_fast = 0.0;
};
BRINDLECAP_CORE_API double macd_step(double v, double a_slow, double lam_slow, double a_fast,
                                     double lam_fast, MacdState& st);
struct SignalState {
    double s = 0.0, z = 0.0;
};
BRINDLECAP_CORE_API double signal_step(double macd_value, double a_sig, double lam_sig,
                                       SignalState& st);

constexpr double kTiny = 1e-300;

// Current value divided by a window statistic (`ratio`), or a difference of
// window statistics (range kinds below).
enum class RangeKind {
    MaxMin,
    MeanMax,
    MeanMin,
    MinMedian,
    MedianMax,
    MedianMean,
    MeanDeltaMaxMin,
    MinMaxSumDeltaInput,
    Unknown,
};
BRINDLECAP_CORE_API void rolling_ratio(const double* data, std::size_t rows, std::size_t cols,
                                       std::int64_t window, WindowStat denominator, double* out);
BRINDLECAP_CORE_API void rolling_range(const double* data, std::size_t rows, std::size_t cols,
                                       std::int64_t window, RangeKind kind, double* out);

// Absolute deviations from the window's centre, aggregated (mean or median).
enum class Centre { Mean, Median };
BRINDLECAP_CORE_API void absolute_deviation(const double* data, std::size_t rows, std::size_t cols,
                                            std::int64_t window, Centre centre, Centre aggregate,
                                            double* out);
// |current| over the window's mean absolute value; infinite ratios become NaN.
BRINDLECAP_CORE_API void abs_over_mean_abs(const double* data, std::size_t rows, std::size_t cols,
                                           std::int64_t window, double* out);

// The value before the most recent change, the current value minus it, or the
// valid observations since it; output only while that change lies fewer than
// `window` rows back.
enum class ChangeOutput { Value, Delta, Steps };
BRINDLECAP_CORE_API void since_change(const double* data, std::size_t rows, std::size_t cols,
                                      std::int64_t window, ChangeOutput output, double* out);

// Percent changes over `window` rows: (x[t] - x[t - W]) / x[t - W], NaN for a
// zero base and in the first W rows.
BRINDLECAP_CORE_API void pct_change_matrix(const double* data, std::size_t rows, std::size_t cols,
                                           std::int64_t window, double* pct);
// A statistic (mean, std, min, max, median) of each column's valid entries of
// a k x N block; a std of exactly 0.0 is NaN.
BRINDLECAP_CORE_API void pct_change_values(const double* block, std::size_t rows, std::size_t cols,
                                           WindowStat stat, double* out);
// The statistic of the last W percent changes, where at least `min_nobs` are
// valid and the current one is.
BRINDLECAP_CORE_API void pct_change_stat(const double* data, std::size_t rows, std::size_t cols,
                                         std::int64_t window, WindowStat stat,
                                         std::int64_t min_nobs, double* out);

}  // namespace brindlecap::references
