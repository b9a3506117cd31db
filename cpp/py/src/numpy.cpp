#define BRINDLECAP_NUMPY_IMPORT
#include "brindlecap/py/numpy.hpp"

#include <cstring>

#include "brindlecap/py/imports.hpp"
#include "numpy_api.hpp"

namespace brindlecap::py::np {

namespace {
bool imported = false;
int import_numpy() {
    import_array1(-1);
    return 0;
}
}  // namespace

void ensure() {
    if (imported) return;
    if (import_numpy() < 0) throw nb::python_error();
    imported = true;
}

namespace {

// numpy gives up the interpreter lock around calloc for anything past a
// kilobyte and around a copy of more than a few hundred elements: for a
// small array the lock is let go and taken back around work of a
// microsecond or two, and beside a busy thread taking it back waits for that
// thread's switch interval. Up to this size an array is cleared or copied
// here under the lock instead (the same bytes); a larger one is numpy's.
constexpr Py_ssize_t kSmallArrayBytes = 64 * 1024;

// A zero-filled array of `bytes` bytes: made empty and cleared when small, from
// calloc (whose fresh pages need no clearing) when large.
PyObject* zeroed_array(int ndim, npy_intp* shape, int type_num, Py_ssize_t bytes) {
    if (bytes > kSmallArrayBytes) return PyArray_ZEROS(ndim, shape, type_num, 0);
    PyObject* a = PyArray_EMPTY(ndim, shape, type_num, 0);
    if (a != nullptr && PyArray_NBYTES((PyArrayObject*)a) > 0)
        std::memset(PyArray_DATA((PyArrayObject*)a), 0,
                    static_cast<std::size_t>(PyArray_NBYTES((PyArrayObject*)a)));
    return a;
}

nb::object new_1d(Py_ssize_t n, int type_num, bool zeroed) {
    ensure();
    npy_intp dims[1] = {n};
    PyObject* a = nullptr;
    if (zeroed) {
        const Py_ssize_t item = type_num == NPY_FLOAT64 ? 8 : type_num == NPY_UINT8 ? 1 : 0;
        // Only an extent whose bytes are known is cleared under the lock;
        // anything else is numpy's to make (or to refuse).
        const bool known = item > 0 && n > 0 && n <= PY_SSIZE_T_MAX / item;
        a = known ? zeroed_array(1, dims, type_num, n * item) : PyArray_ZEROS(1, dims, type_num, 0);
    } else {
        a = PyArray_EMPTY(1, dims, type_num, 0);
    }
    if (!a) throw nb::python_error();
    return nb::steal(a);
}

}  // namespace

namespace {
constexpr int kMaxInputDepth = 64;  // numpy's most dimensions

// A list or tuple subclass that numpy converts through its own protocol
// rather than by walking its elements.
bool converts_itself(PyObject* seq) {
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) return false;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(seq));
    for (const char* name : {"__array__", "__array_interface__", "__array_struct__"}) {
        PyObject* found = PyObject_GetAttrString(type, name);
        if (found) {
            Py_DECREF(found);
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    return false;
}

// A new reference to `v` with its lists replaced by tuples (see owned_input);
// `v` itself when nothing in it is a list.
PyObject* owned(PyObject* v, int depth) {
    const bool list = PyList_Check(v);
    if (depth >= kMaxInputDepth || (!list && !PyTuple_Check(v)) || converts_itself(v))
        return Py_NewRef(v);
    // PyList_AsTuple copies the list's own storage, calling no Python code.
    nb::object items = nb::steal(list ? PyList_AsTuple(v) : Py_NewRef(v));
    if (!items.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    nb::object out;  // made when an element changes
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyTuple_GET_ITEM(items.ptr(), i);
        nb::object f = nb::steal(owned(e, depth + 1));
        if (f.ptr() == e && !out.is_valid()) continue;
        if (!out.is_valid()) {
            out = nb::steal(PyTuple_New(n));
            if (!out.is_valid()) throw nb::python_error();
            for (Py_ssize_t j = 0; j < i; ++j)
                PyTuple_SET_ITEM(out.ptr(), j, Py_NewRef(PyTuple_GET_ITEM(items.ptr(), j)));
        }
        PyTuple_SET_ITEM(out.ptr(), i, f.release().ptr());
    }
    return (out.is_valid() ? out : items).release().ptr();
}
}  // namespace

nb::object owned_input(nb::handle value) {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return nb::borrow(value);
    return nb::steal(owned(value.ptr(), 0));
}

nb::object empty_f64(Py_ssize_t n) { return new_1d(n, NPY_DOUBLE, false); }
nb::object empty_u8(Py_ssize_t n) { return new_1d(n, NPY_UINT8, false); }
nb::object zeros_u8(Py_ssize_t n) { return new_1d(n, NPY_UINT8, true); }

nb::object copy_f64(const double* data, Py_ssize_t n) {
    nb::object a = empty_f64(n);
    if (n > 0) std::memcpy(PyArray_DATA((PyArrayObject*)a.ptr()), data, sizeof(double) * n);
    return a;
}

namespace {
// The builtin `name` of numpy's own array module.
bool numpy_builtin(PyObject* v, const char* name) {
    if (!PyCFunction_CheckExact(v) || std::strcmp(((PyCFunctionObject*)v)->m_ml->ml_name, name))
        return false;
    PyObject* owner = PyCFunction_GET_SELF(v);
    const char* owner_name = owner && PyModule_Check(owner) ? PyModule_GetName(owner) : nullptr;
    if (!owner_name) PyErr_Clear();
    return owner_name && std::strncmp(owner_name, "numpy.", 6) == 0 &&
           std::strstr(owner_name, "_multiarray_umath") != nullptr;
}

constexpr int kAllocs = 2, kDTypes = 5;

PyObject* own_name(int k) {
    static PyObject* names[kAllocs + kDTypes] = {};
    if (!names[k]) {
        const char* text = k == 0   ? "empty"
                           : k == 1 ? "zeros"
                                    : dtype_name(static_cast<ops::state::DType>(k - kAllocs));
        names[k] = PyUnicode_InternFromString(text);  // kept for the life of the process
        if (!names[k]) throw nb::python_error();
    }
    return names[k];
}

// Whether `v`, found under name k, is numpy's own object of that name.
bool genuine(int k, PyObject* v) {
    if (k < kAllocs) return numpy_builtin(v, k == 0 ? "empty" : "zeros");
    PyArray_Descr* d = PyArray_DescrFromType(type_num(static_cast<ops::state::DType>(k - kAllocs)));
    if (!d) {
        PyErr_Clear();
        return false;
    }
    const bool same = v == (PyObject*)d->typeobj;
    Py_DECREF(d);
    return same;
}
}  // namespace

bool allocators_are_numpys(std::initializer_list<Alloc> functions, unsigned dtype_bits) {
    // Each name's object, once found genuine, is held and then compared by
    // identity: a later replacement is anything else.
    static PyObject* verified[kAllocs + kDTypes] = {};  // held once checked, never released
    static PyObject* const numpy_name = PyUnicode_InternFromString("numpy");
    if (!numpy_name) throw nb::python_error();
    ensure();
    // The module sys.modules holds, by a plain lookup: the import's own
    // lookup also asks a module it finds whether it is still initialising,
    // which numpy, imported whole by ensure(), is not.
    PyObject* modules = PyImport_GetModuleDict();
    if (!modules || !PyDict_Check(modules)) return false;
    PyObject* mod = PyDict_GetItemWithError(modules, numpy_name);  // borrowed
    if (!mod) {
        PyErr_Clear();
        return false;
    }
    nb::object numpy = nb::borrow(mod);
    if (!PyModule_CheckExact(mod)) return false;
    PyObject* dict = PyModule_GetDict(mod);
    auto own = [&](int k) {
        PyObject* v = PyDict_GetItemWithError(dict, own_name(k));  // borrowed
        if (!v) {
            PyErr_Clear();
            return false;
        }
        if (v == verified[k]) return true;
        if (verified[k] || !genuine(k, v)) return false;
        verified[k] = Py_NewRef(v);
        return true;
    };
    for (Alloc f : functions)
        if (!own(static_cast<int>(f))) return false;
    for (int d = 0; d < kDTypes; ++d)
        if ((dtype_bits >> d & 1u) && !own(kAllocs + d)) return false;
    return true;
}

bool plain_length(nb::handle v, Py_ssize_t most, Py_ssize_t* n) {
    if (!PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (overflow != 0 || x < 0 || x > (long long)most) return false;
    *n = (Py_ssize_t)x;
    return true;
}

nb::object zeros_of(ops::state::DType d, int ndim, const Py_ssize_t* dims) {
    ensure();
    if (ndim < 1 || ndim > 2) raise(ValueError(), "zeros_of takes one or two extents");
    const int type = type_num(d);
    Py_ssize_t bytes = 0;
    switch (d) {
        case ops::state::DType::u8:
        case ops::state::DType::i8:
            bytes = 1;
            break;
        case ops::state::DType::i32:
            bytes = 4;
            break;
        case ops::state::DType::i64:
        case ops::state::DType::f64:
            bytes = 8;
            break;
    }
    npy_intp shape[2] = {};
    for (int k = 0; k < ndim; ++k) {
        // Bytes over the nonzero extents, as numpy counts them (an extent of
        // 0 does not excuse an overflow of the others).
        if (dims[k] < 0) return nb::object();
        if (dims[k] != 0) {
            if (bytes > PY_SSIZE_T_MAX / dims[k]) return nb::object();
            bytes *= dims[k];
        }
        shape[k] = (npy_intp)dims[k];
    }
    PyObject* a = zeroed_array(ndim, shape, type, bytes);
    if (!a) throw nb::python_error();
    return nb::steal(a);
}

nb::object c_order_copy(nb::handle array) {
    ensure();
    auto* a = (PyArrayObject*)array.ptr();
    PyObject* c = nullptr;
    if (PyArray_IS_C_CONTIGUOUS(a) && !PyDataType_REFCHK(PyArray_DESCR(a)) &&
        PyArray_NBYTES(a) <= kSmallArrayBytes) {
        // The same array numpy's copy makes (its shape, its dtype), filled
        // with the same bytes.
        c = PyArray_NewLikeArray(a, NPY_CORDER, nullptr, 0);
        if (c != nullptr && PyArray_NBYTES(a) > 0)
            std::memcpy(PyArray_DATA((PyArrayObject*)c), PyArray_DATA(a),
                        static_cast<std::size_t>(PyArray_NBYTES(a)));
    } else {
        c = PyArray_NewCopy(a, NPY_CORDER);
    }
    if (!c) throw nb::python_error();
    return nb::steal(c);
}

nb::object zeros_f64(long long n) {
    const Py_ssize_t dims[1] = {static_cast<Py_ssize_t>(n)};
    nb::object made = zeros_of(ops::state::DType::f64, 1, dims);
    return made.is_valid() ? made : zeros(nb::int_(n), "float64");
}

nb::object zeros_f64(long long rows, long long cols) {
    const Py_ssize_t dims[2] = {static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(cols)};
    nb::object made = zeros_of(ops::state::DType::f64, 2, dims);
    return made.is_valid() ? made : zeros(nb::make_tuple(rows, cols), "float64");
}

bool is_array(nb::handle o) {
    ensure();
    return PyArray_Check(o.ptr());
}

namespace {
// An ndarray of element type `type_num`, C-contiguous, aligned and in native
// byte order (and writable, unless only read) is used through a raw pointer.
bool raw_usable(PyArrayObject* a, int type_num, bool writable) {
    return PyArray_TYPE(a) == type_num &&
           (writable ? PyArray_ISCARRAY(a) : PyArray_ISCARRAY_RO(a)) && PyArray_ISNOTSWAPPED(a);
}

void* typed_data(nb::handle o, int type_num, Py_ssize_t* n, bool writable = true) {
    ensure();
    if (!o.is_valid() || !PyArray_Check(o.ptr())) return nullptr;
    auto* a = (PyArrayObject*)o.ptr();
    if (!raw_usable(a, type_num, writable)) return nullptr;
    if (n) *n = PyArray_SIZE(a);
    return PyArray_DATA(a);
}

void* typed_vector(nb::handle o, int type_num, Py_ssize_t n, bool writable = true) {
    ensure();
    if (!o.is_valid() || !PyArray_Check(o.ptr())) return nullptr;
    auto* a = (PyArrayObject*)o.ptr();
    if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != n || !raw_usable(a, type_num, writable))
        return nullptr;
    return PyArray_DATA(a);
}
}  // namespace

namespace {
// A caller's value as an ndarray of element type `type_num` that native code
// may read through a raw pointer (see f64_readable).
nb::object readable(nb::handle value, int type_num, const char* dtype) {
    ensure();
    PyObject* v = value.ptr();
    if (PyArray_CheckExact(v)) {
        auto* a = (PyArrayObject*)v;
        if (PyArray_NDIM(a) >= 1 && raw_usable(a, type_num, false)) return nb::borrow(value);
    }
    nb::object c =
        cached("numpy.ascontiguousarray")(owned_input(value), nb::arg("dtype") = cached(dtype));
    if (!PyArray_Check(c.ptr())) raise(TypeError(), "numpy.ascontiguousarray returned no array");
    PyArray_Descr* descr = PyArray_DescrFromType(type_num);
    if (!descr) throw nb::python_error();
    // Copies only what is not aligned (or not an ndarray itself); the
    // descriptor's reference is the call's.
    PyObject* r = PyArray_FromArray((PyArrayObject*)c.ptr(), descr,
                                    NPY_ARRAY_CARRAY_RO | NPY_ARRAY_ENSUREARRAY);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
}  // namespace

nb::object f64_readable(nb::handle value) { return readable(value, NPY_DOUBLE, "numpy.float64"); }

nb::object u64_readable(nb::handle value) { return readable(value, NPY_UINT64, "numpy.uint64"); }

const double* f64_read_data(nb::handle o, Py_ssize_t* n) {
    return (const double*)typed_data(o, NPY_DOUBLE, n, false);
}

const double* f64_read_row(nb::handle o, Py_ssize_t n) {
    return (const double*)typed_vector(o, NPY_DOUBLE, n, false);
}

double* f64_data(nb::handle o, Py_ssize_t* n) { return (double*)typed_data(o, NPY_DOUBLE, n); }

std::uint8_t* u8_data(nb::handle o, Py_ssize_t* n) {
    return (std::uint8_t*)typed_data(o, NPY_UINT8, n);
}

double* f64_vector(nb::handle o, Py_ssize_t n) { return (double*)typed_vector(o, NPY_DOUBLE, n); }

std::uint8_t* u8_vector(nb::handle o, Py_ssize_t n) {
    return (std::uint8_t*)typed_vector(o, NPY_UINT8, n);
}

bool byte_matrix(nb::handle o, ByteMatrix* out) {
    ensure();
    if (!o.is_valid() || !PyArray_Check(o.ptr())) return false;
    auto* a = (PyArrayObject*)o.ptr();
    const int t = PyArray_TYPE(a);
    if (t != NPY_BOOL && t != NPY_UINT8 && t != NPY_INT8) return false;
    if (PyArray_NDIM(a) != 2 || !PyArray_IS_C_CONTIGUOUS(a)) return false;
    out->data = (const std::uint8_t*)PyArray_DATA(a);
    out->rows = (Py_ssize_t)PyArray_DIM(a, 0);
    out->cols = (Py_ssize_t)PyArray_DIM(a, 1);
    out->is_int8 = t == NPY_INT8;
    return true;
}

bool f64_matrix(nb::handle o, F64Matrix* out) {
    ensure();
    if (!o.is_valid() || !PyArray_CheckExact(o.ptr())) return false;
    auto* a = (PyArrayObject*)o.ptr();
    if (PyArray_TYPE(a) != NPY_DOUBLE || PyArray_NDIM(a) != 2 || !PyArray_ISCARRAY_RO(a) ||
        !PyArray_ISNOTSWAPPED(a))
        return false;
    out->data = (const double*)PyArray_DATA(a);
    out->rows = (Py_ssize_t)PyArray_DIM(a, 0);
    out->cols = (Py_ssize_t)PyArray_DIM(a, 1);
    return true;
}

bool f64_column(nb::handle o, Py_ssize_t rows, Py_ssize_t row0, Py_ssize_t col, F64Column* out) {
    ensure();
    if (!PyArray_CheckExact(o.ptr())) return false;
    auto* a = (PyArrayObject*)o.ptr();
    if (PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISALIGNED(a) || !PyArray_ISNOTSWAPPED(a) ||
        PyArray_NDIM(a) != 2)
        return false;
    const npy_intp* dims = PyArray_DIMS(a);
    const npy_intp* strides = PyArray_STRIDES(a);
    if (dims[0] != rows || row0 < 0 || row0 > rows || col < 0 || col >= dims[1]) return false;
    constexpr npy_intp w = (npy_intp)sizeof(double);
    if (strides[0] % w != 0 || strides[1] % w != 0) return false;
    const char* base = (const char*)PyArray_DATA(a);
    out->stride = (Py_ssize_t)(strides[0] / w);
    out->length = rows - row0;
    out->data = (const double*)(base + row0 * strides[0] + col * strides[1]);
    return true;
}

nb::object zeros(nb::handle shape, const char* dtype) {
    nb::handle np_ = numpy();
    return np_.attr("zeros")(shape, nb::arg("dtype") = np_.attr(dtype));
}

nb::object full(nb::handle shape, double value, const char* dtype) {
    nb::handle np_ = numpy();
    return np_.attr("full")(shape, value, nb::arg("dtype") = np_.attr(dtype));
}

int type_num(ops::state::DType d) {
    switch (d) {
        case ops::state::DType::u8:
            return NPY_UINT8;
        case ops::state::DType::i64:
            return NPY_INT64;
        case ops::state::DType::i8:
            return NPY_INT8;
        case ops::state::DType::i32:
            return NPY_INT32;
        case ops::state::DType::f64:
            break;
    }
    return NPY_DOUBLE;
}

const char* dtype_name(ops::state::DType d) {
    switch (d) {
        case ops::state::DType::u8:
            return "uint8";
        case ops::state::DType::i64:
            return "int64";
        case ops::state::DType::i8:
            return "int8";
        case ops::state::DType::i32:
            return "int32";
        case ops::state::DType::f64:
            break;
    }
    return "float64";
}

}  // namespace brindlecap::py::np
