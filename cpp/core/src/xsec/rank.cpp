#include "brindlecap/core/xsec/rank.hpp"

#include <cmath>
#include <cstdlib>

#include "brindlecap/core/elementwise/avx2.hpp"
#include "brindlecap/core/xsec/sort.hpp"

namespace brindlecap::ops::xsec {

namespace {
// Pairs of the rank kernels live in the scratch's value array and the
// position array side by side: RankScratch holds 2n doubles' worth of bytes.
ValuePos* pairs_of(RankScratch s) noexcept { return reinterpret_cast<ValuePos*>(s.vals); }

void ranks_of_pairs(const ValuePos* pr, std::int64_t c, double* out, double scale) noexcept {
    const double dc = static_cast<double>(c);
    std::int64_t j = 0;
    while (j < c) {
        std::int64_t i = j + 1;
        while (i < c && pr[i].v == pr[j].v) ++i;
        const double r = static_cast<double>((j + 1) + i) * 0.5 / dc * scale;
        for (std::int64_t k = j; k < i; ++k) out[pr[k].p] = r;
        j = i;
    }
}

// A value's tie group in the sorted present values runs from place j + 1 to
// place i, so its average place is ((j + 1) + i) / 2 with j = #(values below
// it) and i = j + #(values equal to it, itself included). Short rows get both
// counts by comparing every value with every other (all pairs, in vector
// lanes) instead of sorting: the integer 2 * below + equal + 1 is the sorted
// path's (j + 1) + i, and the rank is then computed from it with the same
// operations, so both give the same bits. Up to this row length counting is
// faster than sorting, with and without ties (measured on rows of 10 to 500:
// at 200 values 4.6 against 5.1 to 7.7 us, at 250 7.5 against 6.4 to 10.0);
// longer rows are sorted. The signed rank sorts each side on its own, two
// shorter sorts, so counting pays off there on shorter rows only (at 150
// values 3.8 to 4.0 against 4.0 to 6.5 us).
constexpr std::int64_t kCountingMaxRow = 200;
constexpr std::int64_t kSignedCountingMaxRow = 128;

#if BRINDLECAP_AVX2_KERNELS
// The four x_i of one block of places, NaN past the row's end (a NaN is
// neither below nor equal to anything, and its count is never used).
BRINDLECAP_AVX2_TARGET inline __m256d load_block(const double* x, std::int64_t i,
                                                 std::int64_t n) noexcept {
    if (i + 4 <= n) return _mm256_loadu_pd(x + i);
    alignas(32) double b[4] = {qnan(), qnan(), qnan(), qnan()};
    for (std::int64_t k = i; k < n; ++k) b[k - i] = x[k];
    return _mm256_load_pd(b);
}

// places[i] = 2 * #(x_j < x_i) + #(x_j == x_i) + 1 for every i of x[0..n-1]
// (IEEE compares: -0.0 equals 0.0; a NaN on either side is neither below nor
// equal, so missing values count nowhere). Eight places per pass over the
// row, one broadcast x_j per step; a true compare is all ones, minus one as an
// integer.
BRINDLECAP_AVX2_TARGET void count_places_avx2(const double* x, std::int64_t n,
                                              std::int64_t* places) noexcept {
    for (std::int64_t i = 0; i < n; i += 8) {
        const __m256d a = load_block(x, i, n);
        const __m256d b = load_block(x, i + 4, n);
        __m256i below_a = _mm256_setzero_si256(), equal_a = _mm256_setzero_si256();
        __m256i below_b = _mm256_setzero_si256(), equal_b = _mm256_setzero_si256();
        for (std::int64_t j = 0; j < n; ++j) {
            const __m256d v = _mm256_broadcast_sd(x + j);
            below_a =
                _mm256_sub_epi64(below_a, _mm256_castpd_si256(_mm256_cmp_pd(v, a, _CMP_LT_OQ)));
            below_b =
                _mm256_sub_epi64(below_b, _mm256_castpd_si256(_mm256_cmp_pd(v, b, _CMP_LT_OQ)));
            equal_a =
                _mm256_sub_epi64(equal_a, _mm256_castpd_si256(_mm256_cmp_pd(v, a, _CMP_EQ_OQ)));
            equal_b =
                _mm256_sub_epi64(equal_b, _mm256_castpd_si256(_mm256_cmp_pd(v, b, _CMP_EQ_OQ)));
        }
        const __m256i one = _mm256_set1_epi64x(1);
        alignas(32) std::int64_t lanes[8];
        _mm256_store_si256(
            reinterpret_cast<__m256i*>(lanes),
            _mm256_add_epi64(_mm256_add_epi64(_mm256_add_epi64(below_a, below_a), equal_a), one));
        _mm256_store_si256(
            reinterpret_cast<__m256i*>(lanes + 4),
            _mm256_add_epi64(_mm256_add_epi64(_mm256_add_epi64(below_b, below_b), equal_b), one));
        const std::int64_t m = n - i < 8 ? n - i : 8;
        for (std::int64_t k = 0; k < m; ++k) places[i + k] = lanes[k];
    }
}

bool counts_row(std::int64_t n, std::int64_t max_row) noexcept {
    return n <= max_row && elementwise::avx2::available();
}
void count_places(const double* x, std::int64_t n, std::int64_t* places) noexcept {
    count_places_avx2(x, n, places);
}
#else
// Without the vector compares the sort is the faster way at every length.
bool counts_row(std::int64_t, std::int64_t) noexcept { return false; }
void count_places(const double*, std::int64_t, std::int64_t*) noexcept {}
#endif

// The rank of a place among c values, as ranks_of_pairs computes it.
inline double place_rank(std::int64_t place, double dc, double scale) noexcept {
    return static_cast<double>(place) * 0.5 / dc * scale;
}

// rank_row on counted places. Every place is counted before anything is
// written, so out may be x itself, as on the sorted path.
void rank_row_counted(const double* x, double* out, std::int64_t n, std::int64_t* places) noexcept {
    count_places(x, n, places);
    std::int64_t c = 0;
    for (std::int64_t j = 0; j < n; ++j) c += is_missing(x[j]) ? 0 : 1;
    const double dc = static_cast<double>(c);
    const double nan = qnan();
    for (std::int64_t j = 0; j < n; ++j) {
        out[j] = is_missing(x[j]) ? nan : place_rank(places[j], dc, 1.0);
    }
}

// posneg_rank_row from the places among the whole row. Every negative value
// and zero lies below every positive one, so a positive's place among the
// positives is its row place less 2 * (negatives + zeros). The negatives
// ranked by magnitude are the row's negatives in reverse order: a negative's
// place is 2 * (negatives + 1) less its row place.
void posneg_rank_row_counted(const double* x, double* out, std::int64_t n,
                             std::int64_t* places) noexcept {
    count_places(x, n, places);
    std::int64_t positives = 0, negatives = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        positives += x[j] > 0.0 ? 1 : 0;
        negatives += x[j] < 0.0 ? 1 : 0;
    }
    const std::int64_t zeros_and_negatives = n - positives;
    std::int64_t missing = 0;
    for (std::int64_t j = 0; j < n; ++j) missing += is_missing(x[j]) ? 1 : 0;
    const std::int64_t below_positives = zeros_and_negatives - missing;
    const double dp = static_cast<double>(positives), dn = static_cast<double>(negatives);
    const double nan = qnan();
    for (std::int64_t j = 0; j < n; ++j) {
        const double v = x[j];
        if (v > 0.0) {
            out[j] = place_rank(places[j] - 2 * below_positives, dp, 1.0);
        } else if (v < 0.0) {
            out[j] = place_rank(2 * (negatives + 1) - places[j], dn, -1.0);
        } else {
            out[j] = v == 0.0 ? 0.0 : nan;
        }
    }
}
}  // namespace

