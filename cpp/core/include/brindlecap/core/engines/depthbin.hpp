#pragma once
// Liquidity-bucket rebalancing: the bucket-target generator, the whole-row
// rebalanced weights and the gross-return kernel that computes the PnL of those
// weights without building them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "brindlecap/core/export.hpp"

namespace brindlecap::engines {

enum class TailShape { Exponential, Linear, Equal };

// Target gross per bucket, bucket 0 the most liquid. Arguments are already
// range-checked by the caller (0 < top <= 1, n_buckets >= 1, decay in range
// for the shape).
BRINDLECAP_CORE_API std::vector<double> bucket_target_gross(double top, std::int64_t n_buckets,
                                                            double decay, TailShape shape);

// Eligible positions (active and finite liquidity) ranked by descending
// liquidity, ties by ascending position, written to `order`; returns the count.
// `active` may be null (all active).
BRINDLECAP_CORE_API std::size_t rank_eligible(const double* liquidity, const bool* active,
                                              std::size_t n, std::int64_t* order);

// Rebalanced weights of one row into `out` (n values). `active` may be null.
BRINDLECAP_CORE_API void depthbin_weights(const double* weights, const double* liquidity,
                                          const double* target, std::size_t n_buckets,
                                          const bool* active, std::size_t n, double* out);

}  // namespace brindlecap::engines

extern "C" {
// A one-dimensional strided view handed across modules: `length` elements at
// `data`, consecutive elements `stride` bytes apart. The element type is fixed
// by the argument's role (float64, or 64-bit signed integers for the order
// scratch).
struct brindlecap_view {
    void* data;
    std::int64_t length;
    std::int64_t stride;
};

// The gross PnL of one row's liquidity-bucket rebalanced weights: weights,
// returns, liquidity, active (> 0.5), target, order scratch (>= N int64),
// gross scratch (>= B float64). Touches nothing but the two scratch views and
// allocates nothing. A row with nothing to earn (empty row, no bucket, nothing
// eligible) is 0.0; views that do not fit together (a null view, lengths that
// differ from the weights', scratch too short) give NaN, which no caller can
// mistake for a PnL.
BRINDLECAP_CORE_API double brindlecap_depthbin_gross_return(
    const brindlecap_view* weights, const brindlecap_view* returns,
    const brindlecap_view* liquidity, const brindlecap_view* active, const brindlecap_view* target,
    const brindlecap_view* order_scratch, const brindlecap_view* gross_scratch);
}

namespace brindlecap::engines {

// The gross-return kernel after its ranking: `order` holds the row's k >= 1
// eligible positions ranked (descending liquidity, ascending position on
// ties), `target` at least one bucket. Cuts the ranking into buckets, writes
// each bucket's gross into `gross` and returns the PnL, with the kernel's
// operations in the kernel's order. The views are trusted to fit (the
// kernel checks them; the backtest's fast path builds them).
BRINDLECAP_CORE_API double ranked_gross_return(const brindlecap_view* weights,
                                               const brindlecap_view* returns,
                                               const brindlecap_view* target,
                                               const brindlecap_view* order, std::int64_t k,
                                               const brindlecap_view* gross) noexcept;

}  // namespace brindlecap::engines
