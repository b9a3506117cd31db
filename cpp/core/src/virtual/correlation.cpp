/*
 * Finds pairs of window columns that move together and orders them strongest first. eligible_pairs
 * scores each pair by Pearson correlation and keeps those that reach a threshold, then
 * rank_by_score sorts that list in place. Ties in score are broken by fingerprints computed from
 * the column contents, and by column numbers only when those agree too.
 */
#include "brindlecap/core/virtual/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

namespace brindlecap::virt {

// Both passes skip a row unless both columns are finite there, so the means and the squared
// deviations cover the same rows. Dropping the test from either pass would centre the sums on the
// wrong mean.
double pair_correlation(Window w, std::size_t left, std::size_t right) noexcept {
    std::size_t n = 0;
    double sum_l = 0.0, sum_r = 0.0;
    for (std::size_t j = 0; j < w.rows; ++j) {
        const double l = w.data[j * w.stride + left], r = w.data[j * w.stride + right];
        if (!std::isfinite(l) || !std::isfinite(r)) continue;
        ++n;
        sum_l += l;
        sum_r += r;
    }
    if (n < 2) return std::numeric_limits<double>::quiet_NaN();
    const double mean_l = sum_l / static_cast<double>(n), mean_r = sum_r / static_cast<double>(n);
    double s_ll = 0.0, s_rr = 0.0, s_lr = 0.0;
    for (std::size_t j = 0; j < w.rows; ++j) {
        const double l = w.data[j * w.stride + left], r = w.data[j * w.stride + right];
        if (!std::isfinite(l) || !std::isfinite(r)) continue;
        const double dl = l - mean_l, dr = r - mean_r;
        s_ll += dl * dl;
        s_rr += dr * dr;
        s_lr += dl * dr;
    }
    const double d = std::sqrt(s_ll * s_rr);
    // A column that is constant over the shared rows has no spread; the NaN returned here makes
    // eligible_pairs drop the pair.
    if (d == 0.0) return std::numeric_limits<double>::quiet_NaN();
    return s_lr / d;
}

// first and last depend on row order, so two columns holding the same values in a different order
// can still be told apart.
Fingerprint column_fingerprint(Window w, std::size_t col) noexcept {
    Fingerprint f;
    double sum = 0.0;
    for (std::size_t j = 0; j < w.rows; ++j) {
        const double v = w.data[j * w.stride + col];
        if (!std::isfinite(v)) continue;
        if (f.count == 0) f.first = v;
        f.last = v;
        ++f.count;
        sum += v;
        f.sum_sq += v * v;
    }
    if (f.count > 0) f.mean = sum / static_cast<double>(f.count);
    return f;
}

bool fingerprint_less(const Fingerprint& a, const Fingerprint& b) noexcept {
    return std::tie(a.count, a.first, a.mean, a.last, a.sum_sq) <
           std::tie(b.count, b.first, b.mean, b.last, b.sum_sq);
}

bool column_has_nan(Window w, std::size_t col) noexcept {
    for (std::size_t j = 0; j < w.rows; ++j)
        if (std::isnan(w.data[j * w.stride + col])) return true;
    return false;
}

std::vector<Candidate> eligible_pairs(Window w, const std::int64_t* cols, std::size_t n,
                                      double threshold) {
    std::vector<Candidate> out;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = i + 1; k < n; ++k) {
            const double c = pair_correlation(w, static_cast<std::size_t>(cols[i]),
                                              static_cast<std::size_t>(cols[k]));
            if (!std::isfinite(c)) continue;
            const double score = std::fabs(c);
            // The threshold is inclusive and applies to the absolute value, so at 0.8 a
            // correlation of -0.8 is kept; its sign survives in the last field.
            if (score < threshold) continue;
            out.push_back({score, cols[i], cols[k], c});
        }
    return out;
}

void rank_by_score(Window w, std::vector<Candidate>& candidates) {
    std::map<std::int64_t, Fingerprint> prints;
    for (const Candidate& c : candidates) {
        for (std::int64_t col : {c.left, c.right})
            if (!prints.count(col))
                prints[col] = column_fingerprint(w, static_cast<std::size_t>(col));
    }
    auto key_less = [&](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        auto ordered = [&](const Candidate& c) {
            // The loop above stored a fingerprint for every column used, so this lookup does not
            // insert.
            const Fingerprint& l = prints[c.left];
            const Fingerprint& r = prints[c.right];
            // Putting the smaller fingerprint first makes the tie-break independent of which
            // column is left and which is right.
            return fingerprint_less(r, l) ? std::pair{r, l} : std::pair{l, r};
        };
        auto [alo, ahi] = ordered(a);
        auto [blo, bhi] = ordered(b);
        if (fingerprint_less(alo, blo)) return true;
        if (fingerprint_less(blo, alo)) return false;
        if (fingerprint_less(ahi, bhi)) return true;
        if (fingerprint_less(bhi, ahi)) return false;
        return std::tie(a.left, a.right) < std::tie(b.left, b.right);
    };
    std::stable_sort(candidates.begin(), candidates.end(), key_less);
}

}  // namespace brindlecap::virt
