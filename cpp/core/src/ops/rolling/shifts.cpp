/*
 * Row kernels that take one row of n columns per call and keep their history in arrays the caller
 * passes in. The ring kernels use the slot row at pos, and none of them advances pos or count, so
 * the caller does that between rows. Missing inputs are carried forward only by ffill_row; the two
 * fill kernels put NaN there and just maintain their window state.
 */
#include "brindlecap/core/ops/rolling/shifts.hpp"

#include "brindlecap/core/ops/rolling/window.hpp"
#include "brindlecap/core/row_protocol.hpp"

namespace brindlecap::ops::rolling {

// With w = 2, inputs 5, 6, 7 give NaN, NaN, 5. out must not overlap x, because out[i] is written
// before x[i] is read.
void shift_row(const double* x, double* ring, double* out, std::int64_t n, std::int64_t w,
               std::int64_t pos, std::int64_t count) noexcept {
    double* row = ring + pos * n;
    if (count < w) {
        for (std::int64_t i = 0; i < n; ++i) {
            out[i] = kNaN;
            row[i] = x[i];
        }
    } else {
        for (std::int64_t i = 0; i < n; ++i) {
            out[i] = row[i];
            row[i] = x[i];
        }
    }
}

void ffill_row(const double* x, double* last_valid, std::uint8_t* has_valid,
               std::int64_t* gap_count, double* out, std::int64_t n, std::int64_t w) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (!missing(v)) {
            last_valid[i] = v;
            has_valid[i] = 1;
            gap_count[i] = 0;
            // A fresh value resets the gap, so at most w missing rows in a row repeat it: with w =
            // 2, 5 followed by three gaps gives 5, 5, 5, NaN.
            out[i] = v;
        } else if (has_valid[i] != 0 && gap_count[i] < w) {
            out[i] = last_valid[i];
            gap_count[i] += 1;
        } else {
            out[i] = kNaN;
        }
    }
}

void fill_mean_row(const double* x, double* ring, double* flags, double* sum, double* valid_count,
                   double* out, std::int64_t n, std::int64_t w, std::int64_t pos,
                   std::int64_t count) noexcept {
    double* row = ring + pos * n;
    double* flag = flags + pos * n;
    const bool full = count >= w;
    for (std::int64_t i = 0; i < n; ++i) {
        if (full) {
            const double f = flag[i];
            sum[i] = sum[i] - f * row[i];
            valid_count[i] = valid_count[i] - f;
        }
        const double v = x[i];
        if (missing(v)) {
            // Zero is stored instead of NaN because eviction computes f * row[i], and 0 * NaN
            // would turn the sum into NaN for good.
            row[i] = 0.0;
            flag[i] = 0.0;
            out[i] = kNaN;
        } else {
            row[i] = v;
            flag[i] = 1.0;
            sum[i] = v + sum[i];
            valid_count[i] = valid_count[i] + 1.0;
            out[i] = v;
        }
    }
}

void fill_median_row(const double* x, double* ring, double* out, std::int64_t n,
                     std::int64_t pos) noexcept {
    double* row = ring + pos * n;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        row[i] = v;
        out[i] = missing(v) ? kNaN : v;
    }
}

}  // namespace brindlecap::ops::rolling
