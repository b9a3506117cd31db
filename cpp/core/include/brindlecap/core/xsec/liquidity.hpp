#pragma once
// Liquidity-tier rescaling and liquidity-bucket demeaning of one row of
// portfolio weights.

#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::xsec {

// Orders the usable columns (weight and rank present) by rank (ties by
// column), cuts them into tiers of ceil(n * percent) columns (extended over
// equal ranks) and rescales each tier to an absolute sum of its weight; the
// columns after the last tier take what the tiers leave of 1.0, never less
// than nothing. pairs holds n (rank, column) pairs (2n doubles).
BRINDLECAP_CORE_API void liquidity_tiers_row(const double* weights, const double* ranks,
                                             double* out, std::int64_t n,
                                             const double* tier_percent, const double* tier_weight,
                                             std::int64_t n_tiers, double* pairs) noexcept;

// Demeans the eligible columns (both inputs present, inside the universe)
// within n_buckets buckets of near-equal size along the grouping values; the
// other columns keep their weights. scratch holds 3n doubles.
BRINDLECAP_CORE_API void bucket_demean_row(const double* weights, const double* grouping,
                                           const std::uint8_t* missing_w,
                                           const std::uint8_t* missing_g,
                                           const std::uint8_t* outside, double* out, std::int64_t n,
                                           std::int64_t n_buckets, double* scratch) noexcept;

}  // namespace brindlecap::ops::xsec
