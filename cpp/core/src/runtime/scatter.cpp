/*
 * Writes (row, column, value) triples into a dense row-major matrix, stopping with false at the
 * first index outside it; cells already written stay written, and a repeated cell keeps its last
 * value.
 */
#include "brindlecap/core/runtime/scatter.hpp"

namespace brindlecap::runtime {

bool scatter_cells(double* out, std::size_t rows_n, std::size_t cols_n, const std::int64_t* rows,
                   const std::int64_t* cols, const double* values, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t r = rows[i], c = cols[i];
        if (r < 0 || c < 0 || static_cast<std::uint64_t>(r) >= rows_n ||
            static_cast<std::uint64_t>(c) >= cols_n)
            return false;
        out[static_cast<std::size_t>(r) * cols_n + static_cast<std::size_t>(c)] = values[i];
    }
    return true;
}

}  // namespace brindlecap::runtime
