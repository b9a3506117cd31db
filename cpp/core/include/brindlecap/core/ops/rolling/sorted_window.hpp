#pragma once
// The sorted window, written once: per column a time-aligned ring of the last
// W inputs (NaN included, so the value that leaves is known when it leaves)
// and an ascending run of the window's valid values, so that every order
// statistic reads its answer by index or by one binary search.
//
// A row's update per column: on a full window a valid slot's old value is
// removed from the run (one copy of it), the new value is written to the
// slot, and a present value is inserted before its equals. The places come
// from counting the run's entries below the leaving and the new value in one
// pass (vector compares, no branch on the data); when a present value
// replaces a valid one, both moves are one: the entries between the two
// places shift by one slot. The row's kernel computes each column's
// statistic while its run is still in cache, with four values a step where
// the processor has AVX2; there, a run of five entries or more is rewritten
// in one pass of four-entry blocks without counting and without a branch on
// where the new value lies against the leaving one (see replace_pass); the
// statistics of the new value's place count it in the old run first.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include "brindlecap/core/ops/rolling/window.hpp"

namespace brindlecap::ops::rolling::sorted {

// The views of one row. Every pointer is the instance's own array, checked by
// the caller: ring and valid of w * n, sorted of n * cap with cap > w, lens
// of n with 0 <= lens[i] <= count <= w, 0 <= pos < w.
struct Runs {
    double* ring;         // slot s of column i at s * n + i
    std::uint8_t* valid;  // 1 where the slot holds a present value
    double* sorted;       // column i's run at i * cap, first lens[i] entries
    std::int64_t* lens;
    std::int64_t n;      // columns
    std::int64_t w;      // window length in rows
    std::int64_t cap;    // run capacity (w + 1)
    std::int64_t pos;    // the slot of this row
    std::int64_t count;  // rows held before this row
};

// The first index whose entry is not less than v: also the number of entries
// strictly below v. The halving depends on n alone and each step is a
// conditional move, so a search costs no mispredicted branch.
inline std::int64_t lower_bound(const double* r, std::int64_t n, double v) noexcept {
    if (n <= 0) return 0;
    const double* b = r;
    while (n > 1) {
        const std::int64_t half = n >> 1;
        b = b[half] < v ? b + half : b;
        n -= half;
    }
    return (b - r) + (*b < v ? 1 : 0);
}

// Drops the entry at p, 0 <= p < n.
inline void erase_at(double* r, std::int64_t& n, std::int64_t p) noexcept {
    if (p < n - 1) std::memmove(r + p, r + p + 1, sizeof(double) * (std::size_t)(n - 1 - p));
    n -= 1;
}

// Puts v at p, 0 <= p <= n < capacity, the entries from p on one slot up.
inline void insert_at(double* r, std::int64_t& n, std::int64_t p, double v) noexcept {
    if (p < n) std::memmove(r + p + 1, r + p, sizeof(double) * (std::size_t)(n - p));
    r[p] = v;
    n += 1;
}

// Removes one copy of v (the first entry not less than it); nothing when no
// entry is.
inline void remove(double* r, std::int64_t& n, double v) noexcept {
    const std::int64_t p = lower_bound(r, n, v);
    if (p < n) erase_at(r, n, p);
}

// Inserts v before its equals. A full run (which valid state never holds)
// takes nothing rather than write past its capacity.
inline void insert(double* r, std::int64_t& n, std::int64_t cap, double v) noexcept {
    if (n < cap) insert_at(r, n, lower_bound(r, n, v), v);
}

// The number of entries of r[0, len) below a and below b, L entries a step.
// Counting over an ascending run gives what a binary search would (the first
// entry not below the value) with no load depending on the one before; and,
// as the search's, both counts stay within 0 to len whatever a run holds.
#if defined(__GNUC__)
template <int L>
struct Lanes;  // L doubles, and L 64-bit flags, in one register
template <>
struct Lanes<2> {
    typedef double Values __attribute__((vector_size(16)));
    typedef std::int64_t Flags __attribute__((vector_size(16)));
};
template <>
struct Lanes<4> {
    typedef double Values __attribute__((vector_size(32)));
    typedef std::int64_t Flags __attribute__((vector_size(32)));
};
#endif

template <int L>
inline void count_below(const double* r, std::int64_t len, double a, double b,
                        std::int64_t& below_a, std::int64_t& below_b) noexcept {
    std::int64_t ca = 0, cb = 0, j = 0;
#if defined(__GNUC__)
    using Values = typename Lanes<L>::Values;
    using Flags = typename Lanes<L>::Flags;
    const Values va = Values{} + a, vb = Values{} + b;
    Flags sa = {}, sb = {};
    for (; j + L <= len; j += L) {
        Values e;
        std::memcpy(&e, r + j, sizeof e);
        sa -= e < va;  // a true comparison is all ones: -1
        sb -= e < vb;
    }
    for (int l = 0; l < L; ++l) {
        ca += sa[l];
        cb += sb[l];
    }
#endif
    for (; j < len; ++j) {
        ca += r[j] < a ? 1 : 0;
        cb += r[j] < b ? 1 : 0;
    }
    below_a = ca;
    below_b = cb;
}

// One column's update, where p and c count the run's entries below the
// leaving and the new value; returns the index where a present value went,
// -1 when it was not inserted (missing, or a full run).
//
// When a present value replaces a valid one, the run ends exactly as removing
// the leaving entry (at p) and inserting v before its equals would, in one
// move: v's place is d = c, less one when the entry at p is below v (it has
// left); the entries between p and d shift one slot towards p.
inline std::int64_t update_counted(const Runs& s, double* ring, std::uint8_t* valid, std::int64_t i,
                                   double v, std::int64_t p, std::int64_t c) noexcept {
    double* run = s.sorted + i * s.cap;
    std::int64_t len = s.lens[i];
    const bool present = !missing(v);
    const bool leaves = s.count == s.w && valid[i] != 0 && p < len;
    std::int64_t at = -1;
    if (leaves && present) {
        // c > 0 whenever the entry at p is below v in an ascending run; the
        // test keeps d inside the run whatever a damaged one holds.
        const std::int64_t d = c - (c > 0 && run[p] < v ? 1 : 0);
        const std::int64_t lo = d < p ? d : p, k = d < p ? p - d : d - p;
        std::memmove(run + lo + (d < p ? 1 : 0), run + lo + (d > p ? 1 : 0),
                     sizeof(double) * (std::size_t)k);
        run[d] = v;
        at = d;
    } else {
        if (leaves) erase_at(run, len, p);
        if (present && len < s.cap) {
            at = c;
            insert_at(run, len, at, v);
        }
    }
    ring[i] = v;
    valid[i] = present ? 1 : 0;
    s.lens[i] = len;
    return at;
}

// Runs up to this length are counted; longer ones are searched, where
// reading every entry would cost more than the move.
inline constexpr std::int64_t kCountedRun = 256;

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Rewriting a run in place where the processor has AVX2, ending exactly as
// update_counted does (the first entry not below a leaving value o removed, a
// present value v inserted before its equals) but with no count, no move of
// variable length and no branch on where v lies against o: each entry's new
// value is chosen from the old run by comparisons alone, four entries a step.
//
// Removing o first gives the run x[j] = a < o ? a : b (a = r[j], b its
// successor); inserting v into x then gives, at j,
//   min(x[j], max(v, x[j - 1]))          (x[-1] = -inf)
// since below v's place both x[j] and x[j - 1] are below v, at its place
// x[j - 1] is below v and x[j] is not, and past it x[j - 1] is not below v
// and x[j] is not below x[j - 1]. min and max return their second operand on
// equal numbers (0.0 and -0.0), which is exactly the entry the move puts
// there: v at its place, x[j - 1] past it. Nothing leaving is o = +inf (it
// removes the appended +inf, or an equal +inf entry); nothing entering is
// v = +inf (min(x, +inf) is x).
//
// A pass covers entries [0, n), n >= 5: the run, with one appended +inf slot
// when a value arrives alone. Its last block, at n - 4, is computed from the
// old run first and stored last, so every other block reads old entries only
// (x[j - 1] is carried from the block before, in registers: lane 0 of that
// block rotated, the only lane the blend takes). The last entry's successor
// is +inf, or the entry itself when a value leaves alone (the move leaves
// that slot as it was).
__attribute__((target("avx2"))) inline __m256d replace_block(__m256d a, __m256d b, __m256d before,
                                                             __m256d vo, __m256d vv,
                                                             __m256d& rot) noexcept {
    const __m256d x = _mm256_blendv_pd(b, a, _mm256_cmp_pd(a, vo, _CMP_LT_OQ));
    rot = _mm256_permute4x64_pd(x, _MM_SHUFFLE(2, 1, 0, 3));
    return _mm256_min_pd(x, _mm256_max_pd(vv, _mm256_blend_pd(rot, before, 0x1)));
}

__attribute__((target("avx2"))) inline void replace_pass(double* r, std::int64_t n, double o,
                                                         double v, bool appended,
                                                         bool removing) noexcept {
    const __m256d vo = _mm256_set1_pd(o), vv = _mm256_set1_pd(v), inf = _mm256_set1_pd(HUGE_VAL);
    const std::int64_t e = n - 4;
    __m256d a_end = _mm256_loadu_pd(r + e);
    if (appended) a_end = _mm256_blend_pd(a_end, inf, 0x8);
    const __m256d last = removing ? a_end : inf;
    const __m256d b_end =
        _mm256_blend_pd(_mm256_permute4x64_pd(a_end, _MM_SHUFFLE(3, 3, 2, 1)), last, 0x8);
    // x[e - 1], in lane 0, from the old entries at e - 1 and e.
    const __m256d p_end = _mm256_loadu_pd(r + e - 1);
    const __m256d x_before = _mm256_blendv_pd(a_end, p_end, _mm256_cmp_pd(p_end, vo, _CMP_LT_OQ));
    __m256d rot;
    const __m256d end = replace_block(a_end, b_end, x_before, vo, vv, rot);
    // Two blocks a step; the second never starts past e (its entries are
    // then the last block's, stored again after it).
    __m256d carry = _mm256_set1_pd(-HUGE_VAL);
    for (std::int64_t j = 0; j + 4 < n; j += 8) {
        const std::int64_t k = j + 4 < e ? j + 4 : e;
        const __m256d a0 = _mm256_loadu_pd(r + j), b0 = _mm256_loadu_pd(r + j + 1);
        const __m256d a1 = _mm256_loadu_pd(r + k), b1 = _mm256_loadu_pd(r + k + 1);
        __m256d rot0;
        const __m256d out0 = replace_block(a0, b0, carry, vo, vv, rot0);
        const __m256d out1 = replace_block(a1, b1, rot0, vo, vv, carry);
        _mm256_storeu_pd(r + j, out0);
        _mm256_storeu_pd(r + k, out1);
    }
    _mm256_storeu_pd(r + e, end);
}

// A long run's replacement takes one of two cheaper passes, chosen by a
// branch on the two values: over many blocks the branch costs less than the
// general pass's extra work per block.
//
// Closing, v above o: the entries below o stay; from o on an entry takes its
// successor while that is below v, the last entry below v becomes v and the
// rest stay:
//   a < o ? a : min(b, max(v, a))        (b: the successor of a, +inf last)
// On equal numbers (0.0 and -0.0) min and max return their second operand,
// the one the move puts there. Both passes compute their last block first
// and store it last, as replace_pass does.
__attribute__((target("avx2"))) inline __m256d closing_block(__m256d a, __m256d b, __m256d vo,
                                                             __m256d vv) noexcept {
    return _mm256_blendv_pd(_mm256_min_pd(b, _mm256_max_pd(vv, a)), a,
                            _mm256_cmp_pd(a, vo, _CMP_LT_OQ));
}

__attribute__((target("avx2"))) inline void closing_pass(double* r, std::int64_t n, double o,
                                                         double v) noexcept {
    const __m256d vo = _mm256_set1_pd(o), vv = _mm256_set1_pd(v);
    const std::int64_t e = n - 4;
    const __m256d b_end =
        _mm256_blend_pd(_mm256_loadu_pd(r + e + 1), _mm256_set1_pd(HUGE_VAL), 0x8);
    const __m256d end = closing_block(_mm256_loadu_pd(r + e), b_end, vo, vv);
    for (std::int64_t j = 0; j + 4 < n; j += 4)
        _mm256_storeu_pd(r + j,
                         closing_block(_mm256_loadu_pd(r + j), _mm256_loadu_pd(r + j + 1), vo, vv));
    _mm256_storeu_pd(r + e, end);
}

// Opening, v at or below o: the entries below v stay; the first entry not
// below v becomes v; an entry whose predecessor lies in [v, o) takes it; the
// rest stay:
//   min(a, max(v, p < o ? p : a))        (p: the predecessor of a, -inf first)
// At v == o this writes v over the entry it replaces, as the move does.
__attribute__((target("avx2"))) inline __m256d opening_block(__m256d a, __m256d p, __m256d vo,
                                                             __m256d vv) noexcept {
    const __m256d kept = _mm256_blendv_pd(a, p, _mm256_cmp_pd(p, vo, _CMP_LT_OQ));
    return _mm256_min_pd(a, _mm256_max_pd(vv, kept));
}

__attribute__((target("avx2"))) inline void opening_pass(double* r, std::int64_t n, double o,
                                                         double v) noexcept {
    const __m256d vo = _mm256_set1_pd(o), vv = _mm256_set1_pd(v);
    const std::int64_t e = n - 4;
    const __m256d end = opening_block(_mm256_loadu_pd(r + e), _mm256_loadu_pd(r + e - 1), vo, vv);
    // The predecessors come from the old block before, rotated in registers:
    // the store of that block has already overwritten its last entry.
    __m256d carry = _mm256_set1_pd(-HUGE_VAL);
    for (std::int64_t j = 0; j + 4 < n; j += 4) {
        const __m256d a = _mm256_loadu_pd(r + j);
        const __m256d rot = _mm256_permute4x64_pd(a, _MM_SHUFFLE(2, 1, 0, 3));
        _mm256_storeu_pd(r + j, opening_block(a, _mm256_blend_pd(rot, carry, 0x1), vo, vv));
        carry = rot;
    }
    _mm256_storeu_pd(r + e, end);
}

// Runs from this length on replace by closing_pass or opening_pass.
inline constexpr std::int64_t kLongRun = 96;

// One column's update by the pass; false (nothing changed) where a run is
// too short for it, which update_counted then takes. Only a present value
// enters and only a valid, present slot of a full window leaves.
__attribute__((target("avx2"))) inline bool update_by_passes(const Runs& s, double* ring,
                                                             std::uint8_t* valid, std::int64_t i,
                                                             double v) noexcept {
    double* run = s.sorted + i * s.cap;
    const std::int64_t len = s.lens[i];
    const double o = ring[i];
    const bool present = !missing(v);
    const bool leaves = s.count == s.w && valid[i] != 0 && !missing(o);
    const bool appended = present && !leaves, removing = leaves && !present;
    if (leaves || present) {
        // A value arriving alone is read with the slot after the run, which
        // must lie inside the run's capacity.
        if (appended ? (len < 4 || len + 1 >= s.cap) : len < 5) return false;
        if (len >= kLongRun && leaves && present) {
            if (v > o)
                closing_pass(run, len, o, v);
            else
                opening_pass(run, len, o, v);
        } else {
            replace_pass(run, len + (appended ? 1 : 0), leaves ? o : HUGE_VAL,
                         present ? v : HUGE_VAL, appended, removing);
        }
        s.lens[i] = len + (appended ? 1 : 0) - (removing ? 1 : 0);
    }
    ring[i] = v;
    valid[i] = present ? 1 : 0;
    return true;
}
#endif

// The number of entries of r[0, len) below v, four a step: what lower_bound
// gives on an ascending run. The last one to three entries are counted in
// the block ending at len, their lanes chosen by mask rather than by a loop
// whose length changes from column to column.
inline std::int64_t count_below_one(const double* r, std::int64_t len, double v) noexcept {
    std::int64_t c = 0, j = 0;
#if defined(__GNUC__)
    using Values = typename Lanes<4>::Values;
    using Flags = typename Lanes<4>::Flags;
    const Values vv = Values{} + v;
    Flags sv = {};
    for (; j + 4 <= len; j += 4) {
        Values e;
        std::memcpy(&e, r + j, sizeof e);
        sv -= e < vv;
    }
    if (len >= 4) {
        Values e;
        std::memcpy(&e, r + len - 4, sizeof e);
        const Flags lane = {0, 1, 2, 3};
        sv -= (e < vv) & (lane >= 4 - (len - j));
        j = len;
    }
    c = sv[0] + sv[1] + sv[2] + sv[3];
#endif
    for (; j < len; ++j) c += r[j] < v ? 1 : 0;
    return c;
}

// One column's update; returns where a present value went when `place` asks
// for it or the update counted anyway, else -1 (the statistic then searches).
template <int L, bool place = false>
inline std::int64_t update_column(const Runs& s, double* ring, std::uint8_t* valid, std::int64_t i,
                                  double v) noexcept {
    const double* run = s.sorted + i * s.cap;
    const std::int64_t len = s.lens[i];
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // Four lanes run only where the processor has AVX2.
    if constexpr (L == 4) {
        if constexpr (place) {
            // v's place in the new run, counted in the old one before the
            // pass rewrites it: the entries below v, less the leaving one
            // when it is below v (it is the run's copy of o). A long run is
            // searched afterwards instead, which reads fewer entries.
            if (len >= kLongRun) {
                if (update_by_passes(s, ring, valid, i, v)) return -1;
            } else {
                const double o = ring[i];
                const bool gone = s.count == s.w && valid[i] != 0 && o < v;
                const std::int64_t below = count_below_one(run, len, v);
                if (update_by_passes(s, ring, valid, i, v))
                    return missing(v) ? -1 : below - (gone && below > 0 ? 1 : 0);
            }
        } else if (update_by_passes(s, ring, valid, i, v)) {
            return -1;
        }
    }
#endif
    std::int64_t p, c;
    if (len <= kCountedRun) {
        count_below<L>(run, len, ring[i], v, p, c);
    } else {
        p = lower_bound(run, len, ring[i]);
        c = lower_bound(run, len, v);
    }
    return update_counted(s, ring, valid, i, v, p, c);
}

inline void update_row(const Runs& s, const double* x) noexcept {
    double* ring = s.ring + s.pos * s.n;
    std::uint8_t* valid = s.valid + s.pos * s.n;
    for (std::int64_t i = 0; i < s.n; ++i) update_column<2>(s, ring, valid, i, x[i]);
}

enum class Stat {
    median,
    rank,
    signed_rank,
    quantile_linear,
    quantile_nearest,
    inverse_gaussian,
    inverse_cauchy,
    inverse_uniform,
};

// The inverse standard normal CDF by rational approximation (lower tail,
// centre, upper tail), without a refinement step; for 0 < p < 1.
inline double inverse_normal_cdf(double p) noexcept {
    constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                            1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                            6.680131188771972e+01, -1.328068155288572e+01};
    constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                            -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                            3.754408661907416e+00};
    constexpr double low = 0.02425, high = 1.0 - 0.02425;
    if (p < low) {
        const double q = std::sqrt(-2.0 * std::log(p));
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    }
    if (p <= high) {
        const double q = p - 0.5;
        const double r = q * q;
        return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
               (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
    }
    const double q = std::sqrt(-2.0 * std::log(1.0 - p));
    return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
}

