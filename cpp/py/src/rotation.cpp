// RotationBase: construction and the per-row call protocol.
//
// The protocol's order of checks decides which error a caller sees when several
// things are wrong at once, so every step below runs in the documented order.
// Plain float64 inputs and a byte/bool universe mask take a fast path without
// temporary Python objects; anything else goes through numpy's own operations
// so that its conversions and errors are numpy's.

#include "brindlecap/py/rotation.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlecap/py/buffer.hpp"
#include "brindlecap/py/capi.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/kernel_condition.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/state.hpp"
#include "numpy_api.hpp"

namespace brindlecap::py::rotation {

RotationBase::~RotationBase() = default;

namespace {

PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    return o;  // kept for the life of the process
}

struct Names {
    PyObject* name = interned("_name");
    PyObject* arity = interned("arity");
    PyObject* compute = interned("compute");
    PyObject* universe_mask = interned("universe_mask");
    PyObject* current_day_index = interned("current_day_index");
    PyObject* ndim = interned("ndim");
    PyObject* shape = interned("shape");
    PyObject* n_alloc = interned("_n_alloc");
};

const Names& names() {
    static const Names n;
    return n;
}

std::unordered_map<PyObject*, const NativeKernel*>& native_table() {
    static auto* table = new std::unordered_map<PyObject*, const NativeKernel*>();
    return *table;
}

const char* kModule = "brindlecap.functions.rotations._boilerplate";

[[noreturn]] void raise_shape(const Message& m) {
    raise(module_attr(kModule, "RotationShapeError"), m);
}

inline PyArrayObject* arr(nb::handle h) { return (PyArrayObject*)h.ptr(); }

bool is_clean_f64(PyArrayObject* a) {
    return PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(a) && PyArray_IS_C_CONTIGUOUS(a);
}

// A buffer the protocol may keep writing into: one-dimensional, exactly n
// elements of the given type, contiguous, aligned and writeable.
bool buffer_matches(nb::handle buf, Py_ssize_t n, int type_num) {
    if (!buf.is_valid() || buf.is_none() || !PyArray_Check(buf.ptr())) return false;
    PyArrayObject* a = arr(buf);
    return PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) == n && PyArray_TYPE(a) == type_num &&
           PyArray_ISNOTSWAPPED(a) && PyArray_ISCARRAY(a);
}

nb::object attr(nb::handle o, PyObject* name) { return instance_attr(o.ptr(), name); }

