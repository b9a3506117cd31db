#pragma once
// Window extremes of two inputs, each over its own valid values, and their
// ratio: one monotonic deque of row numbers per input and column (the front
// is the extreme), or, equivalently, one ascending cache per input and
// column. And the rolling slope, a sum of lagged differences over a ring.
//
// The per-input view (raw rings, flags, sums, counts) is the two-input
// window's. Deque storage is slot-major like the rings: (w, n) row numbers,
// with per-column front, back and size. Every deque index a kernel forms is
// taken modulo w and every size is bounded by w, so a deque that does not
// describe the ring can give a wrong extreme but never an access outside
// its arrays.

#include <cmath>
#include <cstdint>

#include "brindlecap/core/ops/rolling/two_input.hpp"

namespace brindlecap::ops::rolling::extreme {

using two_input::kNaN;
using two_input::missing;

inline std::int64_t wrap(std::int64_t v, std::int64_t w) noexcept {
    const std::int64_t r = v % w;
    return r < 0 ? r + w : r;
}

struct Deque {
    std::int64_t* ts;  // (w, n) row numbers
    std::int32_t* front;
    std::int32_t* back;
    std::int32_t* size;
};

// Whether the deque's back entry (value `back_val`) leaves before `v` enters:
// for the minimum an entry not below the new value, for the maximum one not
// above it (so of equal values only the newest stays).
inline bool dominated(bool minimum, double back_val, double v) noexcept {
    return minimum ? back_val >= v : back_val <= v;
}

// Pushes row number t (value v, column i) after popping the entries it
// dominates; values of older entries are read from `ring`.
inline void push(const Deque& d_in, const double* ring, std::int64_t n, std::int64_t w,
                 std::int64_t i, std::int64_t t, double v, bool minimum) noexcept {
    const Deque d = d_in;  // local: stores cannot move its pointers
    std::int32_t size = d.size[i];
    if (size < 0) size = 0;
    if (size > w) size = (std::int32_t)w;
    std::int64_t back = wrap(d.back[i], w);
    while (size > 0) {
        const std::int64_t j = back == 0 ? w - 1 : back - 1;
        const std::int64_t r = d.ts[j * n + i];
        const double bv = ring[wrap(r, w) * n + i];
        if (!dominated(minimum, bv, v)) break;
        back = j;
        size -= 1;
    }
    if (size == w) {  // only a deque inconsistent with its ring gets here
        d.front[i] = (std::int32_t)wrap(d.front[i] + 1, w);
        size -= 1;
    }
    d.ts[back * n + i] = t;
    d.back[i] = (std::int32_t)((back + 1) % w);
    d.size[i] = size + 1;
}

// Drops the entries whose rows left the window (row number <= t - w).
inline void expire(const Deque& d_in, std::int64_t n, std::int64_t w, std::int64_t i,
                   std::int64_t t) noexcept {
    const Deque d = d_in;  // local: stores cannot move its pointers
    std::int32_t size = d.size[i];
    if (size < 0) size = 0;
    if (size > w) size = (std::int32_t)w;
    std::int64_t front = wrap(d.front[i], w);
    while (size > 0) {
        if (d.ts[front * n + i] > t - w) break;
        front = front + 1 == w ? 0 : front + 1;
        size -= 1;
    }
    d.front[i] = (std::int32_t)front;
    d.size[i] = size;
}

inline double front_value(const Deque& d, const double* ring, std::int64_t n, std::int64_t w,
                          std::int64_t i) noexcept {
    const std::int64_t r = d.ts[wrap(d.front[i], w) * n + i];
    return ring[wrap(r, w) * n + i];
}

struct Side {
    double* raw;
    std::uint8_t* valid;
    double* sum;
    std::int64_t* nobs;
};

// One row of the deque form. `abs_ts` is this row's number; pos its slot.
inline void deque_row(const Side& a_side_in, const Side& b_side, const Deque& da, const Deque& db,
                      const double* a, const double* b, double* out, std::int64_t n, std::int64_t w,
                      std::int64_t pos, std::int64_t count, std::int64_t abs_ts,
                      bool minimum) noexcept {
    const Side a_side = a_side_in;  // local: stores cannot move its pointers
    const bool full = count == w;
    const std::int64_t base = pos * n;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t c = base + i;
        if (full) {
            for (const Side* s : {&a_side, &b_side}) {
                if (s->valid[c]) {
                    s->sum[i] -= s->raw[c];
                    s->nobs[i] -= 1;
                }
            }
        }
        expire(da, n, w, i, abs_ts);
        expire(db, n, w, i, abs_ts);
        const double x = a[i], y = b[i];
        const Side* sides[2] = {&a_side, &b_side};
        const Deque* deques[2] = {&da, &db};
        const double vals[2] = {x, y};
        for (int k = 0; k < 2; ++k) {
            const Side& s = *sides[k];
            const double v = vals[k];
            if (missing(v)) {
                s.raw[c] = 0.0;
                s.valid[c] = 0;
            } else {
                s.raw[c] = v;
                s.valid[c] = 1;
                s.sum[i] += v;
                s.nobs[i] += 1;
                push(*deques[k], s.raw, n, w, i, abs_ts, v, minimum);
            }
        }
        if (a_side.nobs[i] < 1 || b_side.nobs[i] < 1 || missing(x) || missing(y) ||
            da.size[i] <= 0 || db.size[i] <= 0) {
            out[i] = kNaN;
            continue;
        }
        const double den = front_value(db, b_side.raw, n, w, i);
        out[i] = den == 0.0 ? kNaN : front_value(da, a_side.raw, n, w, i) / den;
    }
}

