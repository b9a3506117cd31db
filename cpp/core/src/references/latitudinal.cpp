/*
 * Computes statistics, fills and ranks across the columns of each row of a row-major array, one
 * row at a time. NaN means absent, while infinities count as present. Output rows are first set to
 * NaN, so a cell that no rule writes stays NaN. row_moment and row_fill share the loop that
 * gathers a row's present values; the rank functions go through rank_subset, which ranks a chosen
 * part of a row with average_ranks.
 */
#include "brindlecap/core/references/latitudinal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common.hpp"

namespace brindlecap::references {

namespace {

// clear keeps the vector's capacity, so one buffer serves row after row without new allocations.
void gather_valid(const double* row, std::size_t cols, std::vector<double>& valid) {
    valid.clear();
    for (std::size_t j = 0; j < cols; ++j)
        if (!std::isnan(row[j])) valid.push_back(row[j]);
}

// v must not be empty, or this is 0 / 0; each_row_with_values passes on no empty row.
double mean_of(const std::vector<double>& v) { return sum_of(v) / static_cast<double>(v.size()); }

// Mean of (v - mu)^power over all n values.
double central_moment(const std::vector<double>& v, double mu, int power) {
    // The divisor is n, not n - 1; the corrections for sample size are made in statistic.
    double s = 0.0;
    for (double x : v) {
        double d = x - mu;
        double p = d;
        for (int k = 1; k < power; ++k) p *= d;
        s += p;
    }
    return s / static_cast<double>(v.size());
}

double statistic(const std::vector<double>& v, RowMoment stat) {
    const double n = static_cast<double>(v.size());
    switch (stat) {
        case RowMoment::Mean:
            return mean_of(v);
        case RowMoment::Std: {
            // One value leaves n - 1 = 0 as the divisor. For 1, 2, 3 the squares add up to 2 and
            // the result is 1.
            if (v.size() < 2) return kNaN;
            double mu = mean_of(v);
            double s = 0.0;
            for (double x : v) s += (x - mu) * (x - mu);
            return std::sqrt(s / (n - 1.0));
        }
        case RowMoment::Skewness: {
            // The factor below divides by n - 2, so three values are the least that work.
            if (v.size() < 3) return kNaN;
            double mu = mean_of(v);
            double m2 = central_moment(v, mu, 2);
            // Equal values have no spread, and the ratio below would be 0 / 0.
            if (m2 == 0.0) return kNaN;
            double m3 = central_moment(v, mu, 3);
            // The first factor corrects the plain ratio for sample size. For 1, 2, 6: m2 = 14/3,
            // m3 = 6, and the result is about 1.458.
            return std::sqrt(n * (n - 1.0)) / (n - 2.0) * (m3 / std::pow(m2, 1.5));
        }
        case RowMoment::Kurtosis: {
            if (v.size() < 4) return kNaN;
            double mu = mean_of(v);
            double m2 = central_moment(v, mu, 2);
            if (m2 == 0.0) return kNaN;
            // Subtracting 3 makes this excess kurtosis, which is 0 for a normal distribution.
            double g2 = central_moment(v, mu, 4) / (m2 * m2) - 3.0;
            // For 1, 2, 3, 4: m2 = 1.25, the fourth moment is 2.5625 and g2 = -1.36, so the result
            // is 1.5 * (-6.8 + 6) = -1.2. The factor n - 3 is why four values are needed.
            return (n - 1.0) / ((n - 2.0) * (n - 3.0)) * ((n + 1.0) * g2 + 6.0);
        }
        case RowMoment::Sum:
            return sum_of(v);
        case RowMoment::Max:
            // The iterator may be dereferenced because v holds at least one value.
            return *std::max_element(v.begin(), v.end());
        case RowMoment::Min:
            return *std::min_element(v.begin(), v.end());
        case RowMoment::CountNonNulls:
            return n;
        case RowMoment::CountNonZeros: {
            double c = 0.0;
            for (double x : v)
                if (x != 0.0) c += 1.0;
            return c;
        }
        case RowMoment::CountPosNeg: {
            double pos = 0.0, neg = 0.0;
            for (double x : v) {
                if (x > 0.0)
                    pos += 1.0;
                else if (x < 0.0)
                    neg += 1.0;
            }
            // Zeros count on neither side: three positives, one negative and any number of zeros
            // give 0.5. A row of zeros alone gives NaN.
            double denom = pos + neg;
            return denom == 0.0 ? kNaN : (pos - neg) / denom;
        }
        case RowMoment::AbsSum: {
            double s = 0.0;
            for (double x : v) s += std::fabs(x);
            return s;
        }
        case RowMoment::NormL2:
        case RowMoment::SquaredSum: {
            double s = 0.0;
            for (double x : v) s += x * x;
            return stat == RowMoment::NormL2 ? std::sqrt(s) : s;
        }
    }
    return kNaN;
}

struct SideSums {
    double pos = 0.0;  // sum of the positive values
    double neg = 0.0;  // sum of the absolute values of the negative values
};

// Both sums come out non-negative, as negative values enter by magnitude. Zeros join neither side.
SideSums side_sums(const std::vector<double>& v) {
    SideSums s;
    for (double x : v) {
        if (x > 0.0)
            s.pos += x;
        else if (x < 0.0)
            s.neg += std::fabs(x);
    }
    return s;
}

void fill_row(const double* row, std::size_t cols, RowFill rule, const FillSizes& sizes,
              const std::vector<double>& valid, double* out) {
    // out arrives filled with NaN, so returning early or skipping a column leaves NaN there. The
    // two fill rules write every column; the others leave absent columns alone.
    switch (rule) {
        case RowFill::FillMean:
        case RowFill::FillMedian: {
            double fill = rule == RowFill::FillMean ? mean_of(valid) : median_of(valid);
            for (std::size_t j = 0; j < cols; ++j) out[j] = std::isnan(row[j]) ? fill : row[j];
            return;
        }
        case RowFill::Resize: {
            double abs_sum = 0.0;
            for (double x : valid) abs_sum += std::fabs(x);
            // A row of zeros has no scale to resize by and stays NaN.
            if (abs_sum == 0.0) return;
            // Signs are kept and the absolute values add up to sizes.whole when it is positive: 1
            // and -3 with a whole of 2 become 0.5 and -1.5.
            for (std::size_t j = 0; j < cols; ++j)
                if (!std::isnan(row[j])) out[j] = row[j] / abs_sum * sizes.whole;
            return;
        }
        case RowFill::ResizeBySide:
        case RowFill::ResizeLongShort: {
            // Each side is scaled by its own sum. For 1, 3, -2 with both sizes 1 the row becomes
            // 0.25, 0.75, -1; a positive short_size keeps negative values negative.
            SideSums s = side_sums(valid);
            for (std::size_t j = 0; j < cols; ++j) {
                double x = row[j];
                if (std::isnan(x)) continue;
                if (x > 0.0) {
                    out[j] = s.pos != 0.0 ? x / s.pos * sizes.long_size : kNaN;
                } else if (x < 0.0) {
                    if (s.neg == 0.0)
                        out[j] = kNaN;
                    else if (rule == RowFill::ResizeBySide)
                        out[j] = x / s.neg * sizes.short_size;
                    else
                        out[j] = -(std::fabs(x) / s.neg) * sizes.short_size;
                } else {
                    // A zero stays 0.0 if the row has both positive and negative values; in a
                    // one-sided row it becomes NaN.
                    out[j] = (s.pos != 0.0 && s.neg != 0.0) ? 0.0 : kNaN;
                }
            }
            return;
        }
        case RowFill::ShiftLongOnly:
        case RowFill::ShiftShortOnly: {
            SideSums s = side_sums(valid);
            // The chosen side is scaled to a total of 1 for longs or -1 for shorts, and the other
            // present values become 0.0. From 1, 3, -2 the long rule gives 0.25, 0.75, 0 and the
            // short rule 0, 0, -1.
            bool longs = rule == RowFill::ShiftLongOnly;
            for (std::size_t j = 0; j < cols; ++j) {
                double x = row[j];
                if (std::isnan(x)) continue;
                if (longs && x > 0.0)
                    out[j] = s.pos != 0.0 ? x / s.pos : 0.0;
                else if (!longs && x < 0.0)
                    out[j] = s.neg != 0.0 ? x / s.neg : 0.0;
                else
                    out[j] = 0.0;
            }
            return;
        }
    }
}

// Every output row starts all NaN; `fill(row, valid, dst)` writes a row that
// has at least one present value, `valid` holding those values in order.
template <class Fill>
void each_row_with_values(const double* data, std::size_t rows, std::size_t cols, double* out,
                          Fill&& fill) {
    std::vector<double> valid;
    valid.reserve(cols);
    for (std::size_t t = 0; t < rows; ++t) {
        const double* row = data + t * cols;
        double* dst = out + t * cols;
        // The output row is overwritten before the input row is read, so out must not share memory
        // with data.
        for (std::size_t j = 0; j < cols; ++j) dst[j] = kNaN;
        gather_valid(row, cols, valid);
        if (valid.empty()) continue;
        fill(row, valid, dst);
    }
}

}  // namespace

void row_moment(const double* data, std::size_t rows, std::size_t cols, RowMoment stat,
                double* out) {
    each_row_with_values(data, rows, cols, out,
                         [&](const double* row, const std::vector<double>& valid, double* dst) {
                             const double value = statistic(valid, stat);
                             // The row's single value is repeated under each present column, and
                             // absent columns keep their NaN.
                             for (std::size_t j = 0; j < cols; ++j)
                                 if (!std::isnan(row[j])) dst[j] = value;
                         });
}

void row_fill(const double* data, std::size_t rows, std::size_t cols, RowFill rule, FillSizes sizes,
              double* out) {
    each_row_with_values(data, rows, cols, out,
                         [&](const double* row, const std::vector<double>& valid, double* dst) {
                             fill_row(row, cols, rule, sizes, valid, dst);
                         });
}

// Writes ranks counted from 1 in the order of the input, with ties sharing the mean of their
// places. The sort moves indices, so values stays as it was.
void average_ranks(const double* values, std::size_t n, double* ranks) {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Stable ascending order; NaN after every number.
    std::stable_sort(order.begin(), order.end(), [values](std::size_t a, std::size_t b) {
        double x = values[a], y = values[b];
        // A plain x < y would make NaN equivalent to every number and break the ordering that the
        // sort relies on.
        if (std::isnan(y)) return !std::isnan(x);
        if (std::isnan(x)) return false;
        return x < y;
    });
    std::size_t start = 0;
    // Each pass takes one run of equal values, from start up to but not including end. NaN equals
    // nothing, itself included, so each NaN is a run of its own.
    while (start < n) {
        std::size_t end = start + 1;
        while (end < n && values[order[end]] == values[order[start]]) ++end;
        // The places of the run are start + 1 to end, and this is their mean. In 10, 20, 20, 30
        // the two 20s have start = 1 and end = 3, so both get 2.5.
        double rank = static_cast<double>(start + end + 1) * 0.5;
        for (std::size_t k = start; k < end; ++k) ranks[order[k]] = rank;
        start = end;
    }
}

namespace {

// Normalised ranks of the entries of `row` selected by `take`, written to the
// same columns of `out` (times `sign`).
template <class Take, class Value>
void rank_subset(const double* row, std::size_t cols, Take&& take, Value&& value, double sign,
                 double* out) {
    std::vector<double> vals;
    std::vector<std::size_t> where;
    for (std::size_t j = 0; j < cols; ++j) {
        // NaN is dropped before take is asked, so the predicates see present values only.
        if (std::isnan(row[j]) || !take(row[j])) continue;
        vals.push_back(value(row[j]));
        where.push_back(j);
    }
    // Nothing is written for an empty subset, so the caller's values in out remain.
    if (vals.empty()) return;
    std::vector<double> ranks(vals.size());
    average_ranks(vals.data(), vals.size(), ranks.data());
    const double n = static_cast<double>(vals.size());
    // Dividing by the size of the subset, not by cols, puts the ranks above 0 and up to 1. The row
    // 5, NaN, 7 gives 0.5 and 1 and leaves the middle column as it was.
    for (std::size_t k = 0; k < vals.size(); ++k) out[where[k]] = sign * (ranks[k] / n);
}

void normalised_ranks(const double* row, std::size_t cols, double* out) {
    rank_subset(row, cols, [](double) { return true; }, [](double x) { return x; }, 1.0, out);
}

}  // namespace

void row_rank(const double* data, std::size_t rows, std::size_t cols, RowRank rule, double* out) {
    for (std::size_t t = 0; t < rows; ++t) {
        const double* row = data + t * cols;
        double* dst = out + t * cols;
        for (std::size_t j = 0; j < cols; ++j) dst[j] = kNaN;
        if (rule == RowRank::Normalised) {
            normalised_ranks(row, cols, dst);
            continue;
        }
        // Positives and negatives are ranked apart, negatives by magnitude and with the sign put
        // back. The row 2, -1, 0, -4, 6 becomes 0.5, -0.5, 0, -1, 1.
        rank_subset(
            row, cols, [](double x) { return x > 0.0; }, [](double x) { return x; }, 1.0, dst);
        rank_subset(
            row, cols, [](double x) { return x < 0.0; }, [](double x) { return std::fabs(x); },
            -1.0, dst);
        // Neither predicate takes zeros, so they are set here; NaN fails the comparison and stays
        // NaN.
        for (std::size_t j = 0; j < cols; ++j)
            if (row[j] == 0.0) dst[j] = 0.0;
    }
}

// Geometric mean minus arithmetic mean of the two ranks, which is 0 where they agree and negative
// where they differ, apart from rounding. Ranks of 0.25 and 1 give 0.5 - 0.625 = -0.125.
void amgm_rank_delta(const double* x, const double* y, std::size_t rows, std::size_t cols,
                     double* out) {
    std::vector<double> xr(cols), yr(cols);
    for (std::size_t t = 0; t < rows; ++t) {
        double* dst = out + t * cols;
        // The rank buffers serve every row and normalised_ranks skips absent columns, so without
        // this reset ranks of the row before would remain.
        for (std::size_t j = 0; j < cols; ++j) dst[j] = xr[j] = yr[j] = kNaN;
        normalised_ranks(x + t * cols, cols, xr.data());
        normalised_ranks(y + t * cols, cols, yr.data());
        for (std::size_t j = 0; j < cols; ++j) {
            // A column needs both values for a result, yet a value whose partner is absent has
            // still taken part in ranking its own row.
            if (std::isnan(x[t * cols + j]) || std::isnan(y[t * cols + j])) continue;
            dst[j] = std::sqrt(xr[j] * yr[j]) - (xr[j] + yr[j]) / 2.0;
        }
    }
}

}  // namespace brindlecap::references
