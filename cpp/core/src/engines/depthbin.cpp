/*
 * Ranks instruments by liquidity, cuts the ranking into buckets of nearly equal size, and rescales
 * weights so that each bucket's sum of absolute weights meets a target. depthbin_weights writes
 * the rescaled weights from plain arrays. The C entry point works on strided views instead: it
 * checks them, fills and sorts the caller's order scratch, then passes it to ranked_gross_return,
 * which adds up weight times return without storing the weights. Both paths share out the target
 * of buckets without gross among the others, and must keep the same bucket sizes and tie order to
 * agree.
 */
#include "brindlecap/core/engines/depthbin.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace brindlecap::engines {

// The first bucket gets top and the others share 1 - top in the chosen shape. n_buckets must be at
// least 1, since targets[0] is written unconditionally. With a single bucket the result is just
// top, and with top at 1 or more the tail stays zero.
std::vector<double> bucket_target_gross(double top, std::int64_t n_buckets, double decay,
                                        TailShape shape) {
    std::vector<double> targets(static_cast<std::size_t>(n_buckets), 0.0);
    targets[0] = top;
    const std::int64_t tail_count = n_buckets - 1;
    if (tail_count == 0) return targets;
    const double tail_total = 1.0 - top;
    if (tail_total <= 0.0) return targets;
    const double count = static_cast<double>(tail_count);
    switch (shape) {
        case TailShape::Equal:
            for (std::int64_t i = 1; i < n_buckets; ++i) targets[i] = tail_total / count;
            break;
        case TailShape::Linear:
            // A lone tail bucket takes the whole remainder; the formula below would give it 2 *
            // tail_total / (decay + 1), which is right only for decay 1.
            if (tail_count == 1) {
                targets[1] = tail_total;
            } else {
                // An arithmetic series whose last term is decay times its first and whose sum is
                // tail_total. With top 0.4, four buckets and decay 0.5, the tail of 0.6 becomes
                // about 0.267, 0.2 and 0.133.
                const double first = (2.0 * tail_total) / (count * (decay + 1.0));
                const double last = decay * first;
                targets[1] = first;
                targets[n_buckets - 1] = last;
                for (std::int64_t i = 1; i <= tail_count - 2; ++i)
                    targets[1 + i] = first - ((first - last) * static_cast<double>(i)) /
                                                 static_cast<double>(tail_count - 1);
            }
            break;
        case TailShape::Exponential:
            // Equal shares are the limit of the geometric series, whose formula would be 0 / 0 at
            // decay 1.
            if (decay == 1.0) {
                for (std::int64_t i = 1; i < n_buckets; ++i) targets[i] = tail_total / count;
            } else {
                // First term of a geometric series that sums to tail_total: a tail of 0.6 over two
                // buckets with decay 0.5 gives 0.4 and 0.2.
                const double first = ((1.0 - decay) * tail_total) / (1.0 - std::pow(decay, count));
                for (std::int64_t i = 0; i < tail_count; ++i)
                    targets[1 + i] = first * std::pow(decay, static_cast<double>(i));
            }
            break;
    }
    return targets;
}

namespace {
// Descending liquidity, ascending position on ties; liquidity is finite here,
// so this is a strict total order and any correct sort gives one result.
struct ByLiquidity {
    const double* liquidity;
    bool operator()(std::int64_t a, std::int64_t c) const {
        const double la = liquidity[a], lc = liquidity[c];
        if (la > lc) return true;
        if (lc > la) return false;
        return a < c;
    }
};
}  // namespace

// Writes the eligible positions to order, deepest first, and returns how many there are. order
// needs room for n entries, and those past the returned count are not part of the ranking. A null
// active means that no instrument is excluded by flag. Non-finite liquidity is dropped before the
// sort because NaN would break the comparator's ordering.
std::size_t rank_eligible(const double* liquidity, const bool* active, std::size_t n,
                          std::int64_t* order) {
    std::size_t k = 0;
    for (std::size_t j = 0; j < n; ++j)
        if ((!active || active[j]) && std::isfinite(liquidity[j]))
            order[k++] = static_cast<std::int64_t>(j);
    std::sort(order, order + k, ByLiquidity{liquidity});
    return k;
}