inline constexpr double kPi = 3.141592653589793;

// What a statistic reads beside the run: the quantile fraction or the
// Gaussian scale, and the rank position's scale and margin for the window.
struct StatArgs {
    double param;
    double a;       // 1 - 2 / w
    double margin;  // 1 / w
    StatArgs(std::int64_t w, double p) noexcept
        : param(p), a(1.0 - 2.0 / (double)w), margin(1.0 / (double)w) {}
};

// The statistic of one column whose present value v is in its run r of len
// entries; `at` is v's index there when known (the first entry not below v),
// else negative.
template <Stat S>
inline double column_stat(const double* r, std::int64_t len, double v, std::int64_t at,
                          const StatArgs& k) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if constexpr (S == Stat::median) {
        if (len > 0) {
            // Both middles read, the odd length's one chosen by a mask: the
            // parity differs from column to column, so a branch on it would
            // miss half the time.
            const double hi = r[len >> 1], mean = (r[(len - 1) >> 1] + hi) * 0.5;
            std::uint64_t h, m;
            std::memcpy(&h, &hi, sizeof h);
            std::memcpy(&m, &mean, sizeof m);
            const std::uint64_t odd = 0 - (std::uint64_t)(len & 1), bits = (h & odd) | (m & ~odd);
            double out;
            std::memcpy(&out, &bits, sizeof out);
            return out;
        }
    } else if constexpr (S == Stat::rank) {
        if (len > 1) return (double)(at >= 0 ? at : lower_bound(r, len, v)) / (double)(len - 1);
    } else if constexpr (S == Stat::signed_rank) {
        if (len > 1) {
            const double mag = std::fabs(v);
            std::int64_t c = 0;
            for (std::int64_t j = 0; j < len; ++j) c += std::fabs(r[j]) < mag ? 1 : 0;
            const double sign = v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0);
            return sign * (double)c / (double)(len - 1);
        }
    } else if constexpr (S == Stat::quantile_linear) {
        if (len == 1) return r[0];
        if (len > 1) {
            const double pos = (double)(len - 1) * k.param;
            const auto lo = (std::int64_t)std::floor(pos);
            const auto hi = (std::int64_t)std::ceil(pos);
            if (lo == hi) return r[lo];
            const double frac = pos - (double)lo;
            return (1.0 - frac) * r[lo] + frac * r[hi];
        }
    } else if constexpr (S == Stat::quantile_nearest) {
        if (len > 0) {
            const double pos = (double)(len - 1) * k.param;
            const double f = std::floor(pos);
            return r[(std::int64_t)f + (pos - f >= 0.5 ? 1 : 0)];
        }
    } else {
        if (len > 1) {
            const double u = (double)(at >= 0 ? at : lower_bound(r, len, v)) / (double)(len - 1);
            const double p = u * k.a + k.margin;
            if constexpr (S == Stat::inverse_gaussian) return inverse_normal_cdf(p) * k.param;
            if constexpr (S == Stat::inverse_cauchy) return std::tan((p - 0.5) * kPi);
            return p;
        }
    }
    return nan;
}

