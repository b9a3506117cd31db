#include "brindlecap/core/gates/pearson.hpp"

#include <cmath>

namespace brindlecap::gates {

double pearson_kernel(const double* a, const double* b, std::ptrdiff_t n) {
    if (n <= 0) return -1.0;
    double sum_a = 0.0, sum_b = 0.0;
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        sum_a += a[k];
        sum_b += b[k];
    }
    const double mean_a = sum_a / static_cast<double>(n);
    const double mean_b = sum_b / static_cast<double>(n);
    double s_ab = 0.0, s_aa = 0.0, s_bb = 0.0;
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        const double da = a[k] - mean_a;
        const double db = b[k] - mean_b;
        s_ab += da * db;
        s_aa += da * da;
        s_bb += db * db;
    }
    if (s_aa == 0.0) return -1.0;
    if (s_bb == 0.0) return 0.0;
    const double r = s_ab / std::sqrt(s_bb * s_aa);
    if (r > 1.0 || r < -1.0) return 1.0;
    return std::fabs(r);
}

void pearson_scan(const double* candidate, const double* found, double* pairwise,
                  const std::int32_t* zero_var_flags, std::ptrdiff_t m, std::ptrdiff_t n,
                  double threshold, std::int32_t* terminated) {
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        if (*terminated != 0 || zero_var_flags[i] != 0) continue;
        double corr = pearson_kernel(candidate, found + i * n, n);
        if (corr < 0.0) corr = 0.0;
        if (corr > 1.0) corr = 1.0;
        pairwise[i] = corr;
        if (corr > threshold) *terminated = 1;
    }
}

}  // namespace brindlecap::gates