void rank_row(const double* x, double* out, std::int64_t n, RankScratch s) noexcept {
    if (counts_row(n, kCountingMaxRow)) {
        rank_row_counted(x, out, n, s.pos);
        return;
    }
    ValuePos* pr = pairs_of(s);
    std::int64_t c = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        if (!is_missing(x[j])) pr[c++] = {x[j], j};
    }
    fill_qnan(out, n);
    if (c == 0) return;
    sort_by_value(pr, c);
    ranks_of_pairs(pr, c, out, 1.0);
}

void posneg_rank_row(const double* x, double* out, std::int64_t n, RankScratch s) noexcept {
    if (counts_row(n, kSignedCountingMaxRow)) {
        posneg_rank_row_counted(x, out, n, s.pos);
        return;
    }
    fill_qnan(out, n);
    ValuePos* pr = pairs_of(s);
    std::int64_t c = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        if (x[j] > 0.0) pr[c++] = {x[j], j};
    }
    sort_by_value(pr, c);
    ranks_of_pairs(pr, c, out, 1.0);
    c = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        if (x[j] < 0.0) pr[c++] = {std::fabs(x[j]), j};
    }
    sort_by_value(pr, c);
    ranks_of_pairs(pr, c, out, -1.0);
    for (std::int64_t j = 0; j < n; ++j) {
        if (x[j] == 0.0) out[j] = 0.0;
    }
}

void amgm_rank_delta_row(const double* x, const double* y, double* out, std::int64_t n,
                         RankScratch s, double* rx, double* ry) noexcept {
    rank_row(x, rx, n, s);
    rank_row(y, ry, n, s);
    const double nan = qnan();
    for (std::int64_t j = 0; j < n; ++j) {
        const double a = rx[j], b = ry[j];
        out[j] = (is_missing(a) || is_missing(b)) ? nan : std::sqrt(a * b) - (a + b) * 0.5;
    }
}

int rank_rows(const double* data, double* out, const double* universe, std::int64_t rows,
              std::int64_t cols) noexcept {
    if (cols <= 0 || rows <= 0) return 0;
    const auto n = static_cast<std::size_t>(cols);
    auto* row = static_cast<double*>(std::malloc(n * sizeof(double)));
    auto* vals = static_cast<double*>(std::malloc(2 * n * sizeof(double)));
    auto* pos = static_cast<std::int64_t*>(std::malloc(n * sizeof(std::int64_t)));
    if (!row || !vals || !pos) {
        std::free(row);
        std::free(vals);
        std::free(pos);
        return 1;
    }
    const double nan = qnan();
    for (std::int64_t t = 0; t < rows; ++t) {
        const double* src = data + t * cols;
        const double* in = src;
        if (universe) {
            const double* u = universe + t * cols;
            for (std::int64_t j = 0; j < cols; ++j) {
                row[j] = (u[j] == 0.0 || is_missing(u[j])) ? nan : src[j];
            }
            in = row;
        }
        rank_row(in, out + t * cols, cols, RankScratch{vals, pos});
    }
    std::free(row);
    std::free(vals);
    std::free(pos);
    return 0;
}

}  // namespace brindlecap::ops::xsec
