#pragma once
// Monotonic deques of row timestamps over a (W, N) value ring, written once:
// per column an increasing deque (window minimum at its front) and a
// decreasing one (window maximum at its front), each a circular buffer of W
// slots in the column of a (W, N) timestamp matrix. Amortised constant work
// per column and row: every timestamp enters and leaves each deque once.
//
// Missing values are stored in the ring and counted but never enter a deque,
// so a front is the extreme of the window's present values, and among equal
// extremes the most recent row (equal values are dropped from the back).

#include <cstdint>
#include <limits>

#include "brindlecap/core/ops/rolling/window.hpp"

namespace brindlecap::ops::rolling::deque {

// One deque's storage: the timestamp matrix and per-column front (oldest
// slot), back (next slot) and size.
struct Side {
    std::int64_t* ts;
    std::int32_t* front;
    std::int32_t* back;
    std::int32_t* size;
};

// The views of one row; the caller has checked every size (matrices w * n,
// vectors n), 0 <= pos < w, and every restored deque (see `deque_is_sound`).
struct Deques {
    double* ring;
    std::uint8_t* nan_ring;
    double* nan_count;
    std::int64_t* per_inst_count;
    Side min;
    Side max;
    std::int64_t n, w, pos, abs_ts, count;
};

// k reduced into [0, w) also for negative k: a slot or timestamp that a
// caller damaged in place can give a wrong answer but never an index outside
// the arrays.
inline std::int64_t wrap(std::int64_t k, std::int64_t w) noexcept {
    if ((std::uint64_t)k < (std::uint64_t)w) return k;  // the usual case: no division
    const std::int64_t r = k % w;
    return r < 0 ? r + w : r;
}

// The ring row of timestamp t, given the row `pos` of timestamp `now`: for a
// timestamp of the window it is found by a subtraction, without a division.
inline std::int64_t ring_row(std::int64_t t, std::int64_t now, std::int64_t pos,
                             std::int64_t w) noexcept {
    // Unsigned, so that a damaged timestamp cannot overflow the subtraction.
    const std::uint64_t back = (std::uint64_t)now - (std::uint64_t)t;
    if (back < (std::uint64_t)w) {
        const std::int64_t r = pos - (std::int64_t)back;
        return r + (w & (r >> 63));  // plus w when negative, without a branch
    }
    return wrap(t, w);
}

// The slots after and before slot k of a deque, for k in [0, w): a compare
// and a select, no division.
inline std::int64_t next_slot(std::int64_t k, std::int64_t w) noexcept {
    return k + 1 == w ? 0 : k + 1;
}
inline std::int64_t prev_slot(std::int64_t k, std::int64_t w) noexcept {
    return k == 0 ? w - 1 : k - 1;
}

// One deque's update for column i: expiry from the front, then, for a
// present value, pops from the back and the push. Every slot is reduced into
// [0, w) once when read from the arrays and stepped without a division after
// that; the column's slots are one row stride (n) apart.
template <bool is_min>
inline void push(const Deques& d, const Side& q, std::int64_t i, double v, bool absent) noexcept {
    const std::int64_t w = d.w, n = d.n;
    std::int64_t* ts = q.ts + i;
    const double* ring = d.ring + i;
    std::int64_t size = q.size[i];
    // Expiry first: whatever remains is younger than W rows, so the buffer
    // has room and every remaining ring row still holds its own value.
    const std::int64_t oldest = d.abs_ts - w;
    if (size > 0 && ts[wrap(q.front[i], w) * n] <= oldest) {
        std::int64_t f = wrap(q.front[i], w);
        do {
            f = next_slot(f, w);
            size -= 1;
        } while (size > 0 && ts[f * n] <= oldest);
        q.front[i] = (std::int32_t)f;
    }
    if (!absent) {
        std::int64_t b = wrap(q.back[i], w);
        while (size > 0) {
            const std::int64_t u = prev_slot(b, w);
            const double prior = ring[ring_row(ts[u * n], d.abs_ts, d.pos, w) * n];
            if (!(is_min ? v <= prior : v >= prior)) break;
            b = u;
            size -= 1;
        }
        ts[b * n] = d.abs_ts;
        q.back[i] = (std::int32_t)next_slot(b, w);
        size += 1;
    }
    q.size[i] = (std::int32_t)size;
}

// The row's scalars, by value, so that no store into the deques can be taken
// to change them.
struct RowAt {
    std::int64_t n, w, pos, now;
};

// One deque's update for column i as `push` makes it, in fewer steps: the
// slots, size and row scalars held in registers and stored once, at most one
// entry expiring, and the ring row of an entry found from `base` (the
// timestamp of ring row 0 in the current pass over the ring: the row of t is
// t - base, plus w when that is negative, the same row as ring_row gives for
// any t from base - w to base + w). A deque that does not fit (a slot or size
// out of range, a second expiry, an entry stamped further away: only a deque
// damaged in place) is left unchanged and false returned, for `push`.
//
// `last` is the column's value in the ring row of timestamp now - 1 (read
// after this row's value was stored): the entry at the back is usually that
// row's, and its comparison then waits for no load through the stamps.
template <bool is_min>
[[gnu::always_inline]] inline bool push_usual(const Side q, const double* ring, const RowAt at,
                                              std::int64_t i, double v, bool absent,
                                              double last) noexcept {
    const std::int64_t w = at.w, n = at.n;
    std::int64_t size = q.size[i], front = q.front[i], back = q.back[i];
    if ((std::uint64_t)size > (std::uint64_t)w || (std::uint64_t)front >= (std::uint64_t)w ||
        (std::uint64_t)back >= (std::uint64_t)w)
        return false;
    const std::int64_t* ts = q.ts + i;
    const std::int64_t oldest = at.now - w;
    if (size > 0 && ts[front * n] <= oldest) {
        front = next_slot(front, w);
        size -= 1;
        if (size > 0 && ts[front * n] <= oldest) return false;
    }
    if (!absent) {
        const std::int64_t base = at.now - at.pos;
        // The value of the entry stamped t; false when t lies outside the
        // window (only a deque damaged in place).
        auto value_of = [&](std::int64_t t, double& prior) {
            // Unsigned, so that a damaged timestamp cannot overflow.
            std::int64_t r = (std::int64_t)((std::uint64_t)t - (std::uint64_t)base);
            r += w & (r >> 63);
            if ((std::uint64_t)r >= (std::uint64_t)w) return false;
            prior = ring[r * n + i];
            return true;
        };
        auto pops = [v](double prior) { return is_min ? v <= prior : v >= prior; };
        if (size > 0) {
            // The first candidate: usually the previous row's entry, whose
            // value is at hand.
            std::int64_t u = prev_slot(back, w);
            const std::int64_t t = ts[u * n];
            double prior = last;
            if (t != at.now - 1) [[unlikely]] {
                if (!value_of(t, prior)) return false;
            }
            while (pops(prior)) {
                back = u;
                size -= 1;
                if (size == 0) break;
                u = prev_slot(back, w);
                if (!value_of(ts[u * n], prior)) return false;
            }
        }
        q.ts[back * n + i] = at.now;
        back = next_slot(back, w);
        size += 1;
    }
    q.front[i] = (std::int32_t)front;
    q.back[i] = (std::int32_t)back;
    q.size[i] = (std::int32_t)size;
    return true;
}

enum class Output {
    min,
    max,
    drawdown,
    argmax_distance,
    argmin_distance,
    minmax_rescale,
    signed_minmax_rescale,
    position_ratio,
    position_delta,
};

// Column i's output from the deque fronts (after the column's update).
// `current_ts` is the timestamp of the row just taken in, `now_row` its ring
// row; `ring` may be null for the outputs that read no value.
template <Output what>
[[gnu::always_inline]] inline double output_at(const double* ring, const Side& mn, const Side& mx,
                                               double v, std::int64_t i, std::int64_t n,
                                               std::int64_t w, std::int64_t current_ts,
                                               std::int64_t now_row) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr bool need_min =
        what != Output::max && what != Output::drawdown && what != Output::argmax_distance;
    constexpr bool need_max = what != Output::min && what != Output::argmin_distance;
    if (missing(v) || (need_min && mn.size[i] <= 0) || (need_max && mx.size[i] <= 0)) return nan;
    const std::int64_t t_min = need_min ? mn.ts[wrap(mn.front[i], w) * n + i] : 0;
    const std::int64_t t_max = need_max ? mx.ts[wrap(mx.front[i], w) * n + i] : 0;
    const double lo =
        need_min && ring ? ring[ring_row(t_min, current_ts, now_row, w) * n + i] : 0.0;
    const double hi =
        need_max && ring ? ring[ring_row(t_max, current_ts, now_row, w) * n + i] : 0.0;
    double o = nan;
    switch (what) {
        case Output::min:
            o = lo;
            break;
        case Output::max:
            o = hi;
            break;
        case Output::drawdown:
            if (hi != 0.0) o = (v - hi) / hi;
            break;
        case Output::argmax_distance:
            o = (double)(current_ts - t_max);
            break;
        case Output::argmin_distance:
            o = (double)(current_ts - t_min);
            break;
        case Output::minmax_rescale:
        case Output::signed_minmax_rescale: {
            const double r = hi - lo;
            if (r != 0.0) {
                const double q = (v - lo) / r;
                o = what == Output::minmax_rescale ? q : (q + q) - 1.0;
            }
            break;
        }
        case Output::position_ratio:
        case Output::position_delta: {
            const double d_min = (double)(current_ts - t_min + 1);
            const double d_max = (double)(current_ts - t_max + 1);
            if (what == Output::position_delta) {
                o = d_min - d_max;
            } else if (d_max != 0.0) {
                o = d_min / d_max;
            }
            break;
        }
    }
    return o;
}

