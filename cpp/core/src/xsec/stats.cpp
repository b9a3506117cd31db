/*
 * Reduces one row of doubles to a single number, skipping missing entries, and writes that number
 * back across the row. Moment, sum, extreme and count statistics go through row_stat, whose false
 * result makes stat_row fill the row with NaN. Order statistics instead copy the present values to
 * a scratch buffer, put just the ranks they need in sorted position, then read those ranks. The
 * rank helpers and the readers must agree on positions, because the rest of the buffer stays
 * unsorted. No state is kept between calls.
 */
#include "brindlecap/core/xsec/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "brindlecap/core/xsec/sort.hpp"

namespace brindlecap::ops::xsec {

namespace {

// Sum of f(x) over the present values, one accumulator in index order.
template <class F>
double present_sum(const double* x, std::int64_t n, std::int64_t* count, F f) noexcept {
    double acc = 0.0;
    std::int64_t c = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (is_missing(x[i])) continue;
        acc += f(x[i]);
        ++c;
    }
    *count = c;
    return acc;
}

}  // namespace

// Returns whether the statistic is defined for this row. Some branches write *s before testing the
// count, so a caller may use *s only after true.
bool row_stat(const double* x, std::int64_t n, Stat stat, double* s) noexcept {
    std::int64_t c = 0;
    switch (stat) {
        case Stat::mean:
        case Stat::std:
        case Stat::skewness:
        case Stat::kurtosis: {
            double sum;
            c = nan_skip_sum_count(x, n, &sum);
            // These minimum counts keep the later divisors c - 1, c - 2 and c - 3 positive for the
            // statistics that use them.
            const std::int64_t need = stat == Stat::mean       ? 1
                                      : stat == Stat::std      ? 2
                                      : stat == Stat::skewness ? 3
                                                               : 4;
            if (c < need) return false;
            const double dc = static_cast<double>(c);
            const double m = sum / dc;
            if (stat == Stat::mean) {
                *s = m;
                return true;
            }
            double m2 = 0.0, m3 = 0.0, m4 = 0.0;
            for (std::int64_t i = 0; i < n; ++i) {
                if (is_missing(x[i])) continue;
                const double d = x[i] - m;
                m2 += d * d;
                if (stat == Stat::skewness) m3 += (d * d) * d;
                if (stat == Stat::kurtosis) m4 += ((d * d) * d) * d;
            }
            // Std leaves before the zero-spread test below, so a constant row gives 0 here but is
            // undefined for skewness and kurtosis, which divide by the variance.
            if (stat == Stat::std) {
                *s = std::sqrt(m2 / static_cast<double>(c - 1));
                return true;
            }
            // An exact test on purpose: a row whose deviations from the
            // rounded mean are tiny but non-zero keeps its (large) value.
            if (m2 == 0.0) return false;
            const double v = m2 / dc;
            if (stat == Stat::skewness) {
                // Bias-adjusted skewness. For 0, 0, 3: m2 = 6, m3 = 6, v = 2, so a = sqrt(6) and
                // the result is about 1.732.
                const double a =
                    std::sqrt(static_cast<double>(c - 1) * dc) / static_cast<double>(c - 2);
                *s = a * ((m3 / dc) / (std::sqrt(v) * v));
            } else {
                // Excess kurtosis before the sample-size adjustment. For 0, 0, 0, 4: m4 = 84, v =
                // 3, g = -2/3, and the adjusted result is 1.5 * (-10/3 + 6) = 4.
                const double g = (m4 / dc) / (v * v) - 3.0;
                *s = (static_cast<double>(c - 1) /
                      (static_cast<double>(c - 3) * static_cast<double>(c - 2))) *
                     (g * static_cast<double>(c + 1) + 6.0);
            }
            return true;
        }
        case Stat::sum: {
            double sum;
            c = nan_skip_sum_count(x, n, &sum);
            *s = sum;
            return c >= 1;
        }
        case Stat::squared_sum:
        case Stat::norm_l2: {
            const double q = present_sum(x, n, &c, [](double v) { return v * v; });
            *s = stat == Stat::norm_l2 ? std::sqrt(q) : q;
            return c >= 1;
        }
        case Stat::abs_sum:
            *s = present_sum(x, n, &c, [](double v) { return std::fabs(v); });
            return c >= 1;
        case Stat::max:
        case Stat::min: {
            // The seed loses to any finite value. The count, not r, decides success, so a row
            // holding just -infinity still has that as its max.
            double r = stat == Stat::max ? -std::numeric_limits<double>::infinity()
                                         : std::numeric_limits<double>::infinity();
            for (std::int64_t i = 0; i < n; ++i) {
                if (is_missing(x[i])) continue;
                ++c;
                if (stat == Stat::max ? x[i] > r : x[i] < r) r = x[i];
            }
            *s = r;
            return c >= 1;
        }
        case Stat::count:
        case Stat::count_nonzero:
        case Stat::sign_balance: {
            std::int64_t nz = 0, pos = 0, neg = 0;
            for (std::int64_t i = 0; i < n; ++i) {
                if (is_missing(x[i])) continue;
                ++c;
                if (x[i] != 0.0) ++nz;
                if (x[i] > 0.0) ++pos;
                if (x[i] < 0.0) ++neg;
            }
            if (c < 1) return false;
            if (stat == Stat::count) *s = static_cast<double>(c);
            if (stat == Stat::count_nonzero) *s = static_cast<double>(nz);
            if (stat == Stat::sign_balance) {
                // Zeros count as present but carry no sign, so an all-zero row has no balance.
                // Three positives and one negative give (3 - 1) / 4 = 0.5.
                if (pos + neg == 0) return false;
                *s = static_cast<double>(pos - neg) / static_cast<double>(pos + neg);
            }
            return true;
        }
    }
    // Reached only when stat matches none of the cases.
    return false;
}

