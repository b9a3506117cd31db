/*
 * Computes a CRC-64 checksum and the steps that blend several rows into one by weight. absorb_ring
 * keeps running sums over a ring per series; the volatility, Sharpe and quality functions read
 * such sums. normalise_stats turns statistics into weights, quality_weights makes its own, and
 * combine_rows applies weights to rows. Series or values that cannot be used mostly end as a zero
 * share or an equal split, not as NaN in the result.
 */
#include "brindlecap/core/reductions/reductions.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace brindlecap::reductions {

namespace {
// Entry i is what byte i leaves after eight steps, lowest bit first, so the polynomial must be in
// bit-reversed form. For i = 128 seven shifts give 1 and the eighth gives kCrc64Poly itself.
std::array<std::uint64_t, 256> build_table() noexcept {
    std::array<std::uint64_t, 256> t{};
    for (std::uint64_t i = 0; i < 256; ++i) {
        std::uint64_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1U) ? (c >> 1) ^ kCrc64Poly : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// The table is built on the first call, once even if threads race for it, and the pointer stays
// valid until the program ends.
const std::uint64_t* crc64_table() noexcept {
    static const std::array<std::uint64_t, 256> table = build_table();
    return table.data();
}

std::uint64_t crc64(const std::uint8_t* data, std::size_t n) noexcept {
    const std::uint64_t* t = crc64_table();
    // Starting from all ones makes leading zero bytes count: a register of 0 would stay 0 through
    // them, as t[0] is 0. For n = 0 the final inversion gives 0.
    std::uint64_t c = ~std::uint64_t{0};
    for (std::size_t i = 0; i < n; ++i) c = t[(data[i] ^ c) & 0xFFU] ^ (c >> 8);
    return c ^ ~std::uint64_t{0};
}

void absorb_ring(double* ring, std::size_t w, std::size_t slot, std::size_t a, const double* pnl,
                 std::size_t pnl_step, bool subtract_leaving, double* sum, double* sum_sq,
                 double* leaving) noexcept {
    // Series k owns the w cells from ring + k * w, and the same slot is replaced in each. With
    // cells 1, 2, 3, slot 0 and a new value of 5, the sum goes from 6 to 11 and then to 10.
    for (std::size_t k = 0; k < a; ++k) {
        double& cell = ring[k * w + slot];
        const double old = cell;
        const double v = pnl[k * pnl_step];
        if (leaving) leaving[k] = old;
        // The new value must be in the ring before the sums are checked, because ring_sums reads
        // the ring again. It reads all w cells, so cells not filled yet count with whatever they
        // hold.
        cell = v;
        sum[k] += v;
        if (sum_sq) sum_sq[k] += v * v;
        // Subtract only when the old cell is part of the sums, which is so once the slot has been
        // filled before.
        if (subtract_leaving) {
            sum[k] -= old;
            if (sum_sq) sum_sq[k] -= old * old;
        }
        // A NaN or infinity that entered the sums would stay there after it
        // left the ring (NaN - NaN, inf - inf); the sums are meant to be those
        // of the ring, so a non-finite sum is taken from the ring again.
        if (!std::isfinite(sum[k]) || (sum_sq && !std::isfinite(sum_sq[k])))
            ring_sums(ring + k * w, w, &sum[k], sum_sq ? &sum_sq[k] : nullptr);
    }
}

void ring_sums(const double* row, std::size_t w, double* sum, double* sum_sq) noexcept {
    double s = 0.0, q = 0.0;
    for (std::size_t j = 0; j < w; ++j) {
        s += row[j];
        q += row[j] * row[j];
    }
    *sum = s;
    if (sum_sq) *sum_sq = q;
}

void normalise_stats(const double* stats, std::size_t a, bool invert, double* weights) noexcept {
    double total = 0.0;
    for (std::size_t k = 0; k < a; ++k) {
        const double s = stats[k];
        double raw;
        // Zero is left out along with NaN and infinity, so the inversion never divides by zero.
        if (!std::isfinite(s) || s == 0.0)
            raw = 0.0;
        else
            raw = invert ? 1.0 / s : s;
        weights[k] = raw;
        total += raw;
    }
    if (a == 0) return;
    // Signed statistics can cancel: 1 and -1 total 0 and get equal weights. Inverting a very small
    // value can overflow to infinity, which ends here too. Otherwise 2 and 4 inverted give 0.5 and
    // 0.25, so weights of 2/3 and 1/3.
    if (total == 0.0 || !std::isfinite(total)) {
        const double eq = 1.0 / static_cast<double>(a);
        for (std::size_t k = 0; k < a; ++k) weights[k] = eq;
    } else {
        for (std::size_t k = 0; k < a; ++k) weights[k] = weights[k] / total;
    }
}

void volatility_stats(double* stats, std::size_t a, double filled, const double* sum,
                      const double* sum_sq) noexcept {
    for (std::size_t k = 0; k < a; ++k) {
        // NaN marks a series without a usable volatility; normalise_stats gives it weight 0.
        if (!std::isfinite(sum[k]) || !std::isfinite(sum_sq[k])) {
            stats[k] = kNaN;
            continue;
        }
        const double var = running_variance(sum[k], sum_sq[k], filled);
        // This test comes first because NaN fails var <= 0.0 and would go on to the square root.
        if (!std::isfinite(var))
            stats[k] = kNaN;
        else if (var <= 0.0)
            stats[k] = 0.0;
        else
            stats[k] = std::sqrt(var);
    }
}

// Mean over standard deviation, with 0.0 for non-finite sums and for a series without spread. A
// mean of 0.5 and a variance of 4 give 0.25.
double sharpe_of(double sum, double sum_sq, double filled) noexcept {
    if (!std::isfinite(sum) || !std::isfinite(sum_sq)) return 0.0;
    const double mean = sum / filled;
    const double var = running_variance(sum, sum_sq, filled);
    if (!std::isfinite(var)) return 0.0;
    const double sd = var > 0.0 ? std::sqrt(var) : 0.0;
    return sd > 0.0 ? mean / sd : 0.0;
}

void sharpe_stats(double* stats, std::size_t a, double filled, const double* sum,
                  const double* sum_sq) noexcept {
    for (std::size_t k = 0; k < a; ++k) stats[k] = sharpe_of(sum[k], sum_sq[k], filled);
}

void turnover_stats(double* stats, std::size_t a, std::int64_t row_count, Rows current,
                    Rows previous, std::size_t cols) noexcept {
    for (std::size_t k = 0; k < a; ++k) {
        // The first row has nothing to be compared with, so its turnover is 0 and neither row is
        // read.
        if (row_count <= 1) {
            stats[k] = 0.0;
            continue;
        }
        const double* f = current.data + k * current.stride;
        const double* p = previous.data + k * previous.stride;
        double t = 0.0;
        // From 0.25, 0.25 to 0.5, -0.5 the turnover is 0.25 + 0.75 = 1. A NaN in either row makes
        // the total NaN.
        for (std::size_t j = 0; j < cols; ++j) t += std::fabs(f[j] - p[j]);
        stats[k] = t;
    }
}

void quality_weights(std::size_t a, double s_filled, double t_filled, const double* sum,
                     const double* sum_sq, const double* turnover_sum, double* weights) noexcept {
    if (a == 0) return;
    double total = 0.0;
    for (std::size_t k = 0; k < a; ++k) {
        const double sharpe = sharpe_of(sum[k], sum_sq[k], s_filled);
        const double avg_turnover = turnover_sum[k] / t_filled;
        double quality = 0.0;
        // A negative or zero Sharpe earns no weight. Without positive turnover the Sharpe stands
        // alone, which avoids the division by zero.
        if (std::isfinite(sharpe) && sharpe > 0.0)
            quality = avg_turnover > 0.0 ? sharpe / avg_turnover : sharpe;
        // Dividing by a tiny turnover can overflow; an infinite quality counts as 0 and does not
        // swallow the other weights. Qualities of 0.6 and 0.2 become 0.75 and 0.25.
        weights[k] = (std::isfinite(quality) && quality > 0.0) ? quality : 0.0;
        total += weights[k];
    }
    if (total == 0.0 || !std::isfinite(total)) {
        const double eq = 1.0 / static_cast<double>(a);
        for (std::size_t k = 0; k < a; ++k) weights[k] = eq;
    } else {
        for (std::size_t k = 0; k < a; ++k) weights[k] = weights[k] / total;
    }
}

void combine_rows(const double* weights, std::size_t a, Rows rows, std::size_t cols,
                  double* out) noexcept {
    // out is cleared before the rows are read, so it must not overlap them. With a = 0 it stays
    // all zero.
    for (std::size_t j = 0; j < cols; ++j) out[j] = 0.0;
    if (a == 0) return;
    const double eq = 1.0 / static_cast<double>(a);
    for (std::size_t k = 0; k < a; ++k) {
        // A non-finite weight is replaced by an equal share, and the other weights are not
        // rescaled for it.
        const double w = std::isfinite(weights[k]) ? weights[k] : eq;
        const double* r = rows.data + k * rows.stride;
        for (std::size_t j = 0; j < cols; ++j) {
            const double v = r[j];
            // A missing value adds nothing and its weight is not passed on: weights 0.5 and 0.5 on
            // 4 and NaN give 2.
            out[j] += std::isfinite(v) ? w * v : 0.0;
        }
    }
}

}  // namespace brindlecap::reductions
