#include "brindlecap/core/row_protocol.hpp"

#include <cmath>

#include "brindlecap/core/simd.hpp"
#include <cstring>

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

BRINDLECAP_VECTOR_CLONES void copy_inf_to_nan(const double* x, double* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) dst[i] = is_inf(x[i]) ? kNaN : x[i];
}

BRINDLECAP_VECTOR_CLONES void inf_to_nan_inplace(double* x, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) x[i] = is_inf(x[i]) ? kNaN : x[i];
}

BRINDLECAP_VECTOR_CLONES void nan_mask(const double* x, std::uint8_t* mask, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) mask[i] = (std::uint8_t)is_nan(x[i]);
}

void fill_nan(double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = kNaN;
}

BRINDLECAP_VECTOR_CLONES void blank_output(double* out, const std::uint8_t* combined, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = out[i];
        const bool keep = (combined[i] == 0) & is_finite(v);
        out[i] = keep ? v : kNaN;
    }
}

BRINDLECAP_VECTOR_CLONES void universe_complement(const std::uint8_t* universe, std::uint8_t* combined,
                         std::size_t n) noexcept {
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
    return run_row(kernel, params, raw_args, n_args, combined, out, n, s, true, nullptr);
}

int run_row(KernelFn kernel, const void* params, const double* const* raw_args, std::size_t n_args,
            const std::uint8_t* combined, double* out, std::size_t n, RowScratch& s,
            bool build_masks, double* copy) {
    s.arg_ptrs.resize(n_args);
    s.mask_ptrs.resize(n_args);
    if (build_masks) s.masks.resize(n_args * n);
    // Copies are made only for inputs holding infinities; the scratch is
    // sized first, so the pointers taken into it stay valid.
    std::size_t copies = 0;
    s.inf_flags.resize(n_args);
    std::uint8_t* has_inf = s.inf_flags.data();
    for (std::size_t a = 0; a < n_args; ++a) {
        has_inf[a] = build_masks ? nan_mask_any_inf(raw_args[a], s.masks.data() + a * n, n)
                                 : any_inf(raw_args[a], n);
        copies += has_inf[a] ? 1 : 0;
    }
    if (copies) s.converted.resize(copies * n);
    std::size_t next_copy = 0;
    for (std::size_t a = 0; a < n_args; ++a) {
        const double* src = raw_args[a];
        if (has_inf[a]) {
            double* dst = s.converted.data() + (next_copy++) * n;
            copy_inf_to_nan(src, dst, n);
            src = dst;
        }
        s.arg_ptrs[a] = src;
        s.mask_ptrs[a] = build_masks ? s.masks.data() + a * n : nullptr;
    }
    KernelIO io{s.arg_ptrs.data(), build_masks ? s.mask_ptrs.data() : nullptr, combined, out, n};
    const int rc = kernel(io, params);
    finish_row(rc, out, combined, copy, n);
    return rc;
}

}  // namespace brindlecap::ops