// ndim != 1 (or != `want`), for arrays and array-likes alike.
bool ndim_differs(nb::handle o, int want) {
    if (PyArray_Check(o.ptr())) return PyArray_NDIM(arr(o)) != want;
    nb::object nd = attr(o, names().ndim);
    nb::object w = nb::int_(want);
    int r = PyObject_RichCompareBool(nd.ptr(), w.ptr(), Py_NE);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object shape_of(nb::handle o) { return attr(o, names().shape); }

Py_ssize_t as_index(nb::handle o) {
    PyObject* idx = PyNumber_Index(o.ptr());
    if (!idx) throw nb::python_error();
    Py_ssize_t v = PyLong_AsSsize_t(idx);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// shape[k] of an array or array-like, as an object (for comparisons and text).
nb::object dim_obj(nb::handle o, int k) {
    if (PyArray_Check(o.ptr())) return nb::int_((Py_ssize_t)PyArray_DIM(arr(o), k));
    nb::object s = shape_of(o);
    return s[k];
}

bool py_compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// One converted data argument.
struct Converted {
    nb::object array;  // what compute receives (the caller's own array when clean)
    double* data;
    bool private_copy;  // array is a copy made here, free to be written
};

// Replaces every infinity of a converted argument by NaN, on a copy when the
// array is the caller's own.
void infinities_to_nan(Converted& c) {
    const std::size_t n = (std::size_t)PyArray_SIZE(arr(c.array));
    if (!ops::any_inf(c.data, n)) return;
    if (!c.private_copy) {
        // Never touch the caller's array.
        PyObject* copy = PyArray_NewCopy(arr(c.array), NPY_CORDER);
        if (!copy) throw nb::python_error();
        c.array = nb::steal(copy);
        c.data = (double*)PyArray_DATA(arr(c.array));
        c.private_copy = true;
    }
    ops::inf_to_nan_inplace(c.data, n);
}

// With `scan_inf` false the infinities are left for the native row runner,
// which finds them in the same pass that builds the masks.
Converted convert(nb::handle a, bool scan_inf) {
    nb::object out;
    bool needs_convert;
    if (PyArray_Check(a.ptr()) && is_clean_f64(arr(a))) {
        out = nb::borrow(a);
        needs_convert = false;
    } else {
        // numpy.ascontiguousarray(a, dtype=float64): any element type numpy can
        // cast (object, text, complex among them) and always a base ndarray.
        nb::object input = np::owned_input(a);
        PyArray_Descr* f64 = PyArray_DescrFromType(NPY_DOUBLE);  // stolen below
        PyObject* c = PyArray_FromAny(input.ptr(), f64, 0, 0,
                                      NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED |
                                          NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY,
                                      nullptr);
        if (!c) throw nb::python_error();
        out = nb::steal(c);
        needs_convert = true;
    }
    if (!PyArray_ISWRITEABLE(arr(out)) || !PyArray_ISALIGNED(arr(out))) {
        PyObject* c = PyArray_NewCopy(arr(out), NPY_CORDER);
        if (!c) throw nb::python_error();
        out = nb::steal(c);
        needs_convert = true;
    }
    Converted r{out, (double*)PyArray_DATA(arr(out)), needs_convert};
    if (scan_inf) infinities_to_nan(r);
    return r;
}

// Writes combined[:N] = 1 - universe_row[:N].
void fill_complement(bool fast, const char* row_ptr, npy_intp stride, int type_num, nb::handle row,
                     std::uint8_t* combined, nb::handle combined_obj, Py_ssize_t n) {
    if (fast) {
        if ((type_num == NPY_BOOL || type_num == NPY_UINT8) && stride == 1) {
            ops::universe_complement((const std::uint8_t*)row_ptr, combined, (std::size_t)n);
        } else if (type_num == NPY_BOOL || type_num == NPY_UINT8) {
            for (Py_ssize_t i = 0; i < n; ++i)
                combined[i] = (std::uint8_t)(1 - *(const std::uint8_t*)(row_ptr + i * stride));
        } else {  // NPY_INT8
            for (Py_ssize_t i = 0; i < n; ++i)
                combined[i] = (std::uint8_t)(1 - *(const std::int8_t*)(row_ptr + i * stride));
        }
        return;
    }
    nb::object sl = nb::steal(PySlice_New(nullptr, nb::int_(n).ptr(), nullptr));
    nb::object head = nb::steal(PyObject_GetItem(row.ptr(), sl.ptr()));
    if (!head.is_valid()) throw nb::python_error();
    nb::object one = nb::int_(1);
    PyObject* diff = PyNumber_Subtract(one.ptr(), head.ptr());
    if (!diff) throw nb::python_error();
    nb::object d = nb::steal(diff);
    if (PyObject_SetItem(combined_obj.ptr(), sl.ptr(), d.ptr()) < 0) throw nb::python_error();
}

// What a class resolves an attribute name to along its bases (borrowed, or
// null), kept per class, version tag and name. A class's tag changes with any
// change to it or to a base and is never given out again, so an entry found
// under the tag the class holds now is what _PyType_Lookup would return; a
// class without a valid tag is looked up afresh every time. The names are
// held, so an address in the table always denotes the same name.
PyObject* class_lookup(PyTypeObject* type, PyObject* name) {
    struct Slot {
        PyTypeObject* type = nullptr;
        unsigned int tag = 0;
        PyObject* name = nullptr;
        PyObject* found = nullptr;
    };
    static Slot slots[1024];
    const std::uintptr_t h = (reinterpret_cast<std::uintptr_t>(type) >> 4) * 31 +
                             (reinterpret_cast<std::uintptr_t>(name) >> 3);
    Slot& s = slots[h % 1024];
    const unsigned int tag = capi::type_version(type);
    if (tag != 0 && s.type == type && s.name == name && s.tag == tag) return s.found;
    PyObject* found = capi::type_lookup(type, name);  // gives the class a tag when it can
    if (const unsigned int now = capi::type_version(type)) {
        Py_INCREF(name);
        PyObject* old = s.name;
        s = {type, now, name, found};
        Py_XDECREF(old);
    }
    return found;
}

// RotationBase's own `_n_alloc` property (held), or null before the class is bound.
PyObject* base_n_alloc_property() {
    static PyObject* property = []() -> PyObject* {
        nb::handle base = nb::type<RotationBase>();
        if (!base.is_valid()) return nullptr;
        PyObject* p =
            PyDict_GetItemWithError(capi::type_dict((PyTypeObject*)base.ptr()), names().n_alloc);
        Py_XINCREF(p);
        return p;
    }();
    return property;
}

}  // namespace

nb::object instance_attr(PyObject* self, PyObject* name) {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        PyObject* found = class_lookup(type, name);
        if (found && found == base_n_alloc_property() && nb::isinstance<RotationBase>(self) &&
            nb::inst_ready(self)) {
            return nb::inst_ptr<RotationBase>(self)->n_alloc;
        }
        if (!found || !Py_TYPE(found)->tp_descr_get) {
            // Neither a data descriptor nor a method: the instance's own
            // value, else the class's.
            PyObject* idict = capi::instance_dict(self);
            if (idict) {
                PyObject* own = PyDict_GetItemWithError(idict, name);
                if (own) return nb::borrow(own);
                if (PyErr_Occurred()) throw nb::python_error();
            }
            if (found) return nb::borrow(found);
        }
    }
    PyObject* r = PyObject_GetAttr(self, name);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

namespace {
bool memo_holds(const AttrMemo& m, PyObject* self, PyObject* const* names, int count) {
    if (m.count != count || count == 0) return false;
    PyTypeObject* type = Py_TYPE(self);
    const unsigned int tag = capi::type_version(type);
    if ((const void*)type != m.type || tag == 0 || tag != m.type_tag) return false;
    PyObject* idict = capi::instance_dict(self);
    if (!idict || (const void*)idict != m.dict || capi::dict_version(idict) != m.dict_version)
        return false;
    for (int i = 0; i < count; ++i)
        if (names[i] != m.names[i].ptr()) return false;
    return true;
}
}  // namespace

namespace {
RotationBase* memo_owner(PyObject* self) {
    return nb::isinstance<RotationBase>(self) && nb::inst_ready(self)
               ? nb::inst_ptr<RotationBase>(self)
               : nullptr;
}
}  // namespace

bool remembered_attrs(PyObject* self, PyObject* const* names, int count, nb::object* out) {
    RotationBase* st = memo_owner(self);
    if (!st || !memo_holds(st->memo, self, names, count)) return false;
    for (int i = 0; i < count; ++i) out[i] = nb::borrow(st->memo.values[i]);
    return true;
}

void remember_attrs(PyObject* self, PyObject* const* names, int count, const nb::object* out) {
    RotationBase* st = memo_owner(self);
    if (!st || count > AttrMemo::kMax) return;
    st->memo.count = 0;
    // Kept only when every value is the instance dictionary's own entry: no
    // class attribute (a descriptor or a plain value) of that name, read by
    // the generic lookup, under a class with a version tag.
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr || capi::type_version(type) == 0) return;
    PyObject* idict = capi::instance_dict(self);
    if (!idict || capi::dict_version(idict) == 0) return;
    // Held while keys are compared, so the address below still denotes it.
    nb::object held = nb::borrow(idict);
    const unsigned long long version = capi::dict_version(idict);
    for (int i = 0; i < count; ++i) {
        if (class_lookup(type, names[i])) return;
        PyObject* own = PyDict_GetItemWithError(idict, names[i]);
        if (!own) {
            PyErr_Clear();
            return;
        }
        if (own != out[i].ptr()) return;
    }
    // A key's comparison may have run Python code: the dictionary must still
    // be the one just checked.
    if (Py_TYPE(self) != type || capi::instance_dict(self) != idict ||
        capi::dict_version(idict) != version)
        return;
    AttrMemo& m = st->memo;
    m.type = type;
    m.type_tag = capi::type_version(type);
    m.dict = idict;
    m.dict_version = version;
    for (int i = 0; i < count; ++i) {
        m.names[i] = nb::borrow(names[i]);  // a str: releasing the old one runs no code
        m.values[i] = out[i].ptr();
    }
    m.count = count;
}

