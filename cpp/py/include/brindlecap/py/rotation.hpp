#pragma once
// The operator base: its C++ object, the per-row call protocol, native kernels
// that the protocol runs without the interpreter lock, and the typed
// parameters an instance binds once for its kernel.

#include <cstddef>
#include <cstdint>
#include <span>

#include "brindlecap/core/ops/family.hpp"
#include "brindlecap/core/row_protocol.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py::rotation {

// The parameters a kernel receives: the operator type's Params struct, in a
// block of fixed size.
using KernelParams = ops::ParamBlock;

// Instance attributes read on an earlier call, with what shows they are still
// the instance's (see remembered_attrs). The class and the dictionary are
// known by address together with a version the interpreter never gives out
// twice (a class's tag, a dictionary's version, new on every change and for
// every new dictionary), so a new object at a reused address never matches.
// Neither is held: a reference from here would hide a cycle through the
// instance from the collector. The values are the dictionary's own entries,
// alive while it is unchanged.
struct AttrMemo {
    static constexpr int kMax = 8;
    const void* type = nullptr;
    unsigned int type_tag = 0;
    const void* dict = nullptr;
    unsigned long long dict_version = 0;
    nb::object names[kMax];  // the interned names read
    PyObject* values[kMax] = {};
    int count = 0;  // 0: nothing kept
};

// The C++ object behind every RotationBase instance. The four fields are the
// instance attributes _n_alloc, warnings, _output_buf and _combined_nan_buf;
// `params` holds the operator's typed parameters, bound when the instance is
// built and whenever a parameter attribute is assigned.
// C++ operators derive from it and bind with nb::class_<Derived, RotationBase>.
struct BRINDLECAP_PY_API RotationBase {
    nb::object n_alloc;
    nb::object warnings;
    nb::object output_buf;
    nb::object combined_buf;
    KernelParams params{};
    AttrMemo memo;
    virtual ~RotationBase();
};

// Kernels over a short row run with the interpreter lock held (the toolkit's
// measure of work worth releasing it for).
using ::brindlecap::py::worth_releasing_the_lock;

// A parameter of an operator: the instance attribute that holds it and where
// its typed value lives in the operator's Params struct.
enum class ParamKind { f64, i64 };
struct ParamDecl {
    const char* attr;
    ParamKind kind;
    std::size_t offset;
};

// Objects a kernel's parameters point into, held for the duration of a call
// (so that nothing they point to is freed while the kernel runs).
class BRINDLECAP_PY_API KeepAlive {
  public:
    void hold(nb::object o);
    // Noted by a prepare step whose reads ran Python code or may have (a
    // descriptor, a conversion of the value's own): what it read then holds
    // for that call alone, so its rows keep the interpreter lock.
    void note_python() noexcept { python_ = true; }
    bool ran_python() const noexcept { return python_; }

  private:
    nb::object items_[12];
    int n_ = 0;
    bool python_ = false;
};

// A native operator kernel.
struct NativeKernel {
    ops::KernelFn run;
    // Null for kernels whose parameters are the instance's bound block.
    // Otherwise it makes the parameters of one call with the GIL held, from
    // what may change between calls (a class attribute, a bound
    // default, the instance's state arrays), starting from the bound block;
    // false with a Python error set.
    bool (*prepare)(PyObject* self, const KernelParams& bound, KernelParams& params,
                    KeepAlive& keep) = nullptr;
    // Whether the kernel reads io.masks (the protocol builds none otherwise).
    bool reads_masks = true;
    // Whether output column i depends on input column i alone, so that the
    // protocol may run the row in cache-sized blocks of columns.
    bool elementwise = false;
    // The bound parameters, for an instance that is not a RotationBase.
    std::span<const ParamDecl> params = {};
    // Run with the GIL once the kernel has returned (a streaming operator
    // advances its window here), on the instance and the call's parameters.
    void (*after)(RotationBase& self, const KernelParams& params) = nullptr;
    // Methods the kernel stands for besides compute: a subclass that
    // overrides one of them takes the Python-level compute.
    std::span<const char* const> stands_for = {};
    // Whether the kernel can finish its own row (ops::KernelIO::finish): the
    // protocol then leaves the inputs' infinity scan and the output's
    // blanking to the kernel's column pass where the buffers allow it.
    bool finishes_row = false;
    // For a kernel with a prepare step: the parameters of the next call from
    // this call's (`params`) and the instance's block after this call's
    // `after` hook (`bound`), with no Python code run in between, so that
    // rows can run with the interpreter lock released; false when the next
    // call needs the prepare step itself. A kernel that has a prepare step or
    // an after hook and no step runs its rows with the lock held.
    bool (*step)(const KernelParams& bound, KernelParams& params) noexcept = nullptr;
    // Whether the prepare step reads the instance's capacity (_n_alloc): a
    // caller other than the call protocol fixes it first, as the protocol does.
    bool reads_capacity = false;
};

