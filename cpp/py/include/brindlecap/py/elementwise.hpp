#pragma once
// Shared pieces of the element-wise operator modules: the buffers a directly
// called `compute` takes apart, the interpreter's conversions of its scalar
// arguments, functions with a chosen qualified name, classes made with the
// built-in type(), and the base constructor call.

#include <cstdint>
#include <vector>

#include "brindlecap/core/row_protocol.hpp"
#include "brindlecap/py/rotation.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py::elementwise {

// A writable, C-contiguous, one-dimensional buffer of float64 (or of bytes)
// held for the duration of one compute call.
class BRINDLECAP_PY_API Buffer {
  public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& o) noexcept;
    Buffer& operator=(Buffer&& o) noexcept;
    ~Buffer();

    double* f64() const { return static_cast<double*>(view_.buf); }
    std::uint8_t* u8() const { return static_cast<std::uint8_t*>(view_.buf); }
    Py_ssize_t size() const { return size_; }

    // Takes `o` as float64 (`bytes` false) or as unsigned bytes (`bytes` true);
    // a buffer of another element type, of other than one dimension, not
    // C-contiguous or read-only raises ValueError (or the object's own
    // TypeError when it offers no buffer at all).
    static Buffer take(nb::handle o, bool bytes, const char* what);

  private:
    Py_buffer view_{};
    bool held_ = false;
    Py_ssize_t size_ = 0;
};

inline Buffer f64(nb::handle o, const char* what) { return Buffer::take(o, false, what); }
inline Buffer u8(nb::handle o, const char* what) { return Buffer::take(o, true, what); }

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

// A direct compute call must not let a kernel run past a buffer: with N > 0,
// every buffer the kernel touches must hold at least N elements.
BRINDLECAP_PY_API void require_length(const Buffer& b, Py_ssize_t n, const char* what);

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

// An object standing for the enclosing scope of a function: the function's
// __qualname__ becomes `<qualname>.<name>` and its __module__ the module's
// name. Kept alive for the life of the process, as the functions are.
BRINDLECAP_PY_API nb::handle scope_named(nb::handle module, const char* qualname);

// Removes the attribute a new function left on its scope object, so that the
// next function of the same name starts a fresh function instead of joining an
// overload chain.
BRINDLECAP_PY_API void release_scope_name(nb::handle scope, const char* name);

// A C++ function as a method for a class namespace (it binds self like a plain
// function), with __qualname__ `<qualname>.<name>`.
template <class Func, class... Extra>
nb::object method(nb::handle module, const char* qualname, const char* name, Func&& f,
                  const Extra&... extra) {
    nb::handle scope = scope_named(module, qualname);
    nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(),
                                     nb::scope(scope), extra...);
    release_scope_name(scope, name);
    return fn;
}

// builtins.type(name, bases, ns): a class made as a class statement without a
// metaclass keyword makes it. `ns` is used as the namespace as given.
BRINDLECAP_PY_API nb::object make_type(nb::handle name, nb::handle bases, nb::handle ns);

// Namespace builder for an operator class: __module__ first, then the entries
// in order.
BRINDLECAP_PY_API nb::dict class_namespace(nb::handle module);

}  // namespace brindlecap::py::elementwise

namespace brindlecap::py::elementwise {

// Runs `f` (which reads instance parameters with the GIL held) for a native
// kernel's prepare step: false with the Python error set when it raises.
template <class F>
bool prepare_guard(F&& f) noexcept {
    try {
        f();
        return true;
    } catch (nb::python_error& e) {
        e.restore();
        return false;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return false;
    }
}

// Takes items 0..count-1 of `args` as float64 buffers, in order.
BRINDLECAP_PY_API std::vector<Buffer> inputs(nb::handle args, int count, const char* what = "args");

}  // namespace brindlecap::py::elementwise

namespace brindlecap::py::elementwise {

// compute of an operator that reads only the values of its `arity` inputs
// (never the masks or any parameter): takes args[0..arity-1], then output_buf,
// then N, and runs `kernel` on them with the interpreter lock released.
BRINDLECAP_PY_API int value_compute(const rotation::NativeKernel* kernel, int arity,
                                    nb::handle args, nb::handle output_buf, nb::handle n);

// Defines, as module attribute `name`, an operator class of one base
// RotationBase whose namespace holds (in order) __module__, __doc__ (when
// given), _name, arity and a compute running `kernel` as above.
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
BRINDLECAP_PY_API bool prepare_bound_index(PyObject* self, rotation::KernelParams& kp);

// An operator class made by an index-selecting factory: `type(class_name,
// (RotationBase,), {__module__, _name, arity, compute})`, where compute is a new
// function `<factory>.<locals>.compute(self, args, nan_masks, combined_nan_mask,
// output_buf, N, _which=which)` that calls the module's `inner_name` kernel
// (looked up at each call) and whose native form is `kernel`.
BRINDLECAP_PY_API nb::object make_indexed_rotation(nb::handle module, const char* module_name,
                                                   const char* inner_name,
                                                   const char* compute_qualname, int arity,
                                                   const rotation::NativeKernel* kernel,
                                                   nb::handle class_name,
                                                   nb::handle rotation_name, nb::handle which);

}  // namespace brindlecap::py::elementwise