// ------------------------------------------------------------------ natives

namespace {
std::vector<PyObject*>& forwarding_calls() {
    static auto* v = new std::vector<PyObject*>();
    return *v;
}
}  // namespace

void register_forwarding_call(nb::handle call) {
    Py_INCREF(call.ptr());  // kept, so an address is never reused
    forwarding_calls().push_back(call.ptr());
}

bool forwards_to_base_call(PyObject* call) {
    for (PyObject* c : forwarding_calls())
        if (c == call) return true;
    return false;
}

namespace {
struct KernelCondition {
    const NativeKernel* kernel;
    bool (*holds)() noexcept;
};
std::vector<KernelCondition>& kernel_conditions() {
    static auto* v = new std::vector<KernelCondition>();
    return *v;
}
std::vector<std::pair<std::string, PyObject*>>& native_functions() {
    static auto* v = new std::vector<std::pair<std::string, PyObject*>>();
    return *v;
}
bool condition_holds(const NativeKernel* kernel) noexcept {
    for (const KernelCondition& c : kernel_conditions())
        if (c.kernel == kernel && !c.holds()) return false;
    return true;
}
}  // namespace

void register_kernel_condition(const NativeKernel* kernel, bool (*holds)() noexcept) {
    kernel_conditions().push_back({kernel, holds});
}

void register_native_function(const char* key, nb::handle fn) {
    Py_INCREF(fn.ptr());  // kept, so an address is never reused
    native_functions().emplace_back(key, fn.ptr());
}

PyObject* native_function(const char* key) noexcept {
    for (const auto& [k, fn] : native_functions())
        if (k == key) return fn;
    return nullptr;
}

bool loaded_function_is_native(PyObject* module, PyObject* name, const char* key) noexcept {
    PyObject* fn = native_function(key);
    if (!fn || !module || !name) return false;
    // Exact dictionaries and str keys: the lookups run no Python code.
    PyObject* modules = PyImport_GetModuleDict();
    if (!modules || !PyDict_CheckExact(modules)) return false;
    PyObject* m = PyDict_GetItem(modules, module);
    if (!m || !PyModule_CheckExact(m)) return false;
    PyObject* dict = PyModule_GetDict(m);
    if (!dict || !PyDict_CheckExact(dict)) return false;
    return PyDict_GetItem(dict, name) == fn;
}

bool loaded_function_is_native(const char* module, const char* name, const char* key) noexcept {
    nb::object m = nb::steal(PyUnicode_FromString(module));
    nb::object n = nb::steal(PyUnicode_FromString(name));
    if (!m.is_valid() || !n.is_valid()) {
        PyErr_Clear();
        return false;
    }
    return loaded_function_is_native(m.ptr(), n.ptr(), key);
}

void register_native(nb::handle compute, const NativeKernel* kernel) {
    Py_INCREF(compute.ptr());  // keys stay alive, so an address is never reused
    native_table()[compute.ptr()] = kernel;
}

const NativeKernel* native_kernel_of(PyObject* self) {
    auto& table = native_table();
    if (table.empty()) return nullptr;
    PyObject* c = class_lookup(Py_TYPE(self), names().compute);
    if (!c) return nullptr;
    auto it = table.find(c);
    if (it == table.end() || !it->second) return nullptr;
    PyObject* idict = capi::instance_dict(self);
    if (idict && PyDict_GET_SIZE(idict) > 0) {
        PyObject* own = PyDict_GetItemWithError(idict, names().compute);
        if (own) return nullptr;
        if (PyErr_Occurred()) throw nb::python_error();
        // So does an instance that holds a method the kernel stands for.
        for (const char* method : it->second->stands_for) {
            if (PyDict_GetItemString(idict, method)) return nullptr;
        }
    }
    if (!condition_holds(it->second)) return nullptr;
    return it->second;
}

namespace {
// A native kernel reads as many inputs as the class that defines its compute
// declares. A subclass (or an instance) that declares another arity while
// keeping that compute must take the Python-level compute, which checks its
// arguments, instead of letting the kernel read inputs that are not there.
// `pure` is cleared when the answer ran Python code (an arity that is not a
// plain int compares by its own __eq__).
bool native_arity_fits(PyObject* self, Py_ssize_t n_args, const NativeKernel* kernel, bool& pure) {
    PyObject* mro = Py_TYPE(self)->tp_mro;
    if (!mro) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = capi::type_dict((PyTypeObject*)PyTuple_GET_ITEM(mro, i));
        if (!dict) continue;
        PyObject* compute = PyDict_GetItemWithError(dict, names().compute);
        if (!compute) {
            if (PyErr_Occurred()) throw nb::python_error();
            // A class below the one defining compute that overrides a
            // method the kernel stands for.
            for (const char* method : kernel->stands_for) {
                if (PyDict_GetItemString(dict, method)) return false;
            }
            continue;
        }
        PyObject* arity = PyDict_GetItemWithError(dict, names().arity);
        if (!arity) {
            if (PyErr_Occurred()) throw nb::python_error();
            return true;
        }
        pure = PyLong_CheckExact(arity);
        nb::object n = nb::int_(n_args);
        return py_compare(arity, n, Py_EQ);
    }
    return true;
}

