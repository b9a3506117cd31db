#pragma once
// Small helpers shared by the gate, statistic and telemetry modules: truth
// tests, attribute reads with a fallback, mapping checks, number conversions as
// the interpreter does them, and float64 views of array-likes.

#include <cmath>
#include <vector>

#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace brindlecap::py::gs {

using ::brindlecap::py::getattr_or;
using ::brindlecap::py::is_mapping;
using ::brindlecap::py::truthy;
inline bool isinstance(nb::handle o, nb::handle cls) { return is_instance(o, cls); }

// mapping.get(key, default) through the object's own `get`.
inline nb::object get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    return mapping.attr("get")(key, fallback);
}

// An interned str made once per call site, for hot lookups by a fixed name.
#define BRINDLECAP_GS_NAME(text) BRINDLECAP_NAME(text)

// float(o)
inline double to_double(nb::handle o) {
    PyObject* f = PyNumber_Float(o.ptr());
    if (!f) throw nb::python_error();
    double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

// int(o)
inline nb::object to_int(nb::handle o) { return int_of(o); }

// A Python int as a double for true division (int / float semantics).
inline double int_as_double(nb::handle i) {
    double v = PyLong_AsDouble(i.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// a + b
inline nb::object add(nb::handle a, nb::handle b) {
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

inline bool int_positive(nb::handle i) {
    int r = PyObject_RichCompareBool(i.ptr(), nb::int_(0).ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// numpy.asarray(o, dtype=float64) with its shape, and a C-contiguous copy
// (or the same array) for reading as a buffer; read-only input is copied.
struct F64 {
    nb::object array;       // as numpy.asarray gave it
    nb::object contiguous;  // C-contiguous float64, same shape
    std::vector<Py_ssize_t> shape;
    const double* data = nullptr;
    Py_ssize_t size = 0;
    int ndim() const { return static_cast<int>(shape.size()); }
};

inline F64 as_f64(nb::handle o) {
    nb::handle npm = cached("numpy");
    F64 r;
    r.array = npm.attr("asarray")(np::owned_input(o), nb::arg("dtype") = npm.attr("float64"));
    nb::tuple shape = nb::borrow<nb::tuple>(r.array.attr("shape"));
    Py_ssize_t size = 1;
    for (nb::handle s : shape) {
        Py_ssize_t v = nb::cast<Py_ssize_t>(s);
        r.shape.push_back(v);
        size *= v;
    }
    r.size = size;
    // Read through the toolkit's aligned conversion (read-only arrays read
    // in place: these statistics only read their input).
    r.contiguous = np::f64_readable(r.array);
    r.data = np::f64_read_data(r.contiguous);
    if (!r.data && size > 0) raise(ValueError(), "expected a float64 buffer");
    return r;
}

using ::brindlecap::py::numpy;

}  // namespace brindlecap::py::gs
