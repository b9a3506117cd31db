/*
 * Computes rolling statistics for each cell of a row-major rows by cols matrix, going down a
 * column from the row window_first gives to the current one. Counts, sums and variants share
 * each_cell, which takes row-to-row changes from tick_deltas, rescans the window with facts and
 * lets a lambda pick the figure. tick_rsi and tick_turnover run their own loops over relative
 * changes. The windowed functions fill out with NaN before they read data, so the two must not
 * overlap, and a cell whose current input is NaN stays NaN.
 */
#include "brindlecap/core/references/ticks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "brindlecap/core/references/longitudinal.hpp"
#include "common.hpp"

namespace brindlecap::references {

namespace {

// Per-cell facts of one column's window, gathered afresh for every row.
struct WindowFacts {
    double up = 0.0, down = 0.0;  // changes > 0, < 0
    bool has_valid_change = false;
    double nobs = 0.0;                // present inputs
    double sum = 0.0, abs_sum = 0.0;  // of present inputs, in row order
    double missing = 0.0;             // missing inputs
};

// A NaN change fails both comparisons and counts neither way, while a change of 0 only sets
// has_valid_change. The change at row first looks back to the row before the window. A column 1,
// 3, NaN, 2 scanned from row 0 has changes NaN, 2, NaN, NaN, giving up 1, down 0, nobs 3, sum 6
// and missing 1.
WindowFacts facts(const double* data, const double* deltas, std::size_t cols, std::size_t j,
                  std::int64_t first, std::int64_t last) {
    WindowFacts f;
    for (std::int64_t r = first; r <= last; ++r) {
        std::size_t at = static_cast<std::size_t>(r) * cols + j;
        double d = deltas[at];
        if (!std::isnan(d)) f.has_valid_change = true;
        if (d > 0.0) f.up += 1.0;
        if (d < 0.0) f.down += 1.0;
        double x = data[at];
        if (std::isnan(x)) {
            f.missing += 1.0;
            continue;
        }
        f.nobs += 1.0;
        f.sum += x;
        f.abs_sum += std::fabs(x);
    }
    return f;
}

template <class Cell>
void each_cell(const double* data, std::size_t rows, std::size_t cols, std::int64_t window,
               double* out, Cell&& cell) {
    fill_nan(out, rows * cols);
    std::vector<double> deltas(rows * cols);
    // Changes are taken once for the whole matrix; only the window scan is repeated, so the cost
    // grows with the cell count times the window length.
    tick_deltas(data, rows, cols, deltas.data());
    for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        const std::int64_t first = window_first(ti, window);
        for (std::size_t j = 0; j < cols; ++j) {
            double cur = data[t * cols + j];
            if (std::isnan(cur)) continue;
            out[t * cols + j] = cell(cur, facts(data, deltas.data(), cols, j, first, ti));
        }
    }
}

}  // namespace

// A missing value on either side makes the change NaN, so a gap is not bridged: the first value
// after it has no valid change.
void tick_deltas(const double* data, std::size_t rows, std::size_t cols, double* deltas) {
    // Row 0 has no predecessor; testing rows here keeps an empty matrix from being written to.
    for (std::size_t j = 0; j < cols && rows > 0; ++j) deltas[j] = kNaN;
    for (std::size_t t = 1; t < rows; ++t)
        for (std::size_t j = 0; j < cols; ++j)
            deltas[t * cols + j] = data[t * cols + j] - data[(t - 1) * cols + j];
}

void tick_count(const double* data, std::size_t rows, std::size_t cols, std::int64_t window,
                TickCount what, double* out) {
    each_cell(data, rows, cols, window, out, [what](double, const WindowFacts& f) {
        // Answered before the change test because this count needs no change: a lone value in row
        // 0 gives 0 here but NaN for the other kinds.
        if (what == TickCount::Missing) return f.missing;
        if (!f.has_valid_change) return kNaN;
        if (what == TickCount::Up) return f.up;
        if (what == TickCount::Down) return f.down;
        return f.up - f.down;
    });
}

void tick_sum(const double* data, std::size_t rows, std::size_t cols, std::int64_t window,
              TickSum what, double* out) {
    // The sign tested is that of the current input, not of its change, and the sum then covers all
    // present inputs of the window. Inputs 4, -1, 2 give UpSum 5 and DownAbsSum 0 at the last row.
    each_cell(data, rows, cols, window, out, [what](double cur, const WindowFacts& f) {
        switch (what) {
            case TickSum::UpSum:
                if (f.nobs < 1.0) return kNaN;
                return cur > 0.0 ? f.sum : 0.0;
            case TickSum::DownAbsSum:
                if (f.nobs < 1.0) return kNaN;
                return cur < 0.0 ? f.abs_sum : 0.0;
            case TickSum::UpDownRatio:
                // A window without a fall has no ratio, and the test keeps the division below from
                // meeting a zero.
                if (!f.has_valid_change || f.down == 0.0) return kNaN;
                return f.up / f.down;
        }
        return kNaN;
    });
}

