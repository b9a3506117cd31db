/*
 * Computes trailing-window statistics down the columns of a row-major matrix, along with decayed
 * averages and change tracking that carry state from row to row. The window functions share one
 * path: window_first picks the starting row, gather copies the non-missing values, and stat_of
 * reduces them. Windows are rebuilt from scratch for each cell, so cost grows with the window
 * length but no rounding error builds up between rows. Output is set to NaN up front in the matrix
 * functions, so skipping a cell with continue marks it as missing.
 */
#include "brindlecap/core/references/longitudinal.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include "common.hpp"

namespace brindlecap::references {

namespace {

// Both ends are inclusive, and first greater than last yields an empty result. The indexes are
// cast without a bounds check, so first must not be negative and last must be an existing row.
// Clearing first lets callers reuse one buffer.
void gather(const double* data, std::size_t cols, std::size_t col, std::int64_t first,
            std::int64_t last, std::vector<double>& out) {
    out.clear();
    for (std::int64_t t = first; t <= last; ++t) {
        double v = data[static_cast<std::size_t>(t) * cols + col];
        if (!std::isnan(v)) out.push_back(v);
    }
}

double stat_of(const std::vector<double>& v, WindowStat stat) {
    const std::size_t n = v.size();
    switch (stat) {
        // Count is defined for an empty window and gives 0, unlike the mean, median and extremes,
        // which give NaN.
        case WindowStat::Count:
            return static_cast<double>(n);
        case WindowStat::Sum:
            return sum_of(v);
        case WindowStat::Mean:
            return n == 0 ? kNaN : sum_of(v) / static_cast<double>(n);
        case WindowStat::Median:
            return n == 0 ? kNaN : median_of(v);
        case WindowStat::Min:
            return n == 0 ? kNaN : *std::min_element(v.begin(), v.end());
        case WindowStat::Max:
            return n == 0 ? kNaN : *std::max_element(v.begin(), v.end());
        // Sample deviation, so one value is not enough. For 2, 4, 6 the mean is 4, the squares add
        // to 8, and the result is sqrt(8 / 2) = 2.
        case WindowStat::Std: {
            if (n < 2) return kNaN;
            double mu = sum_of(v) / static_cast<double>(n);
            double s = 0.0;
            for (double x : v) s += (x - mu) * (x - mu);
            return std::sqrt(s / static_cast<double>(n - 1));
        }
    }
    return kNaN;
}

}  // namespace

// For t = 10 and window 3 this gives 8, covering rows 8, 9 and 10. Near the top the window is cut
// at row 0. A non-positive window returns t + 1, which makes the loops from first to t run zero
// times.
std::int64_t window_first(std::int64_t t, std::int64_t window) {
    if (window <= 0) return t + 1;
    if (window > t) return 0;
    return t - window + 1;
}

// The caller chooses the row range here and must keep it inside the matrix, as gather does not
// check it.
double column_window_stat(const double* data, std::size_t cols, std::size_t col, std::int64_t first,
                          std::int64_t last, WindowStat stat) {
    std::vector<double> v;
    gather(data, cols, col, first, last, v);
    return stat_of(v, stat);
}

// Both windows end at the current row and differ in length and statistic. With means over 2 and 3
// rows, the column 1, 2, 6 gives 4 - 3 = 1 at its last row.
void two_window_delta(const double* data, std::size_t rows, std::size_t cols, std::int64_t w1,
                      std::int64_t w2, WindowStat stat1, WindowStat stat2, double* out) {
    fill_nan(out, rows * cols);
    std::vector<double> block;
    for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        for (std::size_t j = 0; j < cols; ++j) {
            if (std::isnan(data[t * cols + j])) continue;
            gather(data, cols, j, window_first(ti, w1), ti, block);
            double a = stat_of(block, stat1);
            gather(data, cols, j, window_first(ti, w2), ti, block);
            double b = stat_of(block, stat2);
            out[t * cols + j] = a - b;  // NaN when either statistic is undefined
        }
    }
}

