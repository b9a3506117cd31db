/*
 * Row primitives for the cross-sectional kernels: sorting, with or without positions, and passes
 * that skip missing values. The introsorts work on closed ranges, both ends included, splitting
 * around a median of three until a run is short enough for insertion sort, and turning to heap
 * sort when the depth budget is spent. Sums and centred squares run in vector blocks where the
 * processor allows and finish in a scalar loop, adding in the same index order. The gather, pair
 * sort and average rank functions can be chained to rank a row with ties.
 */
#include "brindlecap/core/xsec/sort.hpp"

#include <algorithm>
#include <utility>

#include "brindlecap/core/elementwise/avx2.hpp"

namespace brindlecap::ops::xsec {

namespace {

// Restores the heap order below p in a heap rooted at start: the children of p lie at 2 * p -
// start + 1 and the place after it. With start 10, place 12 has children 15 and 16. last is
// included.
void sift_down(double* v, std::int64_t start, std::int64_t p, std::int64_t last) noexcept {
    std::int64_t c = 2 * p - start + 1;
    while (c <= last) {
        std::int64_t largest = p;
        if (v[c] > v[p]) largest = c;
        if (c + 1 <= last && v[c + 1] > v[largest]) largest = c + 1;
        if (largest == p) return;
        std::swap(v[p], v[largest]);
        p = largest;
        c = 2 * p - start + 1;
    }
}

// Lexicographic order of pairs: value first, then position.
inline bool pair_less(double a, std::int64_t i, double b, std::int64_t j) noexcept {
    return a < b || (a == b && i < j);
}

inline void swap_pair(double* v, std::int64_t* p, std::int64_t a, std::int64_t b) noexcept {
    std::swap(v[a], v[b]);
    std::swap(p[a], p[b]);
}

void sift_down_pairs(double* v, std::int64_t* ps, std::int64_t lo, std::int64_t k,
                     std::int64_t hi) noexcept {
    std::int64_t c = 2 * k - lo + 1;
    while (c <= hi) {
        std::int64_t g = k;
        if (pair_less(v[g], ps[g], v[c], ps[c])) g = c;
        if (c + 1 <= hi && pair_less(v[g], ps[g], v[c + 1], ps[c + 1])) g = c + 1;
        if (g == k) return;
        swap_pair(v, ps, k, g);
        k = g;
        c = 2 * k - lo + 1;
    }
}

void heap_sort_pairs(double* v, std::int64_t* ps, std::int64_t lo, std::int64_t hi) noexcept {
    // Starts at the last place that has a child: for lo 0 and hi 9 that is 4, whose child is 9.
    for (std::int64_t k = lo + (hi - lo - 1) / 2; k >= lo; --k) sift_down_pairs(v, ps, lo, k, hi);
    while (hi > lo) {
        swap_pair(v, ps, lo, hi);
        --hi;
        sift_down_pairs(v, ps, lo, lo, hi);
    }
}

// Returns the pivot's final place, with smaller pairs before it and larger ones after.
// introsort_pairs calls it only on more than 17 pairs, so lo, mid and hi - 1 are different places.
std::int64_t partition_pairs(double* v, std::int64_t* ps, std::int64_t lo,
                             std::int64_t hi) noexcept {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (pair_less(v[mid], ps[mid], v[lo], ps[lo])) swap_pair(v, ps, lo, mid);
    if (pair_less(v[hi], ps[hi], v[lo], ps[lo])) swap_pair(v, ps, lo, hi);
    if (pair_less(v[hi], ps[hi], v[mid], ps[mid])) swap_pair(v, ps, mid, hi);
    swap_pair(v, ps, mid, hi - 1);
    const double pv = v[hi - 1];
    const std::int64_t pp = ps[hi - 1];
    std::int64_t i = lo, j = hi - 1;
    for (;;) {
        // No bounds test is needed: the pivot parked at hi - 1 stops i, and the pair at lo, which
        // is not above the pivot, stops j.
        do ++i;
        while (pair_less(v[i], ps[i], pv, pp));
        do --j;
        while (pair_less(pv, pp, v[j], ps[j]));
        if (i >= j) break;
        swap_pair(v, ps, i, j);
    }
    swap_pair(v, ps, i, hi - 1);
    return i;
}

}  // namespace

void heap_sort_range(double* values, std::int64_t start, std::int64_t end) noexcept {
    if (end <= start) return;
    for (std::int64_t p = start + (end - start - 1) / 2; p >= start; --p) {
        sift_down(values, start, p, end);
    }
    std::int64_t last = end;
    while (last > start) {
        std::swap(values[start], values[last]);
        --last;
        sift_down(values, start, start, last);
    }
}

// depth is how many more splits may follow one another before heap sort takes over, which bounds
// the recursion and the time on rows that split badly. It is unsigned, so the zero test has to
// come before the decrement.
void introsort_range(double* v, std::int64_t start, std::int64_t end,
                     std::uint64_t depth) noexcept {
    while (end - start > 16) {
        if (depth == 0) {
            heap_sort_range(v, start, end);
            return;
        }
        --depth;
        const std::int64_t mid = start + (end - start) / 2;
        if (v[start] > v[mid]) std::swap(v[start], v[mid]);
        if (v[start] > v[end]) std::swap(v[start], v[end]);
        if (v[mid] > v[end]) std::swap(v[mid], v[end]);
        const double pivot = v[mid];
        std::swap(v[mid], v[end - 1]);
        std::int64_t i = start, j = end - 1;
        for (;;) {
            // Both scans stop at values equal to the pivot, so a row of equal values still splits
            // near its middle.
            do ++i;
            while (v[i] < pivot);
            do --j;
            while (v[j] > pivot);
            if (i >= j) break;
            std::swap(v[i], v[j]);
        }
        std::swap(v[i], v[end - 1]);
        // The pivot at i is in its final place and belongs to neither part; the left part is
        // handled by the loop.
        introsort_range(v, i + 1, end, depth);
        end = i - 1;
    }
    for (std::int64_t k = start + 1; k <= end; ++k) {
        const double x = v[k];
        std::int64_t j = k - 1;
        while (j >= start && v[j] > x) {
            v[j + 1] = v[j];
            --j;
        }
        v[j + 1] = x;
    }
}

void introsort_pairs(double* v, std::int64_t* ps, std::int64_t lo, std::int64_t hi,
                     std::uint64_t depth) noexcept {
    while (hi - lo > 16) {
        if (depth == 0) {
            heap_sort_pairs(v, ps, lo, hi);
            return;
        }
        --depth;
        const std::int64_t p = partition_pairs(v, ps, lo, hi);
        introsort_pairs(v, ps, p + 1, hi, depth);
        hi = p - 1;
    }
    for (std::int64_t k = lo + 1; k <= hi; ++k) {
        const double x = v[k];
        const std::int64_t xp = ps[k];
        std::int64_t j = k - 1;
        while (j >= lo && pair_less(x, xp, v[j], ps[j])) {
            v[j + 1] = v[j];
            ps[j + 1] = ps[j];
            --j;
        }
        v[j + 1] = x;
        ps[j + 1] = xp;
    }
}

// Equal values come out in no fixed order. ranks_of_pairs does not mind, as a tie group shares one
// rank. NaN values have to be left out beforehand, since the comparison is no valid ordering with
// them.
void sort_by_value(ValuePos* pairs, std::int64_t m) noexcept {
    if (m > 1) {
        std::sort(pairs, pairs + m, [](const ValuePos& a, const ValuePos& b) { return a.v < b.v; });
    }
}

namespace {

#if BRINDLECAP_AVX2_KERNELS
// acc plus the four lanes of t, added one at a time in lane order.
BRINDLECAP_AVX2_TARGET inline double add_lanes_in_order(double acc, __m256d t) noexcept {
    const __m128d lo = _mm256_castpd256_pd128(t);
    const __m128d hi = _mm256_extractf128_pd(t, 1);
    acc += _mm_cvtsd_f64(lo);
    acc += _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
    acc += _mm_cvtsd_f64(hi);
    acc += _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
    return acc;
}

// The whole blocks of four of nan_skip_sum_count: the terms (-0.0 for a
// missing value) and the count in vector lanes, the sum still one add at a
// time in index order. Returns how many values were read.
BRINDLECAP_AVX2_TARGET std::int64_t sum_count_avx2(const double* x, std::int64_t n, double& acc,
                                                   std::int64_t& count) noexcept {
    const __m256d neg_zero = _mm256_set1_pd(-0.0);
    __m256i missing = _mm256_setzero_si256();  // minus one per missing value, per lane
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        const __m256d miss = _mm256_cmp_pd(v, v, _CMP_UNORD_Q);
        acc = add_lanes_in_order(acc, _mm256_blendv_pd(v, neg_zero, miss));
        missing = _mm256_add_epi64(missing, _mm256_castpd_si256(miss));
    }
    alignas(32) std::int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), missing);
    // The lanes hold negative counts: 8 values read with 3 missing give 8 - 3 = 5.
    count += i + lanes[0] + lanes[1] + lanes[2] + lanes[3];
    return i;
}

