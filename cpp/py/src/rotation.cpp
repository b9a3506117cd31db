// RotationBase: construction and the per-row call protocol.
//
// The protocol's order of checks decides which error a caller sees when several
// things are wrong at once, so every step below runs in the documented order.
// Plain float64 inputs and a byte/bool universe mask take a fast path without
// temporary Python objects; anything else goes through numpy's own operations
// so that its conversions and errors are numpy's.

#include "numpy_api.hpp"

#include "brindlecap/py/rotation.hpp"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlecap/py/numpy.hpp"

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

nb::object attr(nb::handle o, PyObject* name) {
    PyObject* r = PyObject_GetAttr(o.ptr(), name);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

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
};

Converted convert(nb::handle a) {
    nb::object out;
    bool needs_convert;
    if (PyArray_Check(a.ptr()) && is_clean_f64(arr(a))) {
        out = nb::borrow(a);
        needs_convert = false;
    } else {
        // numpy.ascontiguousarray(a, dtype=float64): any element type numpy can
        // cast (object, text, complex among them) and always a base ndarray.
        PyArray_Descr* f64 = PyArray_DescrFromType(NPY_DOUBLE);  // stolen below
        PyObject* c = PyArray_FromAny(
            a.ptr(), f64, 0, 0,
            NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY,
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
    double* d = (double*)PyArray_DATA(arr(out));
    const std::size_t n = (std::size_t)PyArray_SIZE(arr(out));
    if (ops::any_inf(d, n)) {
        if (!needs_convert) {
            // Never touch the caller's array.
            PyObject* c = PyArray_NewCopy(arr(out), NPY_CORDER);
            if (!c) throw nb::python_error();
            out = nb::steal(c);
            d = (double*)PyArray_DATA(arr(out));
        }
        ops::inf_to_nan_inplace(d, n);
    }
    return {out, d};
}

// Writes combined[:N] = 1 - universe_row[:N].
void fill_complement(nb::handle mask, bool fast, const char* row_ptr, npy_intp stride, int type_num,
                     nb::handle row, std::uint8_t* combined, nb::handle combined_obj,
                     Py_ssize_t n) {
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
    (void)mask;
    nb::object sl = nb::steal(PySlice_New(nullptr, nb::int_(n).ptr(), nullptr));
    nb::object head = nb::steal(PyObject_GetItem(row.ptr(), sl.ptr()));
    if (!head.is_valid()) throw nb::python_error();
    nb::object one = nb::int_(1);
    PyObject* diff = PyNumber_Subtract(one.ptr(), head.ptr());
    if (!diff) throw nb::python_error();
    nb::object d = nb::steal(diff);
    if (PyObject_SetItem(combined_obj.ptr(), sl.ptr(), d.ptr()) < 0) throw nb::python_error();
}

}  // namespace

// ------------------------------------------------------------------ natives

void register_native(nb::handle compute, const NativeKernel* kernel) {
    Py_INCREF(compute.ptr());  // keys stay alive, so an address is never reused
    native_table()[compute.ptr()] = kernel;
}

const NativeKernel* native_kernel_of(PyObject* self) {
    auto& table = native_table();
    if (table.empty()) return nullptr;
    PyObject* c = _PyType_Lookup(Py_TYPE(self), names().compute);
    if (!c) return nullptr;
    auto it = table.find(c);
    if (it == table.end()) return nullptr;
    PyObject** dictptr = _PyObject_GetDictPtr(self);
    if (dictptr && *dictptr && PyDict_GET_SIZE(*dictptr) > 0) {
        PyObject* own = PyDict_GetItemWithError(*dictptr, names().compute);
        if (own) return nullptr;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return it->second;
}

namespace {
// A native kernel reads as many inputs as the class that defines its compute
// declares. A subclass (or an instance) that declares another arity while
// keeping that compute must take the Python-level compute, which checks its
// arguments, instead of letting the kernel read inputs that are not there.
bool native_arity_fits(PyObject* self, Py_ssize_t n_args) {
    PyObject* mro = Py_TYPE(self)->tp_mro;
    if (!mro) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = ((PyTypeObject*)PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!dict) continue;
        PyObject* compute = PyDict_GetItemWithError(dict, names().compute);
        if (!compute) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        PyObject* arity = PyDict_GetItemWithError(dict, names().arity);
        if (!arity) {
            if (PyErr_Occurred()) throw nb::python_error();
            return true;
        }
        nb::object n = nb::int_(n_args);
        return py_compare(arity, n, Py_EQ);
    }
    return true;
}

// A writable C-contiguous buffer of `fmt` elements with at least n of them.
struct View {
    Py_buffer b{};
    bool held = false;
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    View(View&& o) noexcept : b(o.b), held(o.held) { o.held = false; }
    ~View() {
        if (held) PyBuffer_Release(&b);
    }
};

void acquire(View& v, nb::handle o, char fmt, std::size_t itemsize, Py_ssize_t n, const char* what) {
    if (PyObject_GetBuffer(o.ptr(), &v.b, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) < 0)
        throw nb::python_error();
    v.held = true;
    const char* f = v.b.format ? v.b.format : "B";
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    bool ok = (f[0] == fmt && f[1] == '\0') ||
              (fmt == 'B' && (f[0] == '?' || f[0] == 'b') && f[1] == '\0');
    if (!ok || (std::size_t)v.b.itemsize != itemsize) {
        raise(ValueError(), Message() << "Buffer dtype mismatch for " << what);
    }
    if (v.b.len / (Py_ssize_t)itemsize < n) {
        raise(ValueError(), Message() << what << " holds fewer than N=" << (long long)n
                                      << " elements");
    }
}
}  // namespace

int run_native_compute(const NativeKernel* kernel, nb::handle self, nb::handle args,
                       nb::handle nan_masks, nb::handle combined, nb::handle output_buf,
                       nb::handle n_obj) {
    const Py_ssize_t n = as_index(n_obj);
    if (n < 0) raise(ValueError(), "N must not be negative");
    KernelParams params{};
    if (kernel->prepare && !kernel->prepare(self.ptr(), params)) throw nb::python_error();
    const Py_ssize_t n_args = PySequence_Size(args.ptr());
    if (n_args < 0) throw nb::python_error();
    std::vector<View> views(2 * n_args + 2);
    std::vector<const double*> a(n_args);
    std::vector<const std::uint8_t*> m(n_args);
    for (Py_ssize_t i = 0; i < n_args; ++i) {
        nb::object ai = nb::steal(PySequence_GetItem(args.ptr(), i));
        nb::object mi = nb::steal(PySequence_GetItem(nan_masks.ptr(), i));
        if (!ai.is_valid() || !mi.is_valid()) throw nb::python_error();
        acquire(views[2 * i], ai, 'd', sizeof(double), n, "args");
        acquire(views[2 * i + 1], mi, 'B', 1, n, "nan_masks");
        a[i] = (const double*)views[2 * i].b.buf;
        m[i] = (const std::uint8_t*)views[2 * i + 1].b.buf;
    }
    View& vc = views[2 * n_args];
    View& vo = views[2 * n_args + 1];
    acquire(vc, combined, 'B', 1, n, "combined_nan_mask");
    acquire(vo, output_buf, 'd', sizeof(double), n, "output_buf");
    ops::KernelIO io{a.data(), m.data(), (const std::uint8_t*)vc.b.buf, (double*)vo.b.buf,
                     (std::size_t)n};
    int rc;
    {
        nb::gil_scoped_release nogil;
        rc = kernel->run(io, &params);
    }
    return rc;
}

nb::object native_compute(nb::handle scope, const NativeKernel* kernel, const char* name) {
    nb::object fn = nb::cpp_function(
        [kernel](nb::handle self, nb::handle args, nb::handle nan_masks, nb::handle combined,
                 nb::handle output_buf, nb::handle n) {
            return run_native_compute(kernel, self, args, nan_masks, combined, output_buf, n);
        },
        nb::is_method(), nb::name(name), nb::scope(scope), nb::arg("args"), nb::arg("nan_masks"),
        nb::arg("combined_nan_mask"), nb::arg("output_buf"), nb::arg("N"));
    register_native(fn, kernel);
    return fn;
}

// ------------------------------------------------------------------ construction

void init(RotationBase& self, nb::handle n_alloc) {
    // Everything that can fail runs before a field is set: when numpy refuses
    // the capacity, __init__ fails on an object whose destructor never runs,
    // and a reference already stored there would never be released.
    nb::object output_buf = nb::none(), combined_buf = nb::none();
    if (!n_alloc.is_none()) {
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
    std::vector<Converted> conv;
    conv.reserve(n_args);
    for (Py_ssize_t i = 0; i < n_args; ++i) {
        conv.push_back(convert(args[i]));
        // An array-like whose ndim and shape do not describe what numpy makes
        // of it must not reach the kernels, which read N values of every input.
        PyArrayObject* c = arr(conv.back().array);
        if (PyArray_NDIM(c) != 1 || PyArray_DIM(c, 0) != N) {
            raise_shape(Message() << "Rotation '" << name << "' expects input shape ("
                                  << (long long)N << ",), got " << shape_of(conv.back().array));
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
        raise_shape(Message() << "Rotation '" << name << "' expects universe_mask shape (T, N), got "
                              << shape_of(umask));
    }
    nb::object cols = dim_obj(umask, 1);
    if (py_compare(cols, nb::int_(N), Py_LT)) {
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
            out_of_bounds = day < 0 || py_compare(as_int, rows, Py_GE);
        }
    } else {
        out_of_bounds = py_compare(day_idx, nb::int_(0), Py_LT) || py_compare(day_idx, rows, Py_GE);
    }
    if (out_of_bounds) {
        raise(IndexError(), Message() << "Rotation '" << name << "': current_day_index " << day_idx
                                      << " is out of bounds for universe_mask with " << rows
                                      << " rows");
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
    std::uint8_t* combined = (std::uint8_t*)PyArray_DATA(arr(combined_obj));
    fill_complement(umask, fast_row, row_ptr, row_stride, row_type, row, combined, combined_obj, N);

    nb::object out_obj = st.output_buf;
    double* out = (double*)PyArray_DATA(arr(out_obj));

    // 7-10. compute and post-processing.
    long long rc;
    const NativeKernel* kernel = native_kernel_of(self.ptr());
    if (kernel && !native_arity_fits(self.ptr(), n_args)) kernel = nullptr;
    if (kernel) {
        KernelParams params{};
        if (kernel->prepare && !kernel->prepare(self.ptr(), params)) throw nb::python_error();
        thread_local ops::RowScratch scratch;
        std::vector<const double*> a(n_args);
        std::vector<const std::uint8_t*> m(n_args);
        scratch.masks.resize((std::size_t)(n_args * N));
        for (Py_ssize_t i = 0; i < n_args; ++i) {
            a[i] = conv[i].data;
            m[i] = scratch.masks.data() + i * N;
        }
        {
            nb::gil_scoped_release nogil;
            for (Py_ssize_t i = 0; i < n_args; ++i)
                ops::nan_mask(a[i], scratch.masks.data() + i * N, (std::size_t)N);
            ops::KernelIO io{a.data(), m.data(), combined, out, (std::size_t)N};
            rc = kernel->run(io, &params);
            if (rc != 0) ops::fill_nan(out, (std::size_t)N);
        }
    } else {
        nb::list converted_args;
        nb::list nan_masks;
        for (Py_ssize_t i = 0; i < n_args; ++i) {
            converted_args.append(conv[i].array);
            nb::object mk = np::empty_u8(N);
            ops::nan_mask(conv[i].data, (std::uint8_t*)PyArray_DATA(arr(mk)), (std::size_t)N);
            nan_masks.append(mk);
        }
        nb::object n_py = nb::int_(N);
        PyObject* call_args[] = {self.ptr(), converted_args.ptr(), nan_masks.ptr(),
                                 combined_obj.ptr(), out_obj.ptr(), n_py.ptr()};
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
        // compute may have replaced the buffer; post-processing works on the
        // instance's buffer as it stands.
        if (buffer_matches(st.output_buf, N, NPY_DOUBLE)) {
            out_obj = st.output_buf;
            out = (double*)PyArray_DATA(arr(out_obj));
        }
        if (rc != 0) ops::fill_nan(out, (std::size_t)N);
    }
    if (rc != 0) {
        warn((Message() << "Rotation '" << name << "' internal error, outputting NaN").build(),
             UserWarning(), 1);
    }
    ops::blank_output(out, combined, (std::size_t)N);

    // 11. A fresh copy for the caller.
    return np::copy_f64(out, N);
}

}  // namespace brindlecap::py::rotation
