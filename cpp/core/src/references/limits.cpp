/*
 * Holds, caps or blends cells of a row-major matrix against the row above, walking the rows from
 * top to bottom. Earlier values live in vectors with one slot per column, so columns never affect
 * each other but rows must be visited in order. The percentage limiters send a change from
 * safe_pct to decide, while bucket_lag turns a bucket number into a blend weight through
 * linear_factor or exp_factor. Outside limit_hold, a missing cell enters the state as 0 although
 * its output is NaN.
 */
#include "brindlecap/core/references/limits.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "common.hpp"

namespace brindlecap::references {

namespace {

double filled(double x) { return std::isnan(x) ? 0.0 : x; }

// The decision of one cell once the column is initialised.
double decide(const LimitRule& r, double pct, double prev_ref, double curr) {
    // Rate mode lets ordinary moves through and replaces a large one by a fixed step from the
    // reference. With bound 0.1, change 0.05 and reference 100, a move to 120 has pct 0.2 and
    // yields 105.
    if (r.rate) {
        if (!std::isnan(pct) && std::fabs(pct) > r.bound)
            return prev_ref * (pct > 0.0 ? 1.0 + r.change : 1.0 - r.change);
        return curr;
    }
    // Here the test is reversed: a move within the limit keeps the reference, and a larger one is
    // either cut to exactly the limit or accepted whole.
    if (!std::isnan(pct) && std::fabs(pct) <= r.limit) return prev_ref;
    if (r.limit_change) return prev_ref * (pct > 0.0 ? 1.0 + r.limit : 1.0 - r.limit);
    return curr;
}

}  // namespace

// A zero base would divide by zero, so the direction of the move becomes a signed infinity, which
// exceeds any finite bound in decide. No move from zero, or a NaN curr, gives NaN.
double safe_pct(double curr, double prev) {
    if (prev == 0.0) {
        if (curr > prev) return kInf;
        if (curr < prev) return -kInf;
        return kNaN;
    }
    return (curr - prev) / prev;
}

void limit_single(const double* data, std::size_t rows, std::size_t cols, const LimitRule& rule,
                  double* out) {
    std::vector<double> prev_out(cols, kNaN), prev_in(cols, kNaN);
    std::vector<bool> init(cols, false);
    for (std::size_t t = 0; t < rows; ++t) {
        for (std::size_t j = 0; j < cols; ++j) {
            const double x = data[t * cols + j];
            const double curr = filled(x);
            double result;
            if (!init[j]) {
                result = curr;
                init[j] = true;
            } else {
                // actual_pos measures against the last result, otherwise against the last input.
                // Holding within 0.1 on 100, 105, 112 without limit_change gives 100, 100, 112 in
                // the first case and 100, 100, 105 in the second.
                double prev_ref = filled(rule.actual_pos ? prev_out[j] : prev_in[j]);
                result = decide(rule, safe_pct(curr, prev_ref), prev_ref, curr);
            }
            // State is stored before the NaN mask is applied, so the next row never sees a NaN
            // that came from a gap.
            prev_in[j] = curr;
            prev_out[j] = result;
            out[t * cols + j] = std::isnan(x) ? kNaN : result;
        }
    }
}

// The change in dep decides whether to act, while the values held or moved come from data. Rows of
// dep lie dep_stride apart and the first cols entries of each are read.
void limit_dependent(const double* data, const double* dep, std::size_t dep_stride,
                     std::size_t rows, std::size_t cols, const LimitRule& rule, double* out) {
    std::vector<double> prev_out(cols, kNaN), prev_in(cols, kNaN), prev_dep(cols, kNaN);
    std::vector<bool> init(cols, false);
    for (std::size_t t = 0; t < rows; ++t) {
        for (std::size_t j = 0; j < cols; ++j) {
            const double x = data[t * cols + j];
            const double b = dep[t * dep_stride + j];
            const bool input_nan = std::isnan(x) || std::isnan(b);
            const double curr = filled(x);
            const double d = filled(b);
            double result;
            if (!init[j]) {
                result = curr;
                init[j] = true;
            } else {
                double prev_ref = filled(rule.actual_pos ? prev_out[j] : prev_in[j]);
                result = decide(rule, safe_pct(d, filled(prev_dep[j])), prev_ref, curr);
            }
            prev_in[j] = curr;
            prev_dep[j] = d;
            prev_out[j] = result;
            out[t * cols + j] = input_nan ? kNaN : result;
        }
    }
}

// Runs in a straight line from factor at bucket 0 to factor_min at bucket_count - 1, without
// clamping. From 1.0 to 0.2 over 5 buckets, bucket 1 gives 0.8.
double linear_factor(double bucket, double factor, double factor_min, double bucket_count) {
    if (bucket_count <= 1.0) return factor;
    return factor + bucket * ((factor_min - factor) / (bucket_count - 1.0));
}

// Same end points as linear_factor, but along a curve: with scaling_factor 4 and 3 buckets, bucket
// 1 has e = 0.5 and scaled = 1 - 0.5 / 0.75, about 0.33. A scaling_factor of 1 makes the
// normalizer zero, hence the fallback to factor. On false, weight is left unwritten.
bool exp_factor(double bucket, double factor, double factor_min, double scaling_factor,
                double bucket_count, double* weight) {
    if (bucket_count <= 1.0 || scaling_factor <= 0.0) {
        *weight = factor;
        return true;
    }
    const double normalizer = 1.0 - std::exp(-std::log(scaling_factor));
    if (normalizer == 0.0) {
        *weight = factor;
        return true;
    }
    const double e = std::exp(bucket * (-std::log(scaling_factor) / (bucket_count - 1.0)));
    if (std::isinf(e)) return false;
    const double scaled = 1.0 - (1.0 - e) / normalizer;
    *weight = scaled * (factor - factor_min) + factor_min;
    return true;
}

// Tells whether some cell has both inputs present and a bucket of at least 1. Row 0 is skipped
// because it has no predecessor to blend with.
bool bucket_lag_blends(const double* data, const double* buckets, std::size_t bucket_stride,
                       std::size_t rows, std::size_t cols) {
    for (std::size_t t = 1; t < rows; ++t)
        for (std::size_t j = 0; j < cols; ++j) {
            const double x = data[t * cols + j];
            const double b = buckets[t * bucket_stride + j];
            if (!std::isnan(x) && !std::isnan(b) && !(b < 1.0)) return true;
        }
    return false;
}

// Blends with the previous raw input, not the previous result. Row 0 is NaN in every column; a
// false return leaves out only partly written.
bool bucket_lag(const double* data, const double* buckets, std::size_t bucket_stride,
                std::size_t rows, std::size_t cols, const BucketLag& p, double* out) {
    std::vector<double> prev_in(cols, kNaN);
    std::vector<bool> init(cols, false);
    for (std::size_t t = 0; t < rows; ++t) {
        for (std::size_t j = 0; j < cols; ++j) {
            const double x = data[t * cols + j];
            const bool input_nan = std::isnan(x) || std::isnan(buckets[t * bucket_stride + j]);
            const double curr = filled(x);
            double result = kNaN;
            if (init[j] && !input_nan) {
                const double bucket = buckets[t * bucket_stride + j];
                if (bucket < 1.0) {
                    result = curr;
                } else {
                    double w;
                    if (p.exponential) {
                        if (!exp_factor(bucket, p.factor, p.factor_min, p.scaling_factor,
                                        p.bucket_count, &w))
                            return false;
                    } else {
                        w = linear_factor(bucket, p.factor, p.factor_min, p.bucket_count);
                    }
                    result = w * curr + (1.0 - w) * prev_in[j];
                }
            }
            init[j] = true;
            prev_in[j] = curr;
            out[t * cols + j] = input_nan ? kNaN : result;
        }
    }
    return true;
}

// Compares absolute distance to the last emitted value, so slow drift adds up until it breaks out:
// with limit 2, 10, 11.5, 13 becomes 10, 10, 13. A NaN leaves the held value untouched.
void limit_hold(const double* data, std::size_t rows, std::size_t cols, double limit, double* out) {
    std::vector<double> prev(cols, kNaN);
    std::vector<bool> init(cols, false);
    for (std::size_t t = 0; t < rows; ++t) {
        for (std::size_t j = 0; j < cols; ++j) {
            const double val = data[t * cols + j];
            if (std::isnan(val)) {
                out[t * cols + j] = kNaN;
                continue;
            }
            double result;
            if (!init[j]) {
                result = val;
                init[j] = true;
            } else {
                result = std::fabs(val - prev[j]) <= limit ? prev[j] : val;
            }
            prev[j] = result;
            out[t * cols + j] = result;
        }
    }
}

void lag_blend(const double* data, std::size_t rows, std::size_t cols, double factor, double* out) {
    std::vector<double> prev_in(cols, kNaN);
    std::vector<bool> init(cols, false);
    for (std::size_t t = 0; t < rows; ++t) {
        for (std::size_t j = 0; j < cols; ++j) {
            const double x = data[t * cols + j];
            const double curr = filled(x);
            // The first row has nothing to blend with and stays NaN, even though it seeds prev_in.
            const double result = init[j] ? factor * curr + (1.0 - factor) * prev_in[j] : kNaN;
            init[j] = true;
            prev_in[j] = curr;
            out[t * cols + j] = std::isnan(x) ? kNaN : result;
        }
    }
}

}  // namespace brindlecap::references
