#pragma once
// Threshold comparisons of the gates: which side of a bound fails, with a
// tolerance on the strict comparisons so that a value equal to its bound up to
// rounding passes.

#include "brindlecap/core/export.hpp"

namespace brindlecap::gates {

// The failing comparison of a gate: the observed value fails when it is
// below ("<"), above (">") or at or below ("<=") the bound.
enum class ThresholdOp { less, greater, less_equal };

inline constexpr double kThresholdRelTol = 1e-12;
inline constexpr double kThresholdAbsTol = 1e-12;

// math.isclose(a, b, rel_tol=kThresholdRelTol, abs_tol=kThresholdAbsTol).
BRINDLECAP_CORE_API bool threshold_isclose(double a, double b);

// An infinite bound on the gate's open side switches the gate off.
BRINDLECAP_CORE_API bool threshold_is_unbounded(double threshold, ThresholdOp op);

// Whether `actual` violates `threshold` under `op`; the strict comparisons
// pass a value within the tolerance of the bound.
BRINDLECAP_CORE_API bool threshold_fails(double actual, double threshold, ThresholdOp op);

}  // namespace brindlecap::gates
