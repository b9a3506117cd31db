#include "brindlecap/core/elementwise/logic.hpp"

#include "brindlecap/core/elementwise/common.hpp"

namespace brindlecap::ops::logic {

using elementwise::is_inf;
using elementwise::is_nan;

BRINDLECAP_ELEMENTWISE_CLONES void logical_not(const double* __restrict a, double* __restrict out,
                                               std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i];
        out[i] = (is_nan(x)) ? kNaN : (x == 0.0 ? 1.0 : 0.0);
    }
}

BRINDLECAP_ELEMENTWISE_CLONES void logical_and(const double* __restrict a,
                                               const double* __restrict b, double* __restrict out,
                                               std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i], y = b[i];
        out[i] = (is_nan(x) || is_nan(y)) ? kNaN : ((x != 0.0 && y != 0.0) ? 1.0 : 0.0);
    }
}

BRINDLECAP_ELEMENTWISE_CLONES void logical_or(const double* __restrict a,
                                              const double* __restrict b, double* __restrict out,
                                              std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i], y = b[i];
        out[i] = (is_nan(x) || is_nan(y)) ? kNaN : ((x != 0.0 || y != 0.0) ? 1.0 : 0.0);
    }
}

BRINDLECAP_ELEMENTWISE_CLONES void classify(Predicate p, const double* __restrict a,
                                            double* __restrict out, std::size_t n) noexcept {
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

BRINDLECAP_ELEMENTWISE_CLONES void keep_where_nonzero(const double* __restrict a,
                                                      const double* __restrict b,
                                                      double* __restrict out,
                                                      std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i], g = b[i];
        out[i] = (is_nan(x) || is_nan(g) || g == 0.0) ? kNaN : x;
    }
}

BRINDLECAP_ELEMENTWISE_CLONES void mask_by(const double* __restrict v, const double* __restrict m,
                                           double* __restrict out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double g = m[i];
        out[i] = (is_nan(g) || g == 0.0) ? kNaN : v[i];
    }
}

BRINDLECAP_ELEMENTWISE_CLONES void if_then_else(const double* __restrict c,
                                                const double* __restrict t,
                                                const double* __restrict e, double* __restrict out,
                                                std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double cv = c[i], tv = t[i], ev = e[i];
        out[i] = (is_nan(cv) || is_nan(tv) || is_nan(ev)) ? kNaN : (cv != 0.0 ? tv : ev);
    }
}

BRINDLECAP_ELEMENTWISE_CLONES void gate(const double* __restrict v, const double* __restrict c,
                                        double* __restrict out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double cv = c[i], x = v[i];
        out[i] = (is_nan(cv) || is_nan(x)) ? kNaN : (cv == 0.0 ? 0.0 : x);
    }
}

}  // namespace brindlecap::ops::logic
