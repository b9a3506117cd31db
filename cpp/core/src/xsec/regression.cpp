/*
 * Fits one row y against one row x over the places where both are present, and removes a set of
 * factors from a signal by projection. In regression_row the two map statistics fit a line through
 * the origin in a pass of their own, while the others read the centred moments from
 * regression_stats. Fewer than two valid pairs give a row of NaN. project_orthogonal stands apart
 * and builds its basis in the caller's work array.
 */
#include "brindlecap/core/xsec/regression.hpp"

#include <cmath>

#include "brindlecap/core/xsec/sort.hpp"

namespace brindlecap::ops::xsec {

namespace {
inline bool valid_pair(const double* y, const double* x, std::int64_t i) noexcept {
    return !is_missing(y[i]) && !is_missing(x[i]);
}

void broadcast_pairs(const double* y, const double* x, double* out, std::int64_t n,
                     double value) noexcept {
    const double nan = qnan();
    for (std::int64_t i = 0; i < n; ++i) out[i] = valid_pair(y, x, i) ? value : nan;
}
}  // namespace

// The means need a pass of their own before the centred products. With x = {1, 2, 3} and y = {1,
// 3, 5}: cov 2, var_x 1, beta 2, alpha 3 - 2 * 2 = -1. beta and alpha stay NaN below two pairs or
// when var_x is 0.
RegressionStats regression_stats(const double* y, const double* x, std::int64_t n) noexcept {
    RegressionStats s;
    s.beta = s.alpha = qnan();
    for (std::int64_t i = 0; i < n; ++i) {
        if (!valid_pair(y, x, i)) continue;
        ++s.n_valid;
        s.sum_y += y[i];
        s.sum_x += x[i];
    }
    if (s.n_valid < 2) return s;
    const double c = static_cast<double>(s.n_valid);
    s.mean_y = s.sum_y / c;
    s.mean_x = s.sum_x / c;
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (!valid_pair(y, x, i)) continue;
        const double dx = x[i] - s.mean_x, dy = y[i] - s.mean_y;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    const double d = static_cast<double>(s.n_valid - 1);
    s.cov = sxy / d;
    s.var_x = sxx / d;
    s.var_y = syy / d;
    if (!(s.var_x == 0.0)) {
        s.beta = s.cov / s.var_x;
        s.alpha = s.mean_y - s.mean_x * s.beta;
    }
    return s;
}

void regression_row(const double* y, const double* x, double* out, std::int64_t n,
                    Reg stat) noexcept {
    const double nan = qnan();
    // Slope without intercept: x = {1, 2} and y = {2, 3} give coef 8 / 5 = 1.6, so idempotent_map
    // writes the fit {1.6, 3.2} and orthogonal_map the residual {0.4, -0.2}. If every x is zero,
    // the fit is 0 and the residual is y.
    if (stat == Reg::orthogonal_map || stat == Reg::idempotent_map) {
        std::int64_t c = 0;
        double sxy = 0.0, sxx = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            if (!valid_pair(y, x, i)) continue;
            ++c;
            sxy += x[i] * y[i];
            sxx += x[i] * x[i];
        }
        if (c < 2) {
            fill_qnan(out, n);
            return;
        }
        const bool degenerate = sxx == 0.0;
        const double coef = degenerate ? 0.0 : sxy / sxx;
        for (std::int64_t i = 0; i < n; ++i) {
            if (!valid_pair(y, x, i)) {
                out[i] = nan;
            } else if (degenerate) {
                out[i] = stat == Reg::idempotent_map ? 0.0 : y[i];
            } else {
                out[i] = stat == Reg::idempotent_map ? coef * x[i] : y[i] - coef * x[i];
            }
        }
        return;
    }
    const RegressionStats s = regression_stats(y, x, n);
    if (s.n_valid < 2) {
        fill_qnan(out, n);
        return;
    }
    // These two come before the var_x test, because a constant x still has a covariance, 0, and
    // correlation tests its own divisor.
    switch (stat) {
        case Reg::covariance:
            broadcast_pairs(y, x, out, n, s.cov);
            return;
        case Reg::correlation: {
            // Taking the roots before the product keeps two tiny or huge variances from
            // underflowing or overflowing when multiplied.
            const double d = std::sqrt(s.var_x) * std::sqrt(s.var_y);
            if (d == 0.0)
                fill_qnan(out, n);
            else
                broadcast_pairs(y, x, out, n, s.cov / d);
            return;
        }
        default:
            break;
    }
    if (s.var_x == 0.0) {
        fill_qnan(out, n);
        return;
    }
    switch (stat) {
        case Reg::beta:
            broadcast_pairs(y, x, out, n, s.beta);
            return;
        case Reg::alpha:
            broadcast_pairs(y, x, out, n, s.alpha);
            return;
        case Reg::r_squared:
            if (s.var_y == 0.0)
                fill_qnan(out, n);
            else
                broadcast_pairs(y, x, out, n, (s.cov * s.cov) / (s.var_y * s.var_x));
            return;
        case Reg::y_est:
        case Reg::error:
            for (std::int64_t i = 0; i < n; ++i) {
                if (!valid_pair(y, x, i)) {
                    out[i] = nan;
                    continue;
                }
                const double fit = s.beta * x[i] + s.alpha;
                out[i] = stat == Reg::y_est ? fit : y[i] - fit;
            }
            return;
        default:
            return;
    }
}

