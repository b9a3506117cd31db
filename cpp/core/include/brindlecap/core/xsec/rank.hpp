#pragma once
// Cross-sectional ranks of one row: average ranks of ties scaled into (0, 1],
// signed ranks by side, the AM-GM delta of two rankings, and the whole-matrix
// rank that masks each row by a universe first.

#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::xsec {

// Scratch of the row ranks: `vals` has room for 2n doubles (the kernels keep
// (value, position) pairs there) and `pos` for n positions (or, on short rows,
// each value's counted place).
struct RankScratch {
    double* vals;
    std::int64_t* pos;
};

// Every present value's average place among the row's present values divided
// by their count; NaN elsewhere (all NaN when nothing is present).
BRINDLECAP_CORE_API void rank_row(const double* x, double* out, std::int64_t n,
                                  RankScratch s) noexcept;

// Positives ranked among the positives into (0, 1], negatives by magnitude
// among the negatives into [-1, 0), zeros +0.0, NaN stays NaN.
BRINDLECAP_CORE_API void posneg_rank_row(const double* x, double* out, std::int64_t n,
                                         RankScratch s) noexcept;

// sqrt(rx * ry) - (rx + ry) * 0.5 of the two row ranks (each over its own
// present values); NaN where either rank is NaN. rx and ry hold n each.
BRINDLECAP_CORE_API void amgm_rank_delta_row(const double* x, const double* y, double* out,
                                             std::int64_t n, RankScratch s, double* rx,
                                             double* ry) noexcept;

// Ranks every row of a rows x cols C-contiguous matrix into out. With a
// universe (same shape), entries whose universe value is 0 or NaN are taken as
// missing before ranking. Returns 1 when the scratch cannot be allocated.
BRINDLECAP_CORE_API int rank_rows(const double* data, double* out, const double* universe,
                                  std::int64_t rows, std::int64_t cols) noexcept;

}  // namespace brindlecap::ops::xsec