// The step of a kernel whose prepared parameters change only when Python code
// runs.
inline bool same_params(const KernelParams&, KernelParams&) noexcept { return true; }

// The native kernel of operator type Op, made once: its parameters are the
// instance's bound block, `params` naming where each lives (an operator type
// is always declared with the same parameters), and `prepare`, when given,
// completes them per call.
template <ops::Operator Op>
const NativeKernel* native(std::span<const ParamDecl> params = {},
                           bool (*prepare)(PyObject*, const KernelParams&, KernelParams&,
                                           KeepAlive&) = nullptr,
                           bool (*step)(const KernelParams&, KernelParams&) noexcept = nullptr) {
    static const NativeKernel k{
        &ops::kernel<Op>,        prepare, Op::reads_masks, Op::elementwise, params, nullptr, {},
        ops::finishes_row<Op>(), step};
    return &k;
}

// The same for a kernel with every hook given (streaming operators).
template <ops::Operator Op>
const NativeKernel* native(const NativeKernel& hooks) {
    static const NativeKernel k{
        &ops::kernel<Op>, hooks.prepare,       Op::reads_masks,  Op::elementwise,
        hooks.params,     hooks.after,         hooks.stands_for, ops::finishes_row<Op>(),
        hooks.step,       hooks.reads_capacity};
    return &k;
}

// Records `kernel` as the native form of an existing compute object (for
// compute functions made elsewhere, e.g. with extra default parameters).
BRINDLECAP_PY_API void register_native(nb::handle compute, const NativeKernel* kernel);

// A class's own __call__ that, given a context, calls RotationBase.__call__
// as that stands (a default-context call): a caller that runs the call
// protocol itself may take it for RotationBase.__call__ when it passes a
// context. Recorded at import with the interpreter lock held, never removed.
BRINDLECAP_PY_API void register_forwarding_call(nb::handle call);
BRINDLECAP_PY_API bool forwards_to_base_call(PyObject* call);

// The native kernel that a call of `self` would run, or nullptr when its class
// (or the instance) supplies a compute of its own.
BRINDLECAP_PY_API const NativeKernel* native_kernel_of(PyObject* self);

// The native kernel a call of `self` with `n_args` data inputs may run: the
// one its compute stands for, unless a class below the one defining compute
// declares another arity or overrides a method the kernel stands for (the
// call then takes the Python-level compute). Null otherwise.
BRINDLECAP_PY_API const NativeKernel* native_kernel_for(PyObject* self, Py_ssize_t n_args);

// The parameters `kernel` runs with for `self`: the bound block (read by
// attribute name when `self` is not a built RotationBase), then the kernel's
// prepare step. Raises what reading them raised.
BRINDLECAP_PY_API KernelParams params_for(const NativeKernel* kernel, nb::handle self,
                                          KeepAlive& keep);

// Properties reading and writing each parameter of `params` in the instance's
// bound block, added to the class namespace `ns` (a value assigned is
// converted and checked there, once).
BRINDLECAP_PY_API void add_param_properties(nb::dict ns, std::span<const ParamDecl> params);

// Runs a native kernel on Python-level compute arguments (the list of
// converted inputs, the list of masks, the combined mask, the output buffer and
// N), releasing the GIL around the kernel. Returns the status.
BRINDLECAP_PY_API int run_native_compute(const NativeKernel* kernel, nb::handle self,
                                         nb::handle args, nb::handle nan_masks, nb::handle combined,
                                         nb::handle output_buf, nb::handle n);

// PyObject_GetAttr(self, name) for an interned `name`, without walking the
// class hierarchy on every call: what the type resolves `name` to is kept per
// type and version tag (a change to the class or any base gives the type a new
// tag), so a read of an attribute that only the instance holds is one lookup
// in its dictionary, and a plain class attribute (no descriptor) one more. The
// `_n_alloc` of a built RotationBase is read from the C++ object when its class
// keeps the base's property. Anything else (a descriptor, a class with its own
// attribute hooks, a missing attribute) takes PyObject_GetAttr itself.
BRINDLECAP_PY_API nb::object instance_attr(PyObject* self, PyObject* name);

