#pragma once
// Whole-matrix references of the cross-sectional moment and fill operators.
//
// These loops are the yardstick the streaming operators are held to, so they
// share nothing with the operators' kernels and are written to be read: one
// row at a time, the row's valid (non-NaN) values gathered in column order,
// the statistic computed by its textbook formula with left-to-right sums.
// Infinities are ordinary values. Every output cell starts as NaN.

#include <cstddef>

#include "brindlecap/core/export.hpp"

namespace brindlecap::references {

enum class RowMoment {
    Mean,
    Std,
    Skewness,
    Kurtosis,
    Sum,
    Max,
    Min,
    CountNonNulls,
    CountNonZeros,
    CountPosNeg,
    AbsSum,
    NormL2,
    SquaredSum,
};

// out[t, j] = statistic of row t's valid values where data[t, j] is valid,
// else NaN. `data` and `out` are T x N row-major and do not overlap.
BRINDLECAP_CORE_API void row_moment(const double* data, std::size_t rows, std::size_t cols,
                                    RowMoment stat, double* out);

enum class RowFill {
    FillMean,
    FillMedian,
    Resize,
    ResizeBySide,
    ResizeLongShort,
    ShiftLongOnly,
    ShiftShortOnly,
};

// Target sizes of the resizes: `whole` for Resize, `long_size`/`short_size`
// for the side resizes (the by-side rule passes half the whole size to both).
struct FillSizes {
    double whole = 1.0;
    double long_size = 1.0;
    double short_size = 1.0;
};

// Each row with at least one valid value becomes its new row; a row without
// one stays NaN.
BRINDLECAP_CORE_API void row_fill(const double* data, std::size_t rows, std::size_t cols,
                                  RowFill rule, FillSizes sizes, double* out);

// One-based average tie ranks of n values (ties share the mean of their
// positions; -0.0 and 0.0 tie; a NaN ties with nothing and sorts last).
BRINDLECAP_CORE_API void average_ranks(const double* values, std::size_t n, double* ranks);

enum class RowRank {
    Normalised,  // average rank / number of valid values, in (0, 1]
    BySign,      // positives and |negatives| ranked apart; zeros 0.0
};
BRINDLECAP_CORE_API void row_rank(const double* data, std::size_t rows, std::size_t cols,
                                  RowRank rule, double* out);

// sqrt(rx * ry) - (rx + ry) / 2 of the two rows' normalised ranks, where
// both are valid; each input is ranked over all its own valid cells.
BRINDLECAP_CORE_API void amgm_rank_delta(const double* x, const double* y, std::size_t rows,
                                         std::size_t cols, double* out);

}  // namespace brindlecap::references
