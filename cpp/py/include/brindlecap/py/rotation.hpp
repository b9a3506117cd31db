#pragma once
// The operator base: its C++ object, the per-row call protocol, and native
// kernels that the protocol runs without the interpreter lock.

#include <cstdint>

#include "brindlecap/core/row_protocol.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py::rotation {

// The C++ object behind every RotationBase instance. The four fields are the
// instance attributes _n_alloc, warnings, _output_buf and _combined_nan_buf.
// C++ operators derive from it and bind with nb::class_<Derived, RotationBase>.
struct BRINDLECAP_PY_API RotationBase {
    nb::object n_alloc;
    nb::object warnings;
    nb::object output_buf;
    nb::object combined_buf;
    virtual ~RotationBase();
};

// Parameters a native kernel reads, filled with the GIL held before the
// kernel runs without it.
struct KernelParams {
    double d[8];
    long long i[8];
    void* p[4];
};

// A native operator kernel. `prepare` (optional) reads the instance's
// parameters with the GIL held; it returns false with a Python error set.
struct NativeKernel {
    ops::KernelFn run;
    bool (*prepare)(PyObject* self, KernelParams& params);
};

// Makes the Python `compute(self, args, nan_masks, combined_nan_mask,
// output_buf, N)` of a native operator and records `kernel` as its native
// form: a call of an instance whose class resolves `compute` to this object
// runs the kernel directly. `kernel` must outlive the process (a static).
BRINDLECAP_PY_API nb::object native_compute(nb::handle scope, const NativeKernel* kernel,
                                            const char* name = "compute");

// Records `kernel` as the native form of an existing compute object (for
// compute functions made elsewhere, e.g. with extra default parameters).
BRINDLECAP_PY_API void register_native(nb::handle compute, const NativeKernel* kernel);

// The native kernel that a call of `self` would run, or nullptr when its class
// (or the instance) supplies a compute of its own.
BRINDLECAP_PY_API const NativeKernel* native_kernel_of(PyObject* self);

// Runs a native kernel on Python-level compute arguments (the list of
// converted inputs, the list of masks, the combined mask, the output buffer and
// N), releasing the GIL around the kernel. Returns the status.
BRINDLECAP_PY_API int run_native_compute(const NativeKernel* kernel, nb::handle self,
                                         nb::handle args, nb::handle nan_masks,
                                         nb::handle combined, nb::handle output_buf,
                                         nb::handle n);

// The whole call protocol of RotationBase.__call__.
BRINDLECAP_PY_API nb::object call(nb::handle self, nb::args args, nb::handle context);

// RotationBase.__init__ on an already constructed C++ object.
BRINDLECAP_PY_API void init(RotationBase& self, nb::handle n_alloc);

}  // namespace brindlecap::py::rotation