double* slot_f64(KernelParams& block, std::size_t offset) {
    return reinterpret_cast<double*>(block.bytes + offset);
}
long long* slot_i64(KernelParams& block, std::size_t offset) {
    return reinterpret_cast<long long*>(block.bytes + offset);
}

// Converts `value` for a parameter slot (TypeError, OverflowError as the
// interpreter's float() of a number and int() of an index give them).
void store_param(KernelParams& block, const ParamDecl& d, nb::handle value) {
    if (d.kind == ParamKind::f64) {
        const double v = PyFloat_AsDouble(value.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
        *slot_f64(block, d.offset) = v;
    } else {
        nb::object idx = nb::steal(PyNumber_Index(value.ptr()));
        if (!idx.is_valid()) throw nb::python_error();
        const long long v = PyLong_AsLongLong(idx.ptr());
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        *slot_i64(block, d.offset) = v;
    }
}

RotationBase* built(nb::handle self) {
    if (!nb::isinstance<RotationBase>(self) || !nb::inst_ready(self)) return nullptr;
    return nb::inst_ptr<RotationBase>(self);
}
}  // namespace

void KeepAlive::hold(nb::object o) {
    if (n_ == (int)(sizeof items_ / sizeof items_[0])) {
        raise(RuntimeError(), "a kernel call holds too many objects");
    }
    items_[n_++] = std::move(o);
}

const NativeKernel* native_kernel_for(PyObject* self, Py_ssize_t n_args) {
    const NativeKernel* kernel = native_kernel_of(self);
    if (!kernel) return nullptr;
    // Whether the arity fits reads the class dictionaries alone: it is kept
    // per class and version tag (see class_lookup), arity and kernel.
    struct Fit {
        PyTypeObject* type = nullptr;
        unsigned int tag = 0;
        Py_ssize_t n_args = -1;
        const NativeKernel* kernel = nullptr;
        bool fits = false;
    };
    static Fit fits[64];
    PyTypeObject* type = Py_TYPE(self);
    Fit& f =
        fits[((reinterpret_cast<std::uintptr_t>(type) >> 4) * 31 + (std::uintptr_t)n_args) % 64];
    const unsigned int tag = capi::type_version(type);
    if (tag != 0 && f.type == type && f.tag == tag && f.n_args == n_args && f.kernel == kernel) {
        return f.fits ? kernel : nullptr;
    }
    bool pure = true;
    const bool ok = native_arity_fits(self, n_args, kernel, pure);
    if (pure && tag != 0) f = {type, tag, n_args, kernel, ok};
    return ok ? kernel : nullptr;
}

KernelParams params_for(const NativeKernel* kernel, nb::handle self, KeepAlive& keep) {
    KernelParams bound{};
    if (RotationBase* st = built(self)) {
        bound = st->params;
    } else {
        for (const ParamDecl& d : kernel->params) {
            nb::object v = nb::steal(PyObject_GetAttrString(self.ptr(), d.attr));
            if (!v.is_valid()) throw nb::python_error();
            store_param(bound, d, v);
        }
    }
    if (!kernel->prepare) return bound;
    KernelParams params = bound;
    if (!kernel->prepare(self.ptr(), bound, params, keep)) throw nb::python_error();
    return params;
}

void add_param_properties(nb::dict ns, std::span<const ParamDecl> params) {
    nb::object property = import("builtins").attr("property");
    for (const ParamDecl& d : params) {
        const ParamDecl decl = d;
        nb::object getter = nb::cpp_function(
            [decl](nb::handle self) -> nb::object {
                RotationBase* st = built(self);
                if (!st) {
                    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'",
                                 Py_TYPE(self.ptr())->tp_name, decl.attr);
                    throw nb::python_error();
                }
                if (decl.kind == ParamKind::f64)
                    return nb::float_(*slot_f64(st->params, decl.offset));
                return nb::int_(*slot_i64(st->params, decl.offset));
            },
            nb::name(decl.attr), nb::arg("self"));
        nb::object setter = nb::cpp_function(
            [decl](nb::handle self, nb::handle value) {
                if (!nb::isinstance<RotationBase>(self)) {
                    raise(TypeError(), Message() << "descriptor '" << decl.attr
                                                 << "' requires a RotationBase instance");
                }
                // Bound into a copy first: a refused value leaves the block as it was.
                RotationBase* st = nb::inst_ptr<RotationBase>(self);
                KernelParams block = nb::inst_ready(self) ? st->params : KernelParams{};
                store_param(block, decl, value);
                if (!nb::inst_ready(self)) {
                    // A subclass may set its parameters before the base
                    // constructor runs; the C++ object is built here then.
                    new (st) RotationBase();
                    nb::inst_mark_ready(self);
                }
                st->params = block;
            },
            nb::name(decl.attr), nb::arg("self"), nb::arg("value").none());
        ns[decl.attr] = property(getter, setter);
    }
}

int run_native_compute(const NativeKernel* kernel, nb::handle self, nb::handle args,
                       nb::handle nan_masks, nb::handle combined, nb::handle output_buf,
                       nb::handle n_obj) {
    // The kernel reads the instance's state (a window's counters and arrays)
    // before it runs without the interpreter lock and writes it after.
    state::InstanceLock guard(self);
    const Py_ssize_t n = as_index(n_obj);
    if (n < 0) raise(ValueError(), "N must not be negative");
    KeepAlive keep;
    const KernelParams params = params_for(kernel, self, keep);
    const Py_ssize_t n_args = PySequence_Size(args.ptr());
    if (n_args < 0) throw nb::python_error();
    elementwise::Operands io;
    for (Py_ssize_t i = 0; i < n_args; ++i) io.input(args, i, "args");
    for (Py_ssize_t i = 0; i < n_args; ++i) io.mask(nan_masks, i, "nan_masks");
    io.combined(combined).output(output_buf);
    const int rc = io.run(kernel->run, n, params);
    if (kernel->after) {
        if (RotationBase* st = built(self)) kernel->after(*st, params);
    }
    raise_if_no_memory(rc);
    return rc;
}

