/*
 * Updates rolling per-instrument statistics one row at a time: each row function takes the n
 * inputs of a row and writes n results. For each instrument it first takes the outgoing slot's
 * contribution out of the running totals, if the ring is full, then writes the new entry into that
 * same slot, adds it and derives the result from the totals. The change-based functions read the
 * previous input before replacing it with the current one. None of them moves `pos` or `count`, so
 * the caller must advance both between rows. A missing current input yields NaN everywhere, yet
 * the row still takes its slot.
 */
#pragma once
// Row updates of the tick operators: each instrument keeps its previous input
// and a W-row ring of what its statistic needs (changes, relative changes,
// inputs), with running counts and sums, so that a row costs constant work
// per instrument whatever the window. Slot s of instrument i sits at s * n + i.
// The ring is full when `count` == w; then slot `pos` still holds the row w
// rows back, which leaves the window before the current row enters it. NaN is
// read from the bits (infinities are values), so relaxed floating-point
// optimisation cannot drop the tests.

#include <cmath>
#include <cstdint>
#include <limits>

#include "brindlecap/core/ops/rolling/window.hpp"

namespace brindlecap::ops::rolling::ticks {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The shared per-instrument state of the change-based operators.
struct DeltaState {
    // What a slot holds depends on the row function: plain changes in count_row, inputs or
    // magnitudes in sum_row, relative changes in turnover_row; rsi_row leaves it alone. A state
    // filled by one of them therefore cannot be continued by another.
    double* delta_ring;
    // 1 where the slot was counted in `nobs`, so eviction lowers the count exactly for the slots
    // that raised it.
    std::uint8_t* valid_ring;
    double* prev_value;
    // A flag stored as 0.0 or 1.0, hence the tests against 0.5. It says that a row has been seen,
    // not that its value was present.
    double* has_prev;
    std::int64_t* nobs;
    // `pos` is the slot this row overwrites and `count` the rows held before it, so on the first w
    // rows nothing is evicted.
    std::int64_t n, w, pos, count;
    bool full() const noexcept { return count == w; }
};

// x - previous, NaN when there is no previous value or either end is missing.
inline double change_of(const DeltaState& s, std::int64_t i, double x) noexcept {
    const double p = s.prev_value[i];
    if (!(s.has_prev[i] > 0.5) || missing(x) || missing(p)) return kNaN;
    return x - p;
}

// Missing values are stored too, never skipped: after 5, NaN, 7 the changes on the last two rows
// are both NaN, since 7 is not compared with 5. Call it only after the change has been computed,
// or the change would be taken against the current value itself.
inline void remember(const DeltaState& s, std::int64_t i, double x) noexcept {
    s.prev_value[i] = x;
    s.has_prev[i] = 1.0;
}

enum class Side { up, down };

// Up-tick or down-tick count (acc), or both (up, down) for ratio / net.
enum class CountOut { up, down, ratio, net };

// `up` or `down` may be null when that side is not wanted, but `what` must then not read it: ratio
// and net need both. With w = 3 and inputs 1, 2, 2, 1 the changes are NaN, 1, 0, -1; the fourth
// row evicts the NaN and leaves one up and one down, so ratio is 1 and net 0.
inline void count_row(const DeltaState& s, const double* x, double* up, double* down, double* out,
                      CountOut what) noexcept {
    for (std::int64_t i = 0; i < s.n; ++i) {
        const std::int64_t cell = s.pos * s.n + i;
        const double d = change_of(s, i, x[i]);
        if (s.full()) {
            // Must run before the slot is overwritten below. An unchanged value (o == 0) counts in
            // `nobs` but in neither tick count.
            if (s.valid_ring[cell] != 0) --s.nobs[i];
            const double o = s.delta_ring[cell];
            if (!missing(o)) {
                if (o > 0.0) {
                    if (up) up[i] -= 1.0;
                } else if (o < 0.0) {
                    if (down) down[i] -= 1.0;
                }
            }
        }
        const bool valid = !missing(d);
        s.valid_ring[cell] = valid ? 1 : 0;
        if (valid) ++s.nobs[i];
        s.delta_ring[cell] = d;
        if (valid) {
            if (d > 0.0) {
                if (up) up[i] += 1.0;
            } else if (d < 0.0) {
                if (down) down[i] += 1.0;
            }
        }
        remember(s, i, x[i]);
        double r = kNaN;
        // The current change itself may be missing, as on the row after a gap; older changes in
        // the window are then enough for a result.
        if (!missing(x[i]) && s.nobs[i] > 0) {
            switch (what) {
                case CountOut::up:
                    r = up[i];
                    break;
                case CountOut::down:
                    r = down[i];
                    break;
                case CountOut::ratio:
                    // The counts are whole numbers held in doubles, so the comparison with zero is
                    // exact. A window without down-ticks gives NaN rather than infinity.
                    r = down[i] == 0.0 ? kNaN : up[i] / down[i];
                    break;
                case CountOut::net:
                    r = up[i] - down[i];
                    break;
            }
        }
        out[i] = r;
    }
}

// Window sum of the inputs (up) or of their magnitudes (down), reported on
// rows whose input has that sign, 0.0 on the others.
inline void sum_row(const DeltaState& s, const double* x, double* acc, double* out,
                    Side side) noexcept {
    for (std::int64_t i = 0; i < s.n; ++i) {
        const std::int64_t cell = s.pos * s.n + i;
        // Missing rows left the slot invalid, so they take nothing out of the sum when they leave.
        if (s.full() && s.valid_ring[cell] != 0) {
            --s.nobs[i];
            acc[i] -= s.delta_ring[cell];
        }
        const double v = x[i];
        remember(s, i, v);
        if (missing(v)) {
            s.valid_ring[cell] = 0;
            s.delta_ring[cell] = 0.0;
            out[i] = kNaN;
            continue;
        }
        // With w = 3 and inputs 3, -1, 2, side up sums 3, 2, 4 and reports 3, 0, 4; side down sums
        // the magnitudes 3, 4, 6 and reports 0, 4, 0.
        const double e = side == Side::up ? v : std::fabs(v);
        s.valid_ring[cell] = 1;
        s.delta_ring[cell] = e;
        acc[i] += e;
        ++s.nobs[i];
        const bool shows = side == Side::up ? v > 0.0 : v < 0.0;
        out[i] = s.nobs[i] <= 0 ? kNaN : (shows ? acc[i] : 0.0);
    }
}

// Despite their names `avg_gain` and `avg_loss` hold running sums; the division by the counts
// happens when the result is formed. A NaN in a ring marks a row that added nothing to that side.
struct RsiState {
    double* gain_ring;
    double* loss_ring;
    double* avg_gain;
    double* avg_loss;
    std::int64_t* gain_count;
    std::int64_t* loss_count;
};

// Relative strength of relative changes: each side averaged over its own
// count. A previous value of 0 gives no change (the relative change is
// undefined there), not an infinite one.
inline void rsi_row(const DeltaState& s, const RsiState& r, const double* x, double* out) noexcept {
    for (std::int64_t i = 0; i < s.n; ++i) {
        const std::int64_t cell = s.pos * s.n + i;
        if (s.full()) {
            if (s.valid_ring[cell] == 1) --s.nobs[i];
            const double g = r.gain_ring[cell];
            if (!missing(g)) {
                r.avg_gain[i] -= g;
                --r.gain_count[i];
            }
            const double l = r.loss_ring[cell];
            if (!missing(l)) {
                r.avg_loss[i] -= l;
                --r.loss_count[i];
            }
        }
        // Read here because remember() replaces it further down.
        const double p = s.prev_value[i];
        double change = kNaN;
        if (s.has_prev[i] > 0.5 && !missing(x[i]) && !missing(p) && p != 0.0)
            change = (x[i] - p) / p;
        // At most one side receives a value. A change of exactly 0 leaves both NaN, so it dilutes
        // neither mean, though it still counts in `nobs`.
        double gain = kNaN, loss = kNaN;
        if (!missing(change)) {
            if (change > 0.0)
                gain = change;
            else if (change < 0.0)
                loss = -change;
        }
        r.gain_ring[cell] = gain;
        r.loss_ring[cell] = loss;
        if (!missing(change)) {
            s.valid_ring[cell] = 1;
            ++s.nobs[i];
        } else {
            s.valid_ring[cell] = 0;
        }
        if (!missing(gain)) {
            r.avg_gain[i] += gain;
            ++r.gain_count[i];
        }
        if (!missing(loss)) {
            r.avg_loss[i] += loss;
            ++r.loss_count[i];
        }
        remember(s, i, x[i]);
        double v = kNaN;
        // Both sides need an entry: a window with gains only gives NaN, not 100. Inputs 100, 120,
        // 108 give a gain of 0.2 and a loss of 0.1, so rs = 2 and the result is 100 - 100 / 3,
        // about 66.67.
        if (!missing(x[i]) && r.gain_count[i] > 0 && r.loss_count[i] > 0) {
            const double mean_loss = r.avg_loss[i] / static_cast<double>(r.loss_count[i]);
            // A positive count does not ensure a positive sum after running subtraction, so the
            // divisor is tested itself.
            if (mean_loss > 0.0) {
                const double mean_gain = r.avg_gain[i] / static_cast<double>(r.gain_count[i]);
                const double rs = mean_gain / mean_loss;
                v = 100.0 - 100.0 / (rs + 1.0);
            }
        }
        out[i] = v;
    }
}

// NaN and infinite changes are counted apart from the sum. Once added, an infinity could not be
// subtracted again (inf - inf is NaN), whereas a count recovers as soon as the slot leaves the
// window.
struct TurnoverState {
    double* sum_abs_change;
    std::int64_t* nan_count;
    std::int64_t* inf_count;
};

// |x - p| / |p| with a missing value read as 0; 0 -> 0 is NaN, p == 0 else +inf.
inline double turnover_change(double x, double p) noexcept {
    // A gap thus counts as a move to zero and back: 5, NaN, 5 gives 1 and then +inf.
    const double xf = missing(x) ? 0.0 : x;
    const double pf = missing(p) ? 0.0 : p;
    if (pf == 0.0) return xf == 0.0 ? kNaN : kInf;
    return std::fabs(xf - pf) / std::fabs(pf);
}

inline void turnover_row(const DeltaState& s, const TurnoverState& t, const double* x,
                         double* out) noexcept {
    for (std::int64_t i = 0; i < s.n; ++i) {
        const std::int64_t cell = s.pos * s.n + i;
        if (s.full() && s.valid_ring[cell] == 1) {
            --s.nobs[i];
            const double c = s.delta_ring[cell];
            if (missing(c))
                --t.nan_count[i];
            else if (c == kInf)
                --t.inf_count[i];
            else
                t.sum_abs_change[i] -= c;
        }
        if (s.has_prev[i] > 0.5) {
            const double r = turnover_change(x[i], s.prev_value[i]);
            s.delta_ring[cell] = r;
            // Valid here means that a previous row existed; the change may still be NaN, which
            // `nan_count` tracks.
            s.valid_ring[cell] = 1;
            ++s.nobs[i];
            if (missing(r))
                ++t.nan_count[i];
            else if (r == kInf)
                ++t.inf_count[i];
            else
                t.sum_abs_change[i] += r;
        } else {
            s.delta_ring[cell] = kNaN;
            s.valid_ring[cell] = 0;
        }
        remember(s, i, x[i]);
        double v;
        // NaN takes precedence over infinity, and either one decides the result until it is
        // evicted. Inputs 10, 15, 12 give changes 0.5 and 0.2, hence 0.35 on the third row.
        if (missing(x[i]) || s.nobs[i] <= 0 || t.nan_count[i] > 0)
            v = kNaN;
        else if (t.inf_count[i] > 0)
            v = kInf;
        else
            v = t.sum_abs_change[i] / static_cast<double>(s.nobs[i]);
        out[i] = v;
    }
}

// Rolling count of missing inputs among the rows held.
inline void nulls_row(const double* x, std::uint8_t* valid_ring, std::int64_t* nobs, double* out,
                      std::int64_t n, std::int64_t w, std::int64_t pos,
                      std::int64_t count) noexcept {
    // `count` excludes the current row, so one is added until the ring is full. For 1, NaN, 3 with
    // w = 4 the third row has filled = 3 and nobs = 2, giving 1.
    const std::int64_t filled = count < w ? count + 1 : w;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t cell = pos * n + i;
        if (count == w && valid_ring[cell] == 1) --nobs[i];
        const bool absent = missing(x[i]);
        valid_ring[cell] = absent ? 0 : 1;
        if (absent) {
            out[i] = kNaN;
        } else {
            ++nobs[i];
            out[i] = static_cast<double>(filled - nobs[i]);
        }
    }
}