template <Output what>
void output_cols(const double* ring, const Side& mn, const Side& mx, const double* x, double* out,
                 std::int64_t n, std::int64_t w, std::int64_t current_ts) noexcept {
    const std::int64_t now_row = wrap(current_ts, w);
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = output_at<what>(ring, mn, mx, x[i], i, n, w, current_ts, now_row);
}

// One row's outputs from the deque fronts (after the row's update).
// `current_ts` is the timestamp of the row just taken in.
inline void output_row(Output what, const double* ring, const Side& mn, const Side& mx,
                       const double* x, double* out, std::int64_t n, std::int64_t w,
                       std::int64_t current_ts) noexcept {
    switch (what) {
#define BRINDLECAP_DEQUE_OUTPUT(o)                                      \
    case Output::o:                                                     \
        output_cols<Output::o>(ring, mn, mx, x, out, n, w, current_ts); \
        break;
        BRINDLECAP_DEQUE_OUTPUT(min)
        BRINDLECAP_DEQUE_OUTPUT(max)
        BRINDLECAP_DEQUE_OUTPUT(drawdown)
        BRINDLECAP_DEQUE_OUTPUT(argmax_distance)
        BRINDLECAP_DEQUE_OUTPUT(argmin_distance)
        BRINDLECAP_DEQUE_OUTPUT(minmax_rescale)
        BRINDLECAP_DEQUE_OUTPUT(signed_minmax_rescale)
        BRINDLECAP_DEQUE_OUTPUT(position_ratio)
        BRINDLECAP_DEQUE_OUTPUT(position_delta)
#undef BRINDLECAP_DEQUE_OUTPUT
    }
}

