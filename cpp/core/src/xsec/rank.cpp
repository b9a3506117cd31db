#include "brindlecap/core/xsec/rank.hpp"

#include <cmath>
#include <cstdlib>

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
}  // namespace

void rank_row(const double* x, double* out, std::int64_t n, RankScratch s) noexcept {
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
