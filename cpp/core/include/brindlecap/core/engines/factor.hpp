#pragma once
// Per-row factor arithmetic of the PnL engines: the weighted normal equations
// of a one-tick factor regression, the residual returns once the factor
// returns are known, and the factor-decomposition columns of a portfolio row.
// Loadings are row-major (n rows, k columns).

#include <cstddef>

#include "brindlecap/core/export.hpp"

namespace brindlecap::engines {

// Narrows `active` to rows whose return, loadings and weight are finite and
// whose weight is positive; returns the number of rows left active.
BRINDLECAP_CORE_API std::size_t residual_active_rows(const double* returns, const double* loadings,
                                                     std::size_t n, std::size_t k,
                                                     const double* weights, bool* active);

// Accumulates, over active rows in index order, normal[j][c] += (w b_j) b_c and
// rhs[j] += (w b_j) r. `normal` (k*k) and `rhs` (k) start at zero.
BRINDLECAP_CORE_API void weighted_normal_equations(const double* returns, const double* loadings,
                                                   std::size_t n, std::size_t k,
                                                   const double* weights, const bool* active,
                                                   double* normal, double* rhs);

// The single-factor return: numerator / denominator when the denominator is
// positive and both are finite, else 0.0.
BRINDLECAP_CORE_API double single_factor_return(const double* returns, const double* loadings,
                                                std::size_t n, const double* weights,
                                                const bool* active);

// Residuals: active rows return - sum_k b_k f_k, inactive rows the raw return;
// any non-finite value becomes 0.0.
BRINDLECAP_CORE_API void residual_returns(const double* returns, const double* loadings,
                                          std::size_t n, std::size_t k, const bool* active,
                                          const double* factor_returns, double* out);

// Factor columns of a portfolio row: column c = sum_i filled_i * (b_ic f_c) over
// active rows (inactive rows contribute 0 * filled), summed in index order.
BRINDLECAP_CORE_API void factor_columns(const double* filled, const double* loadings, std::size_t n,
                                        std::size_t k, const bool* active,
                                        const double* factor_returns, double* out);

// sum_i a_i * b_i in index order.
BRINDLECAP_CORE_API double dot(const double* a, const double* b, std::size_t n);

}  // namespace brindlecap::engines
