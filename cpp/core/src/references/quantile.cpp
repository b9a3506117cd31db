/*
 * Reduces a trailing window of each column to a quantile, a rank, or a rank mapped through an
 * inverse distribution. rolling_quantile collects the non-missing values and hands them to
 * reduce_window, which picks the method. The inverse transforms first squeeze the rank away from 0
 * and 1 with reciprocal_rank_position, since the normal and Cauchy inverses run to infinity there.
 * The rank formulas expect the current value to be among the window values, which rolling_quantile
 * ensures for a positive window.
 */
#include "brindlecap/core/references/quantile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "brindlecap/core/references/longitudinal.hpp"
#include "common.hpp"

namespace brindlecap::references {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Coefficients are in ascending order, with the constant term at c[0], and n must be at least 1.
// For 1, 2, 3 at x = 2 the steps are 3 * 2 + 2 = 8 and 8 * 2 + 1 = 17.
double polynomial(const double* c, int n, double x) {
    double r = c[n - 1];
    for (int i = n - 2; i >= 0; --i) r = r * x + c[i];
    return r;
}

}  // namespace

// Counts strictly smaller values, so ties share the lowest rank: 2 within 1, 2, 2, 5 gives 1 / 3.
// Dividing by size - 1 leaves out the current value itself and puts a unique maximum at 1.
double rank_position(const std::vector<double>& values, double current) {
    if (values.size() < 2) return kNaN;
    double below = 0.0;
    for (double v : values)
        if (v < current) below += 1.0;
    return below / static_cast<double>(values.size() - 1);
}

// Maps 0..1 linearly onto 1/window..1 - 1/window; with window 10 the ends become 0.1 and 0.9. The
// NaN return comes first, so a window of 0, which gathers no values, is never used as a divisor.
double reciprocal_rank_position(const std::vector<double>& values, double current, double window) {
    double p = rank_position(values, current);
    if (std::isnan(p)) return kNaN;
    return 1.0 / window + p * (1.0 - 2.0 / window);
}

// Rational approximation of the standard normal quantile in three regions: the centre, the tails
// and the far tails. The exact ends are answered early because the tail formula would take log(0).
double inverse_normal(double p) {
    if (std::isnan(p) || p < 0.0 || p > 1.0) return kNaN;
    if (p == 0.0) return -std::numeric_limits<double>::infinity();
    if (p == 1.0) return std::numeric_limits<double>::infinity();
    static const double a[] = {3.387132872796366608,  133.14166789178437745, 1971.5909503065514427,
                               13731.693765509461125, 45921.953931549871457, 67265.770927008700853,
                               33430.575583588128105, 2509.0809287301226727};
    // The denominator tables start with 1.0 because polynomial reads the constant term first.
    static const double b[] = {1.0,
                               42.313330701600911252,
                               687.1870074920579083,
                               5394.1960214247511077,
                               21213.794301586595867,
                               39307.89580009271061,
                               28729.085735721942674,
                               5226.495278852545925};
    static const double c[] = {1.42343711074968357734,   4.6303378461565452959,
                               5.7694972214606914055,    3.64784832476320460504,
                               1.27045825245236838258,   0.24178072517745061177,
                               0.0227238449892691845833, 7.7454501427834140764e-4};
    static const double d[] = {1.0,
                               2.05319162663775882187,
                               1.6763848301838038494,
                               0.68976733498510000455,
                               0.14810397642748007459,
                               0.0151986665636164571966,
                               5.475938084995344946e-4,
                               1.05075007164441684324e-9};
    static const double e[] = {6.6579046435011037772,     5.4637849111641143699,
                               1.7848265399172913358,     0.29656057182850489123,
                               0.026532189526576123093,   0.0012426609473880784386,
                               2.71155556874348757815e-5, 2.01033439929228813265e-7};
    static const double f[] = {1.0,
                               0.59983220655588793769,
                               0.13692988092273580531,
                               0.0148753612908506148525,
                               7.868691311456132591e-4,
                               1.8463183175100546818e-5,
                               1.4215117583164458887e-7,
                               2.04426310338993978564e-15};
    const double q = p - 0.5;
    if (std::fabs(q) <= 0.425) {
        // 0.180625 is 0.425 squared, so r falls from that value at the median to 0 at the edge of
        // the central region.
        const double r = 0.180625 - q * q;
        return q * polynomial(a, 8, r) / polynomial(b, 8, r);
    }
    // Works on the smaller tail, and the sign is restored at the end. For p = 0.975, r is 0.025,
    // its transformed value is about 1.92, and the result is about 1.96.
    double r = q < 0.0 ? p : 1.0 - p;
    r = std::sqrt(-std::log(r));
    double x;
    if (r <= 5.0) {
        r -= 1.6;
        x = polynomial(c, 8, r) / polynomial(d, 8, r);
    } else {
        r -= 5.0;
        x = polynomial(e, 8, r) / polynomial(f, 8, r);
    }
    return q < 0.0 ? -x : x;
}

