// Values and helpers every whole-array reference uses, defined once so that
// the reference files can be compiled as one unit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace brindlecap::references {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline void fill_nan(double* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = kNaN;
}

// The values in order, from the first.
inline double sum_of(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s;
}

inline double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace brindlecap::references