// ------------------------------------------------------------------ chains of rows

namespace {

PyObject* k_call() {
    static PyObject* s = interned("__call__");
    return s;
}

// Whether reading `name` of `self` as the protocol does (instance_attr) runs
// no Python code and finds a value: the generic lookup, no descriptor of the
// class under that name, the value the instance's own or a plain class one.
nb::object quiet_value(PyObject* self, PyObject* name) {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr) return {};
    PyObject* found = class_lookup(type, name);
    if (found && Py_TYPE(found)->tp_descr_get) return {};
    PyObject* idict = capi::instance_dict(self);
    if (idict) {
        if (!PyDict_CheckExact(idict)) return {};
        PyObject* own = PyDict_GetItemWithError(idict, name);
        if (own) return nb::borrow(own);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    if (found) return nb::borrow(found);
    return {};
}

// RotationBase's call is its call slot, as the class defines it (not one
// assigned to the class since).
bool base_call_is_protocol() {
    PyTypeObject* base = (PyTypeObject*)nb::type<RotationBase>().ptr();
    if (!base || base->tp_call != &call_slot) return false;
    PyObject* own = PyDict_GetItemWithError(capi::type_dict(base), k_call());
    if (!own) {
        PyErr_Clear();
        return false;
    }
    return Py_IS_TYPE(own, &PyWrapperDescr_Type) &&
           ((PyWrapperDescrObject*)own)->d_wrapped == (void*)&call_slot;
}

}  // namespace

void warn_internal_error(nb::handle name) {
    warn((Message() << "Rotation '" << name << "' internal error, outputting NaN").build(),
         UserWarning(), 1);
}

void raise_if_no_memory(int status) {
    if (status == ops::kStatusNoMemory) raise(PyExc_MemoryError, "scratch allocation failed");
}

const NativeKernel* plain_native_call(nb::handle inst, Py_ssize_t n_args) {
    if (n_args < 1 || !built(inst)) return nullptr;
    PyTypeObject* type = Py_TYPE(inst.ptr());
    if (type->tp_call != &call_slot) {
        // A default-context call forwards a given context to
        // RotationBase.__call__ as that stands.
        PyObject* call = class_lookup(type, k_call());
        if (!call || !forwards_to_base_call(call) || !base_call_is_protocol()) return nullptr;
    }
    // Step 1 of the protocol reads both on every call.
    if (!quiet_value(inst.ptr(), names().name).is_valid()) return nullptr;
    nb::object arity = quiet_value(inst.ptr(), names().arity);
    if (!arity.is_valid() || !PyLong_CheckExact(arity.ptr())) return nullptr;
    int overflow = 0;
    if (PyLong_AsLongLongAndOverflow(arity.ptr(), &overflow) != (long long)n_args || overflow)
        return nullptr;
    return native_kernel_for(inst.ptr(), n_args);
}

ChainStop run_chain_rows(std::span<const nb::handle> instances, const double* input,
                         const std::uint8_t* inside, double* out, double* stage, Py_ssize_t rows,
                         Py_ssize_t n) {
    const ChainStop none{};
    const std::size_t count = instances.size();
    if (rows <= 0 || n <= 0 || count == 0) return none;
    struct Node {
        nb::handle inst;
        const NativeKernel* kernel = nullptr;
        RotationBase* st = nullptr;
        KernelParams params{};
        KeepAlive keep;                // what the parameters point into
        nb::object out_obj, comb_obj;  // the buffers, held while the rows run
        double* out = nullptr;
        std::uint8_t* combined = nullptr;
    };
    std::vector<Node> nodes(count);
    // Checks that change nothing first.
    for (std::size_t k = 0; k < count; ++k) {
        Node& node = nodes[k];
        node.inst = instances[k];
        node.kernel = plain_native_call(node.inst, 1);
        if (!node.kernel) return none;
        // Parameters stepped by hooks that have no step of their own need
        // the interpreter on every row.
        if ((node.kernel->prepare || node.kernel->after) && !node.kernel->step) return none;
        node.st = built(node.inst);
        for (std::size_t j = 0; j < k; ++j)
            if (nodes[j].inst.ptr() == node.inst.ptr()) return none;
        // A capacity other than N (or not a plain int) is the protocol's to
        // report or convert.
        if (!node.st->n_alloc.is_none()) {
            if (!PyLong_CheckExact(node.st->n_alloc.ptr())) return none;
            int overflow = 0;
            if (PyLong_AsLongLongAndOverflow(node.st->n_alloc.ptr(), &overflow) != (long long)n ||
                overflow)
                return none;
        }
    }
    std::vector<std::unique_ptr<state::InstanceLock>> locks;
    for (Node& node : nodes) {
        locks.push_back(std::make_unique<state::InstanceLock>(node.inst, std::try_to_lock));
        if (!locks.back()->owns()) return none;
    }
    // What the first call of each fixes before its compute: the capacity,
    // then usable buffers (allocations, which may collect garbage and so run
    // Python code: everything is checked again below).
    for (Node& node : nodes) {
        RotationBase& st = *node.st;
        if (st.n_alloc.is_none()) {
            st.n_alloc = nb::int_(n);
            st.output_buf = np::empty_f64(n);
        }
        if (!buffer_matches(st.output_buf, n, NPY_DOUBLE)) st.output_buf = np::empty_f64(n);
        if (!buffer_matches(st.combined_buf, n, NPY_UINT8)) st.combined_buf = np::zeros_u8(n);
    }
    for (Node& node : nodes) {
        try {
            node.params = params_for(node.kernel, node.inst, node.keep);
        } catch (nb::python_error& e) {
            // The protocol meets the same failure on its own call.
            if (!e.matches(PyExc_Exception)) throw;
            return none;
        }
        // Parameters read through Python code hold for one call alone.
        if (node.keep.ran_python()) return none;
    }
    // From here on no Python code runs until the rows are done.
    for (Node& node : nodes) {
        RotationBase& st = *node.st;
        if (plain_native_call(node.inst, 1) != node.kernel) return none;
        if (!buffer_matches(st.output_buf, n, NPY_DOUBLE) ||
            !buffer_matches(st.combined_buf, n, NPY_UINT8))
            return none;
        node.out_obj = st.output_buf;
        node.comb_obj = st.combined_buf;
        node.out = (double*)PyArray_DATA(arr(node.out_obj));
        node.combined = (std::uint8_t*)PyArray_DATA(arr(node.comb_obj));
    }
    ChainStop stop{rows, 0, false};
    auto run = [&]() noexcept {
        thread_local ops::RowScratch scratch;
        for (Py_ssize_t r = 0; r < rows; ++r) {
            const double* src = input + r * n;
            for (std::size_t k = 0; k < count; ++k) {
                Node& node = nodes[k];
                if (r != 0 && node.kernel->step &&
                    !node.kernel->step(node.st->params, node.params)) {
                    stop = {r, k, false};
                    return;
                }
                double* dest = k + 1 == count ? out + r * n : stage + k * n;
                ops::universe_complement(inside + r * n, node.combined, (std::size_t)n);
                const ops::RowOptions options{node.kernel->reads_masks, node.kernel->elementwise,
                                              dest, node.kernel->finishes_row};
                const int rc = ops::run_row(node.kernel->run, &node.params, &src, 1, node.combined,
                                            node.out, (std::size_t)n, scratch, options);
                if (node.kernel->after) node.kernel->after(*node.st, node.params);
                if (rc != 0) {
                    stop = {r, k + 1, true, rc};
                    return;
                }
                src = dest;
            }
        }
    };
    if (worth_releasing_the_lock((long long)rows * n * (long long)count)) {
        nb::gil_scoped_release nogil;
        run();
    } else {
        run();
    }
    return stop;
}