// Keeps a decayed sum s and a decayed weight z for each speed; s / z is an average that is not
// pulled towards zero while few values have been seen. Starting from zero sums with a_fast 0.5 and
// a_slow 0.2, the values 10, 20 give 12.5 / 0.75 - 5.6 / 0.36, about 1.11.
double macd_step(double v, double a_slow, double lam_slow, double a_fast, double lam_fast,
                 MacdState& st) {
    // Decay comes before the NaN test, so a missing row still ages the history and the next real
    // value weighs more. Moving the test up would make gaps vanish from the timing.
    st.s_slow = lam_slow * st.s_slow;
    st.z_slow = lam_slow * st.z_slow;
    st.s_fast = lam_fast * st.s_fast;
    st.z_fast = lam_fast * st.z_fast;
    if (std::isnan(v)) return kNaN;
    st.s_slow = st.s_slow + a_slow * v;
    st.z_slow = st.z_slow + a_slow;
    st.s_fast = st.s_fast + a_fast * v;
    st.z_fast = st.z_fast + a_fast;
    // After a long gap the weights can shrink to almost nothing, and dividing by them would give a
    // meaningless average.
    if (st.z_slow > kTiny && st.z_fast > kTiny)
        return st.s_fast / st.z_fast - st.s_slow / st.z_slow;
    return kNaN;
}

// Smooths the output of macd_step with the same sum and weight scheme, and a missing input
// likewise only decays the state.
double signal_step(double macd_value, double a_sig, double lam_sig, SignalState& st) {
    st.s = lam_sig * st.s;
    st.z = lam_sig * st.z;
    if (std::isnan(macd_value)) return kNaN;
    st.s = st.s + a_sig * macd_value;
    st.z = st.z + a_sig;
    return st.z > kTiny ? st.s / st.z : kNaN;
}

void macd(const double* data, std::size_t rows, std::size_t cols, const MacdParams& p,
          MacdOutput output, double* out) {
    fill_nan(out, rows * cols);
    const double lam_slow = 1.0 - p.alpha_slow;
    const double lam_fast = 1.0 - p.alpha_fast;
    const double lam_sig = 1.0 - p.alpha_signal;
    for (std::size_t j = 0; j < cols; ++j) {
        // Fresh state for each column keeps one series from leaking into the next, which is why
        // columns form the outer loop.
        MacdState st;
        SignalState sig;
        std::deque<double> signs;
        for (std::size_t t = 0; t < rows; ++t) {
            double m =
                macd_step(data[t * cols + j], p.alpha_slow, lam_slow, p.alpha_fast, lam_fast, st);
            double& cell = out[t * cols + j];
            if (output == MacdOutput::Line) {
                cell = m;
                continue;
            }
            double s = signal_step(m, p.alpha_signal, lam_sig, sig);
            if (output == MacdOutput::Signal) {
                cell = s;
                continue;
            }
            bool missing = std::isnan(m) || std::isnan(s);
            if (output == MacdOutput::Histogram) {
                cell = missing ? kNaN : m - s;
                continue;
            }
            // The remaining output adds up the signs of the recent histogram values, ignoring
            // their size.
            double sign = kNaN;
            if (!missing) {
                double h = m - s;
                sign = h > 0.0 ? 1.0 : (h < 0.0 ? -1.0 : 0.0);
            }
            // Missing rows are pushed as NaN too, so window_hist counts rows and not valid values.
            // With window_hist 3 and signs 1, -1, NaN, 1, the last row sums -1 and 1 to 0.
            signs.push_back(sign);
            while (!signs.empty() && static_cast<std::int64_t>(signs.size()) > p.window_hist)
                signs.pop_front();
            // Must follow the push and trim above, otherwise a gap would not take up its place in
            // the window.
            if (missing) continue;
            double total = 0.0;
            bool any = false;
            for (double x : signs) {
                if (std::isnan(x)) continue;
                total += x;
                any = true;
            }
            cell = any ? total : kNaN;
        }
    }
}

// Divides the current value by a statistic of a window that includes that value. The std needs two
// observations, so such a cell stays NaN until a second one is in the window.
void rolling_ratio(const double* data, std::size_t rows, std::size_t cols, std::int64_t window,
                   WindowStat denominator, double* out) {
    fill_nan(out, rows * cols);
    std::vector<double> block;
    for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        for (std::size_t j = 0; j < cols; ++j) {
            double cur = data[t * cols + j];
            if (std::isnan(cur)) continue;
            gather(data, cols, j, window_first(ti, window), ti, block);
            std::size_t nobs = block.size();
            if (nobs < 1 || (denominator == WindowStat::Std && nobs < 2)) continue;
            out[t * cols + j] = cur / stat_of(block, denominator);
        }
    }
}

