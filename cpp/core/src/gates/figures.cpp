/*
 * Reduces arrays of doubles and row-major matrices to single figures such as sums, mean and
 * deviation, drawdown, turnover and coverage. The array sums go through reduce_sum into pairwise,
 * whose grouping of additions settles the last bits of a result, so block size and order of terms
 * are part of the behaviour. No state is kept between calls. The functions differ mainly in how
 * they treat NaN and infinity: some drop them, some count them as zero and some let them reach the
 * result.
 */
#include "brindlecap/core/gates/figures.hpp"

#include <cmath>
#include <vector>

namespace brindlecap::gates {

namespace {
constexpr double kZeroStdEps = 1e-15;
constexpr double kZeroVarianceRelEps = 1e-12;
constexpr double kZeroVarianceAbsFloor = 1e-30;
constexpr std::size_t kBlock = 128;

// max() of the interpreter: the first argument stays unless a later one is greater.
double py_max(double a, double b) { return b > a ? b : a; }

// Adds the n terms from get(lo) on, halving long ranges so that rounding error grows far more
// slowly than in a running sum. Changing the split, the eight partial sums or their bracketing can
// alter the last bits of every figure built on it.
template <class Get>
double pairwise(Get get, std::size_t lo, std::size_t n) {
    if (n < 8) {
        // Negative zero leaves whatever is added to it unchanged; from 0.0, a run of -0.0 terms
        // would come out as 0.0.
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += get(lo + i);
        return res;
    }
    if (n <= kBlock) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = get(lo + j);
        std::size_t i = 8;
        // With n = 20 the partial sums take terms 0 to 7, then 8 to 15; the last four are added
        // singly after the eight are combined.
        for (; i < n - (n % 8); i += 8) {
            for (std::size_t j = 0; j < 8; ++j) r[j] += get(lo + i + j);
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += get(lo + i);
        return res;
    }
    std::size_t n2 = n / 2;
    // Keeps the left part a multiple of 8, so it leaves no tail: n = 200 splits into 96 and 104.
    n2 -= n2 % 8;
    return pairwise(get, lo, n2) + pairwise(get, lo + n2, n - n2);
}

// A full reduction starts from the additive identity.
template <class Get>
double reduce_sum(Get get, std::size_t n) {
    // An empty range comes back from pairwise as -0.0, and this addition makes it 0.0.
    double out = 0.0;
    out += pairwise(get, 0, n);
    return out;
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }
}  // namespace

double pairwise_sum(const double* a, std::size_t n) {
    return reduce_sum([a](std::size_t i) { return a[i]; }, n);
}

double abs_pairwise_sum(const double* a, std::size_t n) {
    return reduce_sum([a](std::size_t i) { return std::fabs(a[i]); }, n);
}

// True for NaN too, in step with sharpe_from_mean_std, where NaN fails the same test and goes on
// into the division.
bool sharpe_needs_sqrt(double std_value) { return !(std_value < kZeroStdEps); }

double sharpe_from_mean_std(double mean, double std_value, double annualization_factor) {
    if (std_value < kZeroStdEps) return 0.0;
    return (mean / std_value) * std::sqrt(annualization_factor);
}

void moments_mean_std(double total, double total_sq, double count, double* mean,
                      double* std_value) {
    double mean_value = total / count;
    double mean_sq_value = total_sq / count;
    double variance = mean_sq_value - mean_value * mean_value;
    // The floor scales with the two terms because their subtraction leaves rounding noise of that
    // relative size: with a mean square of 4 and a mean of 2, a variance under 4e-12 becomes zero.
    // Slightly negative variances are caught here before the square root, while NaN fails the
    // comparison and stays NaN.
    double magnitude = py_max(py_max(std::fabs(mean_sq_value), std::fabs(mean_value * mean_value)),
                              kZeroVarianceAbsFloor);
    double variance_floor = magnitude * kZeroVarianceRelEps;
    if (variance < variance_floor) variance = 0.0;
    *mean = mean_value;
    *std_value = std::sqrt(variance);
}

double finite_running_mean(double total, double count) {
    if (!(count > 0)) return 0.0;
    return finite_or_zero(total / count);
}

// Largest absolute fall of the running sum below its peak. The peak starts at the first value, not
// at zero, so an opening loss is no drawdown by itself. Values 1, 2, -3, 1 give sums 1, 3, 0, 1
// and a result of 3.
double drawdown(const double* values, std::size_t n) {
    if (n == 0) return 0.0;
    double cumulative = 0.0;
    double peak = 0.0;
    double worst = 0.0;
    bool nan_seen = false;
    for (std::size_t i = 0; i < n; ++i) {
        cumulative += values[i];
        if (i == 0) {
            peak = cumulative;
        } else if (std::isnan(peak) || std::isnan(cumulative)) {
            peak = std::nan("");
        } else if (cumulative > peak) {
            peak = cumulative;
        }
        double dd = peak - cumulative;
        // An infinite peak less an infinite sum is NaN as well, so both cases end in 0.0.
        if (std::isnan(dd)) nan_seen = true;
        if (i == 0 || dd > worst) worst = dd;
    }
    if (nan_seen) return 0.0;
    return finite_or_zero(worst);
}

Triple weight_totals_row(const double* row, std::size_t n) {
    std::vector<double> finite_abs;
    finite_abs.reserve(n);
    double longs = 0.0, shorts = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = row[i];
        if (!std::isfinite(v)) continue;
        // Non-finite entries are removed rather than zeroed, which shifts later terms to other
        // partial sums; weight_totals_matrix keeps their places as zeros, so the two totals may
        // differ in the last bits.
        finite_abs.push_back(std::fabs(v));
        longs += v > 0.0;
        shorts += v < 0.0;
    }
    return {pairwise_sum(finite_abs.data(), finite_abs.size()), longs, shorts};
}