// Writes the part of signal orthogonal to the k loading columns, which are stored row by row. work
// needs n * (k + 1) doubles: the basis, then the residual r. One column {1, 1} turns the signal
// {3, 1} into {1, -1}. Inactive rows are zero in basis and residual, so they add nothing to the
// dot products.
void project_orthogonal(const double* signal, const double* loadings, const std::uint8_t* active,
                        std::int64_t n, std::int64_t k, double* out, double* work) noexcept {
    // Orthonormal basis of the factor span over the active rows, column by
    // column (modified Gram-Schmidt, done twice for accuracy).
    double* q = work;  // k columns of n, column-major
    double* r = work + n * k;
    std::int64_t rank = 0;
    for (std::int64_t j = 0; j < k; ++j) {
        // A rejected column does not advance rank, so the next one overwrites it.
        double* col = q + rank * n;
        double norm0 = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            col[i] = active[i] ? loadings[i * k + j] : 0.0;
            norm0 += col[i] * col[i];
        }
        norm0 = std::sqrt(norm0);
        // Negated so that a NaN length is skipped too: a column with a NaN or infinite loading in
        // an active row drops out whole.
        if (!(norm0 > 0.0) || !std::isfinite(norm0)) continue;
        for (int pass = 0; pass < 2; ++pass) {
            for (std::int64_t b = 0; b < rank; ++b) {
                const double* qb = q + b * n;
                double dot = 0.0;
                for (std::int64_t i = 0; i < n; ++i) dot += qb[i] * col[i];
                for (std::int64_t i = 0; i < n; ++i) col[i] -= dot * qb[i];
            }
        }
        double norm = 0.0;
        for (std::int64_t i = 0; i < n; ++i) norm += col[i] * col[i];
        norm = std::sqrt(norm);
        // A column left with a negligible part of its length lies in the span
        // already found.
        if (!(norm > 1e-10 * norm0)) continue;
        for (std::int64_t i = 0; i < n; ++i) col[i] /= norm;
        ++rank;
    }
    // Working on a copy lets out be signal itself. Once the basis is not empty, one NaN in an
    // active row spreads to the others through dot, so active has to leave missing signals out.
    for (std::int64_t i = 0; i < n; ++i) r[i] = active[i] ? signal[i] : 0.0;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::int64_t b = 0; b < rank; ++b) {
            const double* qb = q + b * n;
            double dot = 0.0;
            for (std::int64_t i = 0; i < n; ++i) dot += qb[i] * r[i];
            for (std::int64_t i = 0; i < n; ++i) r[i] -= dot * qb[i];
        }
    }
    const double nan = qnan();
    for (std::int64_t i = 0; i < n; ++i) out[i] = active[i] ? r[i] : nan;
}

}  // namespace brindlecap::ops::xsec
