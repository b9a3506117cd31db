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

// Accumulator families provide (`when` false: the accumulators keep their
// bits, so the update has no branch):
//   static constexpr std::size_t K;
//   static void admit(const std::array<double*, K>& acc, std::int64_t i, double v, bool when);
//   static void evict(const std::array<double*, K>& acc, std::int64_t i, double v, bool when);

template <std::size_t K>
inline bool all_finite(const std::array<double*, K>& acc, std::int64_t i) noexcept {
    bool ok = true;
    for (std::size_t k = 0; k < K; ++k) ok &= std::fabs(acc[k][i]) < HUGE_VAL;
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
        Acc::admit(s.acc, i, s.ring[cell], s.valid[cell] != 0);
        slot = slot + 1 == s.w ? 0 : slot + 1;
    }
}

// Families whose missing slots hold 0.0 (the others keep the slot's old
// value, which is never read) declare `static constexpr bool clears_missing_slots = true`.
template <class Acc>
constexpr bool clears_missing_slots() {
    if constexpr (requires { Acc::clears_missing_slots; }) {
        return Acc::clears_missing_slots;
    } else {
        return false;
    }
}

// `take ? a : b` without a branch (both are computed): the column loop has
// no data-dependent branch, so missing values in random places cost nothing.
inline double pick(bool take, double a, double b) noexcept { return take ? a : b; }

template <class Acc, bool Full, class Finish>
void update_columns(const Window<Acc::K>& s, const double* __restrict x, double* __restrict out,
                    Finish&& finish) noexcept {
    double* __restrict ring = s.ring + s.pos * s.n;
    std::uint8_t* __restrict valid = s.valid + s.pos * s.n;
    std::int64_t* __restrict nobs = s.nobs;
    bool recover = false;
    for (std::int64_t i = 0; i < s.n; ++i) {
        std::int64_t count = nobs[i];
        if constexpr (Full) {
            const bool leaves = valid[i] != 0;
            Acc::evict(s.acc, i, ring[i], leaves);
            count -= leaves ? 1 : 0;
            // An empty window sums to exactly nothing: no rounding residue.
            for (std::size_t k = 0; k < Acc::K; ++k)
                s.acc[k][i] = pick(count == 0, 0.0, s.acc[k][i]);
        }
        const double v = x[i];
        const bool absent = missing(v);
        ring[i] = pick(absent, clears_missing_slots<Acc>() ? 0.0 : ring[i], v);
        valid[i] = absent ? 0 : 1;
        Acc::admit(s.acc, i, v, !absent);
        count += absent ? 0 : 1;
        nobs[i] = count;
        recover |= !all_finite(s.acc, i);
        out[i] = finish(i, v, absent, count);
    }
    if (!recover) return;
    // Rare: an accumulator overflowed (or held an overflow that has now
    // left). Recompute those columns from their valid slots and finish again.
    for (std::int64_t i = 0; i < s.n; ++i) {
        if (all_finite(s.acc, i)) continue;
        recompute<Acc>(s, i);
        const double v = x[i];
        out[i] = finish(i, v, missing(v), nobs[i]);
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