struct Cache {
    double* rows;  // (n, w)
    std::int64_t* len;
};

// One row of the sorted form: the same window, the extremes read from the
// ends of ascending caches.
inline void sorted_row(const Side& a_side_in, const Side& b_side, const Cache& ca, const Cache& cb,
                       const double* a, const double* b, double* out, std::int64_t n,
                       std::int64_t w, std::int64_t pos, std::int64_t count,
                       bool minimum) noexcept {
    const Side a_side = a_side_in;  // local: stores cannot move its pointers
    const bool full = count == w;
    const std::int64_t base = pos * n;
    const Side* sides[2] = {&a_side, &b_side};
    const Cache* caches[2] = {&ca, &cb};
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t c = base + i;
        const double vals[2] = {a[i], b[i]};
        for (int k = 0; k < 2; ++k) {
            const Side& s = *sides[k];
            double* row = caches[k]->rows + i * w;
            if (full && s.valid[c]) {
                s.sum[i] -= s.raw[c];
                s.nobs[i] -= 1;
                two_input::sorted_remove(row, caches[k]->len[i], w, s.raw[c]);
            }
        }
        for (int k = 0; k < 2; ++k) {
            const Side& s = *sides[k];
            double* row = caches[k]->rows + i * w;
            const double v = vals[k];
            if (missing(v)) {
                s.raw[c] = 0.0;
                s.valid[c] = 0;
            } else {
                s.raw[c] = v;
                s.valid[c] = 1;
                s.sum[i] += v;
                s.nobs[i] += 1;
                two_input::sorted_insert(row, caches[k]->len[i], w, v);
            }
        }
        const std::int64_t la = two_input::held(ca.len[i], w);
        const std::int64_t lb = two_input::held(cb.len[i], w);
        if (a_side.nobs[i] < 1 || b_side.nobs[i] < 1 || missing(a[i]) || missing(b[i]) || la < 1 ||
            lb < 1) {
            out[i] = kNaN;
            continue;
        }
        const double num = minimum ? ca.rows[i * w] : ca.rows[i * w + la - 1];
        const double den = minimum ? cb.rows[i * w] : cb.rows[i * w + lb - 1];
        out[i] = den == 0.0 ? kNaN : num / den;
    }
}

// The rolling slope: sum over the lags held of (x - x_lag) * (1 / lag), a
// missing lag contributing nothing, then the current row enters the ring.
inline void slope_row(const double* x, double* ring, std::uint8_t* valid,
                      const double* reciprocal_lags, double* out, std::int64_t n, std::int64_t w,
                      std::int64_t pos, std::int64_t count) noexcept {
    for (std::int64_t j = 0; j < n; ++j) out[j] = 0.0;
    const std::int64_t lags = count < w ? count : w;
    for (std::int64_t i = 1; i <= lags; ++i) {
        const double r = reciprocal_lags[i - 1];
        const std::int64_t s = (w + pos - i) % w;
        const double* rr = ring + s * n;
        const std::uint8_t* vr = valid + s * n;
        for (std::int64_t j = 0; j < n; ++j) out[j] = out[j] + ((x[j] - rr[j]) * r) * (double)vr[j];
    }
    double* cur = ring + pos * n;
    std::uint8_t* cv = valid + pos * n;
    for (std::int64_t j = 0; j < n; ++j) {
        if (missing(x[j])) {
            out[j] = kNaN;
            cur[j] = 0.0;
            cv[j] = 0;
        } else {
            cur[j] = x[j];
            cv[j] = 1;
        }
    }
}

}  // namespace brindlecap::ops::rolling::extreme
