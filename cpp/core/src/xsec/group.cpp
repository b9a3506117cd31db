#include "brindlecap/core/xsec/group.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "brindlecap/core/xsec/normalize.hpp"
#include "brindlecap/core/xsec/sort.hpp"
#include "brindlecap/core/xsec/stats.hpp"

namespace brindlecap::ops::xsec {

bool GroupRows::build(const double* ids, std::int64_t n, bool exclude_negative) noexcept {
    groups_ = 0;
    if (n <= 0) return true;
    if (capacity_ < n) {
        keys_.reset(new (std::nothrow) double[2 * n]);
        pos_.reset(new (std::nothrow) std::int64_t[n]);
        starts_.reset(new (std::nothrow) std::int64_t[n + 1]);
        if (!keys_ || !pos_ || !starts_) {
            capacity_ = -1;
            return false;
        }
        capacity_ = n;
    }
    auto* rec = reinterpret_cast<ValuePos*>(keys_.get());
    std::int64_t m = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double g = ids[i];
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
        whole = std::isfinite(v) && v == std::floor(v);
        if (!whole) break;
        if (k == 0) {
            lo = hi = v;
        } else {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    const double span_limit = 4.0 * static_cast<double>(m) + 16.0;
    std::vector<std::int64_t> counts;
    bool counted = false;
    if (whole && hi - lo < span_limit) {
        try {
            counts.assign(static_cast<std::size_t>(hi - lo) + 2, 0);
            counted = true;
        } catch (...) {
            counted = false;
        }
    }
    if (counted) {
        const std::size_t r = counts.size() - 1;
        for (std::int64_t k = 0; k < m; ++k) ++counts[static_cast<std::size_t>(rec[k].v - lo) + 1];
        for (std::size_t b = 1; b <= r; ++b) counts[b] += counts[b - 1];
        // counts[b] is now the first slot of id lo + b; fill positions in
        // ascending order, so each run is ascending.
        for (std::size_t b = 0; b < r; ++b) {
            if (counts[b + 1] > counts[b]) starts_[groups_++] = counts[b];
        }
        for (std::int64_t k = 0; k < m; ++k) {
            const std::size_t b = static_cast<std::size_t>(rec[k].v - lo);
            pos_[counts[b]++] = rec[k].p;
        }
        starts_[groups_] = m;
        return true;
    }
    std::sort(rec, rec + m, [](const ValuePos& a, const ValuePos& b) {
        return a.v < b.v || (a.v == b.v && a.p < b.p);
    });
    for (std::int64_t k = 0; k < m; ++k) {
        if (k == 0 || !(rec[k].v == rec[k - 1].v)) starts_[groups_++] = k;
        pos_[k] = rec[k].p;
    }
    starts_[groups_] = m;
    return true;
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Per-call scratch of a group family: the bucketing and room for one group's
// values and positions.
struct Work {
    GroupRows rows;
    std::vector<double> vals;
    std::vector<std::int64_t> vpos;
    std::vector<double> aux;

    bool init(const double* ids, std::int64_t n, bool exclude_negative, bool values,
              bool aux_row = false) noexcept {
        if (!rows.build(ids, n, exclude_negative)) return false;
        try {
            if (values) {
                vals.resize((std::size_t)n);
                vpos.resize((std::size_t)n);
            }
            if (aux_row) aux.resize(2 * (std::size_t)n);
        } catch (...) {
            return false;
        }
        return true;
    }
};

// Valid values of one group (ascending position), into vals/vpos; their count.
std::int64_t gather(const double* x, const std::int64_t* mem, std::int64_t size, double* vals,
                    std::int64_t* vpos) noexcept {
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
    if (!needed) return qnan();
    const std::int64_t c = gather(x, mem, size, w.vals.data(), w.vpos.data());
    return select_median(w.vals.data(), c);
}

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

}  // namespace

int group_fill_row(const double* x, const double* ids, double* out, std::int64_t n, GroupFill kind,
                   double a, double b) noexcept {
    if (n <= 0) return 0;
    const bool exclude = kind == GroupFill::resize || kind == GroupFill::resize_by_side ||
                         kind == GroupFill::resize_long_short;
    Work w;
    if (!w.init(ids, n, exclude, false)) return 1;
    fill_qnan(out, n);
    const double nan = qnan();
    const double h = a * 0.5;
    for (std::int64_t g = 0; g < w.rows.count(); ++g) {
        const std::int64_t* mem = w.rows.members(g);
        const std::int64_t size = w.rows.size(g);
        const Summary s = summarise(x, mem, size);
        if (s.n == 0) continue;
        // Q, the sum of the absolute values of the negatives, in position order.
        double qabs = 0.0;
        for (std::int64_t k = 0; k < size; ++k) {
            const double v = x[mem[k]];
            if (!is_missing(v) && v < 0.0) qabs += std::fabs(v);
        }
        const double p = s.pos_sum;
        const bool both = p != 0.0 && qabs != 0.0;
        for (std::int64_t k = 0; k < size; ++k) {
            const std::int64_t j = mem[k];
            const double v = x[j];
            if (is_missing(v)) {
                out[j] = kind == GroupFill::mean ? s.sum / static_cast<double>(s.n) : nan;
                continue;
            }
            switch (kind) {
                case GroupFill::mean:
                    out[j] = v;
                    break;
                case GroupFill::resize:
                    out[j] = s.abs_sum == 0.0 ? nan : v / s.abs_sum * a;
                    break;
                case GroupFill::resize_by_side:
                    out[j] = v > 0.0   ? (p == 0.0 ? nan : v / p * h)
                             : v < 0.0 ? (qabs == 0.0 ? nan : v / qabs * h)
                                       : (both ? 0.0 : nan);
                    break;
                case GroupFill::resize_long_short:
                    out[j] = v > 0.0   ? (p == 0.0 ? nan : v / p * a)
                             : v < 0.0 ? (qabs == 0.0 ? nan : -(std::fabs(v) / qabs) * b)
                                       : (both ? 0.0 : nan);
                    break;
                case GroupFill::long_only:
                    out[j] = (v > 0.0 && p != 0.0) ? v / p : 0.0;
                    break;
                case GroupFill::short_only:
                    out[j] = (v < 0.0 && qabs != 0.0) ? -(std::fabs(v) / qabs) : 0.0;
                    break;
            }
        }
    }
    return 0;
}

int group_fill_median_row(const double* x, const double* ids, double* out,
                          std::int64_t n) noexcept {
    if (n <= 0) return 0;
    Work w;
    if (!w.init(ids, n, true, true)) return 1;
    fill_qnan(out, n);
    for (std::int64_t g = 0; g < w.rows.count(); ++g) {
        const std::int64_t* mem = w.rows.members(g);
        const std::int64_t size = w.rows.size(g);
        const std::int64_t c = gather(x, mem, size, w.vals.data(), w.vpos.data());
        if (c == 0) continue;
        sort_values(w.vals.data(), c);
        const double med = median_sorted(w.vals.data(), c);
        for (std::int64_t k = 0; k < size; ++k) {
            const double v = x[mem[k]];
            out[mem[k]] = is_missing(v) ? med : v;
        }
    }
    return 0;
}

int group_norm_row(const double* x, const double* ids, double* out, std::int64_t n,
                   GroupNorm kind) noexcept {
    if (n <= 0) return 0;
    Work w;
    if (!w.init(ids, n, false, false)) return 1;
    fill_qnan(out, n);
    for (std::int64_t g = 0; g < w.rows.count(); ++g) {
        const std::int64_t* mem = w.rows.members(g);
        const std::int64_t size = w.rows.size(g);
        const Summary s = summarise(x, mem, size);
        if (s.n == 0) continue;
        const double k = static_cast<double>(s.n);
        if (kind == GroupNorm::demean) {
            const double mean = s.sum / k;
            for (std::int64_t i = 0; i < size; ++i) {
                const double v = x[mem[i]];
                if (!is_missing(v)) out[mem[i]] = v - mean;
            }
            continue;
        }
        if (s.n < 2) continue;
        if (kind == GroupNorm::zscore) {
            const double mean = s.sum / k;
            const double sd = std::sqrt(centred_squares(x, mem, size, mean) / (k - 1.0));
            for (std::int64_t i = 0; i < size; ++i) {
                const double v = x[mem[i]];
                if (!is_missing(v)) out[mem[i]] = sd == 0.0 ? 0.0 : (v - mean) / sd;
            }
            continue;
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
            double r = (d + d) / range - 1.0;
            if (kind == GroupNorm::minmax_bounded) {
                if (r < -1.0)
                    r = -1.0;
                else if (r > 1.0)
                    r = 1.0;
            }
            out[mem[i]] = r;
        }
    }
    return 0;
}

double normal_ppf_as26223(double p) noexcept {
    if (p == 0.5) return 0.0;
    const double q = p < 0.5 ? p : 1.0 - p;
    const double t = std::sqrt(-2.0 * std::log(q));
    const double z = t - (2.515517 + 0.802853 * t + 0.010328 * t * t) /
                             (1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
    return p < 0.5 ? -z : z;
}

int group_cdf_row(const double* x, const double* ids, double* out, std::int64_t n, int which,
                  double sigma) noexcept {
    if (n <= 0) return 0;
    Work w;
    if (!w.init(ids, n, false, true)) return 1;
    fill_qnan(out, n);
    for (std::int64_t g = 0; g < w.rows.count(); ++g) {
        const std::int64_t c =
            gather(x, w.rows.members(g), w.rows.size(g), w.vals.data(), w.vpos.data());
        if (c < 2) continue;
        sort_pairs(w.vals.data(), w.vpos.data(), c);
        const double dj2 = static_cast<double>(c - 2), dj1 = static_cast<double>(c - 1);
        const double denom = static_cast<double>(c * (c - 1));
        std::int64_t l = 0;
        while (l < c) {
            std::int64_t e = l + 1;
            while (e < c && w.vals[e] == w.vals[l]) ++e;
            const double p = (static_cast<double>((e - 1) + l) * 0.5 * dj2 + dj1) / denom;
            const double v = which == 0   ? sigma * normal_ppf_as26223(p)
                             : which == 1 ? p
                                          : std::tan((p - 0.5) * 3.141592653589793);
            for (std::int64_t u = l; u < e; ++u) out[w.vpos[u]] = v;
            l = e;
        }
    }
    return 0;
}

int group_rank_row(const double* x, const double* ids, double* out, std::int64_t n,
                   GroupRank kind) noexcept {
    if (n <= 0) return 0;
    Work w;
    if (!w.init(ids, n, true, true)) return 1;
    fill_qnan(out, n);
    for (std::int64_t g = 0; g < w.rows.count(); ++g) {
        const std::int64_t* mem = w.rows.members(g);
        const std::int64_t size = w.rows.size(g);
        if (kind == GroupRank::rank) {
            const std::int64_t c = gather(x, mem, size, w.vals.data(), w.vpos.data());
            sort_pairs(w.vals.data(), w.vpos.data(), c);
            assign_average_ranks(w.vals.data(), w.vpos.data(), c, out, 1.0);
            continue;
        }
        // Positives ranked into (0, 1]; every other value (zeros included)
        // by magnitude into [-1, 0).
        for (int side = 0; side < 2; ++side) {
            std::int64_t c = 0;
            for (std::int64_t k = 0; k < size; ++k) {
                const double v = x[mem[k]];
                if (is_missing(v)) continue;
                if ((side == 0) != (v > 0.0)) continue;
                w.vals[c] = side == 0 ? v : std::fabs(v);
                w.vpos[c] = mem[k];
                ++c;
            }
            sort_pairs(w.vals.data(), w.vpos.data(), c);
            assign_average_ranks(w.vals.data(), w.vpos.data(), c, out, side == 0 ? 1.0 : -1.0);
        }
    }
    return 0;
}

int group_amgm_row(const double* x, const double* y, const double* ids, double* out,
                   std::int64_t n) noexcept {
    if (n <= 0) return 0;
    Work w;
    if (!w.init(ids, n, true, true, true)) return 1;
    fill_qnan(out, n);
    double* rx = w.aux.data();
    double* ry = rx + n;
    fill_qnan(rx, n);
    fill_qnan(ry, n);
    for (std::int64_t g = 0; g < w.rows.count(); ++g) {
        const std::int64_t* mem = w.rows.members(g);
        const std::int64_t size = w.rows.size(g);
        std::int64_t c = gather(x, mem, size, w.vals.data(), w.vpos.data());
        sort_pairs(w.vals.data(), w.vpos.data(), c);
        assign_average_ranks(w.vals.data(), w.vpos.data(), c, rx, 1.0);
        c = gather(y, mem, size, w.vals.data(), w.vpos.data());
        sort_pairs(w.vals.data(), w.vpos.data(), c);
        assign_average_ranks(w.vals.data(), w.vpos.data(), c, ry, 1.0);
        for (std::int64_t k = 0; k < size; ++k) {
            const std::int64_t j = mem[k];
            if (!is_missing(rx[j]) && !is_missing(ry[j])) {
                out[j] = std::sqrt(rx[j] * ry[j]) - (rx[j] + ry[j]) * 0.5;
            }
        }
    }
    return 0;
}

int group_ratio_row(const double* x, const double* ids, double* out, std::int64_t n,
                    int which) noexcept {
    if (n <= 0) return 0;
    const bool median = which == 4 || which == 9 || which == 10 || which == 11;
    Work w;
    if (!w.init(ids, n, false, median)) return 1;
    fill_qnan(out, n);
    const double nan = qnan();
    for (std::int64_t g = 0; g < w.rows.count(); ++g) {
        const std::int64_t* mem = w.rows.members(g);
        const std::int64_t size = w.rows.size(g);
        const Summary s = summarise(x, mem, size);
        if (s.n == 0) continue;
        const double m = static_cast<double>(s.n);
        const double mean = s.sum / m;
        const double med = group_median(x, mem, size, w, median);
        double d = nan;  // per-member divisor
        double r = nan;  // group value
        bool per_member = false;
        switch (which) {
            case 0:
                per_member = true, d = mean;
                break;
            case 1:
                per_member = true, d = s.sum;
                break;
            case 2:
                per_member = true, d = s.min;
                break;
            case 3:
                per_member = true, d = s.max;
                break;
            case 4:
                per_member = true, d = med;
                break;
            case 5:
                per_member = true;
                if (s.n < 2) continue;
                d = std::sqrt(centred_squares(x, mem, size, mean) / (m - 1.0));
                break;
            case 6:
                r = s.max == 0.0 ? nan : mean / s.max;
                break;
            case 7:
                r = s.max == 0.0 ? nan : s.min / s.max;
                break;
            case 8:
                r = mean == 0.0 ? nan : s.min / mean;
                break;
            case 9:
                r = med == 0.0 ? nan : mean / med;
                break;
            case 10:
                r = s.max == 0.0 ? nan : med / s.max;
                break;
            case 11:
                r = med == 0.0 ? nan : s.min / med;
                break;
            case 12:
                r = s.neg_sum == 0.0 ? nan : s.pos_sum / std::fabs(s.neg_sum);
                break;
            case 13: {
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
            out[mem[k]] = per_member ? (d == 0.0 ? nan : v / d) : r;
        }
    }
    return 0;
}

int group_quantile_row(const double* x, const double* ids, double* out, std::int64_t n, int which,
                       double q) noexcept {
    if (n <= 0) return 0;
    Work w;
    if (!w.init(ids, n, false, true)) return 1;
    fill_qnan(out, n);
    for (std::int64_t g = 0; g < w.rows.count(); ++g) {
        const std::int64_t* mem = w.rows.members(g);
        const std::int64_t size = w.rows.size(g);
        const std::int64_t c = gather(x, mem, size, w.vals.data(), w.vpos.data());
        if (c == 0) continue;
        double* s = w.vals.data();
        sort_values(s, c);
        double v;
        if (which == 0) {
            v = median_sorted(s, c);
        } else if (which == 1) {
            v = quantile_linear_weighted(s, c, q);
        } else {
            v = quantile_nearest(s, c, q);
        }
        give(x, mem, size, out, v);
    }
    return 0;
}

int group_spread_row(const double* x, const double* ids, double* out, std::int64_t n,
                     int which) noexcept {
    if (n <= 0) return 0;
    const bool median = which == 0 || which == 6 || which == 7 || which == 8;
    Work w;
    if (!w.init(ids, n, false, median)) return 1;
    fill_qnan(out, n);
    const double nan = qnan();
    for (std::int64_t g = 0; g < w.rows.count(); ++g) {
        const std::int64_t* mem = w.rows.members(g);
        const std::int64_t size = w.rows.size(g);
        const Summary s = summarise(x, mem, size);
        if (s.n == 0) continue;
        const double mean = s.sum / static_cast<double>(s.n);
        const double med = group_median(x, mem, size, w, median);
        const double range = s.max - s.min;
        double c = nan;
        switch (which) {
            case 3:
                c = range;
                break;
            case 4:
                c = s.max - mean;
                break;
            case 5:
                c = mean - s.min;
                break;
            case 6:
                c = med - s.min;
                break;
            case 7:
                c = mean - med;
                break;
            case 8:
                c = s.max - med;
                break;
            case 9:
                c = mean == 0.0 ? nan : range / mean;
                break;
            case 10:
                c = s.sum == 0.0 ? nan : range / s.sum;
                break;
            default:
                break;
        }
        for (std::int64_t k = 0; k < size; ++k) {
            const double v = x[mem[k]];
            if (is_missing(v)) continue;
            out[mem[k]] = which == 0   ? v - med
                          : which == 1 ? v - s.min
                          : which == 2 ? v - s.max
                                       : c;
        }
    }
    return 0;
}

int group_moment_row(const double* x, const double* ids, double* out, std::int64_t n,
                     int which) noexcept {
    if (n <= 0) return 0;
    Work w;
    if (!w.init(ids, n, false, false)) return 1;
    fill_qnan(out, n);
    for (std::int64_t g = 0; g < w.rows.count(); ++g) {
        const std::int64_t* mem = w.rows.members(g);
        const std::int64_t size = w.rows.size(g);
        const Summary s = summarise(x, mem, size);
        if (s.n == 0) continue;
        const double dn = static_cast<double>(s.n);
        double v;
        switch (which) {
            case 0:
                v = s.sum / dn;
                break;
            case 1:
                if (s.n < 2) continue;
                v = std::sqrt(centred_squares(x, mem, size, s.sum / dn) / (dn - 1.0));
                break;
            case 2:
            case 3: {
                if (s.n < 2) continue;
                const double mean = s.sum / dn;
                double d2 = 0.0, dk = 0.0;
                bool overflow = false;
                for (std::int64_t k = 0; k < size; ++k) {
                    const double xv = x[mem[k]];
                    if (is_missing(xv)) continue;
                    const double d = xv - mean;
                    d2 += d * d;
                    dk += which == 2 ? d * d * d : (d * d) * (d * d);
                    if (dk == kInf || dk == -kInf) {
                        overflow = true;
                        break;
                    }
                }
                const double sd = std::sqrt(d2 / dn);
                if (sd == 0.0 || overflow) continue;
                v = which == 2 ? (dk / dn) / (sd * sd * sd) : (dk / dn) / (sd * sd * sd * sd) - 3.0;
                break;
            }
            case 4:
                v = s.sum;
                break;
            case 5:
                v = s.max;
                break;
            case 6:
                v = s.min;
                break;
            case 7:
                v = dn;
                break;
            case 8:
                v = static_cast<double>(s.nonzero);
                break;
            case 9:
                if (s.pos + s.neg == 0) continue;
                v = static_cast<double>(s.pos - s.neg) / static_cast<double>(s.pos + s.neg);
                break;
            case 10:
            case 12:
                v = s.abs_sum;
                break;
            case 11:
                v = std::sqrt(s.sq_sum);
                break;
            case 13:
                v = s.sq_sum;
                break;
            default:
                continue;
        }
        give(x, mem, size, out, v);
    }
    return 0;
}

int group_regression_row(const double* y, const double* x, const double* ids, double* out,
                         std::int64_t n, int which) noexcept {
    if (n <= 0) return 0;
    Work w;
    if (!w.init(ids, n, false, false)) return 1;
    fill_qnan(out, n);
    const double nan = qnan();
    auto valid = [&](std::int64_t j) { return !is_missing(y[j]) && !is_missing(x[j]); };
    for (std::int64_t g = 0; g < w.rows.count(); ++g) {
        const std::int64_t* mem = w.rows.members(g);
        const std::int64_t size = w.rows.size(g);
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
        if (c < 2) continue;
        if (which == 7 || which == 8) {
            const double s = sxx0 == 0.0 ? nan : sxy0 / sxx0;
            for (std::int64_t k = 0; k < size; ++k) {
                const std::int64_t j = mem[k];
                if (!valid(j)) continue;
                if (is_missing(s))
                    out[j] = which == 7 ? y[j] : 0.0;
                else
                    out[j] = which == 7 ? y[j] - s * x[j] : s * x[j];
            }
            continue;
        }
        const double dn = static_cast<double>(c);
        const double mx = sx / dn, my = sy / dn;
        double syy = 0.0, sxy = 0.0, sxx = 0.0;
        for (std::int64_t k = 0; k < size; ++k) {
            const std::int64_t j = mem[k];
            if (!valid(j)) continue;
            const double dy = y[j] - my, dx = x[j] - mx;
            syy += dy * dy;
            sxy += dy * dx;
            sxx += dx * dx;
        }
        double b = nan, a = nan;
        if (!(sxx / dn == 0.0)) {
            b = (sxy / dn) / (sxx / dn);
            if (!is_missing(b)) a = my - b * mx;
        }
        double value = nan;
        switch (which) {
            case 0:
                value = sxy / static_cast<double>(c - 1);
                break;
            case 1: {
                const double d = std::sqrt(syy / dn) * std::sqrt(sxx / dn);
                value = d == 0.0 ? nan : (sxy / dn) / d;
                break;
            }
            case 2:
                value = b;
                break;
            case 3:
                value = a;
                break;
            case 6: {
                if (is_missing(b)) break;
                double ssr = 0.0;
                for (std::int64_t k = 0; k < size; ++k) {
                    const std::int64_t j = mem[k];
                    if (!valid(j)) continue;
                    const double r = y[j] - (b * x[j] + a);
                    ssr += r * r;
                }
                value = syy / dn == 0.0 ? nan : 1.0 - (ssr / dn) / (syy / dn);
                break;
            }
            default:
                break;
        }
        for (std::int64_t k = 0; k < size; ++k) {
            const std::int64_t j = mem[k];
            if (!valid(j)) continue;
            if (which == 4)
                out[j] = is_missing(b) ? nan : b * x[j] + a;
            else if (which == 5)
                out[j] = is_missing(b) ? nan : y[j] - (b * x[j] + a);
            else
                out[j] = value;
        }
    }
    return 0;
}

int group_percentile_clip_row(const double* x, const double* ids, double* out, std::int64_t n,
                              double p, bool nearest, bool one_side, int mode, int side) noexcept {
    if (n <= 0) return 0;
    Work w;
    if (!w.init(ids, n, true, true)) return 1;
    fill_qnan(out, n);
    const double nan = qnan();
    const double q_hi = 1.0 - p;
    auto bound = [&](const double* v, std::int64_t c, double q) {
        return nearest ? quantile_nearest(v, c, q) : quantile_linear_weighted(v, c, q);
    };
    for (std::int64_t g = 0; g < w.rows.count(); ++g) {
        const std::int64_t* mem = w.rows.members(g);
        const std::int64_t size = w.rows.size(g);
        const std::int64_t c = gather(x, mem, size, w.vals.data(), w.vpos.data());
        if (c == 0) continue;
        sort_values(w.vals.data(), c);
        if (!one_side) {
            const double lo = bound(w.vals.data(), c, p);
            const double hi = bound(w.vals.data(), c, q_hi);
            for (std::int64_t k = 0; k < size; ++k) {
                const double v = x[mem[k]];
                if (is_missing(v)) continue;
                if (mode == 1)
                    out[mem[k]] = lo > v ? lo : v > hi ? hi : v;
                else
                    out[mem[k]] = (lo <= v && v <= hi) ? v : nan;
            }
            continue;
        }
        const double b = bound(w.vals.data(), c, p);
        const bool greater = side == 0;
        for (std::int64_t k = 0; k < size; ++k) {
            const double v = x[mem[k]];
            if (is_missing(v)) continue;
            double r;
            if (mode == 0)
                r = (greater ? v <= b : v >= b) ? v : nan;
            else if (mode == 1)
                r = (greater ? v > b : v < b) ? b : v;
            else
                r = (greater ? v >= b : v <= b) ? v : nan;
            out[mem[k]] = r;
        }
    }
    return 0;
}

int group_band_clip_row(const double* x, const double* ids, double* out, std::int64_t n,
                        GroupBand kind, double a, double b) noexcept {
    if (n <= 0) return 0;
    Work w;
    if (!w.init(ids, n, true, false)) return 1;
    fill_qnan(out, n);
    for (std::int64_t g = 0; g < w.rows.count(); ++g) {
        const std::int64_t* mem = w.rows.members(g);
        const std::int64_t size = w.rows.size(g);
        const Summary s = summarise(x, mem, size);
        if (s.n == 0) continue;
        double lo, hi;
        if (kind == GroupBand::std) {
            if (s.n == 1) {
                for (std::int64_t k = 0; k < size; ++k) {
                    if (!is_missing(x[mem[k]])) out[mem[k]] = x[mem[k]];
                }
                continue;
            }
            const double dn = static_cast<double>(s.n);
            const double mean = s.sum / dn;
            const double sd = std::sqrt(centred_squares(x, mem, size, mean) / (dn - 1.0));
            const double d = sd * a;
            lo = mean - d;
            hi = mean + d;
        } else {
            const double short_ = s.neg_sum, long_ = s.pos_sum;
            lo = short_ * (kind == GroupBand::exposure ? a : b);
            hi = long_ * a;
        }
        for (std::int64_t k = 0; k < size; ++k) {
            const double v = x[mem[k]];
            if (is_missing(v)) continue;
            out[mem[k]] = lo > v ? lo : v > hi ? hi : v;
        }
    }
    return 0;
}

void fill_from_second_row(const double* x, const double* b, double* out, std::int64_t n,
                          bool has_offset, double offset) noexcept {
    if (n <= 0) return;
    if (!has_offset) {
        bool seen = false;
        double mx = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            if (is_missing(x[i])) continue;
            if (!seen || x[i] > mx) mx = x[i];
            seen = true;
        }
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
        out[j] = (is_missing(v) || v == kInf || v == -kInf) ? nan : std::floor(v);
    }
}

int renumber_row(const double* ids, double* out, std::int64_t n) noexcept {
    if (n <= 0) return 0;
    GroupRows rows;
    if (!rows.build(ids, n, false)) return 1;
    std::vector<double> first;
    std::vector<std::int64_t> order;
    try {
        first.resize((std::size_t)rows.count());
        order.resize((std::size_t)rows.count());
    } catch (...) {
        return 1;
    }
    // Groups in the order of their first position.
    for (std::int64_t g = 0; g < rows.count(); ++g) {
        first[g] = static_cast<double>(rows.members(g)[0]);
        order[g] = g;
    }
    sort_pairs(first.data(), order.data(), rows.count());
    fill_qnan(out, n);
    for (std::int64_t r = 0; r < rows.count(); ++r) {
        const std::int64_t g = order[r];
        const std::int64_t* mem = rows.members(g);
        for (std::int64_t k = 0; k < rows.size(g); ++k) out[mem[k]] = static_cast<double>(r);
    }
    return 0;
}

}  // namespace brindlecap::ops::xsec
