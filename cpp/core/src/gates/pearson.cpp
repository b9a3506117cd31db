/*
 * Scores one candidate series against many others by absolute Pearson correlation. pearson_kernel
 * does a single pair; the block functions do four columns side by side. For those, the candidate
 * goes through pearson_prepare_candidate and pearson_centre, the columns are cleaned and
 * interleaved by pearson_prepare_block, and pearson_score_block combines both. Element k of lane j
 * sits at block[k * L + j], a layout the preparing and the scoring pass must share.
 */
#include "brindlecap/core/gates/pearson.hpp"

#include <cmath>
#include <limits>

#include "brindlecap/core/simd.hpp"

namespace brindlecap::gates {

// Returns the absolute correlation, with -1.0 marking an empty input or a constant a, and 0.0 a
// constant b. The test on a comes first, so two constant series give -1.0. For 1, 2, 3 against 6,
// 4, 2 the sums are -4, 2 and 8, and -4 / sqrt(16) gives 1.0.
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
    // Rounding can push the quotient just past 1 in size; NaN fails both comparisons and is
    // returned as NaN.
    if (r > 1.0 || r < -1.0) return 1.0;
    return std::fabs(r);
}

namespace {
constexpr std::ptrdiff_t L = kPearsonLanes;
// prepare_lanes names four source pointers and fills its vectors with four entries, so another
// lane count needs that code rewritten.
static_assert(L == 4, "the block passes are written for four lanes");
using Lanes = double __attribute__((vector_size(L * sizeof(double))));

// The end of pearson_kernel from its sums, then the scan's clamp.
double clamped_score(double s_ab, double s_aa, double s_bb) {
    double r;
    if (s_aa == 0.0) {
        r = -1.0;
    } else if (s_bb == 0.0) {
        r = 0.0;
    } else {
        const double q = s_ab / std::sqrt(s_bb * s_aa);
        r = (q > 1.0 || q < -1.0) ? 1.0 : std::fabs(q);
    }
    // The -1.0 marker of a constant candidate becomes 0.0 here, while NaN passes both clamps.
    if (r < 0.0) r = 0.0;
    if (r > 1.0) r = 1.0;
    return r;
}

// Centred cross and square sums of one block's lanes, in index order per lane.
BRINDLECAP_VECTOR_CLONES
void block_sums(const double* centred, const double* block, const double* mean, std::ptrdiff_t n,
                double* s_ab, double* s_bb) {
    Lanes m, ab = {}, bb = {};
    for (std::ptrdiff_t j = 0; j < L; ++j) m[j] = mean[j];
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        Lanes b;
        // Copying the bytes avoids requiring the block to be aligned for vectors.
        __builtin_memcpy(&b, block + k * L, sizeof b);
        const Lanes db = b - m;
        ab += centred[k] * db;
        bb += db * db;
    }
    for (std::ptrdiff_t j = 0; j < L; ++j) {
        s_ab[j] = ab[j];
        s_bb[j] = bb[j];
    }
}
}  // namespace

namespace {
using Mask = long long __attribute__((vector_size(L * sizeof(long long))));

// The preparation pass over one block's lanes: branch-free, the lanes side by
// side in one vector, so every lane's running sum is its own chain and the
// chains overlap. Lane j's values are exactly those a scalar pass would see.
template <bool Strided>
BRINDLECAP_VECTOR_CLONES void prepare_lanes(const double* const* src, const std::ptrdiff_t* stride,
                                            std::ptrdiff_t n, double* block, double* sum,
                                            double* lo, double* hi, bool* inf) {
    const double* p0 = src[0];
    const double* p1 = src[1];
    const double* p2 = src[2];
    const double* p3 = src[3];
    const std::ptrdiff_t s0 = Strided ? stride[0] : 1, s1 = Strided ? stride[1] : 1,
                         s2 = Strided ? stride[2] : 1, s3 = Strided ? stride[3] : 1;
    const double big = std::numeric_limits<double>::infinity();
    const Lanes zero = {};
    Lanes s = {}, mn = {big, big, big, big}, mx = {-big, -big, -big, -big};
    Mask bad = {};
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        Lanes x = {p0[k * s0], p1[k * s1], p2[k * s2], p3[k * s3]};
        // This has to come before the infinity test, which would otherwise flag NaN entries too.
        x = x == x ? x : zero;   // NaN -> 0.0
        bad |= (x - x) != zero;  // only an infinity gives a NaN difference
        mn = x < mn ? x : mn;
        mx = x > mx ? x : mx;
        s += x;
        __builtin_memcpy(block + k * L, &x, sizeof x);
    }
    for (std::ptrdiff_t j = 0; j < L; ++j) {
        sum[j] = s[j];
        lo[j] = mn[j];
        hi[j] = mx[j];
        inf[j] = bad[j] != 0;
    }
}

