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
#include <type_traits>

#include "brindlecap/core/elementwise/avx2.hpp"
#include "brindlecap/core/row_protocol.hpp"
#include "brindlecap/core/simd.hpp"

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

// `take ? a : b` without a branch (both are computed): the column loop has
// no data-dependent branch, so missing values in random places cost nothing.
inline double pick(bool take, double a, double b) noexcept { return take ? a : b; }

// The lane helpers are inlined into the functions built for AVX2 that use
// them; none is called with another vector ABI.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Four columns side by side in one register: each lane computes what the
// scalar code computes for its column, operation for operation (no
// reassociation, no contraction), so the lanes give the scalar code's bits.
typedef double Lanes __attribute__((vector_size(32)));
// A comparison's result: all ones in the lanes where it holds.
typedef std::int64_t LaneMask __attribute__((vector_size(32)));
// Four counts (the same integer type as a mask).
typedef LaneMask LaneCounts;

// The same choice lane by lane, and for integers.
template <class M, class T>
[[gnu::always_inline]] inline T pick(M take, T a, T b) noexcept {
    return take ? a : b;
}

// A constant in every lane (or the scalar itself).
template <class T>
[[gnu::always_inline]] inline T splat(double c) noexcept {
    if constexpr (sizeof(T) == sizeof(double)) {
        return c;
    } else {
        return T{c, c, c, c};
    }
}

