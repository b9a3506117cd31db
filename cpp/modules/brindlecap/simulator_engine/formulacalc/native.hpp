#pragma once
// The native driver: runs a rotation node whose operator has a native kernel
// on the register rows, with no Python object per row, exactly as the
// operator's own call protocol would.

#include <nanobind/ndarray.h>

#include "brindlecap/core/row_protocol.hpp"
#include "brindlecap/py/rotation.hpp"
#include "common.hpp"

namespace formulacalc {

namespace rot = brindlecap::py::rotation;
namespace ops = brindlecap::ops;

struct NativeNode {
    const rot::NativeKernel* kernel = nullptr;
    // The buffers last found usable, held so that their identity means the
    // same object (a freed one could not come back at the same address).
    nb::object out_checked, comb_checked;
    double* out = nullptr;  // their data, valid while they are held
    std::uint8_t* combined = nullptr;
    long long epoch = -1;        // Python epoch of those checks
    rot::KernelParams params{};  // parameters read at that epoch
    rot::KeepAlive keep;         // what those parameters point into
    std::vector<const double*> args;
    rot::RotationBase* self = nullptr;  // the instance, while its rows run unlocked
};

// The context's universe mask as the driver reads it, checked once per
// Python epoch.
struct MaskView {
    nb::object obj;  // held for the same reason
    long long epoch = -1;
    const std::uint8_t* data = nullptr;
    // A float64 mask of 0.0 and 1.0 (the universe matrix itself, as the
    // batch orchestrator hands it on): read in place, row by row, where its
    // values are those two; a row holding any other value takes the Python
    // path, whose cast of 1 - value to a byte is left to the array library.
    const double* f64 = nullptr;
    Py_ssize_t rows = 0, cols = 0;
    bool is_int8 = false;
    bool usable = false;
};

// Whether rows `from` to `to` - 1 of the mask's first N columns can be read
// natively: always for a byte mask, for a float64 one when they hold only
// 0.0 and 1.0. The caller has checked the bounds.
bool mask_rows_native(const MaskView& mask, Py_ssize_t from, Py_ssize_t to, Py_ssize_t N) noexcept;

// Whether `inst` may take the native road for `n_args` inputs: a built
// RotationBase, called through RotationBase.__call__, whose compute resolves
// to a registered native kernel that reads as many inputs as it is given.
const rot::NativeKernel* native_candidate(nb::handle inst, Py_ssize_t n_args);

// Row t of the universe mask as the row protocol takes it: 1 where a cell is
// outside. The caller has checked t < mask.rows and N <= mask.cols.
void universe_row_complement(const MaskView& mask, Py_ssize_t t, std::uint8_t* combined,
                             Py_ssize_t N) noexcept;

// Runs one row; false (with nothing changed) when the node must take the
// Python call path this row. Raises what the call protocol would.
bool run_native_row(NativeNode& node, nb::handle inst, nb::handle name, MaskView& mask,
                    Py_ssize_t t, Py_ssize_t N, double* dest, long long& epoch);

// The warning of a row whose kernel failed (its output is NaN).
void warn_internal_error(nb::handle inst);

// Rows with the interpreter lock released, nothing of Python changing
// between them, for a node whose kernel can step its parameters from row to
// row without Python. prepare_unlocked fixes the node's capacity (N) where
// its kernel reads it and makes the parameters of the first row (Python code
// may run); false when the node cannot run so. Then, once no Python code can
// run any more, ready_unlocked checks that the kernel is still the one the
// instance resolves and binds its buffers (made on its first row, as a call
// would). The caller holds the instance's lock from
// before the first until the rows are done.
bool prepare_unlocked(NativeNode& node, nb::handle inst, Py_ssize_t N);
bool ready_unlocked(NativeNode& node, nb::handle inst, Py_ssize_t N, long long epoch);

// The parameters of a node's next row; false when that row needs its kernel's
// prepare step (with the lock held).
bool step_unlocked(NativeNode& node) noexcept;

// One row of a ready node, touching no Python object, its window advanced;
// the kernel's status (non-zero: the caller warns, with the lock held). The
// caller has checked t < mask.rows and N <= mask.cols.
int run_native_row_unlocked(NativeNode& node, const MaskView& mask, Py_ssize_t t, Py_ssize_t N,
                            double* dest, ops::RowScratch& scratch);

void refresh_mask(MaskView& mask, nb::handle context, long long epoch);

// The same read for a caller that holds instance locks and so must run no
// Python code (a mask computed by a property may call an instance another
// thread holds, while that thread waits for one of ours): false, with the
// view unusable, when only Python code could tell the mask.
bool refresh_mask_quietly(MaskView& mask, nb::handle context, long long epoch);

// Whether assigning the attribute `name` of `obj` runs no Python code (the
// generic assignment, into the instance's dictionary).
bool assigned_quietly(nb::handle obj, const char* name);

}  // namespace formulacalc
