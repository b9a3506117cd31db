#include "brindlecap/core/row_protocol.hpp"

#include <cmath>
#include <cstring>

namespace brindlecap::ops {

// The loops below test the exponent bits instead of calling isinf/isnan, so
// that the compiler can vectorise them; the results are the same for every
// double.
namespace {
constexpr std::uint64_t kAbsMask = 0x7fffffffffffffffULL;
constexpr std::uint64_t kInfBits = 0x7ff0000000000000ULL;

inline std::uint64_t bits(double v) noexcept {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}
inline bool is_inf(double v) noexcept { return (bits(v) & kAbsMask) == kInfBits; }
inline bool is_nan(double v) noexcept { return (bits(v) & kAbsMask) > kInfBits; }
inline bool is_finite(double v) noexcept { return (bits(v) & kAbsMask) < kInfBits; }
}  // namespace

bool any_inf(const double* x, std::size_t n) noexcept {
    std::uint64_t found = 0;
    for (std::size_t i = 0; i < n; ++i) found |= (std::uint64_t)is_inf(x[i]);
    return found != 0;
}

void copy_inf_to_nan(const double* x, double* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) dst[i] = is_inf(x[i]) ? kNaN : x[i];
}

void inf_to_nan_inplace(double* x, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) x[i] = is_inf(x[i]) ? kNaN : x[i];
}

void nan_mask(const double* x, std::uint8_t* mask, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) mask[i] = (std::uint8_t)is_nan(x[i]);
}

void fill_nan(double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = kNaN;
}

void blank_output(double* out, const std::uint8_t* combined, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = (combined[i] == 0 && is_finite(out[i])) ? out[i] : kNaN;
}

void universe_complement(const std::uint8_t* universe, std::uint8_t* combined,
                         std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) combined[i] = static_cast<std::uint8_t>(1 - universe[i]);
}

int run_row(KernelFn kernel, const void* params, const double* const* raw_args, std::size_t n_args,
            const std::uint8_t* combined, double* out, std::size_t n, RowScratch& s) {
    s.arg_ptrs.resize(n_args);
    s.mask_ptrs.resize(n_args);
    s.masks.resize(n_args * n);
    std::size_t copies = 0;
    for (std::size_t a = 0; a < n_args; ++a) copies += any_inf(raw_args[a], n) ? 1 : 0;
    s.converted.resize(copies * n);
    std::size_t next_copy = 0;
    for (std::size_t a = 0; a < n_args; ++a) {
        const double* src = raw_args[a];
        if (any_inf(src, n)) {
            double* dst = s.converted.data() + (next_copy++) * n;
            copy_inf_to_nan(src, dst, n);
            src = dst;
        }
        s.arg_ptrs[a] = src;
        std::uint8_t* m = s.masks.data() + a * n;
        nan_mask(src, m, n);
        s.mask_ptrs[a] = m;
    }
    KernelIO io{s.arg_ptrs.data(), s.mask_ptrs.data(), combined, out, n};
    const int rc = kernel(io, params);
    if (rc != 0) fill_nan(out, n);
    blank_output(out, combined, n);
    return rc;
}

}  // namespace brindlecap::ops