Triple weight_totals_matrix(const double* data, std::size_t n) {
    double longs = 0.0, shorts = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = data[i];
        if (!std::isfinite(v)) continue;
        longs += v > 0.0;
        shorts += v < 0.0;
    }
    const double total = reduce_sum(
        [data](std::size_t i) {
            const double v = data[i];
            return std::isfinite(v) ? std::fabs(v) : 0.0;
        },
        n);
    return {total, longs, shorts};
}

double abs_sum(const double* data, std::size_t n) {
    return reduce_sum([data](std::size_t i) { return std::fabs(data[i]); }, n);
}

double turnover_matrix(const double* data, std::size_t rows, std::size_t cols) {
    std::vector<double> changes(rows);
    for (std::size_t t = 0; t < rows; ++t) {
        const double* row = data + t * cols;
        // The first row is compared with an all-zero one, so its change is the sum of its absolute
        // values.
        const double* prev = t == 0 ? nullptr : data + (t - 1) * cols;
        changes[t] = reduce_sum(
            [row, prev](std::size_t j) { return std::fabs(row[j] - (prev ? prev[j] : 0.0)); },
            cols);
    }
    return pairwise_sum(changes.data(), rows) / static_cast<double>(rows);
}

double max_abs_finite(const double* data, std::size_t n) {
    double best = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double v = std::isfinite(data[i]) ? std::fabs(data[i]) : 0.0;
        if (i == 0 || v > best) best = v;
    }
    return best;
}

double max_abs_row_sum(const double* data, std::size_t rows, std::size_t cols) {
    double best = 0.0;
    for (std::size_t t = 0; t < rows; ++t) {
        double s = std::fabs(pairwise_sum(data + t * cols, cols));
        if (t == 0 || std::isnan(s) || s > best) {
            // NaN is sticky: once best is NaN no later row replaces it.
            if (std::isnan(best) && t != 0) continue;
            best = s;
        }
    }
    return best;
}

// ---------------------------------------------------------------- weight quality

namespace {
bool active(double u) { return std::isfinite(u) && u != 0.0; }
bool invested(double w, double u) { return std::isfinite(w) && w != 0.0 && active(u); }
}  // namespace

double abs_sum_deviation(const double* row, std::size_t n) {
    return std::fabs(abs_sum(row, n) - 1.0);
}

double max_abs_sum_deviation(const double* data, std::size_t rows, std::size_t cols) {
    double worst = 0.0;
    for (std::size_t t = 0; t < rows; ++t) {
        const double dev = abs_sum_deviation(data + t * cols, cols);
        if (t == 0 || std::isnan(dev) || dev > worst) {
            if (t != 0 && std::isnan(worst)) continue;
            worst = dev;
        }
    }
    return worst;
}

bool any_nonzero(const double* data, std::size_t n) {
    // NaN compares unequal to zero, so a row holding one counts as nonzero.
    for (std::size_t j = 0; j < n; ++j)
        if (data[j] != 0.0) return true;
    return false;
}

double nonzero_row_share(const double* data, std::size_t rows, std::size_t cols) {
    double count = 0.0;
    for (std::size_t t = 0; t < rows; ++t) count += any_nonzero(data + t * cols, cols) ? 1.0 : 0.0;
    return count / static_cast<double>(rows);
}

bool any_active(const double* universe, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (active(universe[i])) return true;
    return false;
}

// Universe 1, 0, 1 with weights 0.5, 0.2, 0 has two active entries, one of them invested, and
// gives 0.5.
double coverage_row(const double* weights, const double* universe, std::size_t n) {
    long long a = 0, inv = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!active(universe[i])) continue;
        ++a;
        if (invested(weights[i], universe[i])) ++inv;
    }
    if (a == 0) return 0.0;
    return static_cast<double>(inv) / static_cast<double>(a);
}

double mean_coverage(const double* weights, const double* universe, std::size_t rows,
                     std::size_t cols) {
    std::vector<double> ratios;
    for (std::size_t t = 0; t < rows; ++t) {
        const double* u = universe + t * cols;
        // Rows without an active entry are left out of the average instead of pulling it down as
        // zeros.
        if (!any_active(u, cols)) continue;
        ratios.push_back(coverage_row(weights + t * cols, u, cols));
    }
    if (ratios.empty()) return 0.0;
    return pairwise_sum(ratios.data(), ratios.size()) / static_cast<double>(ratios.size());
}

}  // namespace brindlecap::gates