void depthbin_weights(const double* weights, const double* liquidity, const double* target,
                      std::size_t n_buckets, const bool* active, std::size_t n, double* out) {
    // Ineligible instruments and the early returns rely on these zeros. out must not overlap the
    // inputs, which are read after it is cleared.
    std::fill(out, out + n, 0.0);
    std::vector<std::int64_t> ranked(n);
    const std::size_t k = rank_eligible(liquidity, active, n, ranked.data());
    if (k == 0 || n_buckets == 0) return;
    const std::size_t base = k / n_buckets, rem = k % n_buckets;
    std::vector<std::size_t> start(n_buckets + 1, 0);
    // The first rem buckets take one extra name: 10 names in 3 buckets give sizes 4, 3, 3 and
    // starts 0, 4, 7, 10. With fewer names than buckets, the last buckets are empty.
    for (std::size_t b = 0; b < n_buckets; ++b) start[b + 1] = start[b] + base + (b < rem ? 1 : 0);
    std::vector<double> gross(n_buckets, 0.0);
    for (std::size_t b = 0; b < n_buckets; ++b)
        for (std::size_t p = start[b]; p < start[b + 1]; ++p)
            gross[b] += std::fabs(weights[ranked[p]]);
    double target_sum = 0.0, sum_nonempty = 0.0;
    // Targets of buckets without gross are spread in proportion over the rest. With targets 0.5,
    // 0.3, 0.2 and the last bucket empty, scale is 1 / 0.8 = 1.25, giving 0.625 and 0.375.
    for (std::size_t b = 0; b < n_buckets; ++b) {
        target_sum += target[b];
        if (gross[b] > 0.0) sum_nonempty += target[b];
    }
    if (sum_nonempty == 0.0) return;
    const double scale = target_sum / sum_nonempty;
    for (std::size_t b = 0; b < n_buckets; ++b) {
        if (start[b] == start[b + 1] || gross[b] == 0.0) continue;
        const double effective = gross[b] > 0.0 ? target[b] * scale : 0.0;
        for (std::size_t p = start[b]; p < start[b + 1]; ++p) {
            const std::int64_t i = ranked[p];
            // Signs survive, and the bucket's absolute weights add up to effective: -2 and 6 with
            // effective 0.4 become -0.1 and 0.3.
            out[i] = (weights[i] / gross[b]) * effective;
        }
    }
}

}  // namespace brindlecap::engines

namespace {

// The stride counts bytes, so an element may be unaligned; memcpy reads it without the undefined
// behaviour of a misaligned double access.
inline double load_f64(const brindlecap_view* v, std::int64_t i) {
    double x;
    std::memcpy(&x, static_cast<const char*>(v->data) + i * v->stride, sizeof x);
    return x;
}
inline void store_f64(const brindlecap_view* v, std::int64_t i, double x) {
    std::memcpy(static_cast<char*>(v->data) + i * v->stride, &x, sizeof x);
}
inline std::int64_t load_i64(const brindlecap_view* v, std::int64_t i) {
    std::int64_t x;
    std::memcpy(&x, static_cast<const char*>(v->data) + i * v->stride, sizeof x);
    return x;
}
inline void store_i64(const brindlecap_view* v, std::int64_t i, std::int64_t x) {
    std::memcpy(static_cast<char*>(v->data) + i * v->stride, &x, sizeof x);
}

// A null data pointer is accepted only for a view of length zero.
bool usable(const brindlecap_view* v) { return v && v->length >= 0 && (v->data || v->length == 0); }

// Strided views cannot be handed to std::sort directly; contiguous order
// scratch (the common case) is sorted in place, anything else by insertion.
void sort_order(const brindlecap_view* order, std::int64_t k, const brindlecap_view* liquidity) {
    auto before = [liquidity](std::int64_t a, std::int64_t c) {
        const double la = load_f64(liquidity, a), lc = load_f64(liquidity, c);
        if (la > lc) return true;
        if (lc > la) return false;
        return a < c;
    };
    // Both tests are needed before the bytes may be used as a plain array: elements must be
    // adjacent and the start aligned.
    if (order->stride == static_cast<std::int64_t>(sizeof(std::int64_t)) &&
        reinterpret_cast<std::uintptr_t>(order->data) % alignof(std::int64_t) == 0) {
        auto* p = static_cast<std::int64_t*>(order->data);
        // Sorted as (liquidity, index) pairs held side by side: the same
        // order (deepest first, ties by index) with no load through the view
        // per comparison. It runs on every backtest row.
        struct Keyed {
            double liquidity;
            std::int64_t index;
        };
        // The buffer keeps its capacity between calls, so later rows rarely allocate, and each
        // thread has its own, so no lock is needed.
        thread_local std::vector<Keyed> keyed;
        keyed.resize(static_cast<std::size_t>(k));
        for (std::int64_t i = 0; i < k; ++i) keyed[i] = {load_f64(liquidity, p[i]), p[i]};
        std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& c) {
            if (a.liquidity > c.liquidity) return true;
            if (c.liquidity > a.liquidity) return false;
            return a.index < c.index;
        });
        for (std::int64_t i = 0; i < k; ++i) p[i] = keyed[i].index;
        return;
    }
    // Insertion needs no extra memory, but its time grows with the square of k in the worst case.
    for (std::int64_t i = 1; i < k; ++i) {
        const std::int64_t key = load_i64(order, i);
        std::int64_t j = i - 1;
        while (j >= 0 && before(key, load_i64(order, j))) {
            store_i64(order, j + 1, load_i64(order, j));
            --j;
        }
        store_i64(order, j + 1, key);
    }
}

}  // namespace

