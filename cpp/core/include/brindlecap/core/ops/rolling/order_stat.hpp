#pragma once
// Order statistics of a window's valid values, shared by the operators that
// keep them sorted and by the module kernels that scan a ring for them.

#include <cstdint>
#include <limits>

#include "brindlecap/core/ops/rolling/window.hpp"

namespace brindlecap::ops::rolling {

// Minimum (code 0), maximum (code 1) or, for any other code, median (the
// mean of the two middle values for an even count) of r[0..c), ascending,
// c >= 1.
inline double order_stat(const double* r, std::int64_t c, int code) noexcept {
    if (code == 0) return r[0];
    if (code == 1) return r[c - 1];
    const std::int64_t m = c / 2;
    return c % 2 ? r[m] : (r[m - 1] + r[m]) * 0.5;
}

// The statistic of the valid values of column i of a ring (w slots of n),
// read in slot order; `valid` (may be null) flags the slots that count, else
// every value that is not NaN counts. scratch holds w values (median only).
// Returns NaN when no value counts.
inline double ring_stat(const double* ring, const std::uint8_t* valid, std::int64_t i,
                        std::int64_t n, std::int64_t w, int code, double* scratch) noexcept {
    std::int64_t k = 0;
    double best = 0.0;
    for (std::int64_t j = 0; j < w; ++j) {
        const double v = ring[j * n + i];
        if (valid ? valid[j * n + i] == 0 : missing(v)) continue;
        if (code != 0 && code != 1) {
            std::int64_t at = k;
            while (at > 0 && scratch[at - 1] > v) {
                scratch[at] = scratch[at - 1];
                --at;
            }
            scratch[at] = v;
        } else if (k == 0 || (code == 0 ? v < best : v > best)) {
            best = v;
        }
        ++k;
    }
    if (k == 0) return std::numeric_limits<double>::quiet_NaN();
    return (code == 0 || code == 1) ? best : order_stat(scratch, k, code);
}

}  // namespace brindlecap::ops::rolling
