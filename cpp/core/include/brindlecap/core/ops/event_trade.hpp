#pragma once
// Event-trade row rules: trigger windows (output, or hold, the input for a
// number of rows after the trigger changes), entry and exit holds, and the
// lagged-position PnL over a ring of past position rows. A row with a missing
// input outputs NaN and leaves its column's state untouched.

#include <cstdint>
#include <limits>

#include "brindlecap/core/ops/rolling/window.hpp"

namespace brindlecap::ops::event_trade {

using rolling::missing;

enum class Window { current, held };

template <Window kind>
void trigger_row(const double* x, const double* trigger, double* prev, double* held,
                 std::int64_t* remaining, double* out, std::int64_t n,
                 std::int64_t period) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i], g = trigger[i];
        if (missing(v) || missing(g)) {
            out[i] = nan;
            continue;
        }
        if (period < 1) {
            out[i] = v;
            continue;
        }
        if (!missing(prev[i]) && g != prev[i]) {
            remaining[i] = period + 1;
            if constexpr (kind == Window::held) held[i] = v;
        }
        prev[i] = g;
        if (remaining[i] <= 0) {
            out[i] = 0.0;
        } else {
            if constexpr (kind == Window::held) {
                out[i] = held[i];
            } else {
                out[i] = v;
            }
            remaining[i] -= 1;
        }
    }
}

inline void hold_row(const double* x, const double* change, const double* exit_, double* held,
                     std::int64_t* in_position, double* out, std::int64_t n, double exit_value,
                     double flat_value) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < n; ++i) {
        const double e = exit_[i], c = change[i], v = x[i];
        if (missing(e) || missing(c) || missing(v)) {
            out[i] = nan;
        } else if (e > 0.0) {
            out[i] = exit_value;
            in_position[i] = 0;
        } else if (c > 0.0) {
            out[i] = v;
            held[i] = v;
            in_position[i] = 1;
        } else {
            out[i] = in_position[i] != 0 ? held[i] : flat_value;
        }
    }
}

inline std::int64_t wrap(std::int64_t k, std::int64_t len) noexcept {
    const std::int64_t r = k % len;
    return r < 0 ? r + len : r;
}

// One row of the lagged PnL: the current position goes to ring row `head`,
// then, past the warm-up (`count` calls, this one included, above
// `max_lag`), out = position[t - holding] * holding_return + position[t -
// trading] * trading_return.
inline void lagged_pnl_row(const double* position, const double* holding_ret,
                           const double* trading_ret, double* ring, double* out, std::int64_t n,
                           std::int64_t len, std::int64_t head, std::int64_t trading,
                           std::int64_t holding, std::int64_t count,
                           std::int64_t max_lag) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double* row = ring + wrap(head, len) * n;
    for (std::int64_t j = 0; j < n; ++j) row[j] = position[j];
    if (count <= max_lag) {
        for (std::int64_t j = 0; j < n; ++j) out[j] = nan;
        return;
    }
    const double* ta = ring + wrap(head - trading, len) * n;
    const double* hb = ring + wrap(head - holding, len) * n;
    for (std::int64_t j = 0; j < n; ++j) {
        if (missing(position[j]) || missing(holding_ret[j]) || missing(trading_ret[j]) ||
            missing(ta[j]) || missing(hb[j])) {
            out[j] = nan;
        } else {
            out[j] = hb[j] * holding_ret[j] + ta[j] * trading_ret[j];
        }
    }
}

}  // namespace brindlecap::ops::event_trade