// ------------------------------------------------------------------ construction

void init(RotationBase& self, nb::handle n_alloc) {
    // Everything that can fail runs before a field is set: when numpy refuses
    // the capacity, __init__ fails on an object whose destructor never runs,
    // and a reference already stored there would never be released.
    nb::object output_buf = nb::none(), combined_buf = nb::none();
    Py_ssize_t n = 0;
    // A plain int capacity within what a float64 buffer can address; anything
    // else takes numpy's calls and their conversions and errors.
    using ops::state::DType;
    if (!n_alloc.is_none() &&
        np::plain_length(n_alloc, PY_SSIZE_T_MAX / (Py_ssize_t)sizeof(double), &n) &&
        np::allocators_are_numpys({np::Alloc::empty, np::Alloc::zeros},
                                  np::dtype_bit(DType::f64) | np::dtype_bit(DType::u8))) {
        // numpy.empty(n, dtype=float64) and numpy.zeros(n, dtype=uint8) as
        // those builtins make them, without the import and the keyword calls.
        output_buf = np::empty_f64(n);
        combined_buf = np::zeros_u8(n);
    } else if (!n_alloc.is_none()) {
        nb::object numpy = import("numpy");
        output_buf = numpy.attr("empty")(n_alloc, nb::arg("dtype") = numpy.attr("float64"));
        combined_buf = numpy.attr("zeros")(n_alloc, nb::arg("dtype") = numpy.attr("uint8"));
    }
    nb::object warnings = nb::list();
    self.n_alloc = nb::borrow(n_alloc);
    self.warnings = std::move(warnings);
    self.output_buf = std::move(output_buf);
    self.combined_buf = std::move(combined_buf);
}

// ------------------------------------------------------------------ the call

