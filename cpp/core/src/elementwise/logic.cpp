/*
 * Elementwise logic over arrays of doubles, where NaN stands for a missing value and any other
 * nonzero number counts as true. The loops test for NaN before they compare, because a comparison
 * with NaN would otherwise give a plausible 0.0 or 1.0. Truth results are written as 1.0 or 0.0,
 * while the masking and selecting functions pass a value through. Index i of the output depends
 * only on index i of the inputs, and no state is kept between calls.
 */
#include "brindlecap/core/elementwise/logic.hpp"

#include "brindlecap/core/elementwise/common.hpp"

namespace brindlecap::ops::logic {

using elementwise::is_inf;
using elementwise::is_nan;

BRINDLECAP_VECTOR_CLONES void logical_not(const double* a, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i];
        out[i] = (is_nan(x)) ? kNaN : (x == 0.0 ? 1.0 : 0.0);
    }
}

BRINDLECAP_VECTOR_CLONES void logical_and(const double* a, const double* b, double* out,
                                          std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i], y = b[i];
        // NaN outranks a known false: 0 and NaN give NaN, not 0.
        out[i] = (is_nan(x) || is_nan(y)) ? kNaN : ((x != 0.0 && y != 0.0) ? 1.0 : 0.0);
    }
}

BRINDLECAP_VECTOR_CLONES void logical_or(const double* a, const double* b, double* out,
                                         std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i], y = b[i];
        out[i] = (is_nan(x) || is_nan(y)) ? kNaN : ((x != 0.0 || y != 0.0) ? 1.0 : 0.0);
    }
}

// NaN gives NaN under all four predicates, so 1.0 and 0.0 describe only non-NaN input. An infinity
// gives 0.0 for is_finite and 1.0 for is_not_finite.
BRINDLECAP_VECTOR_CLONES void classify(Predicate p, const double* a, double* out,
                                       std::size_t n) noexcept {
    switch (p) {
        case Predicate::is_null:
            for (std::size_t i = 0; i < n; ++i) out[i] = (is_nan(a[i])) ? kNaN : 0.0;
            break;
        case Predicate::is_not_null:
            for (std::size_t i = 0; i < n; ++i) out[i] = (is_nan(a[i])) ? kNaN : 1.0;
            break;
        case Predicate::is_finite:
            for (std::size_t i = 0; i < n; ++i)
                out[i] = (is_nan(a[i])) ? kNaN : (is_inf(a[i]) ? 0.0 : 1.0);
            break;
        case Predicate::is_not_finite:
            for (std::size_t i = 0; i < n; ++i)
                out[i] = (is_nan(a[i])) ? kNaN : (is_inf(a[i]) ? 1.0 : 0.0);
            break;
    }
}

BRINDLECAP_VECTOR_CLONES void keep_where_nonzero(const double* a, const double* b, double* out,
                                                 std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i], g = b[i];
        // The sign of the gate is irrelevant: 5 gated by -2 stays 5, and 5 gated by 0 becomes NaN.
        out[i] = (is_nan(x) || is_nan(g) || g == 0.0) ? kNaN : x;
    }
}

BRINDLECAP_VECTOR_CLONES void mask_by(const double* v, const double* m, double* out,
                                      std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double g = m[i];
        // Only the mask is tested, since a NaN in v is copied through and stays missing.
        out[i] = (is_nan(g) || g == 0.0) ? kNaN : v[i];
    }
}

BRINDLECAP_VECTOR_CLONES void if_then_else(const double* c, const double* t, const double* e,
                                           double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double cv = c[i], tv = t[i], ev = e[i];
        // A NaN in the branch not taken also voids the result: c = 1, t = 3, e = NaN gives NaN.
        out[i] = (is_nan(cv) || is_nan(tv) || is_nan(ev)) ? kNaN : (cv != 0.0 ? tv : ev);
    }
}

BRINDLECAP_VECTOR_CLONES void gate(const double* v, const double* c, double* out,
                                   std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double cv = c[i], x = v[i];
        // A zero condition gives 0.0 here, where keep_where_nonzero gives NaN.
        out[i] = (is_nan(cv) || is_nan(x)) ? kNaN : (cv == 0.0 ? 0.0 : x);
    }
}

}  // namespace brindlecap::ops::logic
