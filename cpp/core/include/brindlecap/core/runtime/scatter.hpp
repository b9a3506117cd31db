#pragma once
// Places the values of a long-format file into a dense row-major matrix.

#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::runtime {

// out[rows[i] * cols_n + cols[i]] = values[i] for i in record order, so a
// later record for the same cell wins. Returns false (writing nothing more)
// at the first coordinate outside rows_n x cols_n: callers check the ranges
// first, this keeps a bad coordinate from ever writing out of bounds.
BRINDLECAP_CORE_API bool scatter_cells(double* out, std::size_t rows_n, std::size_t cols_n,
                                       const std::int64_t* rows, const std::int64_t* cols,
                                       const double* values, std::size_t count) noexcept;

}  // namespace brindlecap::runtime
