#pragma once
// Cross-sectional fills (missing values by the row mean or median), resizes
// to target gross values and one-sided shifts.

#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::xsec {

enum class Fill { mean, median };
// scratch (n values) is used by the median only.
BRINDLECAP_CORE_API void fill_row(const double* x, double* out, std::int64_t n, Fill kind,
                                  double* scratch) noexcept;

// x / A * scale, A the sum of the absolute present values; NaN row when A = 0.
BRINDLECAP_CORE_API void resize_row(const double* x, double* out, std::int64_t n,
                                    double scale) noexcept;
BRINDLECAP_CORE_API void resize_rows(const double* data, double* out, std::int64_t rows,
                                     std::int64_t cols, double scale) noexcept;

enum class SideRule { by_side, long_short, long_only, short_only };
// by_side: a = scale / 2 for both sides; long_short: a = long target, b =
// short target; the shifts ignore a and b.
BRINDLECAP_CORE_API void side_row(const double* x, double* out, std::int64_t n, SideRule rule,
                                  double a, double b) noexcept;

}  // namespace brindlecap::ops::xsec
