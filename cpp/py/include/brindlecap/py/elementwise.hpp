#pragma once
// Shared pieces of the element-wise operator modules: the buffers a directly
// called `compute` takes apart and the computes built on them, the
// interpreter's conversions of its scalar arguments, the operator class
// builder (over classes.hpp), the base constructor call, and the
// index-selecting families.

#include <cstdint>
#include <utility>
#include <vector>

#include "brindlecap/core/row_protocol.hpp"
#include "brindlecap/py/buffer.hpp"
#include "brindlecap/py/classes.hpp"
#include "brindlecap/py/rotation.hpp"
#include "brindlecap/py/state.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py::elementwise {

// The buffers of a directly called compute (see buffer.hpp).
using Buffer = ::brindlecap::py::BufferView;
using ::brindlecap::py::require_length;

inline Buffer f64(nb::handle o, const char* what) {
    return Buffer::take(o, Buffer::Kind::f64, what);
}
inline Buffer u8(nb::handle o, const char* what) { return Buffer::take(o, Buffer::Kind::u8, what); }

// seq[i], with the sequence's own IndexError / TypeError.
BRINDLECAP_PY_API nb::object item(nb::handle seq, Py_ssize_t i);

// Integer index conversion to a signed size (TypeError, OverflowError).
BRINDLECAP_PY_API Py_ssize_t ssize_of(nb::handle o);
// Conversion to a 32-bit signed integer (TypeError, OverflowError).
BRINDLECAP_PY_API int int32_of(nb::handle o);
// Conversion of an attribute or argument to a C double (its __float__ or
// __index__; TypeError otherwise).
BRINDLECAP_PY_API double double_of(nb::handle o);
// Reads attribute `name` of `self` and converts it with double_of.
BRINDLECAP_PY_API double double_attr(nb::handle self, const char* name);

// Runs `fn` with the interpreter lock released.
template <class Fn>
void without_gil(Fn&& fn) {
    nb::gil_scoped_release nogil;
    fn();
}

// float(o) as the built-in does it (strings parsed), as a Python float.
BRINDLECAP_PY_API nb::object py_float(nb::handle o);
// int(o) as the built-in does it.
BRINDLECAP_PY_API nb::object py_int(nb::handle o);

// RotationBase.__init__(self, N_alloc=n_alloc, **kwargs).
BRINDLECAP_PY_API void init_base(nb::handle self, nb::handle n_alloc, nb::handle kwargs);

// The RotationBase class of the base module.
BRINDLECAP_PY_API nb::object rotation_base();

using ::brindlecap::py::scope_named;

// Classes made at import (see classes.hpp).
using classes::class_namespace;
using classes::make_type;
using classes::method;

}  // namespace brindlecap::py::elementwise

namespace brindlecap::py::elementwise {

// Runs `f` (which reads instance parameters with the GIL held) for a native
// kernel's prepare step: false with the Python error set when it raises.
template <class F>
bool prepare_guard(F&& f) noexcept {
    return run_setting_error(std::forward<F>(f));
}

// Attribute `name` of `self` as a prepare step with a row step of its own
// reads it: found without running Python code when the type looks it up
// generically, defines no data descriptor of that name, and the value (in the
// instance's dictionary, or a plain class value) is a float, int or bool,
// whose conversion runs none either. Otherwise read as any attribute, with
// `keep` noting that Python code may have run.
BRINDLECAP_PY_API nb::object param_attr(nb::handle self, const char* name,
                                        rotation::KeepAlive& keep);

// The value (borrowed) such a read of the attribute `key` finds without
// running Python code, `plain` telling the values whose use runs none; null,
// with no error set, when only the full lookup can tell.
BRINDLECAP_PY_API PyObject* quiet_lookup(PyObject* self, PyObject* key, bool (*plain)(PyObject*));

// The parameters `kernel` runs with for `self` (see rotation::params_for).
inline rotation::KernelParams prepared(const rotation::NativeKernel* kernel, nb::handle self) {
    rotation::KeepAlive keep;  // the element-wise families point into nothing
    return rotation::params_for(kernel, self, keep);
}

// Parameters of the index-selecting families: the rule index a class binds.
struct IndexParams {
    int which;
};

inline rotation::KernelParams index_params(int which) {
    rotation::KernelParams kp{};
    ops::params_as<IndexParams>(kp).which = which;
    return kp;
}

// The buffers of one direct compute call, each named as its messages name it.
// They are taken one at a time in the order the compute converts its
// arguments; `run` checks them against N together: the inputs, then the
// output, then the masks.
class BRINDLECAP_PY_API Operands {
  public:
    static constexpr int kMaxInputs = 4;

