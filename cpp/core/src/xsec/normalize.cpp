/*
 * Turns rows of doubles into comparable scores: centred, scaled to unit deviation, mapped onto 0
 * to 1, or ranked and passed through a chosen inverse distribution. The row functions first gather
 * statistics or sorted pairs over the non-missing entries, then write the results, with NaN kept
 * wherever the input is missing. The z-score path ends in a loop that may hand its whole blocks of
 * four to AVX2 and finish the tail itself. The rank path sorts, averages tied ranks into a
 * fraction and converts that through cdf_of, which calls normal_ppf for the gaussian kind.
 */
#include "brindlecap/core/xsec/normalize.hpp"

#include <cmath>
#include <limits>

#include "brindlecap/core/elementwise/avx2.hpp"
#include "brindlecap/core/xsec/sort.hpp"

namespace brindlecap::ops::xsec {

#if BRINDLECAP_AVX2_KERNELS
namespace {

// The whole blocks of four of standardise; returns how many were written.
// The lanes subtract and divide as the scalar loop does.
BRINDLECAP_AVX2_TARGET std::int64_t standardise_avx2(const double* x, double* out, std::int64_t n,
                                                     double mean, double sd) noexcept {
    const __m256d vm = _mm256_set1_pd(mean);
    const __m256d vs = _mm256_set1_pd(sd);
    const __m256d nan = _mm256_set1_pd(qnan());
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        const __m256d r = _mm256_div_pd(_mm256_sub_pd(v, vm), vs);
        // A value compares unordered with itself only when it is NaN, so the mask picks those
        // lanes and gives them the same qnan() the scalar loop writes.
        _mm256_storeu_pd(out + i, _mm256_blendv_pd(r, nan, _mm256_cmp_pd(v, v, _CMP_UNORD_Q)));
    }
    // The caller resumes here: for n = 10 this is 8, leaving columns 8 and 9 to the scalar loop.
    return i;
}

}  // namespace
#endif

namespace {

// out[i] = (x[i] - mean) / sd, NaN where x[i] is missing.
void standardise(const double* x, double* out, std::int64_t n, double mean, double sd) noexcept {
    const double nan = qnan();
    std::int64_t i = 0;
#if BRINDLECAP_AVX2_KERNELS
    namespace vx = elementwise::avx2;
    // n > 0 is tested first because a negative n cast to size_t would become a huge length. If any
    // test fails, i stays 0 and the scalar loop does the whole row.
    if (n > 0 && vx::available() &&
        vx::separate(x, (std::size_t)n * sizeof(double), out, (std::size_t)n)) {
        i = standardise_avx2(x, out, n, mean, sd);
    }
#endif
    for (; i < n; ++i) out[i] = is_missing(x[i]) ? nan : (x[i] - mean) / sd;
}

}  // namespace

// Uses the sample deviation, with divisor m - 1, so fewer than two present values give an all-NaN
// row. For 1, 2, 3 the mean is 2, the squares sum to 2, sd is 1 and the scores are -1, 0, 1.
void zscore_row(const double* x, double* out, std::int64_t n) noexcept {
    double sum;
    const std::int64_t m = nan_skip_sum_count(x, n, &sum);
    if (m < 2) {
        fill_qnan(out, n);
        return;
    }
    const double mean = sum / static_cast<double>(m);
    const double q = nan_skip_centred_squares(x, n, mean);
    const double sd = std::sqrt(q / static_cast<double>(m - 1));
    // Without spread the division would be 0 / 0, so present entries score 0 instead of NaN.
    if (sd == 0.0) {
        const double nan = qnan();
        for (std::int64_t i = 0; i < n; ++i) out[i] = is_missing(x[i]) ? nan : 0.0;
        return;
    }
    standardise(x, out, n, mean, sd);
}

// Unlike zscore_row, one present value is enough here, and it becomes 0.
void demean_row(const double* x, double* out, std::int64_t n) noexcept {
    double sum;
    const std::int64_t m = nan_skip_sum_count(x, n, &sum);
    if (m == 0) {
        fill_qnan(out, n);
        return;
    }
    const double mean = sum / static_cast<double>(m);
    const double nan = qnan();
    for (std::int64_t i = 0; i < n; ++i) out[i] = is_missing(x[i]) ? nan : x[i] - mean;
}

// Rows lie back to back, cols doubles apart, and each is centred on its own mean.
void demean_rows(const double* data, double* out, std::int64_t rows, std::int64_t cols) noexcept {
    if (rows <= 0 || cols <= 0) return;
    for (std::int64_t t = 0; t < rows; ++t) demean_row(data + t * cols, out + t * cols, cols);
}