// The same for nan_skip_centred_squares.
BRINDLECAP_AVX2_TARGET std::int64_t centred_squares_avx2(const double* x, std::int64_t n,
                                                         double mean, double& acc) noexcept {
    const __m256d neg_zero = _mm256_set1_pd(-0.0);
    const __m256d m = _mm256_set1_pd(mean);
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        const __m256d d = _mm256_sub_pd(v, m);
        // The mask comes from v and not from d, so a NaN mean makes the result NaN instead of
        // passing for missing values.
        const __m256d miss = _mm256_cmp_pd(v, v, _CMP_UNORD_Q);
        acc = add_lanes_in_order(acc, _mm256_blendv_pd(_mm256_mul_pd(d, d), neg_zero, miss));
    }
    return i;
}

bool have_avx2() noexcept { return elementwise::avx2::available(); }
#endif

}  // namespace

std::int64_t nan_skip_sum_count(const double* values, std::int64_t n, double* sum) noexcept {
    // A missing value adds -0.0, which leaves every sum as it is, and counts
    // nothing: no branch on where the NaNs fall.
    double acc = 0.0;
    std::int64_t count = 0;
    std::int64_t i = 0;
#if BRINDLECAP_AVX2_KERNELS
    // Without AVX2 i stays 0 and the loop below takes the whole row; otherwise it takes what the
    // blocks left, 2 values for n = 10.
    if (n > 0 && have_avx2()) i = sum_count_avx2(values, n, acc, count);
#endif
    for (; i < n; ++i) {
        const std::uint64_t keep = present_bits(values[i]);
        acc += term_or_neg_zero(values[i], keep);
        count += static_cast<std::int64_t>(keep & 1);
    }
    *sum = acc;
    return count;
}

