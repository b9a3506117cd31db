#include "brindlecap/core/xsec/liquidity.hpp"

#include <algorithm>
#include <cmath>

#include "brindlecap/core/xsec/clip.hpp"
#include "brindlecap/core/xsec/sort.hpp"

namespace brindlecap::ops::xsec {

namespace {

void rescale_group(const double* weights, double* out, const ValuePos* pr, std::int64_t count,
                   double target) noexcept {
    double s = 0.0;
    for (std::int64_t k = 0; k < count; ++k) s += std::fabs(weights[pr[k].p]);
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t c = pr[k].p;
        out[c] = s == 0.0 ? 0.0 : (weights[c] / s) * target;
    }
}

// (rank, column) ascending, equal ranks by column: a stable order.
void sort_stable(ValuePos* pr, std::int64_t m) noexcept {
    std::stable_sort(pr, pr + m, [](const ValuePos& a, const ValuePos& b) { return a.v < b.v; });
}

}  // namespace

void liquidity_tiers_row(const double* weights, const double* ranks, double* out, std::int64_t n,
                         const double* tier_percent, const double* tier_weight,
                         std::int64_t n_tiers, double* pairs) noexcept {
    fill_qnan(out, n);
    auto* pr = reinterpret_cast<ValuePos*>(pairs);
    std::int64_t m = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        if (!is_missing(weights[j]) && !is_missing(ranks[j])) pr[m++] = {ranks[j], j};
    }
    if (m == 0) return;
    sort_stable(pr, m);
    std::int64_t start = 0;
    double used = 0.0;
    for (std::int64_t k = 0; k < n_tiers; ++k) {
        const double c = std::ceil(static_cast<double>(m) * tier_percent[k]);
        // A NaN or out-of-range size counts as below 1 and ends the walk.
        if (!(c >= 1.0) || !(c < 9.2e18)) break;
        std::int64_t size = std::min(static_cast<std::int64_t>(c), m - start);
        if (size < 1) break;
        while (start + size < m && pr[start + size].v == pr[start + size - 1].v) ++size;
        rescale_group(weights, out, pr + start, size, tier_weight[k]);
        start += size;
        used += tier_weight[k];
        if (start >= m) return;
    }
    // The remainder takes what the tiers leave of the whole; tiers that take
    // more than the whole leave it nothing (a negative share would turn its
    // positions around).
    const double rest = 1.0 - used;
    rescale_group(weights, out, pr + start, m - start, rest > 0.0 ? rest : 0.0);
}

void bucket_demean_row(const double* weights, const double* grouping, const std::uint8_t* missing_w,
                       const std::uint8_t* missing_g, const std::uint8_t* outside, double* out,
                       std::int64_t n, std::int64_t n_buckets, double* scratch) noexcept {
    for (std::int64_t j = 0; j < n; ++j) out[j] = weights[j];
    auto* pr = reinterpret_cast<ValuePos*>(scratch);
    double* vals = scratch + 2 * n;
    std::int64_t m = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        if (missing_w[j] == 0 && missing_g[j] == 0 && outside[j] == 0) pr[m++] = {grouping[j], j};
    }
    if (m == 0) return;
    sort_stable(pr, m);
    if (n_buckets < 1) n_buckets = 1;
    const std::int64_t base = m / n_buckets, rem = m % n_buckets;
    std::int64_t idx = 0;
    for (std::int64_t b = 0; b < n_buckets && idx < m; ++b) {
        const std::int64_t size = base + (b < rem ? 1 : 0);
        std::int64_t end = std::min(idx + size, m);
        if (b != n_buckets - 1) {
            while (end < m && pr[end].v == pr[end - 1].v) ++end;
        }
        if (end > idx) {
            // The bucket's mean as a whole-array mean over its columns in
            // sorted order (pairwise sum, then one division).
            for (std::int64_t k = idx; k < end; ++k) vals[k - idx] = weights[pr[k].p];
            const double mean = pairwise_sum(vals, end - idx) / static_cast<double>(end - idx);
            for (std::int64_t k = idx; k < end; ++k) out[pr[k].p] = weights[pr[k].p] - mean;
        }
        idx = end;
    }
}

}  // namespace brindlecap::ops::xsec