// Gains and losses are averaged over their own counts, not over the window length. Inputs 10, 12,
// 9 change by 0.2 and -0.25, so rs is 0.8 and the result is 100 - 100 / 1.8, about 44.4.
void tick_rsi(const double* data, std::size_t rows, std::size_t cols, std::int64_t window,
              double* out) {
    fill_nan(out, rows * cols);
    // Relative changes: the quotient first, then 1 subtracted. A previous
    // value of 0 gives an infinite change (NaN when both are 0).
    std::vector<double> pct(rows * cols, kNaN);
    for (std::size_t t = 1; t < rows; ++t)
        for (std::size_t j = 0; j < cols; ++j)
            pct[t * cols + j] = data[t * cols + j] / data[(t - 1) * cols + j] - 1.0;
    for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        const std::int64_t first = window_first(ti, window);
        for (std::size_t j = 0; j < cols; ++j) {
            if (std::isnan(data[t * cols + j])) continue;
            double gain_sum = 0.0, loss_sum = 0.0, gains = 0.0, losses = 0.0;
            for (std::int64_t r = first; r <= ti; ++r) {
                double p = pct[static_cast<std::size_t>(r) * cols + j];
                if (p > 0.0) {
                    gain_sum += p;
                    gains += 1.0;
                } else if (p < 0.0) {
                    loss_sum += -p;
                    losses += 1.0;
                }
            }
            // Zero and NaN changes entered neither side. Unless both sides have an entry the cell
            // stays NaN, which also keeps the averages from dividing by zero.
            if (gains < 1.0 || losses < 1.0) continue;
            double avg_gain = gain_sum / gains;
            double avg_loss = loss_sum / losses;
            if (avg_loss <= 0.0) continue;
            double rs = avg_gain / avg_loss;
            // An infinite average gain over a finite loss makes the inner quotient 0 and the
            // result 100.
            out[t * cols + j] = 100.0 - 100.0 / (1.0 + rs);
        }
    }
}

void tick_turnover(const double* data, std::size_t rows, std::size_t cols, std::int64_t window,
                   double* out) {
    fill_nan(out, rows * cols);
    // A missing value stands as 0 here, so a holding of 4 that goes missing contributes |0 - 4| /
    // 4 = 1.
    auto filled = [&](std::size_t t, std::size_t j) {
        double x = data[t * cols + j];
        return std::isnan(x) ? 0.0 : x;
    };
    std::vector<double> contrib(rows * cols, kNaN);
    for (std::size_t t = 1; t < rows; ++t)
        for (std::size_t j = 0; j < cols; ++j)
            contrib[t * cols + j] =
                std::fabs(filled(t, j) - filled(t - 1, j)) / std::fabs(filled(t - 1, j));
    for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        // Row 0 carries no contribution.
        const std::int64_t first = std::max<std::int64_t>(window_first(ti, window), 1);
        for (std::size_t j = 0; j < cols; ++j) {
            if (std::isnan(data[t * cols + j])) continue;
            double sum = 0.0, count = 0.0;
            for (std::int64_t r = first; r <= ti; ++r) {
                sum += contrib[static_cast<std::size_t>(r) * cols + j];
                count += 1.0;
            }
            if (count < 1.0) continue;
            double mean = sum / count;
            // A previous value of 0 or NaN makes its contribution infinite or NaN, and that
            // carries into the mean of each window holding the row; such cells stay NaN. Inputs 2,
            // 3, 6 contribute 0.5 and 1, mean 0.75.
            if (std::isfinite(mean)) out[t * cols + j] = mean;
        }
    }
}

void tick_variant(const double* data, std::size_t rows, std::size_t cols, std::int64_t window,
                  TickVariant kind, double* out) {
    each_cell(data, rows, cols, window, out, [kind](double cur, const WindowFacts& f) {
        const double up_part = cur > 0.0 ? f.sum : 0.0;
        const double down_part = cur < 0.0 ? f.abs_sum : 0.0;
        // Count shares divide by the present inputs, not by the valid changes: 1, 3, NaN, 2 has
        // one rise among three inputs, so CountUpPct is 1/3.
        const bool counts_ok = f.nobs > 0.0 && f.has_valid_change;
        const bool sums_ok = f.nobs > 0.0;
        switch (kind) {
            case TickVariant::CountUpPct:
                return counts_ok ? f.up / f.nobs : kNaN;
            case TickVariant::CountDownPct:
                return counts_ok ? f.down / f.nobs : kNaN;
            case TickVariant::CountNetPct:
                return counts_ok ? (f.up - f.down) / f.nobs : kNaN;
            case TickVariant::SumUpPct:
                // Inputs 4, -1, 2 give 5 / 7. A window of zeros divides 0 by 0 and so yields NaN
                // without a test.
                return sums_ok ? up_part / f.abs_sum : kNaN;
            case TickVariant::SumDownPct:
                return sums_ok ? down_part / f.abs_sum : kNaN;
            case TickVariant::SumRatio:
                return sums_ok ? up_part / down_part : kNaN;
            case TickVariant::SumNet:
                return sums_ok ? up_part - down_part : kNaN;
            case TickVariant::SumNetPct:
                return sums_ok ? (up_part - down_part) / f.abs_sum : kNaN;
            case TickVariant::Unknown:
                return kNaN;
        }
        return kNaN;
    });
}

}  // namespace brindlecap::references