// The median and quantile cases sort v in place, so the caller loses its row order. The rank cases
// only count and need no sorting.
double reduce_window(WindowReducer reducer, std::vector<double>& v, double current, double window,
                     const ReducerParams& params) {
    const std::size_t n = v.size();
    switch (reducer) {
        case WindowReducer::Median: {
            if (n == 0) return kNaN;
            std::sort(v.begin(), v.end());
            return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
        }
        case WindowReducer::Rank:
            return rank_position(v, current);
        case WindowReducer::QuantileLinear: {
            if (n == 0) return kNaN;
            std::sort(v.begin(), v.end());
            // The level passes through a percentage as the array library's
            // percentile receives it.
            const double level = (params.quantile * 100.0) / 100.0;
            // For 1, 2, 4, 8 at level 0.5, h is 1.5, so the result lies halfway between 2 and 4,
            // which is 3.
            const double h = static_cast<double>(n - 1) * level;
            double fl = std::floor(h);
            if (fl < 0.0) fl = 0.0;
            if (fl > static_cast<double>(n - 1)) fl = static_cast<double>(n - 1);
            const std::size_t i = static_cast<std::size_t>(fl);
            const std::size_t k = std::min(i + 1, n - 1);
            const double g = h - fl;
            const double a = v[i], b = v[k], diff = b - a;
            // Interpolates from the nearer neighbour to limit rounding error.
            return g >= 0.5 ? b - diff * (1.0 - g) : a + diff * g;
        }
        case WindowReducer::QuantileNearest: {
            if (n == 0) return kNaN;
            std::sort(v.begin(), v.end());
            const double virtual_idx = params.quantile * static_cast<double>(n - 1);
            const double fl = std::floor(virtual_idx);
            const double frac = virtual_idx - fl;
            // A tie goes to the upper element: four values at quantile 0.5 give index 1.5, which
            // picks index 2. The clamps below keep the index inside the vector.
            double idx = frac < 0.5 ? fl : fl + 1.0;
            if (idx < 0.0) idx = 0.0;
            if (idx > static_cast<double>(n - 1)) idx = static_cast<double>(n - 1);
            return v[static_cast<std::size_t>(idx)];
        }
        // Ranks by magnitude, then puts the sign of the current value back. For -5 among -5, 2, 3
        // both others are smaller in size, so the result is -1; a current value of 0 gives 0.
        case WindowReducer::SignedRank: {
            if (n < 2) return kNaN;
            const double mag = std::fabs(current);
            double below = 0.0;
            for (double x : v)
                if (std::fabs(x) < mag) below += 1.0;
            const double rank = below / static_cast<double>(n - 1);
            const double sign = current > 0.0 ? 1.0 : (current < 0.0 ? -1.0 : 0.0);
            return sign * rank;
        }
        case WindowReducer::InverseGaussian: {
            const double p = reciprocal_rank_position(v, current, window);
            // Written as a negated comparison so that a NaN sigma is rejected along with zero and
            // negative ones.
            if (std::isnan(p) || !(params.sigma > 0.0)) return kNaN;
            return params.sigma * inverse_normal(p);
        }
        case WindowReducer::InverseCauchy: {
            const double p = reciprocal_rank_position(v, current, window);
            if (std::isnan(p)) return kNaN;
            // Quantile function of the standard Cauchy distribution: p = 0.5 gives 0 and p = 0.75
            // gives 1.
            return std::tan(kPi * (p - 0.5));
        }
        // The inverse of a uniform distribution on 0..1 is the identity, so the squeezed rank is
        // the answer.
        case WindowReducer::InverseUniform:
            return reciprocal_rank_position(v, current, window);
    }
    return kNaN;
}

void rolling_quantile(const double* data, std::size_t rows, std::size_t cols, std::int64_t window,
                      WindowReducer reducer, const ReducerParams& params, double* out) {
    for (std::size_t i = 0; i < rows * cols; ++i) out[i] = kNaN;
    std::vector<double> v;
    const double w = static_cast<double>(window);
    for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        for (std::size_t j = 0; j < cols; ++j) {
            const double current = data[t * cols + j];
            if (std::isnan(current)) continue;
            v.clear();
            for (std::int64_t r = window_first(ti, window); r <= ti; ++r) {
                double x = data[static_cast<std::size_t>(r) * cols + j];
                if (!std::isnan(x)) v.push_back(x);
            }
            // Passes the configured window length, not the number of values found, so short
            // windows near the top are squeezed by the same margin as full ones.
            out[t * cols + j] = reduce_window(reducer, v, current, w, params);
        }
    }
}

}  // namespace brindlecap::references