void rolling_range(const double* data, std::size_t rows, std::size_t cols, std::int64_t window,
                   RangeKind kind, double* out) {
    fill_nan(out, rows * cols);
    // An unknown kind leaves the whole output NaN.
    if (kind == RangeKind::Unknown) return;
    std::vector<double> block;
    for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        for (std::size_t j = 0; j < cols; ++j) {
            double cur = data[t * cols + j];
            if (std::isnan(cur)) continue;
            gather(data, cols, j, window_first(ti, window), ti, block);
            if (block.empty()) continue;
            // The four statistics are computed for whichever kind is asked; the switch only
            // combines them. For a window 2, 4, 9 they are 5, 2, 9 and 4.
            double mean = stat_of(block, WindowStat::Mean);
            double mn = stat_of(block, WindowStat::Min);
            double mx = stat_of(block, WindowStat::Max);
            double med = stat_of(block, WindowStat::Median);
            double v = kNaN;
            switch (kind) {
                case RangeKind::MaxMin:
                    v = mx - mn;
                    break;
                case RangeKind::MeanMax:
                    v = mean - mx;
                    break;
                case RangeKind::MeanMin:
                    v = mean - mn;
                    break;
                case RangeKind::MinMedian:
                    v = mn - med;
                    break;
                case RangeKind::MedianMax:
                    v = med - mx;
                    break;
                case RangeKind::MedianMean:
                    v = med - mean;
                    break;
                // For the window 2, 4, 9 this is 5 - 7 / 2 = 1.5.
                case RangeKind::MeanDeltaMaxMin:
                    v = mean - (mx - mn) / 2.0;
                    break;
                // Depends on the current value as well as the window: 2, 4, 9 gives 11 - 4.5 =
                // 6.5.
                case RangeKind::MinMaxSumDeltaInput:
                    v = (mx + mn) - 0.5 * cur;
                    break;
                case RangeKind::Unknown:
                    break;
            }
            out[t * cols + j] = v;
        }
    }
}

// centre picks the point to measure from and aggregate picks how the distances are reduced,
// independently. For 1, 2, 6, median with median gives distances 1, 0, 4 and the result 1; mean
// with mean gives 2, 1, 3 and the result 2.
void absolute_deviation(const double* data, std::size_t rows, std::size_t cols, std::int64_t window,
                        Centre centre, Centre aggregate, double* out) {
    fill_nan(out, rows * cols);
    std::vector<double> block, deviations;
    for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        for (std::size_t j = 0; j < cols; ++j) {
            if (std::isnan(data[t * cols + j])) continue;
            gather(data, cols, j, window_first(ti, window), ti, block);
            if (block.empty()) continue;
            double c =
                stat_of(block, centre == Centre::Mean ? WindowStat::Mean : WindowStat::Median);
            deviations.clear();
            for (double x : block) {
                double d = std::fabs(x - c);
                // Infinity minus an infinite centre is NaN, and must not enter the second
                // statistic.
                if (!std::isnan(d)) deviations.push_back(d);
            }
            out[t * cols + j] = stat_of(
                deviations, aggregate == Centre::Mean ? WindowStat::Mean : WindowStat::Median);
        }
    }
}

// Signs are dropped on both sides of the division: a window -2, 4, -6 has mean magnitude 4, so the
// last row gives 1.5. A window of zeros, or a ratio that overflows to infinity, leaves NaN.
void abs_over_mean_abs(const double* data, std::size_t rows, std::size_t cols, std::int64_t window,
                       double* out) {
    fill_nan(out, rows * cols);
    std::vector<double> block;
    for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        for (std::size_t j = 0; j < cols; ++j) {
            double cur = data[t * cols + j];
            if (std::isnan(cur)) continue;
            gather(data, cols, j, window_first(ti, window), ti, block);
            if (block.empty()) continue;
            double sum_abs = 0.0;
            for (double x : block) sum_abs += std::fabs(x);
            double mean_abs = sum_abs / static_cast<double>(block.size());
            if (mean_abs == 0.0) continue;
            double ratio = std::fabs(cur) / mean_abs;
            if (!std::isinf(ratio)) out[t * cols + j] = ratio;
        }
    }
}

