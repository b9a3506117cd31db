/*
 * Relates the values of one row to the row's own statistics, as ratios or as differences. Both row
 * functions first gather count, sum, minimum and maximum of the present values, and take a median,
 * from a copy in the caller's scratch, only when the chosen statistic reads it. The result is one
 * output per element or a single number written at each present place, and missing places stay
 * NaN. The statistics are complete before the first write, so out may be x itself.
 */
#include "brindlecap/core/xsec/ratio.hpp"

#include <cmath>
#include <limits>

#include "brindlecap/core/xsec/sort.hpp"
#include "brindlecap/core/xsec/stats.hpp"

namespace brindlecap::ops::xsec {

namespace {

// With no present value min and max keep their infinities, so n has to be tested before either is
// used.
struct RowSummary {
    std::int64_t n = 0;
    double sum = 0.0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
};

RowSummary summarise(const double* x, std::int64_t n) noexcept {
    RowSummary s;
    s.n = nan_skip_sum_count(x, n, &s.sum);
    for (std::int64_t i = 0; i < n; ++i) {
        if (is_missing(x[i])) continue;
        if (x[i] < s.min) s.min = x[i];
        if (x[i] > s.max) s.max = x[i];
    }
    return s;
}

void divide_present(const double* x, double* out, std::int64_t n, double d) noexcept {
    const double nan = qnan();
    for (std::int64_t i = 0; i < n; ++i) out[i] = is_missing(x[i]) ? nan : x[i] / d;
}

void subtract_present(const double* x, double* out, std::int64_t n, double s) noexcept {
    const double nan = qnan();
    for (std::int64_t i = 0; i < n; ++i) out[i] = is_missing(x[i]) ? nan : x[i] - s;
}

}  // namespace

// NaN, with a count of 0, when nothing is present. scratch needs room for n values and must not
// overlap x, which the row functions read again afterwards.
double nan_skip_median(const double* x, std::int64_t n, double* scratch,
                       std::int64_t* count) noexcept {
    const std::int64_t m = copy_present(x, n, scratch);
    *count = m;
    if (m == 0) return qnan();
    return select_median(scratch, m);
}

// Has to name every ratio whose case in ratio_row reads the median: one left out would be worked
// out with the initial 0.0.
bool ratio_needs_median(Ratio r) noexcept {
    return r == Ratio::median_ratio || r == Ratio::mean_median || r == Ratio::median_max ||
           r == Ratio::min_median;
}

// Has to match the cases of spread_row in the same way.
bool spread_needs_median(Spread s) noexcept {
    return s == Spread::median_delta || s == Spread::min_median_range ||
           s == Spread::mean_median_range || s == Spread::median_max_range;
}

void ratio_row(const double* x, double* out, std::int64_t n, Ratio r, double* scratch) noexcept {
    const RowSummary s = summarise(x, n);
    const double dn = static_cast<double>(s.n);
    const double mean = s.sum / dn;
    double median = 0.0;
    if (ratio_needs_median(r)) {
        std::int64_t m;
        median = nan_skip_median(x, n, scratch, &m);
    }
    // A lone nonzero value over its own mean would be 1 whatever its size, so mean_ratio asks for
    // two.
    if (s.n == 0 || (r == Ratio::mean_ratio && s.n < 2)) {
        fill_qnan(out, n);
        return;
    }
    // A zero denominator empties the row; a NaN one passes and yields NaN.
    auto per_element = [&](double d) {
        if (d == 0.0)
            fill_qnan(out, n);
        else
            divide_present(x, out, n, d);
    };
    auto broadcast = [&](double num, double den) {
        if (den == 0.0)
            fill_qnan(out, n);
        else
            broadcast_to_valid(x, out, n, num / den);
    };
    switch (r) {
        case Ratio::mean_ratio:
            return per_element(mean);
        case Ratio::sum_ratio:
            return per_element(s.sum);
        case Ratio::min_ratio:
            return per_element(s.min);
        case Ratio::max_ratio:
            return per_element(s.max);
        case Ratio::median_ratio:
            return per_element(median);
        // Sample deviation, dividing by n - 1. For {1, 3} the mean is 2, q is 2 and the
        // denominator sqrt(2). A single value gives 0 / 0, a NaN that per_element lets through.
        case Ratio::std_ratio: {
            double q = 0.0;
            for (std::int64_t i = 0; i < n; ++i) {
                if (is_missing(x[i])) continue;
                const double d = x[i] - mean;
                q += d * d;
            }
            return per_element(std::sqrt(q / static_cast<double>(s.n - 1)));
        }
        case Ratio::mean_max:
            return broadcast(mean, s.max);
        case Ratio::min_max:
            return broadcast(s.min, s.max);
        case Ratio::min_mean:
            return broadcast(s.min, mean);
        case Ratio::mean_median:
            return broadcast(mean, median);
        case Ratio::median_max:
            return broadcast(median, s.max);
        case Ratio::min_median:
            return broadcast(s.min, median);
        // Zeros fall on neither side. For {6, -1, -2} the sums are 6 and -3, so sum_by_side gives
        // 6 / 3 = 2 and mean_by_side 6 / 1.5 = 4.
        case Ratio::sum_by_side:
        case Ratio::mean_by_side: {
            double ps = 0.0, ns = 0.0;
            std::int64_t pc = 0, nc = 0;
            for (std::int64_t i = 0; i < n; ++i) {
                const double v = x[i];
                if (is_missing(v)) continue;
                if (v > 0.0) {
                    ps += v;
                    ++pc;
                } else if (v < 0.0) {
                    ns += v;
                    ++nc;
                }
            }
            if (r == Ratio::sum_by_side) return broadcast(ps, std::fabs(ns));
            // With no negatives the mean below would be 0 / 0. With no positives pm is 0, so a row
            // of negatives gives 0 at its present places.
            if (nc == 0) {
                fill_qnan(out, n);
                return;
            }
            const double pm = pc ? ps / static_cast<double>(pc) : 0.0;
            return broadcast(pm, std::fabs(ns / static_cast<double>(nc)));
        }
    }
}

// For {1, 2, 6} the mean is 3 and the median 2, so min_max_range is 5, mean_max_range 3,
// median_max_range 4 and min_max_sum_range 5 / 9.
void spread_row(const double* x, double* out, std::int64_t n, Spread sp, double* scratch) noexcept {
    const RowSummary s = summarise(x, n);
    if (s.n == 0) {
        fill_qnan(out, n);
        return;
    }
    const double mean = s.sum / static_cast<double>(s.n);
    double median = 0.0;
    if (spread_needs_median(sp)) {
        std::int64_t m;
        median = nan_skip_median(x, n, scratch, &m);
    }
    switch (sp) {
        case Spread::median_delta:
            return subtract_present(x, out, n, median);
        case Spread::min_delta:
            return subtract_present(x, out, n, s.min);
        case Spread::max_delta:
            return subtract_present(x, out, n, s.max);
        case Spread::min_max_range:
            return broadcast_to_valid(x, out, n, s.max - s.min);
        case Spread::mean_max_range:
            return broadcast_to_valid(x, out, n, s.max - mean);
        case Spread::min_mean_range:
            return broadcast_to_valid(x, out, n, mean - s.min);
        case Spread::min_median_range:
            return broadcast_to_valid(x, out, n, median - s.min);
        case Spread::mean_median_range:
            return broadcast_to_valid(x, out, n, mean - median);
        case Spread::median_max_range:
            return broadcast_to_valid(x, out, n, s.max - median);
        case Spread::mean_min_max_delta_range:
            // Values of both signs can cancel, as {-2, 2} do, so the two scaled ranges test their
            // divisor first.
            if (mean == 0.0) return fill_qnan(out, n);
            return broadcast_to_valid(x, out, n, (s.max - s.min) / mean);
        case Spread::min_max_sum_range:
            if (s.sum == 0.0) return fill_qnan(out, n);
            return broadcast_to_valid(x, out, n, (s.max - s.min) / s.sum);
    }
}

}  // namespace brindlecap::ops::xsec