template <class T>
[[gnu::always_inline]] inline T load(const double* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
[[gnu::always_inline]] inline void store(double* p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// A count as a double: exact, lane by lane, for counts in [-2^51, 2^51)
// (the lane form adds the count to the bits of 1.5 * 2^52 and subtracts that
// number again; a block of columns whose counts lie outside takes the scalar
// form).
inline double as_double(std::int64_t c) noexcept { return (double)c; }
[[gnu::always_inline]] inline Lanes as_double(LaneCounts c) noexcept {
    constexpr double kBias = 6755399441055744.0;  // 1.5 * 2^52
    const LaneCounts bits = c + (LaneCounts)splat<Lanes>(kBias);
    Lanes d;
    std::memcpy(&d, &bits, sizeof d);
    return d - kBias;
}
// The lanes take a block whose counts all lie in [0, kLaneCountLimit) (after
// the row's admission they stay in range).
inline constexpr std::int64_t kLaneCountLimit = std::int64_t{1} << 50;

// All ones in the lanes whose validity flag (one byte per column, four from
// f) is not zero: the four bytes read as one word, lane l keeping byte l.
[[gnu::always_inline]] inline LaneMask flags_set(const std::uint8_t* f) noexcept {
    constexpr LaneMask kByte = {0xff, 0xff00, 0xff0000, 0xff000000};
    std::uint32_t word;
    std::memcpy(&word, f, sizeof word);
    return ~(((LaneMask{} + word) & kByte) == 0);
}

// All ones in the lanes whose flag is zero (~flags_set(f), one step fewer).
[[gnu::always_inline]] inline LaneMask flags_clear(const std::uint8_t* f) noexcept {
    constexpr LaneMask kByte = {0xff, 0xff00, 0xff0000, 0xff000000};
    std::uint32_t word;
    std::memcpy(&word, f, sizeof word);
    return ((LaneMask{} + word) & kByte) == 0;
}

inline double root(double v) noexcept { return std::sqrt(v); }
[[gnu::always_inline]] inline Lanes root(Lanes v) noexcept {
    return Lanes{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
}

// Accumulator families provide, for T a double and B a bool or T four lanes
// and B their mask (`when` false: the accumulators keep their bits, so the
// update has no branch):
//   static constexpr std::size_t K;
//   template <class T, class B> static void add(T (&acc)[K], T v, B when);
//   template <class T, class B> static void remove(T (&acc)[K], T v, B when);

// Column i's accumulators, admitting or evicting v.
template <class Acc>
[[gnu::always_inline]] inline void admit(const std::array<double*, Acc::K>& acc, std::int64_t i,
                                         double v, bool when) noexcept {
    double a[Acc::K];
    for (std::size_t k = 0; k < Acc::K; ++k) a[k] = acc[k][i];
    Acc::add(a, v, when);
    for (std::size_t k = 0; k < Acc::K; ++k) acc[k][i] = a[k];
}

template <class Acc>
[[gnu::always_inline]] inline void evict(const std::array<double*, Acc::K>& acc, std::int64_t i,
                                         double v, bool when) noexcept {
    double a[Acc::K];
    for (std::size_t k = 0; k < Acc::K; ++k) a[k] = acc[k][i];
    Acc::remove(a, v, when);
    for (std::size_t k = 0; k < Acc::K; ++k) acc[k][i] = a[k];
}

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

// What a row does with its inputs and outputs. RawRow, the default, is the
// engine's own rule: a NaN is missing, an infinity is a value, and each
// output is stored as the family's finish gives it. FinishedRow is the call
// protocol's row done in the same pass (KernelIO::finish): an infinite input
// is missing as a NaN is, and each output is blanked where the universe
// complement is set or it is not finite, then stored to out and to the copy
// (which may be null).
struct RawRow {
    static bool absent(double v) noexcept { return missing(v); }
    void put(double* out, std::int64_t i, double r) const noexcept { out[i] = r; }
};

struct FinishedRow {
    const std::uint8_t* combined;
    double* copy;
    static bool absent(double v) noexcept { return !(std::fabs(v) < HUGE_VAL); }
    void put(double* out, std::int64_t i, double r) const noexcept {
        const bool keep = (combined[i] == 0) & (std::fabs(r) < HUGE_VAL);
        const double w = keep ? r : kNaN;
        out[i] = w;
        if (copy) copy[i] = w;
    }
};

// Recomputes column i's accumulators from its valid slots, oldest first,
// after this row's update (the window then holds min(count + 1, w) rows).
template <class Acc>
void recompute(const Window<Acc::K>& s, std::int64_t i) noexcept {
    clear(s.acc, i);
    const std::int64_t held = s.count < s.w ? s.count + 1 : s.w;
    std::int64_t slot = (s.pos + 1 - held + s.w) % s.w;
    for (std::int64_t k = 0; k < held; ++k) {
        const std::int64_t cell = slot * s.n + i;
        admit<Acc>(s.acc, i, s.ring[cell], s.valid[cell] != 0);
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

// Column i's update and finish; true when an accumulator is no longer finite.
template <class Acc, bool Full, class Finish, class Row = RawRow>
[[gnu::always_inline]] inline bool update_column(const Window<Acc::K>& s, double* ring,
                                                 std::uint8_t* valid, std::int64_t i,
                                                 const double* x, double* out, Finish& finish,
                                                 const Row& row = {}) noexcept {
    std::int64_t count = s.nobs[i];
    if constexpr (Full) {
        const bool leaves = valid[i] != 0;
        evict<Acc>(s.acc, i, ring[i], leaves);
        count -= leaves ? 1 : 0;
        // An empty window sums to exactly nothing: no rounding residue.
        for (std::size_t k = 0; k < Acc::K; ++k) s.acc[k][i] = pick(count == 0, 0.0, s.acc[k][i]);
    }
    const double v = x[i];
    const bool absent = Row::absent(v);
    ring[i] = pick(absent, clears_missing_slots<Acc>() ? 0.0 : ring[i], v);
    valid[i] = absent ? 0 : 1;
    admit<Acc>(s.acc, i, v, !absent);
    count += absent ? 0 : 1;
    s.nobs[i] = count;
    const bool overflowed = !all_finite(s.acc, i);
    row.put(out, i, finish(i, v, absent, count));
    return overflowed;
}

// Rare: an accumulator overflowed (or held an overflow that has now left).
// Those columns are recomputed from their valid slots and finished again.
// When out is the row, x[i] already holds column i's first output: the input
// is read back from the slot the row wrote (a missing input left its slot
// invalid and was a NaN).
template <class Acc, class Finish, class Row = RawRow>
void recover_columns(const Window<Acc::K>& s, const double* x, double* out, Finish& finish,
                     const Row& row = {}) noexcept {
    const double* slot = s.ring + s.pos * s.n;
    const std::uint8_t* valid = s.valid + s.pos * s.n;
    for (std::int64_t i = 0; i < s.n; ++i) {
        if (all_finite(s.acc, i)) continue;
        recompute<Acc>(s, i);
        const double v = x != out ? x[i] : valid[i] != 0 ? slot[i] : std::nan("");
        row.put(out, i, finish(i, v, Row::absent(v), s.nobs[i]));
    }
}

template <class Acc, bool Full, class Finish, class Row = RawRow>
void update_columns(const Window<Acc::K>& s, const double* x, double* out, Finish& finish,
                    const Row& row = {}) noexcept {
    double* ring = s.ring + s.pos * s.n;
    std::uint8_t* valid = s.valid + s.pos * s.n;
    bool recover = false;
    for (std::int64_t i = 0; i < s.n; ++i)
        recover |= update_column<Acc, Full>(s, ring, valid, i, x, out, finish, row);
    if (recover) recover_columns<Acc>(s, x, out, finish, row);
}

#if BRINDLECAP_AVX2_KERNELS
// Bit l set where lane l of a mask is set.
BRINDLECAP_AVX2_TARGET [[gnu::always_inline]] inline int lane_bits(LaneMask m) noexcept {
    return __builtin_ia32_movmskpd256((Lanes)m);
}

// Whether any lane of a mask is set.
BRINDLECAP_AVX2_TARGET [[gnu::always_inline]] inline bool any(LaneMask m) noexcept {
    return lane_bits(m) != 0;
}

// The four flag bytes from f, each widened to its lane (0 to 255).
BRINDLECAP_AVX2_TARGET [[gnu::always_inline]] inline LaneCounts flag_lanes(
    const std::uint8_t* f) noexcept {
    std::uint32_t word;
    std::memcpy(&word, f, sizeof word);
    return (LaneCounts)_mm256_cvtepu8_epi64(_mm_cvtsi32_si128((int)word));
}

// Whether a block of four counts lies outside [0, kLaneCountLimit), the lane
// form's range, read from the bits above the limit (one test, no compares).
BRINDLECAP_AVX2_TARGET [[gnu::always_inline]] inline bool counts_outside(LaneCounts c) noexcept {
    const LaneCounts high = c & ~(kLaneCountLimit - 1);
    return !__builtin_ia32_ptestz256((__v4di)high, (__v4di)high);
}

// The four flag bytes (1 where the lane is set) of each four-bit lane mask.
inline constexpr auto kFlagWords = [] {
    std::array<std::uint32_t, 16> words{};
    for (std::uint32_t m = 0; m < 16; ++m)
        for (std::uint32_t l = 0; l < 4; ++l) words[m] |= ((m >> l) & 1U) << (8 * l);
    return words;
}();

// Columns updated before their finish when the finish is split off: 64
// columns' arrays stay in the first cache level between the two passes.
inline constexpr std::int64_t kSplitSpan = 64;

// The same row four columns a step, for a caller built for AVX2: every
// lane's update and finish (`finish(i, x, missing, nobs)` over four columns
// from i) is update_column's, operation for operation. A step whose counts
// lie outside the lane form's range, and the last n % 4 columns, take the
// column step itself. The row is read before its block of out is written
// (out may be the row). With Split, each span of kSplitSpan columns is
// updated first and then finished by the finish's own passes over the span,
// `finish.span(x, nobs, first, last, skip, absent, put)` (VarianceFinish):
// a finish whose divisions and roots would hold up the next steps' updates
// then runs on its own, with every operand still in cache (same operations,
// same bits). It skips the steps marked in skip (bit g for the step from
// first + 4 g: they took the column step), reads a step's missing mask as
// absent(i) and stores its output with put(i, r).
//
// With a FinishedRow the finish is told that a column the universe
// complement blanks is missing, and must then give NaN (every finish here
// does), so that the store need only blank what is not finite.
//
// The vector registers are few (16), so the update holds few constants (a
// zero and a mask): the validity flags are widened and compared with zero, a
// missing input is told by x - x (not a number for a NaN or an infinity), a
// count moves by adding a lane mask (-1 where it is set), and an accumulator
// that is no longer finite is caught by the bits of a sum less itself. The
// finish reads whether the input was missing from the flags the update wrote.
template <class Acc, bool Full, bool Split, class Finish, class Row = RawRow>
BRINDLECAP_AVX2_TARGET __attribute__((flatten)) void update_lanes(const Window<Acc::K>& s,
                                                                  const double* x, double* out,
                                                                  Finish& finish,
                                                                  const Row& row = {}) noexcept {
    constexpr std::size_t K = Acc::K;
    double* ring = s.ring + s.pos * s.n;
    std::uint8_t* valid = s.valid + s.pos * s.n;
    // Held here: the stores below could otherwise alias the window's fields,
    // the row's pointers and what the finish holds (a finish is a lambda
    // over pointers and scalars, so its copy computes the same).
    std::int64_t* nobs = s.nobs;
    const std::array<double*, K> acc = s.acc;
    const Row held_row = row;
    Finish held_finish = finish;
    const Lanes zero = splat<Lanes>(0.0);
    // Row::absent's complement on four lanes: a NaN is missing, and for a
    // FinishedRow an infinity too (x - x is then not a number).
    auto present_of = [](Lanes v) BRINDLECAP_AVX2_TARGET -> LaneMask {
        if constexpr (std::is_same_v<Row, FinishedRow>) {
            const Lanes d = v - v;
            return d == d;
        } else {
            return v == v;
        }
    };
    // What the finish is told is missing: for a FinishedRow, also the
    // columns the universe complement blanks (the finish gives NaN there).
    auto blanked = [&](std::int64_t i, LaneMask absent) BRINDLECAP_AVX2_TARGET -> LaneMask {
        if constexpr (std::is_same_v<Row, FinishedRow>) {
            return absent | (flag_lanes(held_row.combined + i) > 0);
        } else {
            return absent;
        }
    };
    // Row::put on four lanes, after the finish has blanked (a value is
    // finite when r - r is zero).
    auto put = [&](std::int64_t i, Lanes r) BRINDLECAP_AVX2_TARGET {
        if constexpr (std::is_same_v<Row, FinishedRow>) {
            r = pick((r - r) == zero, r, splat<Lanes>(kNaN));
            if (held_row.copy) store(held_row.copy + i, r);
        }
        store(out + i, r);
    };
    // The lanes' missing mask of a step already updated, from its flags.
    auto absent_at = [&](std::int64_t i) BRINDLECAP_AVX2_TARGET -> LaneMask {
        return blanked(i, flag_lanes(valid + i) == 0);
    };
    // The bits of (a_0 + ... + a_K-1) less itself, or-ed over the row: not
    // zero when an accumulator is no longer finite (or when finite ones
    // overflow only as they are added here, which sends the row to a check of
    // each column that finds nothing to recompute).
    LaneCounts unfinite = {};
    bool recover = false;
    // The update of the four columns from i, finished unless Split; false
    // when they took the column step (update and finish).
    auto step = [&](std::int64_t i) BRINDLECAP_AVX2_TARGET {
        LaneCounts count;
        std::memcpy(&count, nobs + i, sizeof count);
        if (__builtin_expect(counts_outside(count), 0)) {
            for (std::int64_t j = i; j < i + 4; ++j)
                recover |=
                    update_column<Acc, Full>(s, ring, valid, j, x, out, held_finish, held_row);
            return false;
        }
        // The loops over the K sums are unrolled, so that the sums stay in
        // registers through the step.
        Lanes a[K];
#pragma GCC unroll 8
        for (std::size_t k = 0; k < K; ++k) a[k] = load<Lanes>(acc[k] + i);
        const Lanes old = load<Lanes>(ring + i);
        if constexpr (Full) {
            const LaneMask leaves = flag_lanes(valid + i) > 0;
            Acc::remove(a, old, leaves);
            count += leaves;
            const LaneMask empty = count == 0;
#pragma GCC unroll 8
            for (std::size_t k = 0; k < K; ++k) a[k] = pick(empty, zero, a[k]);
        }
        const Lanes v = load<Lanes>(x + i);
        const LaneMask present = present_of(v);
        store(ring + i, pick(present, v, clears_missing_slots<Acc>() ? zero : old));
        std::memcpy(valid + i, &kFlagWords[lane_bits(present)], sizeof(std::uint32_t));
        Acc::add(a, v, present);
        count -= present;
        std::memcpy(nobs + i, &count, sizeof count);
        Lanes total = a[0];
#pragma GCC unroll 8
        for (std::size_t k = 0; k < K; ++k) {
            store(acc[k] + i, a[k]);
            if (k > 0) total = total + a[k];
        }
        unfinite |= (LaneCounts)(total - total);
        if constexpr (!Split) put(i, held_finish(i, v, blanked(i, ~present), count));
        return true;
    };
    const std::int64_t lanes_end = s.n & ~std::int64_t{3};
    if constexpr (Split) {
        for (std::int64_t first = 0; first < lanes_end; first += kSplitSpan) {
            const std::int64_t last =
                lanes_end - first < kSplitSpan ? lanes_end : first + kSplitSpan;
            std::uint32_t by_column = 0;  // bit g: step g of the span took the column step
            for (std::int64_t i = first, g = 0; i < last; i += 4, ++g)
                if (__builtin_expect(!step(i), 0)) by_column |= 1U << g;
            held_finish.span(x, nobs, first, last, by_column, absent_at, put);
        }
    } else {
        for (std::int64_t i = 0; i < lanes_end; i += 4) step(i);
    }
    for (std::int64_t i = lanes_end; i < s.n; ++i)
        recover |= update_column<Acc, Full>(s, ring, valid, i, x, out, held_finish, held_row);
    if (recover || any(unfinite != 0)) recover_columns<Acc>(s, x, out, held_finish, held_row);
}
#endif

#pragma GCC diagnostic pop

// One row: every column updated and finished (`finish(i, x_i, missing,
// nobs_i)` returns the output of column i). With InLanes, where the
// processor has AVX2, the row runs four columns a step and `finish` also
// takes four columns from i as Lanes, LaneMask and LaneCounts; with Split
// instead, the lanes' finish is `finish.span`, run over each span of columns
// after its update (update_lanes). The full-window test is made once. `row`
// says how inputs are read and outputs stored (RawRow, FinishedRow).
template <class Acc, bool InLanes = false, bool Split = false, class Finish, class Row = RawRow>
void update_row(const Window<Acc::K>& s, const double* x, double* out, Finish&& finish,
                const Row& row = {}) noexcept {
#if BRINDLECAP_AVX2_KERNELS
    if constexpr (InLanes) {
        if (elementwise::avx2::available()) {
            if (s.count == s.w) return update_lanes<Acc, true, Split>(s, x, out, finish, row);
            return update_lanes<Acc, false, Split>(s, x, out, finish, row);
        }
    }
#endif
    if (s.count == s.w) {
        update_columns<Acc, true>(s, x, out, finish, row);
    } else {
        update_columns<Acc, false>(s, x, out, finish, row);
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
