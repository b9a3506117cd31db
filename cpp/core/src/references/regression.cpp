/*
 * Relates two row-major matrices column by column over trailing windows, with a regressed on b.
 * pair_stats gathers means, variances and covariance from rows where both sides are present, and
 * regression_beta, regression_correlation and pair_metric derive their results from that one
 * struct. rolling_slope works on a single matrix, while rank_ordering and statistic_ratio treat
 * the two sides separately, so a gap in one does not remove the other's value from the window.
 * Output starts as NaN, and a cell passed over stays that way.
 */
#include "brindlecap/core/references/regression.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "brindlecap/core/references/longitudinal.hpp"
#include "common.hpp"

namespace brindlecap::references {

namespace {

// Rounding can push the variance of nearly constant data slightly below zero, where sqrt would
// give NaN. A NaN passes through, so an undefined variance does not turn into zero.
double floor_zero(double v) { return std::isnan(v) ? v : std::max(v, 0.0); }

}  // namespace

// The two start rows may differ, which lets forward_regression pair b with a later a. Both ranges
// of count rows must lie inside the matrices. For a = 1, 2, 3 and b = 2, 4, 6 the means are 2 and
// 4, cov is (28 - 24) / 2 = 2 and var_b is (56 - 48) / 2 = 4.
PairStats pair_stats(const double* a, const double* b, std::size_t cols, std::size_t col,
                     std::int64_t a_first, std::int64_t b_first, std::int64_t count) {
    PairStats s;
    double sum_a = 0.0, sum_b = 0.0, sum_sq_a = 0.0, sum_sq_b = 0.0, sum_ab = 0.0;
    for (std::int64_t k = 0; k < count; ++k) {
        double x = a[static_cast<std::size_t>(a_first + k) * cols + col];
        double y = b[static_cast<std::size_t>(b_first + k) * cols + col];
        // A pair counts only as a whole; dropping one side alone would leave the means and the
        // cross product on different rows.
        if (std::isnan(x) || std::isnan(y)) continue;
        s.nobs += 1;
        sum_a += x;
        sum_b += y;
        sum_sq_a += x * x;
        sum_sq_b += y * y;
        sum_ab += x * y;
    }
    // With no pairs the divisor becomes 1, giving means of 0 rather than NaN, so callers must
    // check nobs before using them.
    const double n = s.nobs > 0 ? static_cast<double>(s.nobs) : 1.0;
    s.mean_a = sum_a / n;
    s.mean_b = sum_b / n;
    if (s.nobs > 1) {
        const double d = static_cast<double>(s.nobs - 1);
        s.var_a = (sum_sq_a - n * s.mean_a * s.mean_a) / d;
        s.var_b = (sum_sq_b - n * s.mean_b * s.mean_b) / d;
        s.cov = (sum_ab - n * s.mean_a * s.mean_b) / d;
    } else {
        s.var_a = s.var_b = s.cov = kNaN;
    }
    // Only the variances are floored, as a covariance may be negative.
    s.var_a = floor_zero(s.var_a);
    s.var_b = floor_zero(s.var_b);
    s.std_a = std::sqrt(s.var_a);
    s.std_b = std::sqrt(s.var_b);
    return s;
}

// The comparison is false for NaN as well as for zero, so a constant b and too few pairs both give
// NaN.
double regression_beta(const PairStats& s) { return s.var_b > 0.0 ? s.cov / s.var_b : kNaN; }

double regression_correlation(const PairStats& s) {
    const double denom = s.std_a * s.std_b;
    return denom > 0.0 ? s.cov / denom : kNaN;
}

// Computes one figure from finished statistics; cur_a and cur_b are the values of the row being
// reported. The first switch handles the metrics that need no slope, so covariance is still
// defined when b is constant.
double pair_metric(PairMetric metric, const PairStats& s, double cur_a, double cur_b) {
    switch (metric) {
        case PairMetric::Covariance:
            return s.cov;
        case PairMetric::Correlation:
            return regression_correlation(s);
        case PairMetric::RSquared: {
            double c = regression_correlation(s);
            return c * c;
        }
        default:
            break;
    }
    const double beta = regression_beta(s);
    // The fitted line passes through the two means. With means 2 and 4 and beta 0.5, alpha is 0,
    // and a cur_b of 6 gives an estimate of 3.
    const double alpha = s.mean_a - beta * s.mean_b;
    const double y_est = alpha + beta * cur_b;
    switch (metric) {
        case PairMetric::Beta:
            return beta;
        case PairMetric::Alpha:
            return alpha;
        case PairMetric::YEst:
            return y_est;
        case PairMetric::Error:
            return cur_a - y_est;
        case PairMetric::Projection:
            return beta * cur_b;
        // Takes away the slope part but keeps the intercept, so it differs from Error by alpha.
        case PairMetric::Neutralization:
            return cur_a - beta * cur_b;
        default:
            return kNaN;
    }
}

void rolling_pairwise(const double* a, const double* b, std::size_t rows, std::size_t cols,
                      std::int64_t window, PairMetric metric, double* out) {
    fill_nan(out, rows * cols);
    for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        const std::int64_t first = window_first(ti, window);
        for (std::size_t j = 0; j < cols; ++j) {
            const double ca = a[t * cols + j], cb = b[t * cols + j];
            if (std::isnan(ca) || std::isnan(cb)) continue;
            // A non-positive window makes first equal ti + 1, so the count is 0 and the nobs test
            // below skips the cell.
            PairStats s = pair_stats(a, b, cols, j, first, first, ti - first + 1);
            if (s.nobs < 2) continue;
            out[t * cols + j] = pair_metric(metric, s, ca, cb);
        }
    }
}