// Reports on the latest change for window rows, starting at the row of the change. For 5, 5, 7, 7,
// 7 with window 2, Value gives 5 at rows 2 and 3, Delta gives 2, Steps gives 0 then 1, and row 4
// is NaN again.
void since_change(const double* data, std::size_t rows, std::size_t cols, std::int64_t window,
                  ChangeOutput output, double* out) {
    fill_nan(out, rows * cols);
    for (std::size_t j = 0; j < cols; ++j) {
        double previous = kNaN;
        double before_change = kNaN;
        std::int64_t change_row = -1;
        std::int64_t steps = 0;
        for (std::size_t t = 0; t < rows; ++t) {
            const std::int64_t ti = static_cast<std::int64_t>(t);
            double v = data[t * cols + j];
            if (std::isnan(v)) continue;  // a missing row freezes the column
            if (std::isnan(previous)) {
                steps += 1;
            } else if (v != previous) {
                before_change = previous;
                change_row = ti;
                steps = 0;
            } else {
                steps += 1;
            }
            previous = v;
            // change_row stays -1 until a value differs from its predecessor, so the first
            // observation alone reports nothing. Age is measured in rows, so gaps use up the
            // window although they do not advance steps.
            if (change_row < 0 || ti - change_row >= window) continue;
            double& cell = out[t * cols + j];
            switch (output) {
                case ChangeOutput::Value:
                    cell = before_change;
                    break;
                case ChangeOutput::Delta:
                    cell = v - before_change;
                    break;
                case ChangeOutput::Steps:
                    cell = static_cast<double>(steps);
                    break;
            }
        }
    }
}

// window is the distance between the two rows compared, so the first window rows stay NaN. With
// window 2, the column 10, 12, 15 gives 0.5 at row 2.
void pct_change_matrix(const double* data, std::size_t rows, std::size_t cols, std::int64_t window,
                       double* pct) {
    fill_nan(pct, rows * cols);
    if (window < 1) return;
    const std::size_t lag = static_cast<std::size_t>(window);
    for (std::size_t t = lag; t < rows; ++t)
        for (std::size_t j = 0; j < cols; ++j) {
            const double base = data[(t - lag) * cols + j];
            // A NaN base passes this test and produces NaN through the arithmetic; only a zero
            // base has to be kept out.
            if (base != 0.0) pct[t * cols + j] = (data[t * cols + j] - base) / base;
        }
}

// Reduces a whole block to one value per column. With zero rows the last index is -1, so gather
// returns nothing.
void pct_change_values(const double* block, std::size_t rows, std::size_t cols, WindowStat stat,
                       double* out) {
    std::vector<double> v;
    for (std::size_t j = 0; j < cols; ++j) {
        gather(block, cols, j, 0, static_cast<std::int64_t>(rows) - 1, v);
        double value = stat_of(v, stat);
        // A spread of exactly zero is reported as undefined, matching the rule in pct_change_stat.
        if (stat == WindowStat::Std && value == 0.0) value = kNaN;
        out[j] = value;
    }
}

// window serves twice, as the lag of the change and as the number of changes gathered. With window
// 3 the changes start at row 3, so a min_nobs of 3 is first met at row 5.
void pct_change_stat(const double* data, std::size_t rows, std::size_t cols, std::int64_t window,
                     WindowStat stat, std::int64_t min_nobs, double* out) {
    fill_nan(out, rows * cols);
    // Has to come before the cast to size_t below, where a negative window would turn into a huge
    // lag.
    if (window < 1) return;
    std::vector<double> pct(rows * cols);
    pct_change_matrix(data, rows, cols, window, pct.data());
    std::vector<double> v;
    const std::size_t lag = static_cast<std::size_t>(window);
    for (std::size_t t = lag; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        for (std::size_t j = 0; j < cols; ++j) {
            if (std::isnan(pct[t * cols + j])) continue;
            gather(pct.data(), cols, j, ti - window + 1, ti, v);
            if (static_cast<std::int64_t>(v.size()) < min_nobs) continue;
            double value = stat_of(v, stat);
            if (stat == WindowStat::Std && value == 0.0) value = kNaN;
            out[t * cols + j] = value;
        }
    }
}

}  // namespace brindlecap::references