// Calls f with the statistic as a compile-time constant.
template <typename F>
inline void with_stat(Stat stat, F&& f) {
    switch (stat) {
        case Stat::median:
            return f(std::integral_constant<Stat, Stat::median>{});
        case Stat::rank:
            return f(std::integral_constant<Stat, Stat::rank>{});
        case Stat::signed_rank:
            return f(std::integral_constant<Stat, Stat::signed_rank>{});
        case Stat::quantile_linear:
            return f(std::integral_constant<Stat, Stat::quantile_linear>{});
        case Stat::quantile_nearest:
            return f(std::integral_constant<Stat, Stat::quantile_nearest>{});
        case Stat::inverse_gaussian:
            return f(std::integral_constant<Stat, Stat::inverse_gaussian>{});
        case Stat::inverse_cauchy:
            return f(std::integral_constant<Stat, Stat::inverse_cauchy>{});
        case Stat::inverse_uniform:
            return f(std::integral_constant<Stat, Stat::inverse_uniform>{});
    }
}

// One row of a statistic over the runs (after the row's update: a present
// current value is already in its run). `param` is the quantile fraction or
// the Gaussian scale; `w` the window, for the rank position's margin.
inline void stat_row(Stat stat, const double* sorted, const std::int64_t* lens, std::int64_t cap,
                     const double* x, double* out, std::int64_t n, std::int64_t w,
                     double param) noexcept {
    const StatArgs k(w, param);
    with_stat(stat, [&](auto S) {
        for (std::int64_t i = 0; i < n; ++i) {
            const double v = x[i];
            out[i] = missing(v) ? std::numeric_limits<double>::quiet_NaN()
                                : column_stat<S()>(sorted + i * cap, lens[i], v, -1, k);
        }
    });
}