// Fits a against the b of fwd rows earlier, then applies the line to the current b. total_window
// only selects the shortcut for windows too short to fit, which copies a where both inputs are
// present.
void forward_regression(const double* a, const double* b, std::size_t rows, std::size_t cols,
                        double total_window, std::int64_t fwd, std::int64_t window, double* out) {
    fill_nan(out, rows * cols);
    if (total_window < 2.0) {
        for (std::size_t i = 0; i < rows * cols; ++i)
            if (!std::isnan(a[i]) && !std::isnan(b[i])) out[i] = a[i];
        return;
    }
    for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        std::int64_t a_first, b_first, count;
        if (fwd > 0) {
            // Pairs are indexed by the row of b, and the last one must have its a at row t. For t
            // = 6, fwd = 2 and window = 3, b covers rows 2 to 4 and a covers rows 4 to 6.
            const std::int64_t pair_end = ti - fwd;
            if (pair_end < 0) continue;
            const std::int64_t pair_start =
                window <= 0 ? pair_end + 1 : std::max<std::int64_t>(pair_end - window + 1, 0);
            b_first = pair_start;
            a_first = pair_start + fwd;
            count = pair_end - pair_start + 1;
        } else {
            // Without a forward shift both sides use the same rows, as in rolling_pairwise.
            a_first = b_first = window_first(ti, window);
            count = ti - a_first + 1;
        }
        for (std::size_t j = 0; j < cols; ++j) {
            const double ca = a[t * cols + j], cb = b[t * cols + j];
            if (std::isnan(ca) || std::isnan(cb)) continue;
            PairStats s = pair_stats(a, b, cols, j, a_first, b_first, count);
            if (s.nobs < 2) continue;
            const double beta = regression_beta(s);
            const double alpha = s.mean_a - beta * s.mean_b;
            out[t * cols + j] = alpha + beta * cb;
        }
    }
}

// Adds up the slopes from the current value to each of the previous window rows, without
// averaging. With window 2, the column 1, 2, 6 gives 4 / 1 + 5 / 2 = 6.5 at the last row. Missing
// predecessors add nothing, so a valid first row gives 0 and not NaN.
void rolling_slope(const double* x, std::size_t rows, std::size_t cols, std::int64_t window,
                   double* out) {
    fill_nan(out, rows * cols);
    for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        for (std::size_t j = 0; j < cols; ++j) {
            const double cur = x[t * cols + j];
            if (std::isnan(cur)) continue;
            double vals = 0.0;
            for (std::int64_t lag = 1; lag <= window && ti - lag >= 0; ++lag) {
                const double prev = x[static_cast<std::size_t>(ti - lag) * cols + j];
                if (!std::isnan(prev)) vals += (cur - prev) / static_cast<double>(lag);
            }
            out[t * cols + j] = vals;
        }
    }
}

namespace {
// Ranks the value at row last within its own window, using strict comparison and n - 1 as
// rank_position does, but reading the matrix directly.
double own_rank(const double* m, std::size_t cols, std::size_t j, std::int64_t first,
                std::int64_t last) {
    const double cur = m[static_cast<std::size_t>(last) * cols + j];
    if (std::isnan(cur)) return kNaN;
    double n = 0.0, below = 0.0;
    for (std::int64_t r = first; r <= last; ++r) {
        const double v = m[static_cast<std::size_t>(r) * cols + j];
        if (std::isnan(v)) continue;
        n += 1.0;
        if (v < cur) below += 1.0;
    }
    return n > 1.0 ? below / (n - 1.0) : kNaN;
}
}  // namespace

