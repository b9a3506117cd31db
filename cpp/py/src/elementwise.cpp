#include "brindlecap/py/elementwise.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace brindlecap::py::elementwise {

nb::object item(nb::handle seq, Py_ssize_t i) {
    nb::object idx = nb::int_(i);
    PyObject* r = PyObject_GetItem(seq.ptr(), idx.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

namespace {
// o.__index__() as a Python int.
nb::object index_of(nb::handle o) {
    PyObject* idx = PyNumber_Index(o.ptr());
    if (!idx) throw nb::python_error();
    return nb::steal(idx);
}
}  // namespace

Py_ssize_t ssize_of(nb::handle o) {
    const Py_ssize_t v = PyLong_AsSsize_t(index_of(o).ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

int int32_of(nb::handle o) {
    const long v = PyLong_AsLong(index_of(o).ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (v < INT32_MIN || v > INT32_MAX) {
        raise(PyExc_OverflowError, "value too large to convert to int");
    }
    return (int)v;
}

double double_of(nb::handle o) {
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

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

nb::object py_int(nb::handle o) {
    PyObject* r = PyNumber_Long(o.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object rotation_base() {
    return module_attr("brindlecap.functions.rotations._boilerplate", "RotationBase");
}

void init_base(nb::handle self, nb::handle n_alloc, nb::handle kwargs) {
    nb::object init = nb::getattr(rotation_base(), "__init__");
    nb::dict kw;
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



nb::object make_type(nb::handle name, nb::handle bases, nb::handle ns) {
    PyObject* r = PyObject_CallFunctionObjArgs((PyObject*)&PyType_Type, name.ptr(), bases.ptr(),
                                               ns.ptr(), nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::dict class_namespace(nb::handle module) {
    nb::dict ns;
    ns["__module__"] = nb::getattr(module, "__name__");
    return ns;
}

}  // namespace brindlecap::py::elementwise

namespace brindlecap::py::elementwise {

namespace {
const char* const kArgNames[Operands::kMaxInputs] = {"args[0]", "args[1]", "args[2]", "args[3]"};
const char* const kMaskNames[Operands::kMaxInputs] = {"nan_masks[0]", "nan_masks[1]",
                                                      "nan_masks[2]", "nan_masks[3]"};
}  // namespace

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
    if (n_inputs_ == kMaxInputs) {
        raise(ValueError(), Message() << "a native kernel takes at most " << (long long)kMaxInputs
                                      << " inputs");
    }
    inputs_[n_inputs_] = f64(item(args, i), what);
    input_names_[n_inputs_++] = what;
    return *this;
}

Operands& Operands::output(nb::handle output_buf) {
    out_ = f64(output_buf, "output_buf");
    return *this;
}

Operands& Operands::combined(nb::handle combined_nan_mask) {
    combined_ = u8(combined_nan_mask, "combined_nan_mask");
    has_combined_ = true;
    return *this;
}

Operands& Operands::mask(nb::handle nan_masks, Py_ssize_t i, const char* what) {
    if (n_masks_ == kMaxInputs) {
        raise(ValueError(), Message() << "a native kernel takes at most " << (long long)kMaxInputs
                                      << " inputs");
    }
    masks_[n_masks_] = u8(item(nan_masks, i), what);
    mask_names_[n_masks_++] = what;
    return *this;
}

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
    ops::KernelIO io{a, n_masks_ ? m : nullptr, has_combined_ ? combined_.u8() : nullptr,
                     out_.f64(), (std::size_t)n};
    if (!rotation::worth_releasing_the_lock((long long)n * (n_inputs_ > 0 ? n_inputs_ : 1))) {
        return fn(io, &params);
    }
    int rc = 0;
    without_gil([&] { rc = fn(io, &params); });
    return rc;
}

}  // namespace brindlecap::py::elementwise

namespace brindlecap::py::elementwise {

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
    return io.run(kernel->run, n, kp);
}

int unary_compute(const rotation::NativeKernel* kernel, UnaryLayout layout, nb::handle self,
                  nb::handle args, nb::handle nan_masks, nb::handle output_buf, nb::handle n_obj) {
    Operands io = Operands::take(1, layout.masked, args, nan_masks, output_buf);
    rotation::KernelParams kp{};
    if (layout.params_before_n) kp = prepared(kernel, self);
    const Py_ssize_t n = ssize_of(n_obj);
    if (!layout.params_before_n) kp = prepared(kernel, self);
    return io.run(kernel->run, n, kp);
}

OperatorClass::OperatorClass(nb::module_& m, const char* name, int arity, const char* doc)
    : m_(m), name_(name), arity_(arity), ns_(class_namespace(m)) {
    if (doc) ns_["__doc__"] = nb::str(doc);
    ns_["_name"] = nb::str(name);
    ns_["arity"] = arity;
}

void OperatorClass::float_init(const char* param, double dflt, bool base_first) {
    std::string attr = std::string("_") + param;
    method(
        "__init__",
        [attr, base_first](nb::handle self, nb::handle value, nb::handle n_alloc,
                           nb::kwargs kwargs) {
            if (base_first) init_base(self, n_alloc, kwargs);
            nb::setattr(self, attr.c_str(), py_float(value));
            if (!base_first) init_base(self, n_alloc, kwargs);
        },
        nb::arg(param).none() = dflt, nb::arg("N_alloc").none() = nb::none(), nb::arg("kwargs"));
}

void OperatorClass::kernel_compute(const rotation::NativeKernel* kernel, bool masked) {
    const int arity = arity_;
    compute(kernel, [kernel, arity, masked](nb::handle self, nb::handle args, nb::handle nan_masks,
                                            nb::handle output_buf, nb::handle n) {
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
    rotation::add_param_properties(ns_, params_);
    nb::object cls = make_type(nb::str(name_), nb::make_tuple(rotation_base()), ns_);
    m_.attr(name_) = cls;
    return cls;
}

nb::object begin_module(nb::module_& m, const char* doc) {
    if (doc) m.doc() = doc;
    nb::object base = import("brindlecap.functions.rotations._boilerplate").attr("RotationBase");
    m.attr("RotationBase") = base;
    return base;
}

nb::object value_operator(nb::module_& m, const char* name, int arity,
                          const rotation::NativeKernel* kernel, const char* doc) {
    OperatorClass c(m, name, arity, doc);
    c.kernel_compute(kernel, false);
    return c.define();
}

}  // namespace brindlecap::py::elementwise

namespace brindlecap::py::elementwise {

namespace {

// The class of function_with_defaults objects, made once (in the first module
// that asks for it; it is not one of that module's attributes).
nb::handle function_class(nb::handle module) {
    static nb::handle cls;
    if (cls.is_valid()) return cls;
    nb::dict ns;
    ns["__call__"] = nb::cpp_function(
        [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            nb::tuple names = nb::borrow<nb::tuple>(nb::getattr(self, "_parameters"));
            nb::object defaults = nb::getattr(self, "__defaults__");
            nb::dict kw(nb::borrow<nb::dict>(kwargs));
            if (!defaults.is_none()) {
                nb::tuple d = nb::borrow<nb::tuple>(defaults);
                const Py_ssize_t np_ = (Py_ssize_t)names.size();
                const Py_ssize_t nd = (Py_ssize_t)d.size();
                for (Py_ssize_t k = np_ - nd; k < np_; ++k) {
                    if (k < 0) continue;
                    if (k < (Py_ssize_t)args.size()) continue;
                    nb::handle key = names[(std::size_t)k];
                    if (PyDict_Contains(kw.ptr(), key.ptr()) == 1) continue;
                    kw[key] = d[(std::size_t)(k - (np_ - nd))];
                }
            }
            nb::object impl = nb::getattr(self, "_impl");
            PyObject* r = PyObject_Call(impl.ptr(), args.ptr(), kw.ptr());
            if (!r) throw nb::python_error();
            return nb::steal(r);
        },
        nb::name("__call__"), nb::is_method(), nb::arg("args"), nb::arg("kwargs"));
    ns["__get__"] = nb::cpp_function(
        [](nb::handle self, nb::handle obj, nb::handle) -> nb::object {
            if (obj.is_none()) return nb::borrow(self);
            return resolve("types.MethodType")(self, obj);
        },
        nb::name("__get__"), nb::is_method(), nb::arg("obj").none(),
        nb::arg("objtype").none() = nb::none());
    ns["__signature__"] = resolve("builtins.property")(nb::cpp_function(
        [](nb::handle self) {
            nb::object parameter = resolve("inspect.Parameter");
            nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
            nb::tuple names = nb::borrow<nb::tuple>(nb::getattr(self, "_parameters"));
            nb::object defaults = nb::getattr(self, "__defaults__");
            const Py_ssize_t np_ = (Py_ssize_t)names.size();
            const Py_ssize_t nd =
                defaults.is_none() ? 0 : (Py_ssize_t)nb::borrow<nb::tuple>(defaults).size();
            nb::list ps;
            for (Py_ssize_t k = 0; k < np_; ++k) {
                if (k >= np_ - nd) {
                    nb::object dv = nb::borrow<nb::tuple>(defaults)[(std::size_t)(k - (np_ - nd))];
                    ps.append(parameter(names[(std::size_t)k], kind, nb::arg("default") = dv));
                } else {
                    ps.append(parameter(names[(std::size_t)k], kind));
                }
            }
            return resolve("inspect.Signature")(ps);
        },
        nb::name("__signature__"), nb::is_method()));
    cls = make_class(module, "kernel_function", nb::make_tuple(), ns).release();
    return cls;
}

}  // namespace

nb::object function_with_defaults(nb::handle module, const char* qualname, const char* name,
                                  std::vector<const char*> params, nb::object impl,
                                  nb::tuple defaults) {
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
bool prepare_bound_index(PyObject* self, const rotation::KernelParams&,
                         rotation::KernelParams& kp, rotation::KeepAlive&) {
    static PyObject* const compute_name = PyUnicode_InternFromString("compute");
    static PyObject* const defaults_name = PyUnicode_InternFromString("__defaults__");
    return prepare_guard([&] {
        // The class attribute itself, without binding it to the instance.
        PyObject* compute = _PyType_Lookup(Py_TYPE(self), compute_name);
        if (!compute) raise(AttributeError(), "compute");
        PyObject* d = PyObject_GetAttr(compute, defaults_name);
        if (!d) throw nb::python_error();
        nb::object defaults = nb::steal(d);
        if (!PyTuple_Check(d) || PyTuple_GET_SIZE(d) == 0) {
            raise(TypeError(), "compute() missing 1 required positional argument: '_which'");
        }
        ops::params_as<IndexParams>(kp).which =
            int32_of(nb::handle(PyTuple_GET_ITEM(d, PyTuple_GET_SIZE(d) - 1)));
    });
}

nb::object make_indexed_rotation(nb::handle module, const char* module_name, const char* inner_name,
                                 const char* compute_qualname, int arity,
                                 const rotation::NativeKernel* kernel, nb::handle class_name,
                                 nb::handle rotation_name, nb::handle which) {
    std::string mod(module_name), inner(inner_name);
    // A new compute per class: the index is bound as the default of `_which`.
    nb::object call_inner = nb::cpp_function(
        [mod, inner](nb::handle, nb::handle args, nb::handle nan_masks, nb::handle,
                     nb::handle output_buf, nb::handle n, nb::handle which_arg) {
            nb::object fn = module_attr(mod.c_str(), inner.c_str());
            return fn(args, nan_masks, output_buf, which_arg, n);
        },
        nb::name("compute"), nb::arg("self").none(), nb::arg("args").none(),
        nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none(), nb::arg("_which").none());
    nb::object compute = function_with_defaults(
        module, compute_qualname, "compute",
        {"self", "args", "nan_masks", "combined_nan_mask", "output_buf", "N", "_which"}, call_inner,
        nb::make_tuple(which));
    rotation::register_native(compute, kernel);
    nb::dict ns;
    ns["__module__"] = module_attr(module_name, "__name__");
    ns["_name"] = rotation_name;
    ns["arity"] = arity;
    ns["compute"] = compute;
    return make_type(class_name, nb::make_tuple(module_attr(module_name, "RotationBase")), ns);
}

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

    nb::handle module = m;
    std::string mod(module_name), inner_fn(inner_name);
    std::string compute_qualname = std::string(factory_name) + ".<locals>.compute";
    m.def(
        factory_name,
        [module, mod, inner_fn, compute_qualname, arity, kernel](
            nb::handle class_name, nb::handle rotation_name, nb::handle which) {
            return make_indexed_rotation(module, mod.c_str(), inner_fn.c_str(),
                                         compute_qualname.c_str(), arity, kernel, class_name,
                                         rotation_name, which);
        },
        nb::arg("class_name").none(), nb::arg("rotation_name").none(), nb::arg("which").none());
    return m.attr(factory_name);
}

}  // namespace brindlecap::py::elementwise
