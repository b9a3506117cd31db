/*
 * The steps of a weighted cross-sectional regression of returns on factor loadings, kept apart so
 * that the caller can solve the system in between. residual_active_rows must run first, because
 * the sums that follow use the data of active rows as it stands. weighted_normal_equations then
 * builds the system for k factors, or single_factor_return solves the one-factor case directly.
 * The resulting factor returns feed residual_returns and factor_columns. Loadings are stored row
 * by row, k values per instrument.
 */
#include "brindlecap/core/engines/factor.hpp"

#include <cmath>

namespace brindlecap::engines {

// Narrows active in place: a flag can be cleared but is not set again. The returned count lets the
// caller judge whether enough rows remain for k factors.
std::size_t residual_active_rows(const double* returns, const double* loadings, std::size_t n,
                                 std::size_t k, const double* weights, bool* active) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!active[i]) continue;
        bool keep = std::isfinite(returns[i]) && std::isfinite(weights[i]) && weights[i] > 0.0;
        for (std::size_t c = 0; keep && c < k; ++c) keep = std::isfinite(loadings[i * k + c]);
        active[i] = keep;
        if (keep) ++count;
    }
    return count;
}

void weighted_normal_equations(const double* returns, const double* loadings, std::size_t n,
                               std::size_t k, const double* weights, const bool* active,
                               double* normal, double* rhs) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!active[i]) continue;
        const double w = weights[i], r = returns[i];
        const double* b = loadings + i * k;
        for (std::size_t j = 0; j < k; ++j) {
            const double wb = w * b[j];
            rhs[j] += wb * r;
            double* row = normal + j * k;
            for (std::size_t c = 0; c < k; ++c) row[c] += wb * b[c];
        }
    }
}

double single_factor_return(const double* returns, const double* loadings, std::size_t n,
                            const double* weights, const bool* active) {
    double numerator = 0.0, denominator = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!active[i]) continue;
        const double wb = weights[i] * loadings[i];
        numerator += wb * returns[i];
        denominator += wb * loadings[i];
    }
    // A zero denominator, as with no active rows or only zero loadings, gives 0.0 instead of a
    // division by zero. The row w = 2, b = 3, r = 0.5 gives 3 / 18.
    if (denominator > 0.0 && std::isfinite(numerator) && std::isfinite(denominator))
        return numerator / denominator;
    return 0.0;
}

void residual_returns(const double* returns, const double* loadings, std::size_t n, std::size_t k,
                      const bool* active, const double* factor_returns, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        double value = returns[i];
        if (active[i]) {
            double projected = 0.0;
            const double* b = loadings + i * k;
            for (std::size_t c = 0; c < k; ++c) projected += b[c] * factor_returns[c];
            value = returns[i] - projected;
        }
        // Inactive rows keep their raw return, and whatever is not finite becomes 0.0, so the
        // output holds only finite numbers.
        out[i] = std::isfinite(value) ? value : 0.0;
    }
}

void factor_columns(const double* filled, const double* loadings, std::size_t n, std::size_t k,
                    const bool* active, const double* factor_returns, double* out) {
    for (std::size_t c = 0; c < k; ++c) {
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // An inactive row contributes filled[i] times zero, which is still NaN if filled[i] is
            // not finite, so filled must be finite in those rows too.
            const double ifr = active[i] ? loadings[i * k + c] * factor_returns[c] : 0.0;
            total += filled[i] * ifr;
        }
        out[c] = total;
    }
}

double dot(const double* a, const double* b, std::size_t n) {
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += a[i] * b[i];
    return total;
}

}  // namespace brindlecap::engines
