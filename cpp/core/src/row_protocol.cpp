#include "brindlecap/core/row_protocol.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include "brindlecap/core/elementwise/avx2.hpp"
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

namespace {
#if BRINDLECAP_AVX2_KERNELS
namespace vx = elementwise::avx2;

// The eight mask bytes (0 or 1 each) of an eight-lane sign mask.
constexpr std::uint64_t lane_bytes(int bits) {
    std::uint64_t w = 0;
    for (int k = 0; k < 8; ++k) w |= (std::uint64_t)((bits >> k) & 1) << (8 * k);
    return w;
}
constexpr auto kLaneBytes = [] {
    std::array<std::uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = lane_bytes(b);
    return t;
}();

// The mask of whole blocks of eight (1 where NaN or infinite) and, with
// Copy, the values with infinities as NaN; returns how many elements were
// done and sets `found` when one was infinite.
template <bool Copy>
BRINDLECAP_AVX2_TARGET std::size_t mask_lanes(const double* x, std::uint8_t* mask, double* copy,
                                              std::size_t n, bool& found) noexcept {
    const __m256d inf = _mm256_set1_pd(kInf), nan = _mm256_set1_pd(kNaN);
    __m256d any = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d v0 = _mm256_loadu_pd(x + i), v1 = _mm256_loadu_pd(x + i + 4);
        const __m256d inf0 = _mm256_cmp_pd(vx::abs4(v0), inf, _CMP_EQ_OQ);
        const __m256d inf1 = _mm256_cmp_pd(vx::abs4(v1), inf, _CMP_EQ_OQ);
        const int bits =
            _mm256_movemask_pd(_mm256_or_pd(inf0, _mm256_cmp_pd(v0, v0, _CMP_UNORD_Q))) |
            _mm256_movemask_pd(_mm256_or_pd(inf1, _mm256_cmp_pd(v1, v1, _CMP_UNORD_Q))) << 4;
        std::memcpy(mask + i, &kLaneBytes[bits], sizeof(std::uint64_t));
        any = _mm256_or_pd(any, _mm256_or_pd(inf0, inf1));
        if constexpr (Copy) {
            _mm256_storeu_pd(copy + i, _mm256_blendv_pd(v0, nan, inf0));
            _mm256_storeu_pd(copy + i + 4, _mm256_blendv_pd(v1, nan, inf1));
        }
    }
    found = _mm256_movemask_pd(any) != 0;
    return i;
}

// blank_into over whole blocks of four; returns how many elements were done.
BRINDLECAP_AVX2_TARGET std::size_t blank_lanes(double* out, const std::uint8_t* combined,
                                               double* copy, std::size_t n) noexcept {
    const __m256d inf = _mm256_set1_pd(kInf), nan = _mm256_set1_pd(kNaN);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(out + i);
        const __m256d keep = _mm256_and_pd(vx::keep_lanes(vx::load4(combined + i)),
                                           _mm256_cmp_pd(vx::abs4(v), inf, _CMP_LT_OQ));
        const __m256d w = _mm256_blendv_pd(nan, v, keep);
        _mm256_storeu_pd(out + i, w);
        _mm256_storeu_pd(copy + i, w);
    }
    return i;
}
#endif

// The mask and infinity test of nan_mask_any_inf and, with `copy`, the copy
// of copy_inf_to_nan, in one pass.
BRINDLECAP_VECTOR_CLONES bool mask_pass(const double* x, std::uint8_t* mask, double* copy,
                                        std::size_t n) noexcept {
    std::size_t found = 0;
    std::size_t i = 0;
#if BRINDLECAP_AVX2_KERNELS
    if (vx::available() && (!copy || vx::separate(x, n * sizeof(double), copy, n))) {
        bool lanes_found = false;
        i = copy ? mask_lanes<true>(x, mask, copy, n, lanes_found)
                 : mask_lanes<false>(x, mask, nullptr, n, lanes_found);
        found = lanes_found ? 1 : 0;
    }
#endif
    for (; i < n; ++i) {
        const double v = x[i];
        const bool inf = is_inf(v);
        found += inf ? 1 : 0;
        mask[i] = (std::uint8_t)(is_nan(v) | inf);
        if (copy) copy[i] = inf ? kNaN : v;
    }
    return found != 0;
}
}  // namespace