// Stands in for the missing lanes of the last block: reads as zeros.
const double kZero = 0.0;
}  // namespace

// Cleans up to four columns into one interleaved block and describes each in out, where only the
// first `lanes` entries are written. Strides count doubles, not bytes.
void pearson_prepare_block(const double* const* src, const std::ptrdiff_t* stride,
                           std::ptrdiff_t lanes, std::ptrdiff_t n, double* block,
                           PearsonColumn* out) {
    const double* p[L];
    std::ptrdiff_t step[L];
    bool unit = true;
    for (std::ptrdiff_t j = 0; j < L; ++j) {
        p[j] = j < lanes ? src[j] : &kZero;
        // A step of 0 rereads the single zero for all n rows. It also clears `unit`, so a partly
        // filled block takes the strided path.
        step[j] = j < lanes ? stride[j] : 0;
        unit &= step[j] == 1;
    }
    double sum[L], lo[L], hi[L];
    bool inf[L];
    if (unit)
        prepare_lanes<false>(p, step, n, block, sum, lo, hi, inf);
    else
        prepare_lanes<true>(p, step, n, block, sum, lo, hi, inf);
    for (std::ptrdiff_t j = 0; j < lanes; ++j) {
        out[j].has_inf = inf[j];
        out[j].constant = n == 0 || (hi[j] - lo[j]) == 0.0;
        out[j].sum = sum[j];
        // The sum stored above predates this zeroing, so for a constant lane it still describes
        // the original values.
        if (out[j].constant && !inf[j]) {
            for (std::ptrdiff_t k = 0; k < n; ++k) block[k * L + j] = 0.0;
        }
    }
}

// Replaces NaN by 0.0 in the caller's array, so pearson_centre must run afterwards to see the
// cleaned values. Unlike the block version, it leaves a constant series as it is.
PearsonColumn pearson_prepare_candidate(double* values, std::ptrdiff_t n) {
    PearsonColumn out;
    double lo = 0.0, hi = 0.0;
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        double x = values[k];
        if (std::isnan(x)) values[k] = x = 0.0;
        out.has_inf |= std::isinf(x);
        if (k == 0 || x < lo) lo = x;
        if (k == 0 || x > hi) hi = x;
    }
    out.constant = n == 0 || (hi - lo) == 0.0;
    return out;
}

// Yields the deviations and their sum of squares that pearson_score_block takes as centred and
// candidate_sum_sq. On an empty series it returns false and leaves both outputs untouched.
bool pearson_centre(const double* candidate, std::ptrdiff_t n, double* centred, double* sum_sq) {
    if (n <= 0) return false;
    double sum = 0.0;
    for (std::ptrdiff_t k = 0; k < n; ++k) sum += candidate[k];
    const double mean = sum / static_cast<double>(n);
    double s_aa = 0.0;
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        const double da = candidate[k] - mean;
        centred[k] = da;
        s_aa += da * da;
    }
    *sum_sq = s_aa;
    return true;
}

// Scores the lanes in order and stops at the first above threshold. That score is still stored,
// but later lanes keep their old pairwise entries: with threshold 0.7 and scores 0.2, 0.9, 0.5,
// only the first two are written. Flagged lanes are not written either.
void pearson_score_block(const double* centred, double candidate_sum_sq, const double* block,
                         const double* sums, std::ptrdiff_t lanes, std::ptrdiff_t n,
                         double* pairwise, const std::int32_t* zero_var_flags, double threshold,
                         std::int32_t* terminated) {
    if (*terminated != 0) return;
    bool any = false;
    for (std::ptrdiff_t j = 0; j < lanes; ++j) any |= zero_var_flags[j] == 0;
    if (!any) return;
    double mean[L] = {}, s_ab[L], s_bb[L];
    for (std::ptrdiff_t j = 0; j < lanes; ++j) mean[j] = sums[j] / static_cast<double>(n);
    // All four lanes are summed together, flagged ones included, and the loop below discards what
    // is not wanted.
    block_sums(centred, block, mean, n, s_ab, s_bb);
    for (std::ptrdiff_t j = 0; j < lanes; ++j) {
        if (*terminated != 0 || zero_var_flags[j] != 0) continue;
        const double corr = clamped_score(s_ab[j], candidate_sum_sq, s_bb[j]);
        pairwise[j] = corr;
        // A NaN score fails this comparison, so it is stored without ending the scan.
        if (corr > threshold) *terminated = 1;
    }
}

}  // namespace brindlecap::gates