void stat_row(const double* x, double* out, std::int64_t n, Stat stat) noexcept {
    double s = 0.0;
    if (row_stat(x, n, stat, &s)) {
        broadcast_to_valid(x, out, n, s);
    } else {
        fill_qnan(out, n);
    }
}

namespace {
// floor((m - 1) * q) held inside [0, m - 1], with the fraction; false for NaN.
bool position(std::int64_t m, double q, std::int64_t* k, double* frac) noexcept {
    // With m = 5 and q = 0.3 the position is about 1.2: rank 1, fraction 0.2. Callers need m >= 1,
    // since the readers index v with the result.
    const double pos = static_cast<double>(m - 1) * q;
    if (pos != pos) return false;
    if (pos <= 0.0) {
        *k = 0;
        *frac = 0.0;
    } else if (pos >= static_cast<double>(m - 1)) {
        *k = m - 1;
        *frac = 0.0;
    } else {
        *k = static_cast<std::int64_t>(pos);
        *frac = pos - static_cast<double>(*k);
    }
    return true;
}
}  // namespace

double quantile_nearest(const double* v, std::int64_t m, double q) noexcept {
    std::int64_t k;
    double f;
    if (!position(m, q, &k, &f)) return qnan();
    // Ties go to the even rank: with m = 5, q = 0.375 (position 1.5) and q = 0.625 (position 2.5)
    // both pick rank 2.
    if (f > 0.5 || (f == 0.5 && (k % 2) == 1)) ++k;
    if (k > m - 1) k = m - 1;
    if (k < 0) k = 0;
    return v[k];
}

double quantile_linear_blend(const double* v, std::int64_t m, double q) noexcept {
    std::int64_t a;
    double f;
    if (!position(m, q, &a, &f)) return qnan();
    // Returning early keeps a zero weight from multiplying an infinite neighbour into NaN, and
    // keeps a + 1 in range.
    if (f == 0.0 || a >= m - 1) return v[a];
    return v[a] * (1.0 - f) + f * v[a + 1];
}

double quantile_linear_step(const double* v, std::int64_t m, double q) noexcept {
    std::int64_t k;
    double f;
    if (!position(m, q, &k, &f)) return qnan();
    double s = v[k];
    // Equal finite neighbours give exactly that value, as their difference is zero.
    if (k + 1 < m) s = v[k] + (v[k + 1] - v[k]) * f;
    return s;
}

double quantile_linear_weighted(const double* v, std::int64_t m, double q) noexcept {
    std::int64_t lo;
    double f;
    if (!position(m, q, &lo, &f)) return qnan();
    // At the last rank both indices coincide, so the read stays inside the array.
    const std::int64_t hi = lo + 1 < m - 1 ? lo + 1 : m - 1;
    return v[lo] * (1.0 - f) + v[hi] * f;
}

double median_sorted(const double* v, std::int64_t m) noexcept {
    const std::int64_t h = m / 2;
    if (m % 2 == 1) return v[h];
    return (v[h - 1] + v[h]) * 0.5;
}

// Places the requested ranks as a full sort would, reordering both v and idx. NaN must not be in
// v, as it breaks the ordering that nth_element relies on.
void select_ranks(double* v, std::int64_t m, std::int64_t* idx, int count) noexcept {
    // Ascending order lets each pass work only to the right of the rank already placed. For ranks
    // 1 and 2 of four values, the second pass touches just v[2] and v[3].
    std::sort(idx, idx + count);
    std::int64_t prev = -1;
    for (int i = 0; i < count; ++i) {
        const std::int64_t k = idx[i];
        if (k <= prev || k < 0 || k >= m) continue;
        std::nth_element(v + prev + 1, v + k, v + m);
        prev = k;
    }
}

// Gives the floor rank and its upper neighbour, enough for both nearest and linear reads. idx
// needs room for two entries.
int quantile_ranks(std::int64_t m, double q, std::int64_t* idx) noexcept {
    std::int64_t k;
    double f;
    if (m < 1 || !position(m, q, &k, &f)) return 0;
    idx[0] = k;
    idx[1] = k + 1 < m ? k + 1 : m - 1;
    return 2;
}

int median_ranks(std::int64_t m, std::int64_t* idx) noexcept {
    if (m < 1) return 0;
    idx[0] = m / 2;
    // An odd m repeats the middle rank, and select_ranks skips the duplicate.
    idx[1] = m % 2 == 1 ? m / 2 : m / 2 - 1;
    return 2;
}

double select_median(double* v, std::int64_t m) noexcept {
    std::int64_t idx[2];
    const int c = median_ranks(m, idx);
    select_ranks(v, m, idx, c);
    return median_sorted(v, m);
}

void order_stat_row(const double* x, double* out, std::int64_t n, double* scratch, OrderStat kind,
                    double p) noexcept {
    const std::int64_t m = copy_present(x, n, scratch);
    if (m == 0) {
        fill_qnan(out, n);
        return;
    }
    std::int64_t idx[2];
    // p is ignored for the median. A NaN p yields no ranks, and the quantile readers then return
    // NaN without touching the unordered scratch.
    const int c = kind == OrderStat::median ? median_ranks(m, idx) : quantile_ranks(m, p, idx);
    select_ranks(scratch, m, idx, c);
    double s;
    switch (kind) {
        case OrderStat::median:
            s = median_sorted(scratch, m);
            break;
        case OrderStat::linear:
            s = quantile_linear_step(scratch, m, p);
            break;
        default:
            s = quantile_nearest(scratch, m, p);
            break;
    }
    broadcast_to_valid(x, out, n, s);
}

}  // namespace brindlecap::ops::xsec
