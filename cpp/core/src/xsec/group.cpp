/*
 * Computes fills, scalings, ranks, statistics, regressions and clips separately for each group of
 * a row, where positions with equal ids form a group. GroupRows::build buckets the positions,
 * for_each_group fills out with NaN and calls a lambda once per group, and the lambda reads the
 * inputs and writes its results through the group's member positions. Groups run one after another
 * over the same scratch in Work, so what one gather leaves there must be used before the next. The
 * group functions return 0 or kStatusNoMemory, and positions nobody writes stay NaN.
 */
#include "brindlecap/core/xsec/group.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "brindlecap/core/row_protocol.hpp"
#include "brindlecap/core/xsec/normalize.hpp"
#include "brindlecap/core/xsec/sort.hpp"
#include "brindlecap/core/xsec/stats.hpp"

namespace brindlecap::ops::xsec {

// Leaves the positions of group g in pos_ from starts_[g] up to starts_[g + 1]. Groups come in
// ascending id order and members in ascending position. Returns false only when the buffers cannot
// be allocated; an empty row is a success with no groups.
bool GroupRows::build(const double* ids, std::int64_t n, bool exclude_negative) noexcept {
    groups_ = 0;
    if (n <= 0) return true;
    // The buffers only grow, so an object reused for rows of similar length allocates once. keys_
    // takes two doubles per entry because it is used below as records of a value and a position,
    // and starts_ has one slot more than the largest possible number of groups for the closing
    // end.
    if (capacity_ < n) {
        keys_.reset(new (std::nothrow) double[2 * n]);
        pos_.reset(new (std::nothrow) std::int64_t[n]);
        starts_.reset(new (std::nothrow) std::int64_t[n + 1]);
        if (!keys_ || !pos_ || !starts_) {
            // Some of the three buffers may be null while others were replaced, so the capacity is
            // reset to make the next call with n > 0 allocate all of them again.
            capacity_ = -1;
            return false;
        }
        capacity_ = n;
    }
    auto* rec = reinterpret_cast<ValuePos*>(keys_.get());
    std::int64_t m = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double g = ids[i];
        // A position skipped here belongs to no group, so group bodies never see it and its output
        // stays NaN. An id of -0.0 is not below zero and is kept.
        if (is_missing(g) || (exclude_negative && g < 0.0)) continue;
        rec[m++] = {g, i};
    }
    // Sorted by (id, position): each group is one run, its members ascending.
    // -0.0 and +0.0 compare equal, so they fall into one run. Ids that are
    // whole numbers within a span of a few times the row length (the usual
    // case) are bucketed by counting, which gives the same runs in linear
    // time; the span is checked before it sizes anything.
    double lo = 0.0, hi = 0.0;
    bool whole = m > 0;
    for (std::int64_t k = 0; k < m && whole; ++k) {
        const double v = rec[k].v;
        // The finite test matters because an infinite id equals its own floor and would otherwise
        // make the span infinite or NaN.
        whole = std::isfinite(v) && v == std::floor(v);
        if (!whole) break;
        if (k == 0) {
            lo = hi = v;
        } else {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    // Bounds the counting table by the number of kept entries. With m = 10 the limit is 56, so ids
    // from 0 to 55 are counted while ids from 0 to 56 go to the sort.
    const double span_limit = 4.0 * static_cast<double>(m) + 16.0;
    std::vector<std::int64_t> counts;
    bool counted = false;
    if (whole && hi - lo < span_limit) {
        try {
            // One slot for each id in the span and one more in front for the shifted prefix sums.
            // Ids 3 to 5 give a span of 2 and four slots.
            counts.assign(static_cast<std::size_t>(hi - lo) + 2, 0);
            counted = true;
        } catch (...) {
            // Running out of memory for the table is not an error, since the sort below needs no
            // extra allocation and gives the same groups.
            counted = false;
        }
    }
    if (counted) {
        const std::size_t r = counts.size() - 1;
        // Each id is counted one slot above its own, so that the running sum turns the table into
        // start offsets. For ids {5, 3, 5} the counts {0, 1, 0, 2} become {0, 1, 1, 3}, which
        // leads to pos_ = {1, 0, 2} and starts_ = {0, 1, 3}.
        for (std::int64_t k = 0; k < m; ++k) ++counts[static_cast<std::size_t>(rec[k].v - lo) + 1];
        for (std::size_t b = 1; b <= r; ++b) counts[b] += counts[b - 1];
        // counts[b] is now the first slot of id lo + b; fill positions in
        // ascending order, so each run is ascending.
        for (std::size_t b = 0; b < r; ++b) {
            // An id with no entries has equal neighbouring offsets and makes no group. The starts
            // have to be read here, before the next loop moves the offsets forward as it places
            // positions.
            if (counts[b + 1] > counts[b]) starts_[groups_++] = counts[b];
        }
        for (std::int64_t k = 0; k < m; ++k) {
            const std::size_t b = static_cast<std::size_t>(rec[k].v - lo);
            pos_[counts[b]++] = rec[k].p;
        }
        // The closing entry gives the last group its end, so sizes need no special case.
        starts_[groups_] = m;
        return true;
    }
    // std::sort does not keep equal elements in order, so the position is part of the comparison
    // to keep members ascending within a group.
    std::sort(rec, rec + m, [](const ValuePos& a, const ValuePos& b) {
        return a.v < b.v || (a.v == b.v && a.p < b.p);
    });
    for (std::int64_t k = 0; k < m; ++k) {
        if (k == 0 || !(rec[k].v == rec[k - 1].v)) starts_[groups_++] = k;
        pos_[k] = rec[k].p;
    }
    // With no entries kept both loops do nothing and this writes starts_[0] = 0, leaving zero
    // groups.
    starts_[groups_] = m;
    return true;
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// What a family's scratch holds besides the bucketing: whether negative ids
// form no group, room for one group's values and positions, and two rows of
// NaN for per-position results of the whole row.
struct Needs {
    bool exclude_negative = false;
    bool values = false;
    bool aux_rows = false;
};

// Per-call scratch of a group family.
struct Work {
    GroupRows rows;
    std::vector<double> vals;
    std::vector<std::int64_t> vpos;
    std::vector<double> aux;

    // Returns false when the bucketing or any scratch vector runs out of memory. Exceptions from
    // resize are caught here because the method is noexcept and an escaping one would end the
    // process.
    bool init(const double* ids, std::int64_t n, Needs needs) noexcept {
        if (!rows.build(ids, n, needs.exclude_negative)) return false;
        try {
            if (needs.values) {
                // Sized for the whole row, so any group fits and the buffers are reused from group
                // to group without resizing.
                vals.resize((std::size_t)n);
                vpos.resize((std::size_t)n);
            }
            if (needs.aux_rows) aux.resize(2 * (std::size_t)n);
        } catch (...) {
            return false;
        }
        // The NaN marks positions that received no value. The rows are not cleared between groups,
        // which works because no position belongs to two groups.
        if (needs.aux_rows) fill_qnan(aux.data(), 2 * n);
        return true;
    }
};

// The loop every group family shares: the row bucketed, out all NaN, then
// body(work, members, size) once per group, members in ascending position.
template <class Body>
int for_each_group(const double* ids, std::int64_t n, double* out, Needs needs,
                   Body&& body) noexcept {
    if (n <= 0) return 0;
    Work w;
    // out is still untouched when this fails, so a caller that gets the status back finds its old
    // contents.
    if (!w.init(ids, n, needs)) return kStatusNoMemory;
    // The ids have been read by now but the values have not, so out must not share storage with
    // the value rows the body reads.
    fill_qnan(out, n);
    for (std::int64_t g = 0; g < w.rows.count(); ++g) body(w, w.rows.members(g), w.rows.size(g));
    return 0;
}

// Valid values of one group (ascending position), into vals/vpos; their count.
std::int64_t gather(const double* x, const std::int64_t* mem, std::int64_t size, double* vals,
                    std::int64_t* vpos) noexcept {
    // vals[c] and vpos[c] describe the same entry. Anything that reorders vals alone, such as a
    // plain value sort, breaks that link, while sort_pairs moves both together.
    std::int64_t c = 0;
    for (std::int64_t k = 0; k < size; ++k) {
        const double v = x[mem[k]];
        if (is_missing(v)) continue;
        vals[c] = v;
        vpos[c] = mem[k];
        ++c;
    }
    return c;
}

// Summary of the valid values of one group, in ascending position order;
// min and max start at the first valid value.
struct Summary {
    std::int64_t n = 0, nonzero = 0, pos = 0, neg = 0;
    double sum = 0.0, min = 0.0, max = 0.0, pos_sum = 0.0, neg_sum = 0.0, sq_sum = 0.0,
           abs_sum = 0.0;
};

Summary summarise(const double* x, const std::int64_t* mem, std::int64_t size) noexcept {
    Summary s;
    for (std::int64_t k = 0; k < size; ++k) {
        const double v = x[mem[k]];
        if (is_missing(v)) continue;
        if (s.n == 0) s.min = s.max = v;
        ++s.n;
        s.sum += v;
        if (v < s.min) s.min = v;
        if (v > s.max) s.max = v;
        if (v != 0.0) ++s.nonzero;
        // Zeros are counted in n but on neither side, so pos + neg can be smaller than n.
        if (v > 0.0) {
            ++s.pos;
            s.pos_sum += v;
        } else if (v < 0.0) {
            ++s.neg;
            s.neg_sum += v;
        }
        s.sq_sum += v * v;
        s.abs_sum += std::fabs(v);
    }
    return s;
}

// The group loop over the groups of x that have a valid value, each with its
// summary: body(work, members, size, summary).
template <class Body>
int for_each_summary(const double* x, const double* ids, std::int64_t n, double* out, Needs needs,
                     Body&& body) noexcept {
    return for_each_group(ids, n, out, needs,
                          [&](Work& w, const std::int64_t* mem, std::int64_t size) {
                              const Summary s = summarise(x, mem, size);
                              // Groups with only missing values are skipped and stay NaN, so
                              // bodies may divide by s.n without testing it.
                              if (s.n > 0) body(w, mem, size, s);
                          });
}

// The group loop over the valid values of x of each group that has one,
// gathered into work.vals/vpos: body(work, members, size, count).
template <class Body>
int for_each_gathered(const double* x, const double* ids, std::int64_t n, double* out,
                      bool exclude_negative, Body&& body) noexcept {
    return for_each_group(ids, n, out, {.exclude_negative = exclude_negative, .values = true},
                          [&](Work& w, const std::int64_t* mem, std::int64_t size) {
                              const std::int64_t c =
                                  gather(x, mem, size, w.vals.data(), w.vpos.data());
                              // Bodies can rely on at least one gathered value, which the median
                              // and quantile calls need.
                              if (c > 0) body(w, mem, size, c);
                          });
}

// Writes value at every valid member of a group.
void give(const double* x, const std::int64_t* mem, std::int64_t size, double* out,
          double value) noexcept {
    for (std::int64_t k = 0; k < size; ++k) {
        if (!is_missing(x[mem[k]])) out[mem[k]] = value;
    }
}

// Median of a group's valid values (NaN when the statistic does not need it).
double group_median(const double* x, const std::int64_t* mem, std::int64_t size, Work& w,
                    bool needed) noexcept {
    // When the median is needed the caller must have asked for values in Needs, because gather
    // writes into vals and vpos, which are otherwise empty. The call overwrites whatever they
    // held.
    if (!needed) return qnan();
    const std::int64_t c = gather(x, mem, size, w.vals.data(), w.vpos.data());
    return select_median(w.vals.data(), c);
}

// Applies the same missing test as summarise, so the deviations cover the values that went into
// the mean.
double centred_squares(const double* x, const std::int64_t* mem, std::int64_t size,
                       double mean) noexcept {
    double q = 0.0;
    for (std::int64_t k = 0; k < size; ++k) {
        const double v = x[mem[k]];
        if (is_missing(v)) continue;
        const double d = v - mean;
        q += d * d;
    }
    return q;
}

// count must be at least 2, as a single value would give 0 / 0. Callers test the group size first.
double sample_std(const double* x, const std::int64_t* mem, std::int64_t size, double mean,
                  double count) noexcept {
    return std::sqrt(centred_squares(x, mem, size, mean) / (count - 1.0));
}

// The group loop of the rules that read a group's summary, its mean and, when
// `median` is set, its median (NaN otherwise): body(mem, size, s, mean, med).
template <class Body>
int for_each_centred(const double* x, const double* ids, std::int64_t n, double* out, bool median,
                     Body&& body) {
    // The flag that asks for the median also reserves the scratch it is computed in, so the two
    // cannot get out of step.
    return for_each_summary(
        x, ids, n, out, {.values = median},
        [&](Work& w, const std::int64_t* mem, std::int64_t size, const Summary& s) {
            const double mean = s.sum / static_cast<double>(s.n);
            body(mem, size, s, mean, group_median(x, mem, size, w, median));
        });
}

// The rule of a three-way code: 0 the first, 1 the second, any other the last.
template <class Rule>
Rule rule_of(int which, Rule first, Rule second, Rule other) noexcept {
    return which == 0 ? first : which == 1 ? second : other;
}

// The group demean when every present id is a whole number and their span
// is a few times the row length (the usual case), in three passes over the
// row and no bucketing of positions: each id's present values are summed in
// ascending position from +0.0 into a slot of its own (the sums of the
// group loop, bit for bit), then each value less its slot's mean. False,
// with nothing written, when the ids do not qualify or scratch cannot be had;
// the group loop then does the row.
bool demean_whole_ids(const double* x, const double* ids, double* out, std::int64_t n) noexcept {
    // Returning false for an empty row is harmless: the group loop takes over and returns at once.
    if (n <= 0) return false;
    // Each id is read once, into `id` (the caller's row may change while the
    // kernel runs without the interpreter lock; every index below comes from
    // what was read and checked here). Ids beyond 2^52 in magnitude are left
    // to the group loop, so every id kept converts exactly.
    constexpr double kExact = 4503599627370496.0;
    // Kept ids are smaller than 2^52 in magnitude, so this marker cannot collide with one of them.
    constexpr std::int64_t kNoId = std::numeric_limits<std::int64_t>::min();
    std::unique_ptr<std::int64_t[]> id(new (std::nothrow) std::int64_t[n]);
    if (!id) return false;
    std::int64_t lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t hi = std::numeric_limits<std::int64_t>::min();
    std::int64_t present = 0;
    bool whole = true;
    for (std::int64_t i = 0; i < n; ++i) {
        const double g = ids[i];
        if (is_missing(g)) {
            id[i] = kNoId;
            continue;
        }
        const bool in_range = std::fabs(g) < kExact;
        // Converting a double outside the int64 range is undefined behaviour, so an out-of-range
        // id is replaced by 0.0 before the cast. The next line then clears whole, and the
        // replacement is not used for any sum.
        const auto k = static_cast<std::int64_t>(in_range ? g : 0.0);
        whole &= in_range & (static_cast<double>(k) == g);
        id[i] = k;
        lo = std::min(lo, k);
        hi = std::max(hi, k);
        ++present;
    }
    // The test for present entries must come before the subtraction: with none, lo and hi still
    // hold their extreme starting values and hi - lo would overflow. The span limit matches the
    // one in GroupRows::build, so 10 present ids may span at most 55.
    if (!whole || present == 0 || hi - lo >= 4 * present + 16) return false;
    // One slot per id in [lo, hi], and one more that takes the missing ids.
    const std::int64_t slots = hi - lo + 2;
    // For ids 3 to 5 there are four slots, 0 to 2 for the ids and 3 as the spare. Sending missing
    // ids there lets the summing loop index sums for every position without a separate branch that
    // skips them.
    const std::int64_t spare = slots - 1;
    std::vector<double> sums;
    std::vector<std::int64_t> counts;
    try {
        sums.assign((std::size_t)slots, 0.0);
        counts.assign((std::size_t)slots, 0);
    } catch (...) {
        // out has not been written yet, so the group loop can still do the row.
        return false;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t s = id[i] == kNoId ? spare : id[i] - lo;
        // The array changes meaning here from id to slot number, so the last pass can look up the
        // mean directly.
        id[i] = s;
        const std::uint64_t keep = present_bits(x[i]);
        // A missing value adds -0.0, which leaves any sum unchanged, including one of +0.0. Adding
        // +0.0 instead would turn a sum of -0.0 into +0.0.
        sums[s] += term_or_neg_zero(x[i], keep);
        counts[s] += static_cast<std::int64_t>(keep & 1);
    }
    // sums now holds each group's mean (a slot without a present value is
    // never read: all its members are missing).
    for (std::int64_t s = 0; s < spare; ++s) {
        if (counts[s] > 0) sums[s] /= static_cast<double>(counts[s]);
    }
    const double nan = qnan();
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t s = id[i];
        // A position is left NaN when its value is missing or its id is; the spare slot's sum is
        // not used as a mean.
        out[i] = is_missing(x[i]) || s == spare ? nan : x[i] - sums[s];
    }
    return true;
}

}  // namespace

int group_fill_row(const double* x, const double* ids, double* out, std::int64_t n, GroupFill kind,
                   double a, double b) noexcept {
    // For the three resize kinds negative ids form no group and their positions stay NaN. For the
    // other kinds negative ids are groups like any other.
    const bool exclude = kind == GroupFill::resize || kind == GroupFill::resize_by_side ||
                         kind == GroupFill::resize_long_short;
    const double nan = qnan();
    // resize_by_side gives each side half of a, so a group with both sides ends up with absolute
    // values adding up to a, when a is positive.
    const double h = a * 0.5;
    return for_each_summary(
        x, ids, n, out, {.exclude_negative = exclude},
        [&](Work&, const std::int64_t* mem, std::int64_t size, const Summary& s) {
            // Q, the sum of the absolute values of the negatives, in position order.
            double qabs = 0.0;
            for (std::int64_t k = 0; k < size; ++k) {
                const double v = x[mem[k]];
                if (!is_missing(v) && v < 0.0) qabs += std::fabs(v);
            }
            const double p = s.pos_sum;
            // A zero is written as zero only when the group has both sides; in a one-sided or
            // all-zero group the two side-based resizes turn it into NaN.
            const bool both = p != 0.0 && qabs != 0.0;
            for (std::int64_t k = 0; k < size; ++k) {
                const std::int64_t j = mem[k];
                const double v = x[j];
                if (is_missing(v)) {
                    // Only the mean kind writes a number into a missing entry. A group with no
                    // valid value does not reach this body, so it cannot be filled.
                    out[j] = kind == GroupFill::mean ? s.sum / static_cast<double>(s.n) : nan;
                    continue;
                }
                switch (kind) {
                    case GroupFill::mean:
                        out[j] = v;
                        break;
                    case GroupFill::resize:
                        // Scales the absolute values to add up to a: {1, -3} with a = 2 becomes
                        // {0.5, -1.5}.
                        out[j] = s.abs_sum == 0.0 ? nan : v / s.abs_sum * a;
                        break;
                    case GroupFill::resize_by_side:
                        // For {1, 3, -2} and a = 2, h is 1, so the positives become 0.25 and 0.75
                        // and the negative becomes -1.
                        out[j] = v > 0.0   ? (p == 0.0 ? nan : v / p * h)
                                 : v < 0.0 ? (qabs == 0.0 ? nan : v / qabs * h)
                                           : (both ? 0.0 : nan);
                        break;
                    case GroupFill::resize_long_short:
                        // The sides have separate targets: {1, 3, -2} with a = 1 and b = 0.5
                        // becomes {0.25, 0.75, -0.5}, so the positives add up to a and the
                        // negatives to -b.
                        out[j] = v > 0.0   ? (p == 0.0 ? nan : v / p * a)
                                 : v < 0.0 ? (qabs == 0.0 ? nan : -(std::fabs(v) / qabs) * b)
                                           : (both ? 0.0 : nan);
                        break;
                    case GroupFill::long_only:
                        // Values on the other side, and zeros, become 0.0 here and in short_only,
                        // while missing entries were already set to NaN above.
                        out[j] = (v > 0.0 && p != 0.0) ? v / p : 0.0;
                        break;
                    case GroupFill::short_only:
                        out[j] = (v < 0.0 && qabs != 0.0) ? -(std::fabs(v) / qabs) : 0.0;
                        break;
                }
            }
        });
}

// Excludes negative ids, unlike the mean kind of group_fill_row, so values with such an id come
// out NaN even when they are present.
int group_fill_median_row(const double* x, const double* ids, double* out,
                          std::int64_t n) noexcept {
    return for_each_gathered(
        x, ids, n, out, true,
        [&](Work& w, const std::int64_t* mem, std::int64_t size, std::int64_t c) {
            // Sorting vals breaks its pairing with vpos, so the loop below goes back to x and the
            // member list.
            sort_values(w.vals.data(), c);
            const double med = median_sorted(w.vals.data(), c);
            for (std::int64_t k = 0; k < size; ++k) {
                const double v = x[mem[k]];
                out[mem[k]] = is_missing(v) ? med : v;
            }
        });
}

int group_norm_row(const double* x, const double* ids, double* out, std::int64_t n,
                   GroupNorm kind) noexcept {
    // The shortcut writes nothing when it returns false, so falling through starts the row afresh
    // with the general loop.
    if (kind == GroupNorm::demean && demean_whole_ids(x, ids, out, n)) return 0;
    return for_each_summary(
        x, ids, n, out, {},
        [&](Work&, const std::int64_t* mem, std::int64_t size, const Summary& s) {
            const double k = static_cast<double>(s.n);
            if (kind == GroupNorm::demean) {
                const double mean = s.sum / k;
                for (std::int64_t i = 0; i < size; ++i) {
                    const double v = x[mem[i]];
                    if (!is_missing(v)) out[mem[i]] = v - mean;
                }
                return;
            }
            // Demeaning gives a single value 0, but the kinds below need a spread, so a group with
            // one value stays NaN.
            if (s.n < 2) return;
            if (kind == GroupNorm::zscore) {
                const double mean = s.sum / k;
                const double sd = sample_std(x, mem, size, mean, k);
                for (std::int64_t i = 0; i < size; ++i) {
                    const double v = x[mem[i]];
                    // A group whose values are all equal has a deviation of zero and scores 0
                    // instead of dividing by it.
                    if (!is_missing(v)) out[mem[i]] = sd == 0.0 ? 0.0 : (v - mean) / sd;
                }
                return;
            }
            const double range = s.max - s.min;
            for (std::int64_t i = 0; i < size; ++i) {
                const double v = x[mem[i]];
                if (is_missing(v)) continue;
                if (range == 0.0) {
                    out[mem[i]] = 0.0;
                    continue;
                }
                const double d = v - s.min;
                // Maps the minimum to -1 and the maximum to 1. For {2, 3, 6} the range is 4 and
                // the results are -1, -0.5 and 1.
                double r = (d + d) / range - 1.0;
                if (kind == GroupNorm::minmax_bounded) {
                    // Both comparisons are false for NaN, so a NaN result passes through the clamp
                    // unchanged.
                    if (r < -1.0)
                        r = -1.0;
                    else if (r > 1.0)
                        r = 1.0;
                }
                out[mem[i]] = r;
            }
        });
}

// p must lie strictly between 0 and 1, because the logarithm of zero leads to NaN. The
// approximation works on the smaller tail and the sign is restored at the end, which makes the
// results for p and 1 - p mirror each other. For p = 0.975 the tail is 0.025, t is about 2.716 and
// the result about 1.96.
double normal_ppf_as26223(double p) noexcept {
    // The approximation does not return exactly zero at the centre, so the middle is handled
    // apart.
    if (p == 0.5) return 0.0;
    const double q = p < 0.5 ? p : 1.0 - p;
    const double t = std::sqrt(-2.0 * std::log(q));
    const double z = t - (2.515517 + 0.802853 * t + 0.010328 * t * t) /
                             (1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
    return p < 0.5 ? -z : z;
}

int group_cdf_row(const double* x, const double* ids, double* out, std::int64_t n, GroupCdf kind,
                  double sigma) noexcept {
    return for_each_gathered(
        x, ids, n, out, false, [&](Work& w, const std::int64_t*, std::int64_t, std::int64_t c) {
            // With one value denom would be zero, so the group stays NaN.
            if (c < 2) return;
            // Brings equal values next to each other for the tie scan, while vpos keeps track of
            // where each came from.
            sort_pairs(w.vals.data(), w.vpos.data(), c);
            const double dj2 = static_cast<double>(c - 2), dj1 = static_cast<double>(c - 1);
            const double denom = static_cast<double>(c * (c - 1));
            std::int64_t l = 0;
            while (l < c) {
                std::int64_t e = l + 1;
                while (e < c && w.vals[e] == w.vals[l]) ++e;
                // Equal values share the average of their first and last sorted index. The result
                // runs from 1 / c to (c - 1) / c and so never touches 0 or 1, where the normal and
                // tangent scores break down. Four distinct values get 3/12, 5/12, 7/12 and 9/12;
                // if the middle two are equal, both get 6/12.
                const double p = (static_cast<double>((e - 1) + l) * 0.5 * dj2 + dj1) / denom;
                double v;
                switch (kind) {
                    case GroupCdf::normal_score:
                        v = sigma * normal_ppf_as26223(p);
                        break;
                    case GroupCdf::probability:
                        v = p;
                        break;
                    default:
                        v = std::tan((p - 0.5) * 3.141592653589793);
                        break;
                }
                for (std::int64_t u = l; u < e; ++u) out[w.vpos[u]] = v;
                l = e;
            }
        });
}

int group_cdf_row(const double* x, const double* ids, double* out, std::int64_t n, int which,
                  double sigma) noexcept {
    using C = GroupCdf;
    // The integer codes are 0 for the normal score and 1 for the probability; any other value
    // selects the Cauchy score.
    const C kind = rule_of(which, C::normal_score, C::probability, C::cauchy_score);
    return group_cdf_row(x, ids, out, n, kind, sigma);
}

int group_rank_row(const double* x, const double* ids, double* out, std::int64_t n,
                   GroupRank kind) noexcept {
    return for_each_group(
        ids, n, out, {.exclude_negative = true, .values = true},
        [&](Work& w, const std::int64_t* mem, std::int64_t size) {
            if (kind == GroupRank::rank) {
                // This family uses the plain group loop, which does not filter groups, so the
                // count can be zero here when all values are missing.
                const std::int64_t c = gather(x, mem, size, w.vals.data(), w.vpos.data());
                sort_pairs(w.vals.data(), w.vpos.data(), c);
                assign_average_ranks(w.vals.data(), w.vpos.data(), c, out, 1.0);
                return;
            }
            // Positives ranked into (0, 1]; every other value (zeros included)
            // by magnitude into [-1, 0).
            for (int side = 0; side < 2; ++side) {
                std::int64_t c = 0;
                for (std::int64_t k = 0; k < size; ++k) {
                    const double v = x[mem[k]];
                    if (is_missing(v)) continue;
                    // Skips values that belong to the other side: the first round takes only
                    // positives, the second everything else. Each round counts its own values, so
                    // the ranks of one side do not depend on the size of the other.
                    if ((side == 0) != (v > 0.0)) continue;
                    w.vals[c] = side == 0 ? v : std::fabs(v);
                    w.vpos[c] = mem[k];
                    ++c;
                }
                sort_pairs(w.vals.data(), w.vpos.data(), c);
                // The second round ranks magnitudes and scales by -1, so the most negative value
                // gets the lowest rank.
                assign_average_ranks(w.vals.data(), w.vpos.data(), c, out, side == 0 ? 1.0 : -1.0);
            }
        });
}

int group_amgm_row(const double* x, const double* y, const double* ids, double* out,
                   std::int64_t n) noexcept {
    return for_each_group(ids, n, out, {.exclude_negative = true, .values = true, .aux_rows = true},
                          [&](Work& w, const std::int64_t* mem, std::int64_t size) {
                              // The group ranks of x and of y, in the two NaN-filled rows.
                              double* rx = w.aux.data();
                              double* ry = rx + n;
                              // x and y are ranked independently, so a value of x takes part in
                              // the ranking even where y is missing at that position. The ranks of
                              // x are already stored in rx when the scratch is reused for y.
                              std::int64_t c = gather(x, mem, size, w.vals.data(), w.vpos.data());
                              sort_pairs(w.vals.data(), w.vpos.data(), c);
                              assign_average_ranks(w.vals.data(), w.vpos.data(), c, rx, 1.0);
                              c = gather(y, mem, size, w.vals.data(), w.vpos.data());
                              sort_pairs(w.vals.data(), w.vpos.data(), c);
                              assign_average_ranks(w.vals.data(), w.vpos.data(), c, ry, 1.0);
                              for (std::int64_t k = 0; k < size; ++k) {
                                  const std::int64_t j = mem[k];
                                  if (!is_missing(rx[j]) && !is_missing(ry[j])) {
                                      // The geometric mean of the two ranks less their arithmetic
                                      // mean: zero when the ranks agree and more negative the
                                      // further apart they are. Ranks 0.25 and 1 give 0.5 - 0.625
                                      // = -0.125.
                                      out[j] = std::sqrt(rx[j] * ry[j]) - (rx[j] + ry[j]) * 0.5;
                                  }
                              }
                          });
}

int group_ratio_row(const double* x, const double* ids, double* out, std::int64_t n,
                    GroupRatio kind) noexcept {
    using R = GroupRatio;
    // Lists the kinds that read med below. A new kind that uses the median has to be added here,
    // or it will see NaN.
    const bool median = kind == R::over_median || kind == R::mean_over_median ||
                        kind == R::median_over_max || kind == R::min_over_median;
    const double nan = qnan();
    return for_each_centred(
        x, ids, n, out, median,
        [&](const std::int64_t* mem, std::int64_t size, const Summary& s, double mean, double med) {
            const double m = static_cast<double>(s.n);
            double d = nan;  // per-member divisor
            double r = nan;  // group value
            // Chooses between the two results of the switch: true divides each value by d, false
            // writes the single value r to all valid members.
            bool per_member = false;
            switch (kind) {
                case R::over_mean:
                    per_member = true, d = mean;
                    break;
                case R::over_sum:
                    per_member = true, d = s.sum;
                    break;
                case R::over_min:
                    per_member = true, d = s.min;
                    break;
                case R::over_max:
                    per_member = true, d = s.max;
                    break;
                case R::over_median:
                    per_member = true, d = med;
                    break;
                case R::over_std:
                    per_member = true;
                    // Returning here leaves the whole group NaN, because out was filled
                    // beforehand.
                    if (s.n < 2) return;
                    d = sample_std(x, mem, size, mean, m);
                    break;
                case R::mean_over_max:
                    r = s.max == 0.0 ? nan : mean / s.max;
                    break;
                case R::min_over_max:
                    r = s.max == 0.0 ? nan : s.min / s.max;
                    break;
                case R::min_over_mean:
                    r = mean == 0.0 ? nan : s.min / mean;
                    break;
                case R::mean_over_median:
                    r = med == 0.0 ? nan : mean / med;
                    break;
                case R::median_over_max:
                    r = s.max == 0.0 ? nan : med / s.max;
                    break;
                case R::min_over_median:
                    r = med == 0.0 ? nan : s.min / med;
                    break;
                case R::long_over_short:
                    r = s.neg_sum == 0.0 ? nan : s.pos_sum / std::fabs(s.neg_sum);
                    break;
                case R::mean_long_over_mean_short: {
                    // Without negatives r keeps its NaN, whereas a group without positives gets 0.
                    // For {4, 2, -1} the means are 3 and -1 and the ratio is 3.
                    if (s.neg == 0) break;
                    const double nm = s.neg_sum / static_cast<double>(s.neg);
                    if (nm == 0.0) break;
                    const double pm = s.pos ? s.pos_sum / static_cast<double>(s.pos) : 0.0;
                    r = pm / std::fabs(nm);
                    break;
                }
                default:
                    break;
            }
            for (std::int64_t k = 0; k < size; ++k) {
                const double v = x[mem[k]];
                if (is_missing(v)) continue;
                // A zero divisor gives NaN, not infinity; the group ratios above make the same
                // choice in their own cases.
                out[mem[k]] = per_member ? (d == 0.0 ? nan : v / d) : r;
            }
        });
}

int group_ratio_row(const double* x, const double* ids, double* out, std::int64_t n,
                    int which) noexcept {
    // The code is cast straight to the enumeration, so the numeric values of GroupRatio are part
    // of the interface and reordering them changes what a code selects.
    return group_ratio_row(x, ids, out, n, static_cast<GroupRatio>(which));
}

int group_quantile_row(const double* x, const double* ids, double* out, std::int64_t n,
                       GroupQuantile kind, double q) noexcept {
    return for_each_gathered(
        x, ids, n, out, false,
        [&](Work& w, const std::int64_t* mem, std::int64_t size, std::int64_t c) {
            double* s = w.vals.data();
            // Sorts the scratch copy, which all three rules read. q plays no part for the median.
            sort_values(s, c);
            double v;
            switch (kind) {
                case GroupQuantile::median:
                    v = median_sorted(s, c);
                    break;
                case GroupQuantile::linear:
                    v = quantile_linear_weighted(s, c, q);
                    break;
                default:
                    v = quantile_nearest(s, c, q);
                    break;
            }
            // Goes through x again, so missing members stay NaN and do not receive the group's
            // quantile.
            give(x, mem, size, out, v);
        });
}

int group_quantile_row(const double* x, const double* ids, double* out, std::int64_t n, int which,
                       double q) noexcept {
    using Q = GroupQuantile;
    return group_quantile_row(x, ids, out, n, rule_of(which, Q::median, Q::linear, Q::nearest), q);
}

int group_spread_row(const double* x, const double* ids, double* out, std::int64_t n,
                     GroupSpread kind) noexcept {
    using S = GroupSpread;
    // The kinds that read med below must all be listed here, since it is NaN when not requested.
    const bool median = kind == S::minus_median || kind == S::median_minus_min ||
                        kind == S::mean_minus_median || kind == S::max_minus_median;
    const double nan = qnan();
    return for_each_centred(
        x, ids, n, out, median,
        [&](const std::int64_t* mem, std::int64_t size, const Summary& s, double mean, double med) {
            const double range = s.max - s.min;
            double c = nan;
            switch (kind) {
                case S::range:
                    c = range;
                    break;
                case S::max_minus_mean:
                    c = s.max - mean;
                    break;
                case S::mean_minus_min:
                    c = mean - s.min;
                    break;
                case S::median_minus_min:
                    c = med - s.min;
                    break;
                case S::mean_minus_median:
                    c = mean - med;
                    break;
                case S::max_minus_median:
                    c = s.max - med;
                    break;
                case S::range_over_mean:
                    c = mean == 0.0 ? nan : range / mean;
                    break;
                case S::range_over_sum:
                    c = s.sum == 0.0 ? nan : range / s.sum;
                    break;
                // minus_median, minus_min and minus_max land here with c still NaN; they are
                // worked out per member in the loop below.
                default:
                    break;
            }
            for (std::int64_t k = 0; k < size; ++k) {
                const double v = x[mem[k]];
                if (is_missing(v)) continue;
                // Three kinds subtract a group value from each member and the rest repeat c. For
                // {1, 4, 7}, minus_max gives {-6, -3, 0}, while median_minus_min gives 3 at every
                // position.
                out[mem[k]] = kind == S::minus_median ? v - med
                              : kind == S::minus_min  ? v - s.min
                              : kind == S::minus_max  ? v - s.max
                                                      : c;
            }
        });
}

int group_spread_row(const double* x, const double* ids, double* out, std::int64_t n,
                     int which) noexcept {
    return group_spread_row(x, ids, out, n, static_cast<GroupSpread>(which));
}

int group_moment_row(const double* x, const double* ids, double* out, std::int64_t n,
                     GroupMoment kind) noexcept {
    using M = GroupMoment;
    return for_each_summary(
        x, ids, n, out, {},
        [&](Work&, const std::int64_t* mem, std::int64_t size, const Summary& s) {
            const double dn = static_cast<double>(s.n);
            double v;
            switch (kind) {
                case M::mean:
                    v = s.sum / dn;
                    break;
                case M::std:
                    // The sample deviation divides by n - 1, so a group with one value is left
                    // NaN.
                    if (s.n < 2) return;
                    v = sample_std(x, mem, size, s.sum / dn, dn);
                    break;
                case M::skew:
                case M::kurtosis: {
                    if (s.n < 2) return;
                    const bool skew = kind == M::skew;
                    const double mean = s.sum / dn;
                    double d2 = 0.0, dk = 0.0;
                    bool overflow = false;
                    for (std::int64_t k = 0; k < size; ++k) {
                        const double xv = x[mem[k]];
                        if (is_missing(xv)) continue;
                        const double d = xv - mean;
                        d2 += d * d;
                        dk += skew ? d * d * d : (d * d) * (d * d);
                        // Once the third or fourth power sum becomes infinite the group is given
                        // up and stays NaN, so no infinite moment is written.
                        if (dk == kInf || dk == -kInf) {
                            overflow = true;
                            break;
                        }
                    }
                    // Divides by n, unlike the std kind above, which divides by n - 1.
                    const double sd = std::sqrt(d2 / dn);
                    if (sd == 0.0 || overflow) return;
                    // Subtracting 3 makes the kurtosis zero for a normal distribution. For {0, 0,
                    // 3} the deviations are -1, -1 and 2, which give a skew of about 0.707 and a
                    // kurtosis of 6 / 4 - 3 = -1.5.
                    v = skew ? (dk / dn) / (sd * sd * sd) : (dk / dn) / (sd * sd * sd * sd) - 3.0;
                    break;
                }
                case M::sum:
                    v = s.sum;
                    break;
                case M::max:
                    v = s.max;
                    break;
                case M::min:
                    v = s.min;
                    break;
                case M::count:
                    v = dn;
                    break;
                case M::nonzero_count:
                    v = static_cast<double>(s.nonzero);
                    break;
                case M::sign_balance:
                    // A group holding only zeros has no sides to compare and stays NaN. Otherwise
                    // zeros are ignored: three positives and one negative give 0.5 however many
                    // zeros there are.
                    if (s.pos + s.neg == 0) return;
                    v = static_cast<double>(s.pos - s.neg) / static_cast<double>(s.pos + s.neg);
                    break;
                case M::l1_norm:
                case M::abs_sum:
                    v = s.abs_sum;
                    break;
                case M::l2_norm:
                    v = std::sqrt(s.sq_sum);
                    break;
                case M::sum_sq:
                    v = s.sq_sum;
                    break;
                // A code that matches no case leaves the group NaN; returning also avoids passing
                // on v, which has no value yet.
                default:
                    return;
            }
            give(x, mem, size, out, v);
        });
}

int group_moment_row(const double* x, const double* ids, double* out, std::int64_t n,
                     int which) noexcept {
    return group_moment_row(x, ids, out, n, static_cast<GroupMoment>(which));
}

int group_regression_row(const double* y, const double* x, const double* ids, double* out,
                         std::int64_t n, GroupRegression kind) noexcept {
    using G = GroupRegression;
    const double nan = qnan();
    // A position counts only when both y and x are present. Every pass below uses this test, so
    // all sums and outputs refer to the same pairs.
    auto valid = [&](std::int64_t j) { return !is_missing(y[j]) && !is_missing(x[j]); };
    return for_each_group(ids, n, out, {}, [&](Work&, const std::int64_t* mem, std::int64_t size) {
        std::int64_t c = 0;
        double sx = 0.0, sy = 0.0, sxy0 = 0.0, sxx0 = 0.0;
        for (std::int64_t k = 0; k < size; ++k) {
            const std::int64_t j = mem[k];
            if (!valid(j)) continue;
            ++c;
            sx += x[j];
            sy += y[j];
            sxy0 += x[j] * y[j];
            sxx0 += x[j] * x[j];
        }
        // Groups with fewer than two complete pairs stay NaN for every kind, including the fits
        // through the origin.
        if (c < 2) return;
        if (kind == G::residual_origin || kind == G::fitted_origin) {
            const bool residual = kind == G::residual_origin;
            // The slope of a line without intercept comes from the uncentred sums: x = {1, 2} and
            // y = {2, 4} give 10 / 5 = 2.
            const double s = sxx0 == 0.0 ? nan : sxy0 / sxx0;
            for (std::int64_t k = 0; k < size; ++k) {
                const std::int64_t j = mem[k];
                if (!valid(j)) continue;
                // When all x are zero the slope is undefined and the fit is taken as zero, so the
                // residual is y itself. The fits with an intercept give NaN in the matching case.
                if (is_missing(s))
                    out[j] = residual ? y[j] : 0.0;
                else
                    out[j] = residual ? y[j] - s * x[j] : s * x[j];
            }
            return;
        }
        const double dn = static_cast<double>(c);
        const double mx = sx / dn, my = sy / dn;
        double syy = 0.0, sxy = 0.0, sxx = 0.0;
        // A second pass is needed because the deviations depend on the means from the first.
        for (std::int64_t k = 0; k < size; ++k) {
            const std::int64_t j = mem[k];
            if (!valid(j)) continue;
            const double dy = y[j] - my, dx = x[j] - mx;
            syy += dy * dy;
            sxy += dy * dx;
            sxx += dx * dx;
        }
        double b = nan, a = nan;
        // A constant x leaves both slope and intercept NaN. For x = {1, 2, 3} and y = {1, 2, 4},
        // sxy is 3 and sxx is 2, so the slope is 1.5 and the intercept about -0.667.
        if (!(sxx / dn == 0.0)) {
            b = (sxy / dn) / (sxx / dn);
            if (!is_missing(b)) a = my - b * mx;
        }
        double value = nan;
        switch (kind) {
            case G::covariance:
                // The covariance divides by c - 1, while the slope, correlation and r_squared use
                // c in numerator and denominator alike, where it cancels.
                value = sxy / static_cast<double>(c - 1);
                break;
            case G::correlation: {
                // Taking the roots before multiplying keeps large variances from overflowing in
                // the product. A constant x or y gives NaN.
                const double d = std::sqrt(syy / dn) * std::sqrt(sxx / dn);
                value = d == 0.0 ? nan : (sxy / dn) / d;
                break;
            }
            case G::slope:
                value = b;
                break;
            case G::intercept:
                value = a;
                break;
            case G::r_squared: {
                // Without a slope there is no fit to judge, so value stays NaN.
                if (is_missing(b)) break;
                double ssr = 0.0;
                for (std::int64_t k = 0; k < size; ++k) {
                    const std::int64_t j = mem[k];
                    if (!valid(j)) continue;
                    const double r = y[j] - (b * x[j] + a);
                    ssr += r * r;
                }
                // A constant y has no variance to explain, so the ratio is replaced by NaN.
                value = syy / dn == 0.0 ? nan : 1.0 - (ssr / dn) / (syy / dn);
                break;
            }
            // fitted and residual arrive here; their results differ per member and are computed in
            // the loop below from b and a.
            default:
                break;
        }
        for (std::int64_t k = 0; k < size; ++k) {
            const std::int64_t j = mem[k];
            if (!valid(j)) continue;
            if (kind == G::fitted)
                out[j] = is_missing(b) ? nan : b * x[j] + a;
            else if (kind == G::residual)
                out[j] = is_missing(b) ? nan : y[j] - (b * x[j] + a);
            else
                out[j] = value;
        }
    });
}

int group_regression_row(const double* y, const double* x, const double* ids, double* out,
                         std::int64_t n, int which) noexcept {
    return group_regression_row(y, x, ids, out, n, static_cast<GroupRegression>(which));
}

int group_percentile_clip_row(const double* x, const double* ids, double* out, std::int64_t n,
                              double p, bool nearest, GroupPercentileClip kind) noexcept {
    using C = GroupPercentileClip;
    const double nan = qnan();
    // v must be sorted ascending, which the body does before its first call.
    auto bound = [&](const double* v, std::int64_t c, double q) {
        return nearest ? quantile_nearest(v, c, q) : quantile_linear_weighted(v, c, q);
    };
    return for_each_gathered(
        x, ids, n, out, true,
        [&](Work& w, const std::int64_t* mem, std::int64_t size, std::int64_t c) {
            sort_values(w.vals.data(), c);
            if (kind == C::clip_both || kind == C::keep_band) {
                const double lo = bound(w.vals.data(), c, p);
                // The same share p is cut from each end, so 0.05 bounds the group at its 5th and
                // 95th percentiles.
                const double hi = bound(w.vals.data(), c, 1.0 - p);
                for (std::int64_t k = 0; k < size; ++k) {
                    const double v = x[mem[k]];
                    if (is_missing(v)) continue;
                    if (kind == C::clip_both)
                        out[mem[k]] = lo > v ? lo : v > hi ? hi : v;
                    else
                        out[mem[k]] = (lo <= v && v <= hi) ? v : nan;
                }
                return;
            }
            // The one-sided kinds use p as given, without mirroring it for the upper side, so a
            // high cut needs a p near 1.
            const double b = bound(w.vals.data(), c, p);
            for (std::int64_t k = 0; k < size; ++k) {
                const double v = x[mem[k]];
                if (is_missing(v)) continue;
                double r;
                // remove_above and keep_below make the same test, as do keep_above and
                // remove_below. A value equal to b survives in all of them.
                switch (kind) {
                    case C::remove_above:
                        r = v <= b ? v : nan;
                        break;
                    case C::clip_above:
                        r = v > b ? b : v;
                        break;
                    case C::keep_above:
                        r = v >= b ? v : nan;
                        break;
                    case C::remove_below:
                        r = v >= b ? v : nan;
                        break;
                    case C::clip_below:
                        r = v < b ? b : v;
                        break;
                    default:  // keep_below
                        r = v <= b ? v : nan;
                        break;
                }
                out[mem[k]] = r;
            }
        });
}

int group_percentile_clip_row(const double* x, const double* ids, double* out, std::int64_t n,
                              double p, bool nearest, bool one_side, int mode, int side) noexcept {
    using C = GroupPercentileClip;
    C kind;
    // Two-sided calls look only at whether mode is 1; every other mode keeps the band. One-sided
    // calls distinguish modes 0, 1 and the rest, with side 0 meaning the upper side.
    if (!one_side)
        kind = mode == 1 ? C::clip_both : C::keep_band;
    else if (side == 0)
        kind = mode == 0 ? C::remove_above : mode == 1 ? C::clip_above : C::keep_above;
    else
        kind = mode == 0 ? C::remove_below : mode == 1 ? C::clip_below : C::keep_below;
    return group_percentile_clip_row(x, ids, out, n, p, nearest, kind);
}

int group_band_clip_row(const double* x, const double* ids, double* out, std::int64_t n,
                        GroupBand kind, double a, double b) noexcept {
    return for_each_summary(
        x, ids, n, out, {.exclude_negative = true},
        [&](Work&, const std::int64_t* mem, std::int64_t size, const Summary& s) {
            double lo, hi;
            if (kind == GroupBand::std) {
                // One value has no sample deviation, so it is passed through unchanged instead of
                // being compared with NaN bounds.
                if (s.n == 1) {
                    for (std::int64_t k = 0; k < size; ++k) {
                        if (!is_missing(x[mem[k]])) out[mem[k]] = x[mem[k]];
                    }
                    return;
                }
                const double dn = static_cast<double>(s.n);
                const double mean = s.sum / dn;
                const double d = sample_std(x, mem, size, mean, dn) * a;
                lo = mean - d;
                hi = mean + d;
            } else {
                const double short_ = s.neg_sum, long_ = s.pos_sum;
                // The bounds are shares of the group's own side totals. With kind exposure and a =
                // 0.5, {-4, 2, 6} has totals -4 and 8, so the bounds are -2 and 4 and the group
                // becomes {-2, 2, 4}. Other kinds take the lower share from b.
                lo = short_ * (kind == GroupBand::exposure ? a : b);
                hi = long_ * a;
            }
            for (std::int64_t k = 0; k < size; ++k) {
                const double v = x[mem[k]];
                if (is_missing(v)) continue;
                out[mem[k]] = lo > v ? lo : v > hi ? hi : v;
            }
        });
}

void fill_from_second_row(const double* x, const double* b, double* out, std::int64_t n,
                          bool has_offset, double offset) noexcept {
    if (n <= 0) return;
    if (!has_offset) {
        bool seen = false;
        double mx = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            if (is_missing(x[i])) continue;
            // The seen flag makes the first present value the starting maximum, so a row of
            // negatives does not end up with 0.
            if (!seen || x[i] > mx) mx = x[i];
            seen = true;
        }
        // Using the maximum of x as the shift places entries filled from positive values of b
        // above everything in x. For x = {1, NaN, 3} and b = {9, 2, 9} the offset is 3 and the
        // result is {1, 5, 3}. A row with nothing present uses 0 and so takes b as it is.
        offset = seen ? mx : 0.0;
    }
    const double nan = qnan();
    for (std::int64_t i = 0; i < n; ++i) {
        out[i] = !is_missing(x[i]) ? x[i] : !is_missing(b[i]) ? b[i] + offset : nan;
    }
}

void bin_row(const double* x, double* out, std::int64_t n) noexcept {
    const double nan = qnan();
    for (std::int64_t j = 0; j < n; ++j) {
        const double v = x[j];
        // Rounds towards minus infinity, so -0.5 goes to bin -1 and not to 0. Infinite values get
        // no bin.
        out[j] = (is_missing(v) || v == kInf || v == -kInf) ? nan : std::floor(v);
    }
}

// Replaces ids by consecutive numbers in order of first appearance: {7, 3, 7, NaN, 5} becomes {0,
// 1, 0, NaN, 2}. Negative ids are numbered like the others.
int renumber_row(const double* ids, double* out, std::int64_t n) noexcept {
    if (n <= 0) return 0;
    GroupRows rows;
    if (!rows.build(ids, n, false)) return kStatusNoMemory;
    std::vector<double> first;
    std::vector<std::int64_t> order;
    try {
        first.resize((std::size_t)rows.count());
        order.resize((std::size_t)rows.count());
    } catch (...) {
        return kStatusNoMemory;
    }
    // Groups in the order of their first position.
    for (std::int64_t g = 0; g < rows.count(); ++g) {
        // Members are in ascending position, so the first one is where the group first appears.
        // These positions are distinct, which makes the sort below free of ties.
        first[g] = static_cast<double>(rows.members(g)[0]);
        order[g] = g;
    }
    // build delivers groups in id order; sorting the group numbers along with their first
    // positions gives the order of appearance.
    sort_pairs(first.data(), order.data(), rows.count());
    // Positions with a missing id are in no group and keep this NaN. ids is not read after the
    // bucketing, so the fill cannot disturb the numbering.
    fill_qnan(out, n);
    for (std::int64_t r = 0; r < rows.count(); ++r) {
        const std::int64_t g = order[r];
        const std::int64_t* mem = rows.members(g);
        for (std::int64_t k = 0; k < rows.size(g); ++k) out[mem[k]] = static_cast<double>(r);
    }
    return 0;
}

}  // namespace brindlecap::ops::xsec
