/*
 * Limits the extreme values of a row, with bounds taken from the row itself: a share of its
 * negative and positive totals, a number of standard deviations around the mean, or percentiles.
 * Each row function first derives its bounds from the present values and then makes a last pass
 * that clips, or for some treatments blanks, what lies outside. Missing entries stay missing, and
 * a row with nothing present becomes all NaN.
 */
#include "brindlecap/core/xsec/clip.hpp"

#include <cmath>

#include "brindlecap/core/xsec/sort.hpp"
#include "brindlecap/core/xsec/stats.hpp"

namespace brindlecap::ops::xsec {

// The bounds are fractions of the side totals. For {-1, -3, 2, 6} and max_limit 0.5 the totals are
// -4 and 8, so the bounds are -2 and 4 and the row becomes {-1, -2, 2, 4}.
void clip_row(const double* x, double* out, std::int64_t n, double max_limit) noexcept {
    double s = 0.0, l = 0.0;
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (is_missing(v)) continue;
        ++count;
        if (v < 0.0)
            s += v;
        else if (v > 0.0)
            l += v;
    }
    if (count == 0) {
        fill_qnan(out, n);
        return;
    }
    const double lo = s * max_limit, hi = l * max_limit;
    const double nan = qnan();
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        out[i] = is_missing(v) ? nan : v < lo ? lo : v > hi ? hi : v;
    }
}

void clip_rows(const double* data, double* out, std::int64_t rows, std::int64_t cols,
               double max_limit) noexcept {
    if (rows <= 0 || cols <= 0) return;
    for (std::int64_t t = 0; t < rows; ++t)
        clip_row(data + t * cols, out + t * cols, cols, max_limit);
}

// Adds in a tree of blocks so rounding error grows far more slowly than in a running sum. The
// block sizes and the grouping of the eight lanes fix the rounding, so changing either can change
// the last bits of the result.
double pairwise_sum(const double* a, std::int64_t n) noexcept {
    if (n < 8) {
        double res = 0.0;
        for (std::int64_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int k = 0; k < 8; ++k) r[k] = a[k];
        std::int64_t i = 8;
        // Only whole blocks of eight go through the lanes. With n = 21 the lanes take 16 values
        // and the last 5 are added one by one.
        for (; i < n - (n % 8); i += 8) {
            for (int k = 0; k < 8; ++k) r[k] += a[i + k];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::int64_t n2 = n / 2;
    // Keeps the left part a multiple of eight: 200 values split into 96 and 104.
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// scratch holds the negatives first and is then overwritten by the positives, so the negative sum
// must be finished before the second gathering loop starts. It needs room for the larger side, at
// most n values.
void clip_by_side_row(const double* x, double* out, std::int64_t n, double limit_long,
                      double limit_short, double* scratch) noexcept {
    // Later loops skip missing entries and rely on this fill. Because it runs before x is read,
    // out must not share storage with x.
    fill_qnan(out, n);
    std::int64_t neg = 0, valid = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (is_missing(x[i])) continue;
        ++valid;
        if (x[i] < 0.0) scratch[neg++] = x[i];
    }
    if (valid == 0) return;
    const double lo = pairwise_sum(scratch, neg) * limit_short;
    std::int64_t pos = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (!is_missing(x[i]) && x[i] > 0.0) scratch[pos++] = x[i];
    }
    const double hi = pairwise_sum(scratch, pos) * limit_long;
    for (std::int64_t i = 0; i < n; ++i) {
        if (is_missing(x[i])) continue;
        // maximum(x, lo) then minimum(., hi), NaN-propagating as numpy's
        // element-wise maximum and minimum are.
        const double v1 = (x[i] >= lo || is_missing(x[i])) ? x[i] : lo;
        const double v = (v1 <= hi || is_missing(v1)) ? v1 : hi;
        out[i] = v;
    }
}

void limit_extreme_std_row(const double* x, double* out, std::int64_t n, double k) noexcept {
    double sum;
    const std::int64_t m = nan_skip_sum_count(x, n, &sum);
    if (m == 0) {
        fill_qnan(out, n);
        return;
    }
    // A single value has no sample deviation, since m - 1 would be zero, so the row is copied
    // unchanged.
    if (m == 1) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = x[i];
        return;
    }
    const double mean = sum / static_cast<double>(m);
    double q = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (is_missing(x[i])) continue;
        const double d = x[i] - mean;
        q += d * d;
    }
    const double s = std::sqrt(q / static_cast<double>(m - 1));
    // For {1, 2, 3} and k = 0.5 the mean is 2 and s is 1, so the row becomes {1.5, 2, 2.5}.
    const double lo = mean - s * k, hi = s * k + mean;
    const double nan = qnan();
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        out[i] = is_missing(v) ? nan : v < lo ? lo : v > hi ? hi : v;
    }
}

namespace {
double threshold(const double* v, std::int64_t m, double q, QuantileRule rule) noexcept {
    return rule == QuantileRule::linear ? quantile_linear_blend(v, m, q)
                                        : quantile_nearest(v, m, q);
}
}  // namespace

void both_sides_percentile_row(const double* x, double* out, std::int64_t n, double* scratch,
                               double p, QuantileRule rule, Treatment treatment) noexcept {
    const std::int64_t m = copy_present(x, n, scratch);
    if (m == 0) {
        fill_qnan(out, n);
        return;
    }
    std::int64_t idx[4];
    int c = quantile_ranks(m, p, idx);
    c += quantile_ranks(m, 1.0 - p, idx + c);
    // The ranks for p and 1 - p are placed in one selection on the copy, which spares a full sort
    // and leaves x in its order.
    select_ranks(scratch, m, idx, c);
    const double lo = threshold(scratch, m, p, rule);
    const double hi = threshold(scratch, m, 1.0 - p, rule);
    const double nan = qnan();
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        switch (treatment) {
            case Treatment::remove:
                out[i] = (is_missing(v) || v < lo || v > hi) ? nan : v;
                break;
            case Treatment::clip:
                out[i] = is_missing(v) ? nan : v < lo ? lo : v > hi ? hi : v;
                break;
            case Treatment::retain:
                out[i] = (!is_missing(v) && lo <= v && v <= hi) ? v : nan;
                break;
        }
    }
}

// Returns the number of present values, zero for an empty row. A value equal to the bound survives
// every treatment: with bound 5 on the greater side, {3, 5, 7} becomes {3, 5, NaN} for remove, {3,
// 5, 5} for clip and {NaN, 5, 7} for retain.
std::int64_t one_side_percentile_row(const double* x, double* out, std::int64_t n, double* scratch,
                                     double p, QuantileRule rule, Treatment treatment,
                                     Side side) noexcept {
    fill_qnan(out, n);
    const std::int64_t m = copy_present(x, n, scratch);
    if (m == 0) return 0;
    std::int64_t idx[2];
    select_ranks(scratch, m, idx, quantile_ranks(m, p, idx));
    const double bound = rule == QuantileRule::linear ? quantile_linear_weighted(scratch, m, p)
                                                      : quantile_nearest(scratch, m, p);
    const bool greater = side == Side::greater;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (is_missing(v)) continue;
        switch (treatment) {
            case Treatment::remove:
                if (greater ? v <= bound : v >= bound) out[i] = v;
                break;
            case Treatment::clip:
                out[i] = (greater ? v > bound : v < bound) ? bound : v;
                break;
            case Treatment::retain:
                if (greater ? v >= bound : v <= bound) out[i] = v;
                break;
        }
    }
    return m;
}

}  // namespace brindlecap::ops::xsec