// A row's update and statistic together, column by column: each column's
// statistic is read while its run is in cache. The same values as update_row
// then stat_row.
template <int L>
inline void update_stat_columns(const Runs& views, Stat stat, const double* x, double* out,
                                double param) noexcept {
    // A copy of the views: the run and flag stores could otherwise alias
    // them (a byte store aliases anything), so every column would read them
    // again.
    const Runs s = views;
    double* ring = s.ring + s.pos * s.n;
    std::uint8_t* valid = s.valid + s.pos * s.n;
    const StatArgs k(s.w, param);
    with_stat(stat, [&](auto S) {
        constexpr bool place = S() == Stat::rank || S() == Stat::inverse_gaussian ||
                               S() == Stat::inverse_cauchy || S() == Stat::inverse_uniform;
        for (std::int64_t i = 0; i < s.n; ++i) {
            const double v = x[i];
            const std::int64_t at = update_column<L, place>(s, ring, valid, i, v);
            out[i] = missing(v) ? std::numeric_limits<double>::quiet_NaN()
                                : column_stat<S()>(s.sorted + i * s.cap, s.lens[i], v, at, k);
        }
    });
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The same row with four values a step where the processor has AVX2. Only
// the counting differs (integers), and no floating-point contraction is
// enabled here (no FMA), so every output is the same to the bit.
__attribute__((target("avx2"), flatten)) inline void update_stat_columns_avx2(
    const Runs& s, Stat stat, const double* x, double* out, double param) noexcept {
    update_stat_columns<4>(s, stat, x, out, param);
}

inline bool has_avx2() noexcept {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

inline void update_stat_row(const Runs& s, Stat stat, const double* x, double* out,
                            double param) noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (has_avx2()) return update_stat_columns_avx2(s, stat, x, out, param);
#endif
    update_stat_columns<2>(s, stat, x, out, param);
}

// Whether a restored run is what the ring says: lens[i] equals the number of
// valid slots among the window's rows, the run is ascending, holds no NaN and
// is exactly the multiset of those slots' values. Checked before any kernel
// reads a restored state. `scratch` holds at least w doubles. O(w log w).
inline bool run_matches_ring(const double* ring, const std::uint8_t* valid, const double* run,
                             std::int64_t len, std::int64_t i, std::int64_t n, std::int64_t w,
                             std::int64_t cap, double* scratch) noexcept {
    if (len < 0 || len > w || len >= cap) return false;
    std::int64_t k = 0;
    for (std::int64_t s = 0; s < w; ++s) {
        const std::int64_t cell = s * n + i;
        if (valid[cell] == 0) continue;
        if (missing(ring[cell]) || k >= len) return false;
        scratch[k++] = ring[cell];
    }
    if (k != len) return false;
    for (std::int64_t j = 0; j < len; ++j) {
        if (missing(run[j])) return false;
        if (j > 0 && run[j] < run[j - 1]) return false;
    }
    // The same multiset: the ring's values sorted equal the run entry by
    // entry (as numbers, so 0.0 and -0.0 stand for each other as in the run).
    std::sort(scratch, scratch + len);
    for (std::int64_t j = 0; j < len; ++j)
        if (!(scratch[j] == run[j])) return false;
    return true;
}

}  // namespace brindlecap::ops::rolling::sorted