// The row taken into the ring and both deques, column by column. What the
// loop reads of `d` is copied first: no store into the arrays can then be
// taken to change it, and it stays in registers.
inline void update_row(const Deques& d, const double* x) noexcept {
    const RowAt at{d.n, d.w, d.pos, d.abs_ts};
    const Side mn = d.min, mx = d.max;
    const double* const whole_ring = d.ring;
    double* ring = d.ring + at.pos * at.n;
    const double* last_row = d.ring + prev_slot(at.pos, at.w) * at.n;
    std::uint8_t* flags = d.nan_ring + at.pos * at.n;
    double* nan_count = d.nan_count;
    std::int64_t* per_inst_count = d.per_inst_count;
    const bool full = d.count == at.w;
    for (std::int64_t i = 0; i < at.n; ++i) {
        if (full && flags[i] != 0) nan_count[i] -= 1.0;
        const double v = x[i];
        const bool absent = missing(v);
        if (absent) nan_count[i] += 1.0;
        ring[i] = v;
        flags[i] = absent ? 1 : 0;
        per_inst_count[i] += per_inst_count[i] < at.w ? 1 : 0;
        const double last = last_row[i];
        if (!push_usual<true>(mn, whole_ring, at, i, v, absent, last))
            push<true>(d, d.min, i, v, absent);
        if (!push_usual<false>(mx, whole_ring, at, i, v, absent, last))
            push<false>(d, d.max, i, v, absent);
    }
}

// The timestamp at the front of column i's deque, or -1 when it is empty.
inline std::int64_t front_ts(const Side& q, std::int64_t i, std::int64_t n,
                             std::int64_t w) noexcept {
    if (q.size[i] <= 0) return -1;
    return q.ts[wrap(q.front[i], w) * n + i];
}

// Whether one restored deque of column i can be walked safely and means what
// it must: front, back in [0, w), 0 <= size <= w, back = front + size (mod w),
// timestamps strictly increasing and within the last w rows before `head`,
// their values present, and strictly monotone (increasing for the minimum).
inline bool deque_is_sound(const Side& q, const double* ring, std::int64_t i, std::int64_t n,
                           std::int64_t w, std::int64_t head, bool is_min) noexcept {
    const std::int64_t f = q.front[i], b = q.back[i], sz = q.size[i];
    if (f < 0 || f >= w || b < 0 || b >= w || sz < 0 || sz > w) return false;
    if ((f + sz) % w != b && !(sz == w && f == b)) return false;
    std::int64_t prev = -1;
    double prev_v = 0.0;
    for (std::int64_t k = 0; k < sz; ++k) {
        const std::int64_t t = q.ts[((f + k) % w) * n + i];
        if (t < 0 || t >= head || t <= head - 1 - w || t <= prev) return false;
        const double v = ring[(t % w) * n + i];
        if (missing(v)) return false;
        if (k > 0 && (is_min ? !(v > prev_v) : !(v < prev_v))) return false;
        prev = t;
        prev_v = v;
    }
    return true;
}

}  // namespace brindlecap::ops::rolling::deque