// Malformed input gives NaN: an unusable view, unequal lengths or scratch that is too short.
// Having nothing to hold gives 0.0. The contents of order and gross are overwritten, so neither
// may share memory with an input.
extern "C" double brindlecap_depthbin_gross_return(
    const brindlecap_view* weights, const brindlecap_view* returns,
    const brindlecap_view* liquidity, const brindlecap_view* active, const brindlecap_view* target,
    const brindlecap_view* order, const brindlecap_view* gross) {
    const double bad = std::numeric_limits<double>::quiet_NaN();
    if (!usable(weights) || !usable(returns) || !usable(liquidity) || !usable(active) ||
        !usable(target) || !usable(order) || !usable(gross))
        return bad;
    const std::int64_t n = weights->length, b_count = target->length;
    if (returns->length != n || liquidity->length != n || active->length != n) return bad;
    if (n == 0 || b_count < 1) return 0.0;
    if (order->length < n || gross->length < b_count) return bad;

    for (std::int64_t b = 0; b < b_count; ++b) store_f64(gross, b, 0.0);
    std::int64_t k = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        // The flag is a double here, and a NaN flag fails the comparison, so it counts as
        // inactive.
        if (load_f64(active, j) > 0.5 && std::isfinite(load_f64(liquidity, j)))
            store_i64(order, k++, j);
    }
    if (k == 0) return 0.0;
    sort_order(order, k, liquidity);
    return brindlecap::engines::ranked_gross_return(weights, returns, target, order, k, gross);
}

namespace brindlecap::engines {

// The first k entries of order must already be ranked deepest first, and target must have at least
// one bucket, because k is divided by its length. gross is overwritten with each bucket's sum of
// absolute weights, which the second pass reads back.
double ranked_gross_return(const brindlecap_view* weights, const brindlecap_view* returns,
                           const brindlecap_view* target, const brindlecap_view* order,
                           std::int64_t k, const brindlecap_view* gross) noexcept {
    const std::int64_t b_count = target->length;
    double target_sum = 0.0;
    for (std::int64_t b = 0; b < b_count; ++b) target_sum += load_f64(target, b);
    const std::int64_t base = k / b_count, rem = k % b_count;
    std::int64_t p = 0;
    for (std::int64_t b = 0; b < b_count; ++b) {
        const std::int64_t size = base + (b < rem ? 1 : 0);
        double g = 0.0;
        for (std::int64_t q = 0; q < size; ++q, ++p)
            g += std::fabs(load_f64(weights, load_i64(order, p)));
        store_f64(gross, b, g);
    }
    double total = 0.0;
    for (std::int64_t b = 0; b < b_count; ++b)
        if (load_f64(gross, b) > 0.0) total += load_f64(target, b);
    if (total <= 0.0) return 0.0;
    const double scale = target_sum / total;
    double acc = 0.0;
    p = 0;
    for (std::int64_t b = 0; b < b_count; ++b) {
        const std::int64_t size = base + (b < rem ? 1 : 0);
        const double g = load_f64(gross, b);
        // The negated test also skips a NaN gross. p must still move past the bucket, or the next
        // one would read the wrong names.
        if (!(g > 0.0)) {
            p += size;
            continue;
        }
        const double effective = scale * load_f64(target, b);
        for (std::int64_t q = 0; q < size; ++q, ++p) {
            const std::int64_t i = load_i64(order, p);
            const double term = ((load_f64(weights, i) / g) * effective) * load_f64(returns, i);
            // A NaN return adds nothing, and its weight is not given to other names.
            if (!std::isnan(term)) acc += term;
        }
    }
    return acc;
}

}  // namespace brindlecap::engines