// Maps the smallest present value to 0 and the largest to 1: 2, 4, 10 become 0, 0.25, 1.
void minmax_row(const double* x, double* out, std::int64_t n, bool bounded) noexcept {
    std::int64_t m = 0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (std::int64_t i = 0; i < n; ++i) {
        if (is_missing(x[i])) continue;
        ++m;
        if (x[i] < lo) lo = x[i];
        if (x[i] > hi) hi = x[i];
    }
    if (m == 0) {
        fill_qnan(out, n);
        return;
    }
    const double nan = qnan();
    const double spread = hi - lo;
    if (spread == 0.0) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = is_missing(x[i]) ? nan : 0.0;
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        if (is_missing(x[i])) {
            out[i] = nan;
            continue;
        }
        double r = (x[i] - lo) / spread;
        if (bounded) {
            if (r < 0.0)
                r = 0.0;
            else if (r > 1.0)
                r = 1.0;
        }
        out[i] = r;
    }
}

// Inverse of the standard normal distribution by rational approximation: a and b serve the centre,
// c and d both tails. Input at or beyond 0 and 1 gives an infinity; NaN fails every comparison,
// reaches the last formula and comes out as NaN.
double normal_ppf(double p) noexcept {
    static constexpr double a1 = -3.969683028665376e+01, a2 = 2.209460984245205e+02,
                            a3 = -2.759285104469687e+02, a4 = 1.383577518672690e+02,
                            a5 = -3.066479806614716e+01, a6 = 2.506628277459239e+00;
    static constexpr double b1 = -5.447609879822406e+01, b2 = 1.615858368580409e+02,
                            b3 = -1.556989798598866e+02, b4 = 6.680131188771972e+01,
                            b5 = -1.328068155288572e+01;
    static constexpr double c1 = -7.784894002430293e-03, c2 = -3.223964580411365e-01,
                            c3 = -2.400758277161838e+00, c4 = -2.549732539343734e+00,
                            c5 = 4.374664141464968e+00, c6 = 2.938163982698783e+00;
    static constexpr double d1 = 7.784695709041462e-03, d2 = 3.224671290700398e-01,
                            d3 = 2.445134137142996e+00, d4 = 3.754408661907416e+00;
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (p <= 0.0) return -inf;
    if (p >= 1.0) return inf;
    if (p == 0.5) return 0.0;
    if (p < 0.02425) {
        const double q = std::sqrt(-2.0 * std::log(p));
        return (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
               ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
    }
    if (p <= 0.97575) {
        const double q = p - 0.5;
        const double r = q * q;
        return (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) * q /
               (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0);
    }
    // The upper tail mirrors the lower one through 1 - p with the sign flipped, so p = 0.99 gives
    // minus the result for 0.01, about 2.326.
    const double q = std::sqrt(-2.0 * std::log(1.0 - p));
    return -(((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
           ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
}

// Only the gaussian kind uses sigma. For cauchy, u = 0.75 gives tan(pi / 4), about 1.
double cdf_of(double u, Cdf kind, double sigma) noexcept {
    switch (kind) {
        case Cdf::uniform:
            return u;
        case Cdf::gaussian:
            return normal_ppf(u) * sigma;
        case Cdf::cauchy:
            return std::tan((u - 0.5) * 3.141592653589793);
    }
    return u;
}

void cdf_row(const double* x, double* out, std::int64_t n, RankScratch s, Cdf kind,
             double sigma) noexcept {
    // The caller's buffer is reused as pairs, so it must have room for n of them when nothing is
    // missing.
    auto* pr = reinterpret_cast<ValuePos*>(s.vals);
    std::int64_t m = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        if (!is_missing(x[j])) pr[m++] = {x[j], j};
    }
    // x is not read past this point, as the pairs hold its values, so the fill does no harm even
    // if out is x.
    fill_qnan(out, n);
    // A single value would make denom zero.
    if (m < 2) return;
    sort_by_value(pr, m);
    const double dm2 = static_cast<double>(m - 2);
    const double dm1 = static_cast<double>(m - 1);
    const double denom = static_cast<double>(m * (m - 1));
    std::int64_t first = 0;
    while (first < m) {
        std::int64_t last = first;
        while (last + 1 < m && pr[last + 1].v == pr[first].v) ++last;
        // With r the mean zero-based rank of the tied run, u = (r * (m - 2) + m - 1) / (m * (m -
        // 1)). It runs from 1 / m to 1 - 1 / m, which keeps the gaussian and cauchy results
        // finite. For m = 4 distinct values u is 3/12, 5/12, 7/12, 9/12; if the lowest two tie, r
        // = 0.5 and both get 4/12.
        const double u = (static_cast<double>(last + first) * 0.5 * dm2 + dm1) / denom;
        const double v = cdf_of(u, kind, sigma);
        for (std::int64_t k = first; k <= last; ++k) out[pr[k].p] = v;
        first = last + 1;
    }
}

}  // namespace brindlecap::ops::xsec