    // args[0..arity-1], output_buf, then nan_masks[0..arity-1] (with `masked`),
    // named "args[i]", "output_buf" and "nan_masks[i]". At most kMaxInputs
    // inputs and as many masks.
    static Operands take(int arity, bool masked, nb::handle args, nb::handle nan_masks,
                         nb::handle output_buf);

    Operands& input(nb::handle args, Py_ssize_t i, const char* what);
    Operands& output(nb::handle output_buf);
    Operands& mask(nb::handle nan_masks, Py_ssize_t i, const char* what);
    Operands& combined(nb::handle combined_nan_mask);

    const Buffer& input_buffer(int i) const { return inputs_[i]; }

    // With N <= 0 runs nothing and gives 0. Otherwise refuses a buffer shorter
    // than N (ValueError) and runs `fn` on the first N elements with the
    // interpreter lock released, giving its status.
    int run(ops::KernelFn fn, Py_ssize_t n, const rotation::KernelParams& params) const;

  private:
    Buffer inputs_[kMaxInputs];
    const char* input_names_[kMaxInputs] = {};
    int n_inputs_ = 0;
    Buffer masks_[kMaxInputs];
    const char* mask_names_[kMaxInputs] = {};
    int n_masks_ = 0;
    Buffer out_;
    Buffer combined_;
    bool has_combined_ = false;
};

}  // namespace brindlecap::py::elementwise

