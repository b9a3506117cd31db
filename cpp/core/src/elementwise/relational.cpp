/*
 * Compares an array with one number, or two arrays with each other, and writes 1.0 where the
 * relation holds and 0.0 where it does not. The switch on the relation runs once per call and
 * hands a small lambda to a shared loop, so the loop body does not choose the relation again for
 * each element. A NaN array element is caught before the comparison and yields kNaN.
 */
#include "brindlecap/core/elementwise/relational.hpp"

#include "brindlecap/core/elementwise/common.hpp"

namespace brindlecap::ops::relational {

namespace {
using elementwise::is_nan;

// The array element is the left operand and v the right: with lt and v = 3, an element of 2 gives
// 1.0.
template <class R>
inline void scalar_loop(double v, const double* x, double* out, std::size_t n, R rel) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double a = x[i];
        out[i] = (is_nan(a)) ? kNaN : (rel(a, v) ? 1.0 : 0.0);
    }
}

template <class R>
inline void pair_loop(const double* a, const double* b, double* out, std::size_t n,
                      R rel) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i], y = b[i];
        // Without the NaN test, IEEE comparison would turn a missing operand into 0.0 for five of
        // the relations and into 1.0 for ne.
        out[i] = (is_nan(x) || is_nan(y)) ? kNaN : (rel(x, y) ? 1.0 : 0.0);
    }
}

}  // namespace

BRINDLECAP_VECTOR_CLONES void against_scalar(Rel rel, double v, const double* x, double* out,
                                             std::size_t n) noexcept {
    switch (rel) {
        case Rel::lt:
            scalar_loop(v, x, out, n, [](double p, double q) { return p < q; });
            break;
        case Rel::le:
            scalar_loop(v, x, out, n, [](double p, double q) { return p <= q; });
            break;
        case Rel::gt:
            scalar_loop(v, x, out, n, [](double p, double q) { return p > q; });
            break;
        case Rel::ge:
            scalar_loop(v, x, out, n, [](double p, double q) { return p >= q; });
            break;
        // Equality is exact, with no tolerance: an element computed as 0.1 + 0.2 does not equal
        // 0.3.
        case Rel::eq:
            scalar_loop(v, x, out, n, [](double p, double q) { return p == q; });
            break;
        case Rel::ne:
            scalar_loop(v, x, out, n, [](double p, double q) { return p != q; });
            break;
    }
}

BRINDLECAP_VECTOR_CLONES void pairwise(Rel rel, const double* a, const double* b, double* out,
                                       std::size_t n) noexcept {
    switch (rel) {
        case Rel::lt:
            pair_loop(a, b, out, n, [](double p, double q) { return p < q; });
            break;
        case Rel::le:
            pair_loop(a, b, out, n, [](double p, double q) { return p <= q; });
            break;
        case Rel::gt:
            pair_loop(a, b, out, n, [](double p, double q) { return p > q; });
            break;
        case Rel::ge:
            pair_loop(a, b, out, n, [](double p, double q) { return p >= q; });
            break;
        case Rel::eq:
            pair_loop(a, b, out, n, [](double p, double q) { return p == q; });
            break;
        case Rel::ne:
            pair_loop(a, b, out, n, [](double p, double q) { return p != q; });
            break;
    }
}

}  // namespace brindlecap::ops::relational