double nan_skip_centred_squares(const double* values, std::int64_t n, double mean) noexcept {
    double acc = 0.0;
    std::int64_t i = 0;
#if BRINDLECAP_AVX2_KERNELS
    if (n > 0 && have_avx2()) i = centred_squares_avx2(values, n, mean, acc);
#endif
    for (; i < n; ++i) {
        const double d = values[i] - mean;
        acc += term_or_neg_zero(d * d, present_bits(values[i]));
    }
    return acc;
}

void broadcast_to_valid(const double* values, double* out, std::int64_t n, double value) noexcept {
    const double nan = qnan();
    for (std::int64_t i = 0; i < n; ++i) out[i] = is_missing(values[i]) ? nan : value;
}

void fill_qnan(double* out, std::int64_t n) noexcept {
    const double nan = qnan();
    for (std::int64_t i = 0; i < n; ++i) out[i] = nan;
}

// vals and pos need room for n entries; the positions come out ascending.
std::int64_t gather_present(const double* x, std::int64_t n, double* vals,
                            std::int64_t* pos) noexcept {
    std::int64_t c = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        if (!is_missing(x[j])) {
            vals[c] = x[j];
            pos[c] = j;
            ++c;
        }
    }
    return c;
}

// c never passes j, so vals may be x itself.
std::int64_t copy_present(const double* x, std::int64_t n, double* vals) noexcept {
    std::int64_t c = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        if (!is_missing(x[j])) vals[c++] = x[j];
    }
    return c;
}

// vals must be sorted. For {5, 7, 7, 9} and s = 1 the tie has j = 1 and i = 3, so both sevens get
// (2 + 3) * 0.5 / 4 = 0.625, the others 0.25 and 1. Places not listed in pos keep what out held,
// so the caller fills them.
void assign_average_ranks(const double* vals, const std::int64_t* pos, std::int64_t c, double* out,
                          double s) noexcept {
    const double dc = static_cast<double>(c);
    std::int64_t j = 0;
    while (j < c) {
        std::int64_t i = j + 1;
        while (i < c && vals[i] == vals[j]) ++i;
        const double r = static_cast<double>((j + 1) + i) * 0.5 / dc * s;
        for (std::int64_t k = j; k < i; ++k) out[pos[k]] = r;
        j = i;
    }
}

}  // namespace brindlecap::ops::xsec
