/*
 * Runs native row kernels on the buffers of Python arrays and makes the operator classes that call
 * them. A compute call collects its arrays in an Operands, converts N, reads the kernel's
 * parameters from the instance and lets Operands::run check lengths and call the kernel.
 * OperatorClass gathers a namespace that define turns into a RotationBase subclass.
 * Index-selecting families get their compute from a small callable type that supplies the index as
 * a default and, while neither its implementation nor the module's kernel function has been
 * replaced, calls the C++ function directly.
 */
#include "brindlecap/py/elementwise.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "brindlecap/py/capi.hpp"

namespace brindlecap::py::elementwise {

// Plain subscription, as seq[i] in Python: whatever the object's __getitem__ raises for a bad
// index is passed on.
nb::object item(nb::handle seq, Py_ssize_t i) {
    nb::object idx = nb::int_(i);
    PyObject* r = PyObject_GetItem(seq.ptr(), idx.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

namespace {
// o.__index__() as a Python int.
nb::object index_of(nb::handle o) {
    // Integer-like objects such as numpy integers are accepted, while a float is refused with
    // TypeError even when it is whole, as 5.0.
    PyObject* idx = PyNumber_Index(o.ptr());
    if (!idx) throw nb::python_error();
    return nb::steal(idx);
}
}  // namespace

Py_ssize_t ssize_of(nb::handle o) {
    // The temporary int lives until the end of this statement. A number too large for Py_ssize_t
    // leaves OverflowError set, which the next line tells apart from a real -1.
    const Py_ssize_t v = PyLong_AsSsize_t(index_of(o).ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

int int32_of(nb::handle o) {
    const long v = PyLong_AsLong(index_of(o).ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // long may have 64 bits, so 2147483648 can get this far without an error; the cast below would
    // then change its value.
    if (v < INT32_MIN || v > INT32_MAX) {
        raise(PyExc_OverflowError, "value too large to convert to int");
    }
    return (int)v;
}

double double_of(nb::handle o) {
    // Takes objects with __float__ or __index__ too, so this conversion can run Python code.
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

namespace {
bool plain_number(PyObject* v) {
    // Exact types, because a subclass of float or int may define a __float__ that runs Python code
    // on conversion. bool cannot be subclassed, so its ordinary check is already exact.
    return PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v);
}
}  // namespace

// Looks an attribute up in the generic order (data descriptor, instance dictionary, class) without
// running Python code. The result is borrowed. nullptr does not mean that the attribute is
// missing, just that an ordinary getattr has to decide.
PyObject* quiet_lookup(PyObject* self, PyObject* key, bool (*plain)(PyObject*)) {
    PyTypeObject* tp = Py_TYPE(self);
    // A class with its own __getattribute__ or __getattr__ has another tp_getattro, and its answer
    // cannot be foretold here.
    if (tp->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject* in_class = capi::type_lookup(tp, key);  // borrowed, sets no error
    // A descriptor with a setter, such as a property, takes precedence over the instance
    // dictionary, and reading it calls its getter.
    if (in_class && Py_TYPE(in_class)->tp_descr_set) return nullptr;
    PyObject* idict = capi::instance_dict(self);
    if (idict) {
        if (!PyDict_CheckExact(idict)) return nullptr;
        PyObject* v = PyDict_GetItemWithError(idict, key);
        // An instance value hides the class's one, so the search ends here even when the value is
        // not plain.
        if (v) return plain(v) ? v : nullptr;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    // A class attribute with tp_descr_get, such as a function, would be bound on reading rather
    // than returned as it is.
    if (in_class && !Py_TYPE(in_class)->tp_descr_get && plain(in_class)) return in_class;
    return nullptr;
}

// Returns a new reference by either route. When the quiet lookup declines, keep is told before the
// ordinary read that Python code may run, so the parameters are not taken as unchanged between
// rows on the strength of this read.
nb::object param_attr(nb::handle self, const char* name, rotation::KeepAlive& keep) {
    nb::object key = nb::steal(PyUnicode_InternFromString(name));
    if (!key.is_valid()) throw nb::python_error();
    if (PyObject* v = quiet_lookup(self.ptr(), key.ptr(), &plain_number)) return nb::borrow(v);
    keep.note_python();
    return nb::getattr(self, key);
}

// Goes through the full attribute protocol and leaves no note of it; param_attr is the form to use
// where a KeepAlive has to know.
double double_attr(nb::handle self, const char* name) {
    PyObject* r = PyObject_GetAttrString(self.ptr(), name);
    if (!r) throw nb::python_error();
    nb::object o = nb::steal(r);
    return double_of(o);
}

nb::object py_float(nb::handle o) {
    PyObject* r = PyNumber_Float(o.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Works as int(o), so 2.9 becomes 2, where ssize_of and int32_of would refuse the float.
nb::object py_int(nb::handle o) {
    PyObject* r = PyNumber_Long(o.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object rotation_base() {
    return module_attr("brindlecap.functions.rotations._boilerplate", "RotationBase");
}

// Calls RotationBase.__init__ from the base class itself with self passed by hand, so a subclass's
// own __init__ is not entered again.
void init_base(nb::handle self, nb::handle n_alloc, nb::handle kwargs) {
    nb::object init = nb::getattr(rotation_base(), "__init__");
    nb::dict kw;
    // Stored before the caller's keywords are copied in. Keys of one dict are unique, so N_alloc
    // is the one name that the duplicate test below can find.
    kw["N_alloc"] = n_alloc;
    if (kwargs.is_valid() && !kwargs.is_none()) {
        for (auto [k, v] : nb::borrow<nb::dict>(kwargs)) {
            if (PyDict_Contains(kw.ptr(), k.ptr()) == 1) {
                raise(TypeError(), Message()
                                       << "RotationBase.__init__() got multiple values for keyword "
                                          "argument "
                                       << Repr{k});
            }
            kw[k] = v;
        }
    }
    nb::tuple args = nb::make_tuple(self);
    PyObject* r = PyObject_Call(init.ptr(), args.ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

}  // namespace brindlecap::py::elementwise

namespace brindlecap::py::elementwise {

namespace {
// Operands keeps these pointers and run quotes them in length errors, so a name given to input or
// mask must outlive the Operands. String literals do.
const char* const kArgNames[Operands::kMaxInputs] = {"args[0]", "args[1]", "args[2]", "args[3]"};
const char* const kMaskNames[Operands::kMaxInputs] = {"nan_masks[0]", "nan_masks[1]",
                                                      "nan_masks[2]", "nan_masks[3]"};
}  // namespace

// Buffers are taken in the order inputs, output, masks, which settles the argument reported when
// several are bad. arity may be at most kMaxInputs, the length of the name tables.
Operands Operands::take(int arity, bool masked, nb::handle args, nb::handle nan_masks,
                        nb::handle output_buf) {
    Operands io;
    for (int i = 0; i < arity; ++i) io.input(args, i, kArgNames[i]);
    io.output(output_buf);
    if (masked) {
        for (int i = 0; i < arity; ++i) io.mask(nan_masks, i, kMaskNames[i]);
    }
    return io;
}

Operands& Operands::input(nb::handle args, Py_ssize_t i, const char* what) {
    // Tested before anything is written, since the arrays behind Operands have a fixed length.
    if (n_inputs_ == kMaxInputs) {
        raise(ValueError(),
              Message() << "a native kernel takes at most " << (long long)kMaxInputs << " inputs");
    }
    inputs_[n_inputs_] = f64(item(args, i), what);
    // The count moves after the conversion has succeeded; if f64 throws, the slot is still counted
    // as free.
    input_names_[n_inputs_++] = what;
    return *this;
}

Operands& Operands::output(nb::handle output_buf) {
    out_ = f64(output_buf, "output_buf");
    return *this;
}

Operands& Operands::combined(nb::handle combined_nan_mask) {
    combined_ = u8(combined_nan_mask, "combined_nan_mask");
    // Set after the conversion, so run does not read a combined mask that was refused.
    has_combined_ = true;
    return *this;
}

Operands& Operands::mask(nb::handle nan_masks, Py_ssize_t i, const char* what) {
    if (n_masks_ == kMaxInputs) {
        raise(ValueError(),
              Message() << "a native kernel takes at most " << (long long)kMaxInputs << " inputs");
    }
    masks_[n_masks_] = u8(item(nan_masks, i), what);
    mask_names_[n_masks_++] = what;
    return *this;
}

// Checks each buffer against n before the kernel starts, because the kernel gets bare pointers and
// one common length. With n of zero or less it reports success without checking a length or
// writing to the output.
int Operands::run(ops::KernelFn fn, Py_ssize_t n, const rotation::KernelParams& params) const {
    if (n <= 0) return 0;
    const double* a[kMaxInputs] = {};
    const std::uint8_t* m[kMaxInputs] = {};
    for (int i = 0; i < n_inputs_; ++i) {
        require_length(inputs_[i], n, input_names_[i]);
        a[i] = inputs_[i].f64();
    }
    require_length(out_, n, "output_buf");
    for (int i = 0; i < n_masks_; ++i) {
        require_length(masks_[i], n, mask_names_[i]);
        m[i] = masks_[i].u8();
    }
    if (has_combined_) require_length(combined_, n, "combined_nan_mask");
    // Masks that were not taken are passed as null, so a kernel that reads masks has to be run on
    // Operands that hold them.
    ops::KernelIO io{a, n_masks_ ? m : nullptr, has_combined_ ? combined_.u8() : nullptr,
                     out_.f64(), (std::size_t)n};
    // Work is measured in input elements: 1000 entries of two inputs count as 2000, and a kernel
    // without inputs counts as having one. Below the threshold the call keeps the lock, as
    // releasing and retaking it has a cost of its own.
    if (!rotation::worth_releasing_the_lock((long long)n * (n_inputs_ > 0 ? n_inputs_ : 1))) {
        return fn(io, &params);
    }
    int rc = 0;
    // The kernel may not touch Python objects in here. The buffers and params stay valid because
    // this Operands and the caller's parameter struct outlive the call.
    without_gil([&] { rc = fn(io, &params); });
    return rc;
}

}  // namespace brindlecap::py::elementwise

namespace brindlecap::py::elementwise {

// Takes the buffers first, then N, then the parameters, so a bad array is reported before a bad N.
// Each input carries the same label, "args", so its error does not say which position failed.
int kernel_compute(const rotation::NativeKernel* kernel, int arity, bool masked, nb::handle self,
                   nb::handle args, nb::handle nan_masks, nb::handle output_buf, nb::handle n_obj) {
    Operands io;
    for (int i = 0; i < arity; ++i) io.input(args, i, "args");
    io.output(output_buf);
    if (masked) {
        for (int i = 0; i < arity; ++i) io.mask(nan_masks, i, "nan_masks");
    }
    const Py_ssize_t n = ssize_of(n_obj);
    const rotation::KernelParams kp = prepared(kernel, self);
    const int rc = io.run(kernel->run, n, kp);
    // Looks at the status before it is returned, so that a kernel that ran out of memory ends in
    // an exception and not in a number the caller might ignore.
    rotation::raise_if_no_memory(rc);
    return rc;
}

// Like kernel_compute for one input, but the layout chooses whether parameters or N are read
// first. Both reads can run Python code and raise, so the order shows in which error a caller
// sees.
int unary_compute(const rotation::NativeKernel* kernel, UnaryLayout layout, nb::handle self,
                  nb::handle args, nb::handle nan_masks, nb::handle output_buf, nb::handle n_obj) {
    Operands io = Operands::take(1, layout.masked, args, nan_masks, output_buf);
    rotation::KernelParams kp{};
    if (layout.params_before_n) kp = prepared(kernel, self);
    const Py_ssize_t n = ssize_of(n_obj);
    if (!layout.params_before_n) kp = prepared(kernel, self);
    const int rc = io.run(kernel->run, n, kp);
    rotation::raise_if_no_memory(rc);
    return rc;
}

// Starts a namespace and creates nothing in Python yet: methods are added to ns_ until define
// makes the class.
OperatorClass::OperatorClass(nb::module_& m, const char* name, int arity, const char* doc)
    : m_(m), name_(name), arity_(arity), ns_(class_namespace(m)) {
    if (doc) ns_["__doc__"] = nb::str(doc);
    ns_["_name"] = nb::str(name);
    ns_["arity"] = arity;
}

void OperatorClass::float_init(const char* param, double dflt, bool base_first) {
    // An owned string, because the lambda outlives this call and the pointer given to it. A
    // parameter named alpha is stored as _alpha.
    std::string attr = std::string("_") + param;
    method(
        "__init__",
        [attr, base_first](nb::handle self, nb::handle value, nb::handle n_alloc,
                           nb::kwargs kwargs) {
            // With base_first the base constructor has finished before the parameter is converted
            // and stored. Without it the attribute already exists when the base constructor runs,
            // and a value that float() refuses raises before the base is touched.
            if (base_first) init_base(self, n_alloc, kwargs);
            nb::setattr(self, attr.c_str(), py_float(value));
            if (!base_first) init_base(self, n_alloc, kwargs);
        },
        nb::arg(param).none() = dflt, nb::arg("N_alloc").none() = nb::none(), nb::arg("kwargs"));
}

void OperatorClass::kernel_compute(const rotation::NativeKernel* kernel, bool masked) {
    // Copied to a local so that the lambda captures a number and not this builder, which may be
    // gone when compute is called.
    const int arity = arity_;
    compute(kernel, [kernel, arity, masked](nb::handle self, nb::handle args, nb::handle nan_masks,
                                            nb::handle output_buf, nb::handle n) {
        // The prefix is needed: inside the class the bare name finds the member function and not
        // the free one.
        return elementwise::kernel_compute(kernel, arity, masked, self, args, nan_masks, output_buf,
                                           n);
    });
}

void OperatorClass::unary_compute(const rotation::NativeKernel* kernel, UnaryLayout layout) {
    compute(kernel, [kernel, layout](nb::handle self, nb::handle args, nb::handle nan_masks,
                                     nb::handle output_buf, nb::handle n) {
        return elementwise::unary_compute(kernel, layout, self, args, nan_masks, output_buf, n);
    });
}

nb::object OperatorClass::define() {
    // Has to come before make_type, since type copies the namespace and later additions to ns_
    // would not reach the class.
    rotation::add_param_properties(ns_, params_);
    nb::object cls = make_type(nb::str(name_), nb::make_tuple(rotation_base()), ns_);
    m_.attr(name_) = cls;
    return cls;
}

nb::object begin_module(nb::module_& m, const char* doc) {
    if (doc) m.doc() = doc;
    nb::object base = import("brindlecap.functions.rotations._boilerplate").attr("RotationBase");
    // make_indexed_rotation reads RotationBase back as an attribute of the module it is given by
    // name, so the attribute has to exist before a factory of that module is called.
    m.attr("RotationBase") = base;
    return base;
}

nb::object value_operator(nb::module_& m, const char* name, int arity,
                          const rotation::NativeKernel* kernel, const char* doc) {
    OperatorClass c(m, name, arity, doc);
    // Unmasked: the kernel sees the input values alone and gets null for the masks.
    c.kernel_compute(kernel, false);
    return c.define();
}

}  // namespace brindlecap::py::elementwise

namespace brindlecap::py::elementwise {

namespace {

// function_with_defaults objects: a small native type that binds like a
// function (its __get__ makes a bound method) and fills missing trailing
// arguments from its __defaults__ as a Python function does, then calls its
// `_impl`. Its attributes (__name__, __defaults__, ...) live in an instance
// dictionary, so they read and assign as a function's do. Native slots keep an
// attribute read and a call as cheap as a plain method's.
struct KernelFunctionObject {
    // Null until the first attribute is assigned. The offsets of this field and the next are given
    // to the interpreter in function_class.
    PyObject_HEAD PyObject* dict;
    vectorcallfunc vectorcall;
    // The native form of an index-selecting family's compute: taken while the
    // object's `_impl` is still `native_impl` and the module's kernel function
    // (`owner`.`inner_name`, read at each call) is still `inner_original`;
    // then the call runs `inner` on the arguments directly, as those two
    // Python-level calls would. All owned.
    PyObject* native_impl;
    PyObject* owner;
    PyObject* inner_name;
    PyObject* inner_original;
    // Null until attach_native_inner sets it; until then kf_native declines and calls go through
    // _impl.
    IndexedInner inner;
};

PyObject* interned_name(PyObject** slot, const char* text) {
    // Made on first use and kept, so later lookups reuse one string object. A failure returns
    // nullptr and is tried again next time.
    if (!*slot) *slot = PyUnicode_InternFromString(text);
    return *slot;
}
PyObject* s_parameters = nullptr;
PyObject* s_defaults = nullptr;
PyObject* s_impl = nullptr;

// A stored attribute (borrowed), or nullptr with AttributeError set.
PyObject* kf_attr(PyObject* self, PyObject* name) {
    PyObject* dict = reinterpret_cast<KernelFunctionObject*>(self)->dict;
    PyObject* v = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
    // An error raised by the lookup itself is kept and not replaced by AttributeError.
    if (!v && !PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
    return v;
}

// The general call: keywords, or defaults of an unexpected shape.
PyObject* kf_call_general(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    PyObject* names = kf_attr(self, interned_name(&s_parameters, "_parameters"));
    if (!names) return nullptr;
    PyObject* defaults = kf_attr(self, interned_name(&s_defaults, "__defaults__"));
    if (!defaults) return nullptr;
    PyObject* impl = kf_attr(self, interned_name(&s_impl, "_impl"));
    if (!impl) return nullptr;
    // The three are borrowed from the instance dictionary, and the dictionary work below can run
    // Python code that replaces them there.
    nb::object hold_names = nb::borrow(names), hold_defaults = nb::borrow(defaults),
               hold_impl = nb::borrow(impl);
    nb::object pos = nb::steal(PyTuple_New(nargs));
    if (!pos.is_valid()) return nullptr;
    // PyTuple_SET_ITEM takes over a reference, while the caller's arguments are borrowed, hence
    // the new one.
    for (Py_ssize_t k = 0; k < nargs; ++k) PyTuple_SET_ITEM(pos.ptr(), k, Py_NewRef(args[k]));
    nb::object kw = nb::steal(PyDict_New());
    if (!kw.is_valid()) return nullptr;
    const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nk; ++k) {
        // In a vectorcall the keyword values follow the positional ones in args, in the order of
        // kwnames.
        if (PyDict_SetItem(kw.ptr(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0)
            return nullptr;
    }
    if (defaults != Py_None) {
        if (!PyTuple_Check(names) || !PyTuple_Check(defaults)) {
            PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
            return nullptr;
        }
        const Py_ssize_t np_ = PyTuple_GET_SIZE(names), nd = PyTuple_GET_SIZE(defaults);
        // Defaults belong to the last names. With 7 names and 1 default, k starts at 6 and takes
        // defaults[0]; with 2 names and 3 defaults it starts at -1, which is skipped, and name 0
        // takes defaults[1].
        for (Py_ssize_t k = np_ - nd; k < np_; ++k) {
            if (k < 0 || k < nargs) continue;
            PyObject* key = PyTuple_GET_ITEM(names, k);
            int has = PyDict_Contains(kw.ptr(), key);
            if (has < 0) return nullptr;
            // A keyword from the caller wins over the default.
            if (has) continue;
            if (PyDict_SetItem(kw.ptr(), key, PyTuple_GET_ITEM(defaults, k - (np_ - nd))) < 0)
                return nullptr;
        }
    }
    return PyObject_Call(impl, pos.ptr(), kw.ptr());
}

// compute(self, args, nan_masks, combined_nan_mask, output_buf, N, _which) run
// natively; nullptr with `*taken` false when the Python path must run.
PyObject* kf_native(KernelFunctionObject* kf, PyObject* impl, PyObject* const* full,
                    Py_ssize_t count, bool* taken) {
    *taken = false;
    // The count of 7 is compute's full parameter list, which the indices below rely on: args is 1,
    // nan_masks 2, output_buf 4, N 5 and _which 6.
    if (!kf->inner || impl != kf->native_impl || count != 7) return nullptr;
    PyObject* current = PyObject_GetAttr(kf->owner, kf->inner_name);
    if (!current) {
        *taken = true;  // the Python path would fail the same way
        return nullptr;
    }
    // Compared by identity while the reference is still held, so the address cannot have passed to
    // another object.
    const bool same = current == kf->inner_original;
    Py_DECREF(current);
    if (!same) return nullptr;
    *taken = true;
    try {
        // The index is converted before N, as in the module function that define_indexed_family
        // installs, so both routes report the same error when both values are bad.
        const int which = int32_of(full[6]);
        const Py_ssize_t n = ssize_of(full[5]);
        return PyLong_FromLong(kf->inner(full[1], full[2], full[4], which, n));
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const nb::builtin_exception& e) {
        rotation::set_builtin_error(e);  // as nanobind reports them from a bound function
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// The quick route for calls without keywords whose attributes have the usual form. _parameters,
// __defaults__ and _impl are read anew at each call, so an assignment to one of them works from
// the next call on.
PyObject* kf_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                        PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* dict = reinterpret_cast<KernelFunctionObject*>(self)->dict;
    if (kwnames || !dict) return kf_call_general(self, args, nargs, kwnames);
    PyObject* names = PyDict_GetItemWithError(dict, interned_name(&s_parameters, "_parameters"));
    PyObject* defaults =
        names ? PyDict_GetItemWithError(dict, interned_name(&s_defaults, "__defaults__")) : nullptr;
    PyObject* impl =
        defaults ? PyDict_GetItemWithError(dict, interned_name(&s_impl, "_impl")) : nullptr;
    constexpr Py_ssize_t kMaxArgs = 16;
    if (!impl || !PyTuple_Check(names) || !PyTuple_Check(defaults) ||
        PyTuple_GET_SIZE(names) > kMaxArgs) {
        // A failed lookup leaves an error set, and going on to another call with it pending would
        // be wrong. A merely missing attribute goes to the general route, which names it.
        if (PyErr_Occurred()) return nullptr;
        return kf_call_general(self, args, nargs, kwnames);
    }
    const Py_ssize_t np_ = PyTuple_GET_SIZE(names), nd = PyTuple_GET_SIZE(defaults);
    // Positional arguments only: the missing trailing ones come from the
    // defaults (a call that lacks a required one goes to _impl as it is, which
    // reports it).
    auto* kf = reinterpret_cast<KernelFunctionObject*>(self);
    // Nothing can be filled in here. With 7 names and 1 default, 7 arguments are complete and 5
    // lack a required one; exactly 6 go on to the code below.
    if (nargs >= np_ || nargs < np_ - nd) {
        nb::object hold = nb::borrow(impl);
        bool taken = false;
        PyObject* r = kf_native(kf, impl, args, nargs, &taken);
        if (taken) return r;
        return PyObject_Vectorcall(impl, args, (std::size_t)nargs, nullptr);
    }
    // Borrowed references: the caller keeps args alive for the call, and hold_defaults does so for
    // the rest.
    PyObject* full[kMaxArgs];
    for (Py_ssize_t k = 0; k < nargs; ++k) full[k] = args[k];
    // With 6 arguments, 7 names and 1 default, full[6] becomes defaults[0], the index bound to the
    // class.
    for (Py_ssize_t k = nargs; k < np_; ++k) full[k] = PyTuple_GET_ITEM(defaults, k - (np_ - nd));
    // The defaults tuple may be replaced while the call runs; keep what we pass.
    nb::object hold_defaults = nb::borrow(defaults), hold_impl = nb::borrow(impl);
    bool taken = false;
    PyObject* r = kf_native(kf, impl, full, np_, &taken);
    if (taken) return r;
    return PyObject_Vectorcall(impl, full, (std::size_t)np_, nullptr);
}

PyObject* kf_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Read from the class there is no instance to bind, so the object itself comes back, as a
    // Python function does.
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int kf_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* kf = reinterpret_cast<KernelFunctionObject*>(self);
    Py_VISIT(kf->dict);
    Py_VISIT(kf->native_impl);
    Py_VISIT(kf->owner);
    Py_VISIT(kf->inner_name);
    Py_VISIT(kf->inner_original);
    // Instances of a heap type own a reference to their type, which the collector has to see to
    // break cycles through it.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int kf_clear(PyObject* self) {
    auto* kf = reinterpret_cast<KernelFunctionObject*>(self);
    // Cleared first: dropping the references below can run Python code that calls this object
    // again, and without inner that call does not reach the cleared owner.
    kf->inner = nullptr;
    Py_CLEAR(kf->dict);
    Py_CLEAR(kf->native_impl);
    Py_CLEAR(kf->owner);
    Py_CLEAR(kf->inner_name);
    Py_CLEAR(kf->inner_original);
    return 0;
}

// Gives a factory-made compute its native form (see KernelFunctionObject).
void attach_native_inner(nb::handle compute, nb::handle owner, nb::handle inner_name,
                         nb::handle inner_original, IndexedInner inner) {
    // An unchecked cast: compute must be an instance of function_class, which the factory tests
    // before it calls this.
    auto* kf = reinterpret_cast<KernelFunctionObject*>(compute.ptr());
    nb::object impl = nb::getattr(compute, "_impl");
    Py_XSETREF(kf->native_impl, impl.release().ptr());
    Py_XSETREF(kf->owner, Py_NewRef(owner.ptr()));
    Py_XSETREF(kf->inner_name, Py_NewRef(inner_name.ptr()));
    Py_XSETREF(kf->inner_original, Py_NewRef(inner_original.ptr()));
    // Set last, so the native form becomes active once the fields that it is checked against are
    // in place.
    kf->inner = inner;
}

void kf_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    // Untracked before its fields are cleared, so the collector does not visit an object that is
    // half taken apart.
    PyObject_GC_UnTrack(self);
    kf_clear(self);
    tp->tp_free(self);
    // The type was read into tp at the start because self is already freed here. This gives back
    // the reference that each instance holds on its heap type.
    Py_DECREF(tp);
}

PyObject* kf_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    // tp_alloc zeroes the object, so the other fields start null. The call pointer is stored per
    // instance and has to be set here for the object to be callable.
    if (self) reinterpret_cast<KernelFunctionObject*>(self)->vectorcall = kf_vectorcall;
    return self;
}

// The type, made once (in the first module that asks for it; it is not one of
// that module's attributes) and held for the life of the process.
nb::handle function_class(nb::handle module) {
    static Held cls;
    if (cls) return cls.get();
    // PyType_FromSpec recognises these special names and takes from them where the attribute
    // dictionary and the call pointer lie in an instance.
    static PyMemberDef members[] = {
        {"__dictoffset__", T_PYSSIZET, offsetof(KernelFunctionObject, dict), READONLY, nullptr},
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(KernelFunctionObject, vectorcall), READONLY,
         nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    // An ordinary tp_call is sent through PyVectorcall_Call to kf_vectorcall, so both ways of
    // calling fill defaults alike.
    static PyType_Slot slots[] = {{Py_tp_new, (void*)kf_new},
                                  {Py_tp_call, (void*)PyVectorcall_Call},
                                  {Py_tp_descr_get, (void*)kf_descr_get},
                                  {Py_tp_traverse, (void*)kf_traverse},
                                  {Py_tp_clear, (void*)kf_clear},
                                  {Py_tp_dealloc, (void*)kf_dealloc},
                                  {Py_tp_members, members},
                                  {0, nullptr}};
    static std::string type_name;
    nb::object module_name = nb::getattr(module, "__name__");
    const char* prefix = PyUnicode_AsUTF8(module_name.ptr());
    if (!prefix) throw nb::python_error();
    // The part before the last dot becomes the type's __module__. The string is static so that the
    // pointer put in spec.name stays valid.
    type_name = std::string(prefix) + ".kernel_function";
    // The method-descriptor flag lets the interpreter call with the instance as first argument and
    // skip making a bound method; kf_descr_get gives the same result.
    static PyType_Spec spec = {nullptr, (int)sizeof(KernelFunctionObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                   Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
                               slots};
    spec.name = type_name.c_str();
    nb::object type = nb::steal(PyType_FromSpec(&spec));
    if (!type.is_valid()) throw nb::python_error();
    // Worked out at each read, so inspect.signature shows the names and defaults as they stand at
    // that moment.
    type.attr("__signature__") = cached("builtins.property")(nb::cpp_function(
        [](nb::handle self) {
            nb::handle parameter = cached("inspect.Parameter");
            nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
            nb::tuple names = nb::borrow<nb::tuple>(nb::getattr(self, "_parameters"));
            nb::object defaults = nb::getattr(self, "__defaults__");
            const Py_ssize_t np_ = (Py_ssize_t)names.size();
            const Py_ssize_t nd =
                defaults.is_none() ? 0 : (Py_ssize_t)nb::borrow<nb::tuple>(defaults).size();
            nb::list ps;
            for (Py_ssize_t k = 0; k < np_; ++k) {
                // The last nd parameters carry defaults: of 7 names with 1 default, just the one
                // at position 6.
                if (k >= np_ - nd) {
                    nb::object dv = nb::borrow<nb::tuple>(defaults)[(std::size_t)(k - (np_ - nd))];
                    ps.append(parameter(names[(std::size_t)k], kind, nb::arg("default") = dv));
                } else {
                    ps.append(parameter(names[(std::size_t)k], kind));
                }
            }
            return cached("inspect.Signature")(ps);
        },
        nb::name("__signature__"), nb::is_method()));
    // Stored once the type is complete; if a step above throws, cls stays empty and the next call
    // starts over.
    cls.set(type);
    return cls.get();
}

}  // namespace

nb::object function_with_defaults(nb::handle module, const char* qualname, const char* name,
                                  std::vector<const char*> params, nb::object impl,
                                  nb::tuple defaults) {
    // The type's constructor ignores its arguments, so the object starts bare and is filled by
    // attribute assignment. Calls need _parameters, _impl and __defaults__; the others make it
    // look like a function to Python code.
    nb::object fn = function_class(module)();
    nb::list names;
    for (const char* p : params) names.append(nb::str(p));
    fn.attr("_parameters") = nb::tuple(names);
    fn.attr("_impl") = impl;
    fn.attr("__name__") = nb::str(name);
    fn.attr("__qualname__") = nb::str(qualname);
    fn.attr("__module__") = nb::getattr(module, "__name__");
    fn.attr("__doc__") = nb::none();
    fn.attr("__defaults__") = defaults;
    fn.attr("__kwdefaults__") = nb::none();
    return fn;
}

// The native form of every factory-made compute: the index is the one the
// call would bind, the last of the class's compute.__defaults__ as it stands.
bool prepare_bound_index(PyObject* self, const rotation::KernelParams&, rotation::KernelParams& kp,
                         rotation::KeepAlive&) {
    static PyObject* const compute_name = PyUnicode_InternFromString("compute");
    static PyObject* const defaults_name = PyUnicode_InternFromString("__defaults__");
    return prepare_guard([&] {
        // The class attribute itself, without binding it to the instance.
        PyObject* compute = capi::type_lookup(Py_TYPE(self), compute_name);
        // Found on the type, so a compute stored on the instance is not considered. The reference
        // is borrowed.
        if (!compute) raise(AttributeError(), "compute");
        PyObject* d = PyObject_GetAttr(compute, defaults_name);
        if (!d) throw nb::python_error();
        nb::object defaults = nb::steal(d);
        if (!PyTuple_Check(d) || PyTuple_GET_SIZE(d) == 0) {
            raise(TypeError(), "compute() missing 1 required positional argument: '_which'");
        }
        // For defaults of (3,) the kernel gets index 3. No family range is tested here; a prepare
        // step that needs one, such as IndexedStat's, adds it after this.
        ops::params_as<IndexParams>(kp).which =
            int32_of(nb::handle(PyTuple_GET_ITEM(d, PyTuple_GET_SIZE(d) - 1)));
    });
}

// Builds one class of a family. A call of its compute fills _which from the default, enters
// call_inner and from there the module's kernel function, unless the native form attached by the
// factory takes over.
nb::object make_indexed_rotation(nb::handle module, const char* module_name, const char* inner_name,
                                 const char* compute_qualname, int arity,
                                 const rotation::NativeKernel* kernel, nb::handle class_name,
                                 nb::handle rotation_name, nb::handle which) {
    // The kernel function is read from its module at each call (a replacement
    // installed there is used); the module itself is held, not imported again.
    nb::object owner = import(module_name);
    nb::str inner = nb::str(inner_name);
    // A new compute per class: the index is bound as the default of `_which`.
    nb::object call_inner = nb::cpp_function(
        [owner, inner](nb::handle, nb::handle args, nb::handle nan_masks, nb::handle,
                       nb::handle output_buf, nb::handle n, nb::handle which_arg) {
            nb::object fn = nb::getattr(owner, inner);
            // The kernel function takes the index before N, the reverse of compute's order, and
            // gets neither self nor the combined mask.
            return fn(args, nan_masks, output_buf, which_arg, n);
        },
        nb::name("compute"), nb::arg("self").none(), nb::arg("args").none(),
        nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none(), nb::arg("_which").none());
    nb::object compute = function_with_defaults(
        module, compute_qualname, "compute",
        {"self", "args", "nan_masks", "combined_nan_mask", "output_buf", "N", "_which"}, call_inner,
        nb::make_tuple(which));
    // Done for each class, as each has a compute object of its own.
    rotation::register_native(compute, kernel);
    nb::dict ns;
    ns["__module__"] = module_attr(module_name, "__name__");
    ns["_name"] = rotation_name;
    ns["arity"] = arity;
    ns["compute"] = compute;
    return make_type(class_name, nb::make_tuple(module_attr(module_name, "RotationBase")), ns);
}

// Installs two module functions: the kernel function that runs inner, and the factory that makes
// classes around it. The factory is also returned, so the caller can make the family's members at
// once.
nb::object define_indexed_family(nb::module_& m, const char* module_name, const char* inner_name,
                                 const char* factory_name, int arity,
                                 const rotation::NativeKernel* kernel, IndexedInner inner) {
    m.def(
        inner_name,
        [inner](nb::handle args, nb::handle nan_masks, nb::handle output_buf, nb::handle which,
                nb::handle n) {
            const int w = int32_of(which);
            const Py_ssize_t count = ssize_of(n);
            return inner(args, nan_masks, output_buf, w, count);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("output_buf").none(),
        nb::arg("which").none(), nb::arg("N").none());

    nb::object module = nb::borrow(m);  // owned: the factory may outlive the import
    // Taken right after the definition: this is the object that kf_native compares with the
    // module's current attribute to notice a replacement.
    nb::object inner_original = m.attr(inner_name);
    // Owned copies, since the factory lambda lives on after the pointers passed in here may have
    // gone.
    std::string mod(module_name), inner_fn(inner_name);
    std::string compute_qualname = std::string(factory_name) + ".<locals>.compute";
    m.def(
        factory_name,
        [module, mod, inner_fn, compute_qualname, arity, kernel, inner, inner_original](
            nb::handle class_name, nb::handle rotation_name, nb::handle which) {
            nb::object cls = make_indexed_rotation(module, mod.c_str(), inner_fn.c_str(),
                                                   compute_qualname.c_str(), arity, kernel,
                                                   class_name, rotation_name, which);
            // The class's compute runs `inner` directly while the module still
            // holds its own kernel function.
            nb::object compute = cls.attr("__dict__")["compute"];
            // Makes the cast in attach_native_inner valid. A compute of another type keeps its
            // ordinary route.
            if (Py_TYPE(compute.ptr()) == (PyTypeObject*)function_class(module).ptr()) {
                attach_native_inner(compute, module, nb::str(inner_fn.c_str()), inner_original,
                                    inner);
            }
            return cls;
        },
        nb::arg("class_name").none(), nb::arg("rotation_name").none(), nb::arg("which").none());
    return m.attr(factory_name);
}

}  // namespace brindlecap::py::elementwise
