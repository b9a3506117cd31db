/*
 * Keeps running sums of log|v| per column over a ring of rows, so that a window's signed product
 * or its root comes from one exp. log_update replaces the slot row at s.pos and adjusts the
 * totals; log_output turns them into results without scanning the window. Zeros and signs are
 * counted apart because the logarithm of a magnitude carries neither.
 */
#include "brindlecap/core/ops/rolling/logarithmic.hpp"

#include <cmath>
#include <cstring>

#include "brindlecap/core/row_protocol.hpp"

namespace brindlecap::ops::rolling {

namespace {
// NaN or an infinity: exponent bits all ones.
inline bool not_finite_bits(double v) noexcept {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL;
}
}  // namespace

void log_update(const LogWindow& s, const double* x) noexcept {
    const std::int64_t base = s.pos * s.n;
    const bool full = s.count == s.w;
    for (std::int64_t i = 0; i < s.n; ++i) {
        const std::int64_t cell = base + i;
        // In a full window the slot still holds the outgoing value, so its share must leave the
        // totals before the slot is overwritten.
        if (full) {
            if (s.valid[cell]) {
                s.sum_log[i] -= s.ring[cell];
                s.nobs[i] -= 1;
                // An emptied column restarts from exact zero, dropping rounding residue left by
                // the subtractions.
                if (s.nobs[i] == 0) s.sum_log[i] = 0.0;
            }
            if (s.zero[cell]) s.zero_count[i] -= 1.0;
            if (s.sign[cell] < 0) s.neg_count[i] -= 1.0;
        }
        const double v = x[i];
        const bool finite = !not_finite_bits(v);
        const bool is_zero = finite && v == 0.0;
        const bool negative = finite && v < 0.0;
        // A zero stores 0.0 in place of minus infinity, which could never be subtracted out again;
        // it still counts in nobs.
        const double g = finite && !is_zero ? std::log(std::fabs(v)) : 0.0;
        s.ring[cell] = g;
        s.valid[cell] = finite ? 1 : 0;
        s.zero[cell] = is_zero ? 1 : 0;
        s.sign[cell] = (std::int8_t)(!finite || is_zero ? 0 : (negative ? -1 : 1));
        if (finite) {
            s.sum_log[i] = g + s.sum_log[i];
            s.nobs[i] += 1;
        }
        if (is_zero) s.zero_count[i] += 1.0;
        if (negative) s.neg_count[i] += 1.0;
    }
}

void log_output(LogStat stat, const double* x, const double* zero_count, const double* neg_count,
                const std::int64_t* nobs, const double* sum_log, double* out,
                std::int64_t n) noexcept {
    for (std::int64_t j = 0; j < n; ++j) {
        const double v = x[j];
        if (nobs[j] < 1 || not_finite_bits(v) || v <= 0.0) {
            out[j] = kNaN;
        } else if (zero_count[j] > 0.0) {
            out[j] = 0.0;
        } else {
            // The count truncated to an integer, odd or even (fmod keeps a
            // count of any size defined).
            const double s = std::fmod(std::trunc(neg_count[j]), 2.0) != 0.0 ? -1.0 : 1.0;
            // Window values -2 and 8 give sum_log = ln 16 and s = -1: the product is -16, the
            // other statistic -4.
            const double e = stat == LogStat::product ? sum_log[j] : sum_log[j] / (double)nobs[j];
            out[j] = s * std::exp(e);
        }
    }
}

}  // namespace brindlecap::ops::rolling