// Instance attributes remembered between calls. remember_attrs keeps the
// values `out` just read (each as instance_attr reads it) of the attributes
// `names` of a built RotationBase, when the instance's own dictionary holds
// every one and its class has no attribute of that name. remembered_attrs
// gives them back, true, while the class keeps its version tag and the
// dictionary (held) its version: a mapping no assignment, deletion or class
// change has touched since, so the same names are the same objects. What the
// objects hold (an array resized in place) is the caller's to check, as on
// any read. At most AttrMemo::kMax names.
BRINDLECAP_PY_API bool remembered_attrs(PyObject* self, PyObject* const* names, int count,
                                        nb::object* out);
BRINDLECAP_PY_API void remember_attrs(PyObject* self, PyObject* const* names, int count,
                                      const nb::object* out);

// The native kernel of a call `inst(x_1, ..., x_n, context=...)` that runs the
// call protocol and, given a plain context, no Python code of its own: a
// built RotationBase whose class calls the protocol (its call slot, or a
// registered forwarding call while RotationBase keeps the slot), whose
// `_name` and `arity` are read without running code, `arity` an int equal to
// `n_args`, and whose compute resolves to a native kernel for that many
// inputs (native_kernel_for). Null otherwise.
BRINDLECAP_PY_API const NativeKernel* plain_native_call(nb::handle inst, Py_ssize_t n_args);

// The call protocol's warning for a call whose compute gave a non-zero
// status (its result is all NaN), `name` being the `_name` the call read.
BRINDLECAP_PY_API void warn_internal_error(nb::handle name);
// A status of ops::kStatusNoMemory (a kernel that could not get its scratch)
// raised as the call's MemoryError; any other status is the caller's to
// handle.
BRINDLECAP_PY_API void raise_if_no_memory(int status);

// Where run_chain_rows stopped.
struct ChainStop {
    Py_ssize_t row = 0;    // the row it stopped at (`rows` when every row is done)
    std::size_t node = 0;  // the instance that row goes on with
    // Instance node - 1 gave that row a non-zero status: the row holds its
    // all-NaN result and the call protocol's answer to `status` is due (its
    // MemoryError or its warning).
    bool failed = false;
    int status = 0;
};

// A chain of one-input operator instances over the rows of a matrix, as
// their call protocols would run it row by row in that order: instance 0 on
// row r of `input`, every later instance on the previous one's result, each
// call's universe row being row r of `inside` (1 inside, 0 outside), the
// last result written into row r of `out`; every matrix `rows` x `n`,
// C-contiguous. Instance k's result of the row it stopped at is in row k of
// `stage` ((instances - 1) x n), for k below the last. The rows run with
// the interpreter lock released (kept for short matrices) while every
// instance is held as its call protocol holds it; each instance's capacity,
// buffers and state end as the calls would leave them. Taken only when every
// instance is a distinct plain_native_call whose parameters step from row to
// row without Python code; otherwise, or when an instance is held by another
// thread, it stops at row 0, node 0 with no row run (the capacity of an
// instance built without one may then be fixed, as its first call would).
// It stops early where a row's status is non-zero, or where an instance's
// next row needs its kernel's prepare step: the caller goes on there through
// the call protocol.
BRINDLECAP_PY_API ChainStop run_chain_rows(std::span<const nb::handle> instances,
                                           const double* input, const std::uint8_t* inside,
                                           double* out, double* stage, Py_ssize_t rows,
                                           Py_ssize_t n);

// The whole call protocol of RotationBase.__call__.
BRINDLECAP_PY_API nb::object call(nb::handle self, nb::args args, nb::handle context);

// RotationBase's tp_call: `self(*args, context=None)` straight from the
// interpreter's call, without a bound method's argument matching on every row
// (classes deriving from RotationBase inherit the slot unless they define
// __call__ themselves). New reference, or null with the Python error set.
BRINDLECAP_PY_API PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// Sets the Python error a C++ exception being handled stands for, as nanobind
// reports it from a bound function (for entry points the interpreter calls
// directly). Call only from inside a catch block.
BRINDLECAP_PY_API void restore_current_exception() noexcept;

// Sets the Python error nanobind reports for one of its builtin exceptions.
BRINDLECAP_PY_API void set_builtin_error(const nb::builtin_exception& e) noexcept;

// RotationBase.__init__ on an already constructed C++ object.
BRINDLECAP_PY_API void init(RotationBase& self, nb::handle n_alloc);

}  // namespace brindlecap::py::rotation
