#pragma once
// Numeric kernels of the reductions: the per-signal PnL ring with running sums,
// the per-signal statistics, the weight normalisation, the quality score and the
// CRC-64 that guards their checkpoint files. Plain spans, no Python.
#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::reductions {

// The checkpoint CRC: right-shifting table method with this constant used as
// it stands (not bit-reversed), initial value and final XOR all ones. Stored
// checkpoint files depend on exactly this function.
inline constexpr std::uint64_t kCrc64Poly = 0x42F0E1EBA9EA3693ULL;

// The 256-entry table, built once.
BRINDLECAP_CORE_API const std::uint64_t* crc64_table() noexcept;
BRINDLECAP_CORE_API std::uint64_t crc64(const std::uint8_t* data, std::size_t n) noexcept;

// A row-major matrix view with a row stride in elements (columns at unit stride).
struct Rows {
    const double* data = nullptr;
    std::size_t stride = 0;
};

// Writes the row's PnL into ring column `slot` (ring: rows of `w` values, one
// row per signal) for the first `a` signals, adds each new value (and its
// square) to the running sums and, when `subtract_leaving`, subtracts the value
// the slot held before. `pnl_step` 0 applies pnl[0] to every signal. No value
// is masked; a sum left non-finite is recomputed from the ring, so a NaN or an
// infinity weighs on the sums only while it is inside the window. `sum_sq` may
// be null (a ring with a plain running sum).
BRINDLECAP_CORE_API void absorb_ring(double* ring, std::size_t w, std::size_t slot, std::size_t a,
                                     const double* pnl, std::size_t pnl_step, bool subtract_leaving,
                                     double* sum, double* sum_sq,
                                     double* leaving = nullptr) noexcept;

// Sum (and sum of squares, when `sum_sq` is not null) of one ring row of `w` slots.
BRINDLECAP_CORE_API void ring_sums(const double* row, std::size_t w, double* sum,
                                   double* sum_sq) noexcept;

// Raw weight per statistic (0 for a non-finite or zero statistic, else s or
// 1/s) divided by their signed sum; equal weights 1/a when that sum is 0 or
// not finite.
BRINDLECAP_CORE_API void normalise_stats(const double* stats, std::size_t a, bool invert,
                                         double* weights) noexcept;

// Sample variance from running sums over `filled` values (no correction for
// one value); NaN-free inputs assumed by the callers.
inline double running_variance(double sum, double sum_sq, double filled) noexcept {
    double mean = sum / filled;
    double var = sum_sq / filled - mean * mean;
    if (filled > 1.0) var = (var * filled) / (filled - 1.0);
    return var;
}

BRINDLECAP_CORE_API void volatility_stats(double* stats, std::size_t a, double filled,
                                          const double* sum, const double* sum_sq) noexcept;
BRINDLECAP_CORE_API void sharpe_stats(double* stats, std::size_t a, double filled,
                                      const double* sum, const double* sum_sq) noexcept;
// Sum over the `cols` columns of |F[k, j] - P[k, j]| per signal when
// row_count > 1, else 0.
BRINDLECAP_CORE_API void turnover_stats(double* stats, std::size_t a, std::int64_t row_count,
                                        Rows current, Rows previous, std::size_t cols) noexcept;

// Mean over standard deviation from running sums; 0 when the sums or the
// variance are not finite or the deviation is not positive.
BRINDLECAP_CORE_API double sharpe_of(double sum, double sum_sq, double filled) noexcept;

// Quality weights: Sharpe over average turnover for positive Sharpe (Sharpe
// itself when the turnover is not positive), non-positive or non-finite
// qualities 0, normalised by their sum, equal weights when nothing qualifies.
BRINDLECAP_CORE_API void quality_weights(std::size_t a, double s_filled, double t_filled,
                                         const double* sum, const double* sum_sq,
                                         const double* turnover_sum, double* weights) noexcept;

// Combines the first `a` signal rows with their weights into `out` (`cols`
// entries): non-finite inputs count as 0; a non-finite weight takes the equal
// weight 1/a.
BRINDLECAP_CORE_API void combine_rows(const double* weights, std::size_t a, Rows rows,
                                      std::size_t cols, double* out) noexcept;

}  // namespace brindlecap::reductions
