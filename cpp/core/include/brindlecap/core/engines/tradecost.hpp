#pragma once
// Per-row trading cost of the four-component cost model (impact, spread,
// slippage, fixed fee), charged on each instrument's absolute position change
// from rolling windows of past returns and dollar volumes held in rings.

#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::engines {

struct TradeCostRow {
    std::size_t n = 0;
    const double* filled = nullptr;
    const double* prev = nullptr;
    // Returns ring: max_lookback rows of n values; `count` rows held, `head`
    // rows written so far.
    const double* returns_ring = nullptr;
    std::int64_t max_lookback = 0, count = 0, head = 0, vol_lookback = 0;
    // Dollar-volume ring: the first adv_lookback rows of a ring of the same width.
    const double* dv_ring = nullptr;
    std::int64_t dv_count = 0, dv_head = 0, adv_lookback = 0;
    const double* bid_ask = nullptr;  // n values, or null for no spread row
    double booksize = 0.0, impact_coeff = 0.0, impact_exp = 0.0, spread_coeff = 0.0,
           single_trip = 0.0, slippage_coeff = 0.0, taker_ratio = 0.0, fixed_taker = 0.0,
           fixed_maker = 0.0;
    double* vol_scratch = nullptr;  // >= vol_lookback entries (squared deviations)
    double* adv_scratch = nullptr;  // >= adv_lookback entries
    double *costs = nullptr, *impact = nullptr, *spread = nullptr, *slippage = nullptr,
           *fixed_fee = nullptr;  // n each, zero on entry
};

// Charges one row. The caller has checked that every index the rings and
// scratch vectors are read at lies inside them (counts within the lookbacks,
// lookbacks within the ring height).
BRINDLECAP_CORE_API void trade_cost_row(const TradeCostRow& row);

}  // namespace brindlecap::engines
