#include "brindlecap/core/xsec/rank.hpp"

#include <cmath>
#include <cstdlib>

#include "brindlecap/core/xsec/sort.hpp"

namespace brindlecap::ops::xsec {

void rank_row(const double* x, double* out, std::int64_t n, RankScratch s) noexcept {
    const std::int64_t c = gather_present(x, n, s.vals, s.pos);
    fill_qnan(out, n);
    if (c == 0) return;
    sort_pairs(s.vals, s.pos, c);
    assign_average_ranks(s.vals, s.pos, c, out, 1.0);
}

void posneg_rank_row(const double* x, double* out, std::int64_t n, RankScratch s) noexcept {
    fill_qnan(out, n);
    std::int64_t c = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        if (x[j] > 0.0) {
            s.vals[c] = x[j];
            s.pos[c++] = j;
        }
    }
    sort_pairs(s.vals, s.pos, c);
    assign_average_ranks(s.vals, s.pos, c, out, 1.0);
    c = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        if (x[j] < 0.0) {
            s.vals[c] = std::fabs(x[j]);
            s.pos[c++] = j;
        }
    }
    sort_pairs(s.vals, s.pos, c);
    assign_average_ranks(s.vals, s.pos, c, out, -1.0);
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
    auto* vals = static_cast<double*>(std::malloc(n * sizeof(double)));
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