namespace brindlecap::py::elementwise {

// compute of an operator whose kernel reads its `arity` inputs and, when
// `masked`, their masks: takes args[0..arity-1] (named "args"), output_buf and
// the masks (named "nan_masks"), converts N, reads the parameters (the
// kernel's prepare step), then checks each input with its mask and then the
// output against N and runs the kernel with the interpreter lock released.
BRINDLECAP_PY_API int kernel_compute(const rotation::NativeKernel* kernel, int arity, bool masked,
                                     nb::handle self, nb::handle args, nb::handle nan_masks,
                                     nb::handle output_buf, nb::handle n);

// How a one-input operator's compute takes its arguments apart: args[0],
// output_buf and, unless the kernel reads no mask, nan_masks[0]; then N and the
// parameters (the kernel's prepare step) in the order given.
struct UnaryLayout {
    bool masked;
    bool params_before_n;
};

BRINDLECAP_PY_API int unary_compute(const rotation::NativeKernel* kernel, UnaryLayout layout,
                                    nb::handle self, nb::handle args, nb::handle nan_masks,
                                    nb::handle output_buf, nb::handle n);

// A compute(self, args, nan_masks, combined_nan_mask, output_buf, N) method
// with qualified name `<qualname>.compute` running `f(self, args, nan_masks,
// output_buf, N)`, recorded with `kernel` as its native form.
template <class F>
nb::object compute_method(nb::handle module, const char* qualname,
                          const rotation::NativeKernel* kernel, F f) {
    nb::object compute = method(
        module, qualname, "compute",
        [f](nb::handle self, nb::handle args, nb::handle nan_masks, nb::handle,
            nb::handle output_buf,
            nb::handle n) { return f(self, args, nan_masks, output_buf, n); },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rotation::register_native(compute, kernel);
    return compute;
}

// An operator class of one base, RotationBase, built as a class statement
// would build it: its namespace holds __module__, __doc__ (when given), _name,
// arity and then what is added, in order; `define` makes it with type() and
// sets it as module attribute `name`.
class BRINDLECAP_PY_API OperatorClass {
  public:
    OperatorClass(nb::module_& m, const char* name, int arity, const char* doc = nullptr);

    void set(const char* key, nb::handle value) { ns_[key] = value; }

    // A method `<name>.<method_name>` (see `method`).
    template <class Func, class... Extra>
    void method(const char* method_name, Func&& f, const Extra&... extra) {
        ns_[method_name] =
            elementwise::method(m_, name_, method_name, std::forward<Func>(f), extra...);
    }

    // __init__(self, <param>=dflt, N_alloc=None, **kwargs): stores
    // float(<param>) as `_<param>` and runs the base constructor, in that order
    // or (with `base_first`) the other way round.
    void float_init(const char* param, double dflt, bool base_first = false);

    // compute running `f(self, args, nan_masks, output_buf, N)` (see
    // `compute_method`).
    template <class F>
    void compute(const rotation::NativeKernel* kernel, F f) {
        ns_["compute"] = compute_method(m_, name_, kernel, std::move(f));
    }
    void kernel_compute(const rotation::NativeKernel* kernel, bool masked);

    // The typed parameters of the class's kernel: a property per parameter,
    // after the other entries of the namespace.
    void params(std::span<const rotation::ParamDecl> params) { params_ = params; }
    void unary_compute(const rotation::NativeKernel* kernel, UnaryLayout layout);

    nb::object define();

  private:
    nb::module_& m_;
    const char* name_;
    int arity_;
    nb::dict ns_;
    std::span<const rotation::ParamDecl> params_;
};

// The start of every element-wise module: its docstring (when given), and the
// base class as module attribute RotationBase, which it returns.
BRINDLECAP_PY_API nb::object begin_module(nb::module_& m, const char* doc = nullptr);

// Defines, as module attribute `name`, an operator class of one base
// RotationBase whose namespace holds (in order) __module__, __doc__ (when
// given), _name, arity and a compute running `kernel` on the values of its
// inputs (kernel_compute without masks).
BRINDLECAP_PY_API nb::object value_operator(nb::module_& m, const char* name, int arity,
                                            const rotation::NativeKernel* kernel,
                                            const char* doc = nullptr);

}  // namespace brindlecap::py::elementwise

namespace brindlecap::py::elementwise {

// A function object made in C++ that introspects like a plain Python function
// with trailing defaults: __name__, __qualname__, __module__, __doc__,
// __defaults__ and __kwdefaults__ are its own attributes, __signature__ is
// derived from them, it binds as a method when found on a class, and a call
// fills the trailing parameters it lacks from __defaults__ as they stand at that
// moment. `impl` takes every parameter (self first when used as a method) and
// has no defaults of its own; `params` names them in order.
BRINDLECAP_PY_API nb::object function_with_defaults(nb::handle module, const char* qualname,
                                                    const char* name,
                                                    std::vector<const char*> params,
                                                    nb::object impl, nb::tuple defaults);

}  // namespace brindlecap::py::elementwise

namespace brindlecap::py::elementwise {

// Native preparation shared by the factory-made operators: the kernel index is
// the one a call would bind, the last of the class's compute.__defaults__ as it
// stands now; it goes to params.i[0].
BRINDLECAP_PY_API bool prepare_bound_index(PyObject* self, const rotation::KernelParams& bound,
                                           rotation::KernelParams& kp, rotation::KeepAlive& keep);

// An operator class made by an index-selecting factory: `type(class_name,
// (RotationBase,), {__module__, _name, arity, compute})`, where compute is a new
// function `<factory>.<locals>.compute(self, args, nan_masks, combined_nan_mask,
// output_buf, N, _which=which)` that calls the module's `inner_name` kernel
// (looked up at each call) and whose native form is `kernel`.
BRINDLECAP_PY_API nb::object make_indexed_rotation(nb::handle module, const char* module_name,
                                                   const char* inner_name,
                                                   const char* compute_qualname, int arity,
                                                   const rotation::NativeKernel* kernel,
                                                   nb::handle class_name, nb::handle rotation_name,
                                                   nb::handle which);

// The kernel of an index-selecting family, run directly on converted arguments.
using IndexedInner = int (*)(nb::handle args, nb::handle nan_masks, nb::handle output_buf,
                             int which, Py_ssize_t n);

// Defines the two module functions of an index-selecting family:
// `inner_name(args, nan_masks, output_buf, which, N)`, which converts `which`
// and then N and runs `inner`, and the factory `factory_name(class_name,
// rotation_name, which)` making classes with make_indexed_rotation (compute
// named `<factory_name>.<locals>.compute`). Returns the factory.
BRINDLECAP_PY_API nb::object define_indexed_family(nb::module_& m, const char* module_name,
                                                   const char* inner_name, const char* factory_name,
                                                   int arity, const rotation::NativeKernel* kernel,
                                                   IndexedInner inner);

}  // namespace brindlecap::py::elementwise