nb::object call(nb::handle self, nb::args args, nb::handle context) {
    np::ensure();
    // The protocol keeps its capacity and buffers in the C++ object, so self
    // must be a constructed RotationBase (an unbound call may pass anything;
    // a subclass __init__ may skip the base constructor).
    if (!nb::isinstance<RotationBase>(self)) {
        raise(TypeError(), Message() << "RotationBase.__call__() requires a RotationBase "
                                        "instance, got "
                                     << Repr{nb::handle((PyObject*)Py_TYPE(self.ptr()))});
    }
    const Names& k = names();
    // One call of an instance at a time: a window's counters are read before
    // the kernel runs without the interpreter lock and advanced after it, and
    // the instance's buffers are written throughout.
    state::InstanceLock guard(self);

    // 1. Arity.
    nb::object name = attr(self, k.name);
    nb::object arity = attr(self, k.arity);
    const Py_ssize_t n_args = (Py_ssize_t)args.size();
    {
        bool differs;
        if (PyLong_CheckExact(arity.ptr())) {
            int overflow = 0;
            long long a = PyLong_AsLongLongAndOverflow(arity.ptr(), &overflow);
            differs = overflow != 0 || a != (long long)n_args;
        } else {
            differs = py_compare(arity, nb::int_(n_args), Py_NE);
        }
        if (differs) {
            raise(module_attr(kModule, "RotationArityError"),
                  Message() << "Rotation '" << name << "' expects " << arity << " data args, got "
                            << (long long)n_args);
        }
    }

    // 2. Capacity and output buffer.
    if (!nb::inst_ready(self)) {
        // What reading the attribute of an instance that never ran
        // RotationBase.__init__ would report.
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '_n_alloc'",
                     Py_TYPE(self.ptr())->tp_name);
        throw nb::python_error();
    }
    RotationBase& st = *nb::inst_ptr<RotationBase>(self);
    if (st.n_alloc.is_none()) {
        if (n_args == 0) {
            raise_shape(Message() << "Rotation '" << name
                                  << "' has no data argument to take its capacity from; give "
                                     "N_alloc at construction");
        }
        nb::handle first = args[0];
        if (ndim_differs(first, 1)) {
            raise_shape(Message() << "Rotation '" << name << "' expects input shape (N,), got "
                                  << shape_of(first));
        }
        nb::object length = dim_obj(first, 0);
        st.n_alloc = length;
        st.output_buf = np::empty_f64(as_index(length));
    }
    const Py_ssize_t N = as_index(st.n_alloc);
    if (!buffer_matches(st.output_buf, N, NPY_DOUBLE)) st.output_buf = np::empty_f64(N);

    // 3. Shapes of every argument, before any conversion.
    for (Py_ssize_t i = 0; i < n_args; ++i) {
        nb::handle a = args[i];
        bool bad = ndim_differs(a, 1);
        if (!bad) {
            if (PyArray_Check(a.ptr())) {
                bad = PyArray_DIM(arr(a), 0) != N;
            } else {
                bad = py_compare(dim_obj(a, 0), nb::int_(N), Py_NE);
            }
        }
        if (bad) {
            raise_shape(Message() << "Rotation '" << name << "' expects input shape ("
                                  << (long long)N << ",), got " << shape_of(a));
        }
    }

    // 4. Conversion.
    const NativeKernel* kernel = native_kernel_for(self.ptr(), n_args);
    Converted inline_conv[4];  // the usual arities without an allocation
    std::vector<Converted> more_conv(n_args > 4 ? (std::size_t)n_args : 0);
    Converted* conv = n_args > 4 ? more_conv.data() : inline_conv;
    for (Py_ssize_t i = 0; i < n_args; ++i) {
        conv[i] = convert(args[i], kernel == nullptr);
        // An array-like whose ndim and shape do not describe what numpy makes
        // of it must not reach the kernels, which read N values of every input.
        PyArrayObject* c = arr(conv[i].array);
        if (PyArray_NDIM(c) != 1 || PyArray_DIM(c, 0) != N) {
            raise_shape(Message() << "Rotation '" << name << "' expects input shape ("
                                  << (long long)N << ",), got " << shape_of(conv[i].array));
        }
    }

    // 5. Context and universe row.
    if (context.is_none()) {
        raise(ValueError(), Message() << "Rotation '" << name
                                      << "' requires context with universe_mask, got None");
    }
    nb::object umask = attr(context, k.universe_mask);
    if (umask.is_none()) {
        raise(ValueError(), Message() << "Rotation '" << name
                                      << "' requires context with universe_mask, got None");
    }
    if (ndim_differs(umask, 2)) {
        raise_shape(Message() << "Rotation '" << name
                              << "' expects universe_mask shape (T, N), got " << shape_of(umask));
    }
    nb::object cols = dim_obj(umask, 1);
    const bool um_array = PyArray_Check(umask.ptr());
    if (um_array ? PyArray_DIM(arr(umask), 1) < N : py_compare(cols, nb::int_(N), Py_LT)) {
        raise_shape(Message() << "Rotation '" << name << "' universe_mask columns " << cols
                              << " are smaller than N=" << (long long)N);
    }
    nb::object rows = dim_obj(umask, 0);
    nb::object day_idx = attr(context, k.current_day_index);
    bool out_of_bounds;
    long long day = 0;
    // Plain and numpy integers index like integers; a bool does not (numpy
    // reads mask[True] as a new axis), so it takes the generic path.
    const bool int_day = !PyBool_Check(day_idx.ptr()) &&
                         (PyLong_Check(day_idx.ptr()) || PyArray_IsScalar(day_idx.ptr(), Integer));
    if (int_day) {
        nb::object as_int = nb::steal(PyNumber_Index(day_idx.ptr()));
        if (!as_int.is_valid()) throw nb::python_error();
        int overflow = 0;
        day = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (overflow != 0) {
            out_of_bounds = true;
        } else {
            out_of_bounds = day < 0 || (um_array ? day >= PyArray_DIM(arr(umask), 0)
                                                 : py_compare(as_int, rows, Py_GE));
        }
    } else {
        out_of_bounds = py_compare(day_idx, nb::int_(0), Py_LT) || py_compare(day_idx, rows, Py_GE);
    }
    if (out_of_bounds) {
        raise(IndexError(), Message()
                                << "Rotation '" << name << "': current_day_index " << day_idx
                                << " is out of bounds for universe_mask with " << rows << " rows");
    }

    bool fast_row = false;
    const char* row_ptr = nullptr;
    npy_intp row_stride = 0;
    int row_type = -1;
    nb::object row;
    if (int_day && PyArray_CheckExact(umask.ptr())) {
        PyArrayObject* um = arr(umask);
        row_type = PyArray_TYPE(um);
        if ((row_type == NPY_BOOL || row_type == NPY_UINT8 || row_type == NPY_INT8)) {
            fast_row = true;
            row_ptr = (const char*)PyArray_DATA(um) + day * PyArray_STRIDE(um, 0);
            row_stride = PyArray_STRIDE(um, 1);
        }
    }
    if (!fast_row) {
        PyObject* r = PyObject_GetItem(umask.ptr(), day_idx.ptr());
        if (!r) throw nb::python_error();
        row = nb::steal(r);
        if (ndim_differs(row, 1)) {
            raise_shape(Message() << "Rotation '" << name << "' expects universe row shape ("
                                  << (long long)N << ",), got " << shape_of(row));
        }
        Py_ssize_t len = PyObject_Length(row.ptr());
        if (len < 0) throw nb::python_error();
        if (len < N) {
            raise_shape(Message() << "Rotation '" << name << "' universe row length "
                                  << (long long)len << " is smaller than N=" << (long long)N);
        }
    }

    // 6. Masks.
    if (!buffer_matches(st.combined_buf, N, NPY_UINT8)) st.combined_buf = np::zeros_u8(N);
    nb::object combined_obj = st.combined_buf;
    fill_complement(fast_row, row_ptr, row_stride, row_type, row,
                    (std::uint8_t*)PyArray_DATA(arr(combined_obj)), combined_obj, N);

    // 7-11. compute, post-processing and the caller's copy.
    // Reading the context may have run Python code that changed which compute
    // the instance resolves; the call runs the one it resolves now.
    if (kernel && native_kernel_of(self.ptr()) != kernel) {
        kernel = nullptr;
        for (Py_ssize_t i = 0; i < n_args; ++i) infinities_to_nan(conv[i]);
    }
    if (kernel) {
        // Everything that may run Python code (a prepare step, the
        // allocation of the result, which may collect garbage) runs before
        // any raw pointer into the instance's buffers is taken: such code may
        // replace or resize them.
        KeepAlive keep;
        const KernelParams params = params_for(kernel, self, keep);
        nb::object result = np::empty_f64(N);
        if (!buffer_matches(st.output_buf, N, NPY_DOUBLE)) st.output_buf = np::empty_f64(N);
        if (!buffer_matches(combined_obj, N, NPY_UINT8)) {
            raise(ValueError(), Message() << "Rotation '" << name
                                          << "' combined mask was resized during the call");
        }
        nb::object out_obj = st.output_buf;  // held until the kernel has returned
        double* out = (double*)PyArray_DATA(arr(out_obj));
        const std::uint8_t* combined = (const std::uint8_t*)PyArray_DATA(arr(combined_obj));
        double* copy = (double*)PyArray_DATA(arr(result));
        const double* inline_args[4];
        std::vector<const double*> many;
        const double** a = inline_args;
        if (n_args > 4) {
            many.resize((std::size_t)n_args);
            a = many.data();
        }
        for (Py_ssize_t i = 0; i < n_args; ++i) a[i] = conv[i].data;
        const ops::RowOptions options{kernel->reads_masks, kernel->elementwise, copy,
                                      kernel->finishes_row};
        auto run = [&] {
            thread_local ops::RowScratch scratch;
            return ops::run_row(kernel->run, &params, a, (std::size_t)n_args, combined, out,
                                (std::size_t)N, scratch, options);
        };
        int rc;
        if (worth_releasing_the_lock((long long)N * (n_args > 0 ? n_args : 1))) {
            nb::gil_scoped_release nogil;
            rc = run();
        } else {
            rc = run();
        }
        if (kernel->after) kernel->after(st, params);
        if (rc != 0) {
            raise_if_no_memory(rc);
            warn_internal_error(name);
        }
        return result;
    }

    nb::list converted_args;
    nb::list nan_masks;
    for (Py_ssize_t i = 0; i < n_args; ++i) {
        converted_args.append(conv[i].array);
        nb::object mk = np::empty_u8(N);
        ops::nan_mask(conv[i].data, (std::uint8_t*)PyArray_DATA(arr(mk)), (std::size_t)N);
        nan_masks.append(mk);
    }
    nb::object out_obj = st.output_buf;
    long long rc;
    {
        nb::object n_py = nb::int_(N);
        PyObject* call_args[] = {self.ptr(),         converted_args.ptr(), nan_masks.ptr(),
                                 combined_obj.ptr(), out_obj.ptr(),        n_py.ptr()};
        PyObject* r = PyObject_VectorcallMethod(k.compute, call_args,
                                                6 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!r) throw nb::python_error();
        nb::object result = nb::steal(r);
        PyObject* idx = PyNumber_Index(result.ptr());
        if (!idx) throw nb::python_error();
        int overflow = 0;
        rc = PyLong_AsLongLongAndOverflow(idx, &overflow);
        Py_DECREF(idx);
        if (overflow) rc = 1;
    }
    if (rc != 0) {
        warn_internal_error(name);
    }
    nb::object result = np::empty_f64(N);
    // compute (and the warning machinery) ran Python code, which may have
    // replaced the instance's output buffer or resized either buffer in place:
    // nothing taken before it is used. The finish works on the instance's
    // output buffer as it stands (or the one compute was given, when the
    // instance no longer holds a usable one), and reads the mask compute was
    // given, which must still hold N entries.
    if (buffer_matches(st.output_buf, N, NPY_DOUBLE)) out_obj = st.output_buf;
    if (!buffer_matches(out_obj, N, NPY_DOUBLE)) {
        raise(ValueError(), Message() << "Rotation '" << name
                                      << "' output buffer no longer holds N=" << (long long)N
                                      << " float64 elements after compute");
    }
    if (!buffer_matches(combined_obj, N, NPY_UINT8)) {
        raise(ValueError(), Message() << "Rotation '" << name
                                      << "' combined mask no longer holds N=" << (long long)N
                                      << " uint8 elements after compute");
    }
    ops::finish_row(rc != 0 ? 1 : 0, (double*)PyArray_DATA(arr(out_obj)),
                    (const std::uint8_t*)PyArray_DATA(arr(combined_obj)),
                    (double*)PyArray_DATA(arr(result)), (std::size_t)N);
    return result;
}

PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    try {
        // The only keyword is `context`.
        nb::handle context = Py_None;
        if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                const int is_context = PyUnicode_Check(key)
                                           ? PyUnicode_CompareWithASCIIString(key, "context") == 0
                                           : 0;
                if (!is_context) {
                    raise(TypeError(), Message() << "__call__() got an unexpected keyword argument "
                                                 << Repr{nb::handle(key)});
                }
                context = value;
            }
        }
        return call(self, nb::borrow<nb::args>(args), context).release().ptr();
    } catch (...) {
        restore_current_exception();
        return nullptr;
    }
}

void set_builtin_error(const nb::builtin_exception& e) noexcept {
    using T = nb::exception_type;
    static const std::pair<T, PyObject*> kTypes[] = {
        {T::stop_iteration, PyExc_StopIteration}, {T::index_error, PyExc_IndexError},
        {T::key_error, PyExc_KeyError},           {T::value_error, PyExc_ValueError},
        {T::type_error, PyExc_TypeError},         {T::buffer_error, PyExc_BufferError},
        {T::import_error, PyExc_ImportError},     {T::attribute_error, PyExc_AttributeError},
    };
    PyObject* type = PyExc_RuntimeError;
    for (const auto& [kind, py] : kTypes)
        if (e.type() == kind) type = py;
    PyErr_SetString(type, e.what());
}

void restore_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const nb::builtin_exception& e) {
        set_builtin_error(e);
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "an unknown C++ exception reached the interpreter");
    }
}

}  // namespace brindlecap::py::rotation
