/*
 * Fills the gaps of a row or rescales it, using totals or a median of its present values. The
 * first pass gathers what is needed and the last one writes, and a row with nothing present comes
 * out all NaN. Only fill_row puts numbers into missing entries; the scaling functions leave them
 * NaN.
 */
#include "brindlecap/core/xsec/fill.hpp"

#include <cmath>

#include "brindlecap/core/xsec/sort.hpp"
#include "brindlecap/core/xsec/stats.hpp"

namespace brindlecap::ops::xsec {

// scratch is used only for the median, which is selected on a copy so that x keeps its order for
// the final pass.
void fill_row(const double* x, double* out, std::int64_t n, Fill kind, double* scratch) noexcept {
    double value;
    if (kind == Fill::mean) {
        double sum;
        const std::int64_t c = nan_skip_sum_count(x, n, &sum);
        if (c == 0) {
            fill_qnan(out, n);
            return;
        }
        value = sum / static_cast<double>(c);
    } else {
        const std::int64_t c = copy_present(x, n, scratch);
        if (c == 0) {
            fill_qnan(out, n);
            return;
        }
        value = select_median(scratch, c);
    }
    for (std::int64_t i = 0; i < n; ++i) out[i] = is_missing(x[i]) ? value : x[i];
}

// Scales the row so its absolute values add up to scale, for a positive scale: {1, -3} with scale
// 2 becomes {0.5, -1.5}.
void resize_row(const double* x, double* out, std::int64_t n, double scale) noexcept {
    std::int64_t c = 0;
    double a = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (is_missing(x[i])) continue;
        ++c;
        a += std::fabs(x[i]);
    }
    // A row of zeros has nothing to scale and would give 0 / 0, so it is treated like an empty
    // one.
    if (c == 0 || a == 0.0) {
        fill_qnan(out, n);
        return;
    }
    const double nan = qnan();
    for (std::int64_t i = 0; i < n; ++i) out[i] = is_missing(x[i]) ? nan : (x[i] / a) * scale;
}

void resize_rows(const double* data, double* out, std::int64_t rows, std::int64_t cols,
                 double scale) noexcept {
    if (rows <= 0 || cols <= 0) return;
    for (std::int64_t t = 0; t < rows; ++t)
        resize_row(data + t * cols, out + t * cols, cols, scale);
}

void side_row(const double* x, double* out, std::int64_t n, SideRule rule, double a,
              double b) noexcept {
    std::int64_t c = 0;
    double p = 0.0, q = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (is_missing(v)) continue;
        ++c;
        if (v > 0.0)
            p += v;
        else if (v < 0.0)
            q += std::fabs(v);
    }
    if (c == 0) {
        fill_qnan(out, n);
        return;
    }
    const double nan = qnan();
    // Under by_side and long_short a zero stays zero only when the row has both positive and
    // negative values; otherwise it becomes NaN.
    const bool both = p != 0.0 && q != 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (is_missing(v)) {
            out[i] = nan;
            continue;
        }
        switch (rule) {
            case SideRule::by_side:
                // No zero test is needed on p or q, since v itself was added to the total it is
                // divided by. q is a magnitude, so negatives keep their sign: {2, 6, -4} with a =
                // 1 gives {0.25, 0.75, -1}.
                out[i] = v > 0.0 ? (v / p) * a : v < 0.0 ? (v / q) * a : (both ? 0.0 : nan);
                break;
            case SideRule::long_short:
                out[i] = v > 0.0   ? (v / p) * a
                         : v < 0.0 ? -(std::fabs(v) / q) * b
                                   : (both ? 0.0 : nan);
                break;
            case SideRule::long_only:
                out[i] = v > 0.0 ? v / p : 0.0;
                break;
            case SideRule::short_only:
                out[i] = v < 0.0 ? v / q : 0.0;
                break;
        }
    }
}

}  // namespace brindlecap::ops::xsec