// The percentage and sum-ratio variants: inputs and changes both windowed.
struct PctState {
    // Inputs and changes have separate validity, because a present input after a gap has no
    // change.
    double* ring;
    std::uint8_t* valid_ring;
    std::int64_t* nobs;
    double* delta_ring;
    std::uint8_t* delta_valid_ring;
    std::int64_t* delta_nobs;
    double* prev_value;
    double* has_prev;
    double* up_count;
    double* down_count;
    double* running_sum;
    double* running_abs_sum;
    std::int64_t n, w, pos, count;
};

inline void pct_row(const PctState& s, const double* x, double* out, std::int32_t kind) noexcept {
    for (std::int64_t i = 0; i < s.n; ++i) {
        const std::int64_t cell = s.pos * s.n + i;
        if (s.count == s.w) {
            if (s.valid_ring[cell] != 0) {
                s.running_sum[i] -= s.ring[cell];
                s.running_abs_sum[i] -= std::fabs(s.ring[cell]);
                --s.nobs[i];
            }
            // A change belongs to the row it ends on, so a full window can hold w changes, the
            // oldest starting from an input already evicted.
            if (s.delta_valid_ring[cell] != 0) {
                const double d = s.delta_ring[cell];
                if (d > 0.0)
                    s.up_count[i] -= 1.0;
                else if (d < 0.0)
                    s.down_count[i] -= 1.0;
                --s.delta_nobs[i];
            }
        }
        const double v = x[i];
        const bool valid = !missing(v);
        double d = kNaN;
        if (s.has_prev[i] > 0.5 && !missing(s.prev_value[i]) && valid) d = v - s.prev_value[i];
        const bool dvalid = !missing(d);
        if (valid) {
            s.ring[cell] = v;
            s.valid_ring[cell] = 1;
            s.running_sum[i] += v;
            s.running_abs_sum[i] += std::fabs(v);
            ++s.nobs[i];
        } else {
            // Zero is only a filler; the cleared validity flag keeps the slot out of the eviction
            // above.
            s.ring[cell] = 0.0;
            s.valid_ring[cell] = 0;
        }
        if (dvalid) {
            s.delta_ring[cell] = d;
            s.delta_valid_ring[cell] = 1;
            if (d > 0.0)
                s.up_count[i] += 1.0;
            else if (d < 0.0)
                s.down_count[i] += 1.0;
            ++s.delta_nobs[i];
        } else {
            s.delta_ring[cell] = 0.0;
            s.delta_valid_ring[cell] = 0;
        }
        s.prev_value[i] = v;
        s.has_prev[i] = 1.0;
        double r = kNaN;
        const std::int64_t nn = s.nobs[i];
        if (valid && nn > 0) {
            const double n_d = static_cast<double>(nn);
            const double u = s.up_count[i], dn = s.down_count[i];
            const double S = s.running_sum[i], A = s.running_abs_sum[i];
            // The sign of the current input selects the side: at most one of P and Q is nonzero,
            // and both are 0 for an input of 0.
            const double P = v > 0.0 ? S : 0.0;
            const double Q = v < 0.0 ? A : 0.0;
            const bool changes = s.delta_nobs[i] > 0;
            switch (kind) {
                case 0:
                    // The divisor is the number of present inputs, not of changes. Inputs 1, 2, 3,
                    // 4 with w = 3 give 2/3 on the third row and 3/3 on the fourth.
                    r = changes ? u / n_d : kNaN;
                    break;
                case 1:
                    r = changes ? dn / n_d : kNaN;
                    break;
                case 2:
                    r = changes ? (u - dn) / n_d : kNaN;
                    break;
                case 3:
                    r = P / A;
                    break;
                case 4:
                    r = Q / A;
                    break;
                case 5:
                    r = P / Q;
                    break;
                case 6:
                    r = P - Q;
                    break;
                case 7:
                    r = (P - Q) / A;
                    break;
                default:
                    r = kNaN;
                    break;
            }
        }
        out[i] = r;
    }
}

}  // namespace brindlecap::ops::rolling::ticks
