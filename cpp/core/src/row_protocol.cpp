#include "brindlecap/core/row_protocol.hpp"

#include <cmath>
#include <cstring>

#include "brindlecap/core/simd.hpp"

namespace brindlecap::ops {

// Branch-free float tests, so that the loops below vectorise; they agree with
// std::isinf/isnan/isfinite for every double.
namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
inline bool is_inf(double v) noexcept { return std::fabs(v) == kInf; }
inline bool is_nan(double v) noexcept { return v != v; }
inline bool is_finite(double v) noexcept { return std::fabs(v) < kInf; }
}  // namespace

BRINDLECAP_VECTOR_CLONES bool any_inf(const double* x, std::size_t n) noexcept {
    std::size_t found = 0;
    for (std::size_t i = 0; i < n; ++i) found += is_inf(x[i]) ? 1 : 0;
    return found != 0;
}

BRINDLECAP_VECTOR_CLONES void copy_inf_to_nan(const double* x, double* dst,
                                              std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) dst[i] = is_inf(x[i]) ? kNaN : x[i];
}

BRINDLECAP_VECTOR_CLONES void inf_to_nan_inplace(double* x, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) x[i] = is_inf(x[i]) ? kNaN : x[i];
}

BRINDLECAP_VECTOR_CLONES void nan_mask(const double* x, std::uint8_t* mask,
                                       std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) mask[i] = (std::uint8_t)is_nan(x[i]);
}

void fill_nan(double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = kNaN;
}

BRINDLECAP_VECTOR_CLONES void blank_output(double* out, const std::uint8_t* combined,
                                           std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = out[i];
        const bool keep = (combined[i] == 0) & is_finite(v);
        out[i] = keep ? v : kNaN;
    }
}

BRINDLECAP_VECTOR_CLONES void universe_complement(const std::uint8_t* universe,
                                                  std::uint8_t* combined, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) combined[i] = static_cast<std::uint8_t>(1 - universe[i]);
}

BRINDLECAP_VECTOR_CLONES bool nan_mask_any_inf(const double* x, std::uint8_t* mask,
                                               std::size_t n) noexcept {
    std::size_t found = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        const bool inf = is_inf(v);
        found += inf ? 1 : 0;
        mask[i] = (std::uint8_t)(is_nan(v) | inf);
    }
    return found != 0;
}

namespace {
BRINDLECAP_VECTOR_CLONES void blank_into(double* out, const std::uint8_t* combined, double* copy,
                                         std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = out[i];
        const bool keep = (combined[i] == 0) & is_finite(v);
        const double w = keep ? v : kNaN;
        out[i] = w;
        copy[i] = w;
    }
}
}  // namespace

void finish_row(int status, double* out, const std::uint8_t* combined, double* copy,
                std::size_t n) noexcept {
    if (status != 0) fill_nan(out, n);
    if (copy) {
        blank_into(out, combined, copy, n);
    } else {
        blank_output(out, combined, n);
    }
}

int run_row(KernelFn kernel, const void* params, const double* const* raw_args, std::size_t n_args,
            const std::uint8_t* combined, double* out, std::size_t n, RowScratch& s) {
    return run_row(kernel, params, raw_args, n_args, combined, out, n, s, RowOptions{});
}

namespace {
// Columns per block of an element-wise row: the block's inputs, their
// copies without infinities, masks, output, copy and universe complement stay
// in the first-level cache between the passes (17 bytes a column for each
// input and as many for the output side, kept within 28 KiB of a 32 KiB
// cache); at most 1,024.
std::size_t block_columns(std::size_t n_args) noexcept {
    constexpr std::size_t kBudget = 28 * 1024;
    const std::size_t per_column = 17 * (n_args + 1);
    std::size_t cols = 1024;
    while (cols > 64 && cols * per_column > kBudget) cols /= 2;
    return cols;
}

// Inputs of `len` columns starting at `first`, infinities replaced by NaN in
// scratch copies, masks built when asked; slot a of the scratch holds input a.
void prepare_inputs(const double* const* raw_args, std::size_t n_args, std::size_t first,
                    std::size_t len, std::size_t stride, bool build_masks, RowScratch& s) {
    s.inf_flags.resize(n_args);
    bool any = false;
    for (std::size_t a = 0; a < n_args; ++a) {
        const double* src = raw_args[a] + first;
        std::uint8_t* m = build_masks ? s.masks.data() + a * stride : nullptr;
        const bool inf = build_masks ? nan_mask_any_inf(src, m, len) : any_inf(src, len);
        s.inf_flags[a] = inf;
        any |= inf;
        s.arg_ptrs[a] = src;
        s.mask_ptrs[a] = m;
    }
    if (!any) return;
    // Sized before any pointer into it is taken.
    if (s.converted.size() < n_args * stride) s.converted.resize(n_args * stride);
    for (std::size_t a = 0; a < n_args; ++a) {
        if (!s.inf_flags[a]) continue;
        double* dst = s.converted.data() + a * stride;
        copy_inf_to_nan(raw_args[a] + first, dst, len);
        s.arg_ptrs[a] = dst;
    }
}
}  // namespace

int run_row(KernelFn kernel, const void* params, const double* const* raw_args, std::size_t n_args,
            const std::uint8_t* combined, double* out, std::size_t n, RowScratch& s,
            const RowOptions& o) {
    s.arg_ptrs.resize(n_args);
    s.mask_ptrs.resize(n_args);
    const std::size_t block = block_columns(n_args);
    const std::size_t stride = o.elementwise ? (n < block ? n : block) : n;
    if (o.build_masks && s.masks.size() < n_args * stride) s.masks.resize(n_args * stride);
    const std::uint8_t* const* masks = o.build_masks ? s.mask_ptrs.data() : nullptr;
    if (!o.elementwise) {
        prepare_inputs(raw_args, n_args, 0, n, stride, o.build_masks, s);
        KernelIO io{s.arg_ptrs.data(), masks, combined, out, n};
        const int rc = kernel(io, params);
        finish_row(rc, out, combined, o.copy, n);
        return rc;
    }
    int status = 0;
    for (std::size_t first = 0; first < n; first += stride) {
        const std::size_t len = n - first < stride ? n - first : stride;
        prepare_inputs(raw_args, n_args, first, len, stride, o.build_masks, s);
        KernelIO io{s.arg_ptrs.data(), masks, combined + first, out + first, len};
        const int rc = kernel(io, params);
        if (rc != 0 && status == 0) status = rc;
        finish_row(0, out + first, combined + first, o.copy ? o.copy + first : nullptr, len);
    }
    // A failed block makes the whole row NaN, as one failed kernel call would.
    if (status != 0) finish_row(status, out, combined, o.copy, n);
    return status;
}

}  // namespace brindlecap::ops
