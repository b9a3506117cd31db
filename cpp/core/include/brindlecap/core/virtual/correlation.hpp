#pragma once
// Kernels of the synthetic-instrument operators: the Pearson correlation of two
// columns of a row-major history window, the column fingerprint that breaks
// score ties, and the ranking of candidate pairs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "brindlecap/core/export.hpp"

namespace brindlecap::virt {

// A row-major window: `rows` rows of `stride` doubles (columns at unit stride).
struct Window {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t stride = 0;
};

// Pearson correlation over the rows where both columns are finite, two passes,
// no allocation; NaN with fewer than two such rows or a zero denominator. Not
// clipped to [-1, 1].
BRINDLECAP_CORE_API double pair_correlation(Window w, std::size_t left, std::size_t right) noexcept;

// (count, first, mean, last, sum of squares) of a column's finite values,
// oldest first; all zero when there is none.
struct Fingerprint {
    std::int64_t count = 0;
    double first = 0.0, mean = 0.0, last = 0.0, sum_sq = 0.0;
};
BRINDLECAP_CORE_API Fingerprint column_fingerprint(Window w, std::size_t col) noexcept;
// Lexicographic, field by field.
BRINDLECAP_CORE_API bool fingerprint_less(const Fingerprint& a, const Fingerprint& b) noexcept;

// True when any entry of the column is NaN.
BRINDLECAP_CORE_API bool column_has_nan(Window w, std::size_t col) noexcept;

struct Candidate {
    double score;
    std::int64_t left, right;
    double corr;
};

// Every pair of `cols` (ascending) whose finite |correlation| reaches
// `threshold`, in (left, right) order.
BRINDLECAP_CORE_API std::vector<Candidate> eligible_pairs(Window w, const std::int64_t* cols,
                                                          std::size_t n, double threshold);

// Descending score; ties by the lower then the higher fingerprint of the two
// columns, then by left and right.
BRINDLECAP_CORE_API void rank_by_score(Window w, std::vector<Candidate>& candidates);

}  // namespace brindlecap::virt
