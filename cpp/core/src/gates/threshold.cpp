/*
 * Decides whether a figure fails its threshold, with a tolerance for the strict comparisons.
 */
#include "brindlecap/core/gates/threshold.hpp"

#include <cmath>

namespace brindlecap::gates {

bool threshold_isclose(double a, double b) {
    // Equal infinities must match here, since their difference would be NaN.
    if (a == b) return true;
    if (std::isinf(a) || std::isinf(b)) return false;
    const double diff = std::fabs(b - a);
    return diff <= std::fabs(kThresholdRelTol * b) || diff <= std::fabs(kThresholdRelTol * a) ||
           diff <= kThresholdAbsTol;
}

// True when no finite value could fail the threshold.
bool threshold_is_unbounded(double threshold, ThresholdOp op) {
    if (!std::isinf(threshold)) return false;
    if (op == ThresholdOp::greater) return threshold > 0;
    return threshold < 0;
}

bool threshold_fails(double actual, double threshold, ThresholdOp op) {
    switch (op) {
        case ThresholdOp::less:
            return actual < threshold && !threshold_isclose(actual, threshold);
        case ThresholdOp::greater:
            return actual > threshold && !threshold_isclose(actual, threshold);
        case ThresholdOp::less_equal:
            // No tolerance applies here: a value equal to the threshold fails, and NaN does not.
            return actual <= threshold;
    }
    return false;
}

}  // namespace brindlecap::gates
