#pragma once
// Shifts and fills over the streaming window: the lag shift (the input of W
// rows earlier, bit for bit), the forward fill with a gap limit, and the two
// pass-through operators that keep a window for the state protocol only.

#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::rolling {

// The ring row `pos` (n values at pos * n) is emitted on a full window (NaN
// before), then overwritten with x.
BRINDLECAP_CORE_API void shift_row(const double* x, double* ring, double* out, std::int64_t n,
                                   std::int64_t w, std::int64_t pos, std::int64_t count) noexcept;

// A valid input is emitted and remembered; a NaN input is filled from the
// remembered value for at most w consecutive rows, else NaN.
BRINDLECAP_CORE_API void ffill_row(const double* x, double* last_valid, std::uint8_t* has_valid,
                                   std::int64_t* gap_count, double* out, std::int64_t n,
                                   std::int64_t w) noexcept;

// The input (NaN for a NaN input) out; the ring row, float flags, running sum
// and valid count updated, evicting row pos first on a full window.
BRINDLECAP_CORE_API void fill_mean_row(const double* x, double* ring, double* flags, double* sum,
                                       double* valid_count, double* out, std::int64_t n,
                                       std::int64_t w, std::int64_t pos,
                                       std::int64_t count) noexcept;

// The input (NaN for a NaN input) out; the raw input stored in ring row pos.
BRINDLECAP_CORE_API void fill_median_row(const double* x, double* ring, double* out, std::int64_t n,
                                         std::int64_t pos) noexcept;

}  // namespace brindlecap::ops::rolling
