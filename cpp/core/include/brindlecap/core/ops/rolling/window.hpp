#pragma once
// The streaming window engine, written once: a (W, N) value ring with a
// validity ring, per-column valid counts, and the eviction-then-admission
// update of every column's running accumulators. A family adds only its
// accumulators (what a value adds and removes) and its per-column finish.
//
// Order of one column's update (it fixes every rounding):
//   1. on a full ring, a valid slot's old value is evicted from each
//      accumulator, and the count drops; a count that reaches 0 leaves the
//      accumulators at exactly 0.0 (an empty window sums to nothing);
//   2. a present value is stored in the slot, flagged and admitted; a missing
//      one (NaN, read from its bits) only clears the flag;
//   3. an accumulator that is no longer finite (an overflow in the window) is
//      recomputed from the valid slots, oldest first, so that it recovers once
//      the offending value has left;
//   4. the family's finish writes the column's output.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brindlecap::ops::rolling {

// Any NaN, by its bits (exponent all ones, fraction non-zero); infinities are
// values.
inline bool missing(double v) noexcept {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u & 0x7fffffffffffffffULL) > 0x7ff0000000000000ULL;
}

// The views of one row of a window of K accumulators. Every pointer is the
// instance's own array; the caller has checked their sizes (rings of w * n,
// counts and accumulators of n) and 0 <= pos < w, 0 <= count <= w.
template <std::size_t K>
struct Window {
    double* ring;         // slot s of column i at s * n + i
    std::uint8_t* valid;  // same layout, 1 where the slot counts
    std::int64_t* nobs;   // valid slots per column
    std::array<double*, K> acc;
    std::int64_t n;      // columns (also the rings' row length)
    std::int64_t w;      // window length in rows
    std::int64_t pos;    // the slot of this row
    std::int64_t count;  // rows held before this row
};

// Accumulator families provide:
//   static constexpr std::size_t K;
//   static void admit(const std::array<double*, K>& acc, std::int64_t i, double v) noexcept;
//   static void evict(const std::array<double*, K>& acc, std::int64_t i, double v) noexcept;

template <std::size_t K>
inline bool all_finite(const std::array<double*, K>& acc, std::int64_t i) noexcept {
    bool ok = true;
    for (std::size_t k = 0; k < K; ++k) ok &= std::isfinite(acc[k][i]);
    return ok;
}

template <std::size_t K>
inline void clear(const std::array<double*, K>& acc, std::int64_t i) noexcept {
    for (std::size_t k = 0; k < K; ++k) acc[k][i] = 0.0;
}

// Recomputes column i's accumulators from its valid slots, oldest first,
// after this row's update (the window then holds min(count + 1, w) rows).
template <class Acc>
void recompute(const Window<Acc::K>& s, std::int64_t i) noexcept {
    clear(s.acc, i);
    const std::int64_t held = s.count < s.w ? s.count + 1 : s.w;
    std::int64_t slot = (s.pos + 1 - held + s.w) % s.w;
    for (std::int64_t k = 0; k < held; ++k) {
        const std::int64_t cell = slot * s.n + i;
        if (s.valid[cell]) Acc::admit(s.acc, i, s.ring[cell]);
        slot = slot + 1 == s.w ? 0 : slot + 1;
    }
}

template <class Acc, bool Full, class Finish>
void update_columns(const Window<Acc::K>& s, const double* x, double* out,
                    Finish&& finish) noexcept {
    double* ring = s.ring + s.pos * s.n;
    std::uint8_t* valid = s.valid + s.pos * s.n;
    for (std::int64_t i = 0; i < s.n; ++i) {
        if constexpr (Full) {
            if (valid[i]) {
                Acc::evict(s.acc, i, ring[i]);
                if (--s.nobs[i] == 0) clear(s.acc, i);
            }
        }
        const double v = x[i];
        const bool absent = missing(v);
        if (absent) {
            valid[i] = 0;
        } else {
            ring[i] = v;
            valid[i] = 1;
            Acc::admit(s.acc, i, v);
            ++s.nobs[i];
        }
        if (!all_finite(s.acc, i)) recompute<Acc>(s, i);
        out[i] = finish(i, v, absent, s.nobs[i]);
    }
}

// One row: every column updated and finished (`finish(i, x_i, missing,
// nobs_i)` returns the output of column i). The full-window test is made once.
template <class Acc, class Finish>
void update_row(const Window<Acc::K>& s, const double* x, double* out, Finish&& finish) noexcept {
    if (s.count == s.w) {
        update_columns<Acc, true>(s, x, out, finish);
    } else {
        update_columns<Acc, false>(s, x, out, finish);
    }
}

// The window advance after a row: head grows without bound, count saturates.
inline void advance(std::int64_t& head, std::int64_t& count, std::int64_t w) noexcept {
    head += 1;
    count = count + 1 < w ? count + 1 : w;
}

// The slot of the next row.
inline std::int64_t slot_of(std::int64_t head, std::int64_t w) noexcept { return head % w; }

}  // namespace brindlecap::ops::rolling