bool nan_mask_any_inf(const double* x, std::uint8_t* mask, std::size_t n) noexcept {
    return mask_pass(x, mask, nullptr, n);
}

namespace {
BRINDLECAP_VECTOR_CLONES void blank_into(double* out, const std::uint8_t* combined, double* copy,
                                         std::size_t n) noexcept {
#if BRINDLECAP_AVX2_KERNELS
    if (vx::available() && vx::separate(copy, n * sizeof(double), out, n) &&
        vx::separate(combined, n, out, n) && vx::separate(combined, n, copy, n)) {
        const std::size_t done = blank_lanes(out, combined, copy, n);
        out += done;
        combined += done;
        copy += done;
        n -= done;
    }
#endif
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
// An input whose last block held an infinity (in this row or, for the first
// block, the row before) is likely to hold more: its copy without infinities
// is written in the same pass as its mask, and used when the block holds one.
// Which pass runs changes no value.
void prepare_inputs(const double* const* raw_args, std::size_t n_args, std::size_t first,
                    std::size_t len, std::size_t stride, bool build_masks, RowScratch& s) {
    s.inf_flags.resize(n_args);
    bool fuse = false;
    for (std::size_t a = 0; a < n_args && build_masks; ++a) fuse |= s.inf_flags[a] != 0;
    // Sized before any pointer into it is taken.
    if (fuse && s.converted.size() < n_args * stride) s.converted.resize(n_args * stride);
    bool any = false;
    for (std::size_t a = 0; a < n_args; ++a) {
        const double* src = raw_args[a] + first;
        std::uint8_t* m = build_masks ? s.masks.data() + a * stride : nullptr;
        double* copy = build_masks && s.inf_flags[a] ? s.converted.data() + a * stride : nullptr;
        const bool inf = build_masks ? mask_pass(src, m, copy, len) : any_inf(src, len);
        s.inf_flags[a] = inf;
        s.arg_ptrs[a] = inf && copy ? copy : src;
        any |= inf && !copy;
        s.mask_ptrs[a] = m;
    }
    if (!any) return;
    // Sized before any pointer into it is taken.
    if (s.converted.size() < n_args * stride) s.converted.resize(n_args * stride);
    for (std::size_t a = 0; a < n_args; ++a) {
        if (!s.inf_flags[a] || s.arg_ptrs[a] != raw_args[a] + first) continue;
        double* dst = s.converted.data() + a * stride;
        copy_inf_to_nan(raw_args[a] + first, dst, len);
        s.arg_ptrs[a] = dst;
    }
}
}  // namespace

namespace {
bool apart(const void* a, std::size_t a_bytes, const void* b, std::size_t b_bytes) noexcept {
    const auto pa = reinterpret_cast<std::uintptr_t>(a), pb = reinterpret_cast<std::uintptr_t>(b);
    return pa + a_bytes <= pb || pb + b_bytes <= pa;
}

// Whether a kernel may finish its own row: what it writes (out, copy) lies
// apart from what it reads after writing (the inputs, the universe
// complement) and from each other, except an input that is the output
// itself, which the row kernels read before they write over it.
bool finishable(const double* const* args, std::size_t n_args, const std::uint8_t* combined,
                const double* out, const double* copy, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(double);
    bool ok = apart(combined, n, out, bytes);
    if (copy) ok &= apart(combined, n, copy, bytes) && apart(out, bytes, copy, bytes);
    for (std::size_t a = 0; a < n_args; ++a) {
        ok &= args[a] == out || apart(args[a], bytes, out, bytes);
        if (copy) ok &= apart(args[a], bytes, copy, bytes);
    }
    return ok;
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
    if (o.kernel_finishes && !o.build_masks && !o.elementwise &&
        finishable(raw_args, n_args, combined, out, o.copy, n)) {
        KernelIO io{raw_args, nullptr, combined, out, n, true, o.copy};
        const int rc = kernel(io, params);
        if (rc != 0) finish_row(rc, out, combined, o.copy, n);
        return rc;
    }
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
