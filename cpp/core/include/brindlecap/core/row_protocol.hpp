#pragma once
// Numeric steps of the per-row operator call, on raw buffers.
//
// The Python-facing call (argument checks, conversion, context) lives in the
// toolkit; what is done to the numbers lives here, so that a C++ caller can run
// a native operator on a row without building any Python object.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops {

// The NaN this system writes: the positive quiet NaN.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The most data inputs an operator takes. The installed catalogue's operators
// take at most four; an arity read from a catalogue or a synced entry sizes
// the parameter list made for it, so one above this is refused, never used.
inline constexpr long long kMaxArity = 64;

// What a native kernel sees of one row: converted inputs (no infinities), one
// mask per input (1 where the input is NaN), the universe complement, the output
// row and the capacity.
struct KernelIO {
    const double* const* args;
    const std::uint8_t* const* masks;
    const std::uint8_t* combined;
    double* out;
    std::size_t n;
    // Set only for a kernel that finishes its own row (RowOptions::
    // kernel_finishes): the inputs are then the caller's rows as they stand,
    // infinities included, and the kernel reads an infinite input as it reads
    // a NaN, and writes each output as finish_row would leave it (NaN where
    // combined is non-zero or the value is not finite) to out and, when copy
    // is not null, to copy. Otherwise the kernel writes its plain outputs and
    // the caller finishes the row.
    bool finish = false;
    double* copy = nullptr;
};

// A native kernel: returns the status (0 success, anything else internal error).
// kStatusNoMemory is the one status that is not an internal error: the kernel
// could not get its scratch memory, and the call raises MemoryError instead
// of giving a row.
inline constexpr int kStatusNoMemory = 2;
// `params` is whatever the operator's preparation step filled in.
using KernelFn = int (*)(const KernelIO& io, const void* params);

BRINDLECAP_CORE_API bool any_inf(const double* x, std::size_t n) noexcept;
// Copies x into dst, turning +-inf into NaN.
BRINDLECAP_CORE_API void copy_inf_to_nan(const double* x, double* dst, std::size_t n) noexcept;
BRINDLECAP_CORE_API void inf_to_nan_inplace(double* x, std::size_t n) noexcept;
BRINDLECAP_CORE_API void nan_mask(const double* x, std::uint8_t* mask, std::size_t n) noexcept;
// One pass over x: mask[i] = 1 where x[i] is NaN or infinite (the mask of x
// once its infinities are NaN); returns whether any infinity was seen.
BRINDLECAP_CORE_API bool nan_mask_any_inf(const double* x, std::uint8_t* mask,
                                          std::size_t n) noexcept;
BRINDLECAP_CORE_API void fill_nan(double* out, std::size_t n) noexcept;
// NaN wherever the universe complement is non-zero or the value is not finite.
BRINDLECAP_CORE_API void blank_output(double* out, const std::uint8_t* combined,
                                      std::size_t n) noexcept;
// The finish of a row in one pass: with a non-zero status every element is
// NaN; then NaN wherever the universe complement is non-zero or the value is
// not finite. The result is written back to out and, when `copy` is not null,
// also to copy (the caller's fresh copy of the row).
BRINDLECAP_CORE_API void finish_row(int status, double* out, const std::uint8_t* combined,
                                    double* copy, std::size_t n) noexcept;
// combined[i] = 1 - universe[i] for a boolean / byte universe row.
BRINDLECAP_CORE_API void universe_complement(const std::uint8_t* universe, std::uint8_t* combined,
                                             std::size_t n) noexcept;

// Reusable scratch for run_row: converted copies and masks.
struct RowScratch {
    std::vector<double> converted;
    std::vector<std::uint8_t> masks;
    std::vector<const double*> arg_ptrs;
    std::vector<const std::uint8_t*> mask_ptrs;
    std::vector<std::uint8_t> inf_flags;
};

// Runs one row of a native operator from raw float64 inputs of n elements:
// infinities become NaN (in scratch copies, never in the caller's rows), masks
// are built, the kernel runs, and the output is blanked as the call protocol
// does (all NaN on a non-zero status, then universe and non-finite blanking).
// `combined` must already hold the universe complement. Returns the status.
BRINDLECAP_CORE_API int run_row(KernelFn kernel, const void* params, const double* const* raw_args,
                                std::size_t n_args, const std::uint8_t* combined, double* out,
                                std::size_t n, RowScratch& scratch);

// How run_row may run a kernel.
struct RowOptions {
    // Whether the kernel reads io.masks; when false no mask is built and
    // io.masks is null.
    bool build_masks = true;
    // Whether output column i depends on input column i alone: the row is then
    // run in cache-sized blocks of columns (each block's inputs read once, its
    // masks, kernel and finish done while they are in cache). io.combined and
    // io.out then point into the block.
    bool elementwise = false;
    // When not null, the finished row is also written here (the caller's copy).
    double* copy = nullptr;
    // Whether the kernel can finish its own row (see KernelIO::finish): the
    // inputs' infinity scan and the pass over the output are then left to
    // the kernel's own column pass. Taken for a row kernel that reads no
    // masks, when no input overlaps the output, the copy or the universe
    // complement (otherwise the row runs as for any kernel, same results).
    bool kernel_finishes = false;
};

// run_row with options. Each input is read once before the kernel (its mask
// and its infinity test in one pass) and the output once after it.
BRINDLECAP_CORE_API int run_row(KernelFn kernel, const void* params, const double* const* raw_args,
                                std::size_t n_args, const std::uint8_t* combined, double* out,
                                std::size_t n, RowScratch& scratch, const RowOptions& options);

}  // namespace brindlecap::ops
