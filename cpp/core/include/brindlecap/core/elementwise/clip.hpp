#pragma once
// Clip, keep, null, replace, fill and bounded signed-logarithm rules of one
// input, selected by rule number (0 to 18).

#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::clip {

struct Params {
    double lower;
    double upper;
    double threshold;
    double replacement;
    double target;
    double fill_value;
};

inline constexpr int kRuleCount = 19;

// Writes out[0..n-1] by rule `which`; a rule number outside 0..18 writes
// nothing. Masked positions get NaN (the fill rule, 16, writes fill_value).
BRINDLECAP_CORE_API void apply(int which, const Params& p, const double* x,
                               const std::uint8_t* mask, double* out, std::size_t n) noexcept;

}  // namespace brindlecap::ops::clip