void rank_ordering(const double* a, const double* b, std::size_t rows, std::size_t cols,
                   std::int64_t window, double* out) {
    fill_nan(out, rows * cols);
    for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        const std::int64_t first = window_first(ti, window);
        for (std::size_t j = 0; j < cols; ++j) {
            const double ra = own_rank(a, cols, j, first, ti);
            const double rb = own_rank(b, cols, j, first, ti);
            // The geometric mean never exceeds the arithmetic one, so apart from rounding the
            // result is at most 0, and 0 when the ranks agree. Ranks 0.25 and 1 give 0.5 - 0.625 =
            // -0.125. A NaN rank carries through, so no separate check is needed.
            const double am = (ra + rb) / 2.0;
            const double gm = std::sqrt(ra * rb);
            out[t * cols + j] = gm - am;
        }
    }
}

void statistic_ratio(const double* a, const double* b, std::size_t rows, std::size_t cols,
                     std::int64_t window, RatioStat stat, double* out) {
    fill_nan(out, rows * cols);
    // Reduces one side and reports how many values it saw. For an empty window the result is a
    // placeholder, infinite for the extremes and 0 for the mean, so the caller has to test the
    // count before using it.
    auto statistic = [&](const double* m, std::size_t j, std::int64_t first, std::int64_t last,
                         std::int64_t* nobs) {
        double sum = 0.0, mn = kInf, mx = -kInf;
        *nobs = 0;
        for (std::int64_t r = first; r <= last; ++r) {
            const double v = m[static_cast<std::size_t>(r) * cols + j];
            if (std::isnan(v)) continue;
            *nobs += 1;
            sum += v;
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
        if (stat == RatioStat::Min) return mn;
        if (stat == RatioStat::Max) return mx;
        return sum / static_cast<double>(*nobs > 0 ? *nobs : 1);
    };
    for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        const std::int64_t first = window_first(ti, window);
        for (std::size_t j = 0; j < cols; ++j) {
            if (std::isnan(a[t * cols + j]) || std::isnan(b[t * cols + j])) continue;
            std::int64_t na = 0, nb = 0;
            const double sa = statistic(a, j, first, ti, &na);
            const double sb = statistic(b, j, first, ti, &nb);
            if (na < 1 || nb < 1) continue;
            out[t * cols + j] = sb != 0.0 ? sa / sb : kNaN;
        }
    }
}

// Standardised higher co-moment: da times db squared for power 2, and da times db cubed for any
// other power. With a and b both 0, 0, 3, power 2 gives 2 / 2.83, about 0.71, and power 3 gives 6
// / 4 = 1.5.
void comoment(const double* a, const double* b, std::size_t rows, std::size_t cols,
              std::int64_t window, int power, double* out) {
    fill_nan(out, rows * cols);
    for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        const std::int64_t first = window_first(ti, window);
        for (std::size_t j = 0; j < cols; ++j) {
            if (std::isnan(a[t * cols + j]) || std::isnan(b[t * cols + j])) continue;
            PairStats s = pair_stats(a, b, cols, j, first, first, ti - first + 1);
            if (s.nobs < 3) continue;
            const double n = static_cast<double>(s.nobs);
            double cross = 0.0, ssa = 0.0, ssb = 0.0;
            // The second pass needs the finished means, and must skip the same rows as pair_stats
            // or the sums would not match n.
            for (std::int64_t r = first; r <= ti; ++r) {
                const double x = a[static_cast<std::size_t>(r) * cols + j];
                const double y = b[static_cast<std::size_t>(r) * cols + j];
                if (std::isnan(x) || std::isnan(y)) continue;
                const double da = x - s.mean_a, db = y - s.mean_b;
                cross += power == 2 ? da * db * db : da * db * db * db;
                ssa += da * da;
                ssb += db * db;
            }
            const double cross_moment = cross / n;
            // Variances are divided by n here, not n - 1, so the ones in PairStats cannot be
            // reused.
            const double var_a = ssa / n, var_b = ssb / n;
            double denom;
            if (power == 2) {
                denom = std::sqrt(floor_zero(var_a)) * floor_zero(var_b);
            } else {
                denom = (std::sqrt(floor_zero(var_a)) * std::sqrt(floor_zero(var_b))) *
                        floor_zero(var_b);
            }
            // A constant a or b makes the denominator zero, and the ratio is then undefined.
            out[t * cols + j] = denom > 0.0 ? cross_moment / denom : kNaN;
        }
    }
}

}  // namespace brindlecap::references
