#pragma once
// Shared by the whole-array reference modules: the T x N float64 input, the
// NaN-initialised result, and the Python-level row drivers the modules expose.

#include <nanobind/stl/string.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/values.hpp"

namespace brindlecap::refs {

namespace nb = nanobind;
namespace bp = brindlecap::py;

struct Matrix {
    nb::object array;  // keeps the buffer alive
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// The data as a C-contiguous float64 matrix; anything but two dimensions is
// refused as unpacking its shape into (T, N) refuses it.
inline Matrix as_matrix(nb::handle data) {
    // aligned, read-only ones included: the references read it through a pointer
    nb::object arr = bp::np::f64_readable(data);
    int ndim = nb::cast<int>(arr.attr("ndim"));
    if (ndim < 2)
        bp::raise(
            bp::ValueError(),
            bp::Message().lit("not enough values to unpack (expected 2, got ").num(ndim).lit(")"));
    if (ndim > 2) bp::raise(bp::ValueError(), "too many values to unpack (expected 2)");
    nb::tuple shape = nb::borrow<nb::tuple>(arr.attr("shape"));
    Matrix m;
    m.rows = nb::cast<std::size_t>(shape[0]);
    m.cols = nb::cast<std::size_t>(shape[1]);
    m.array = arr;
    Py_ssize_t n = 0;
    m.data = bp::np::f64_read_data(arr, &n);
    if (!m.data && m.rows * m.cols != 0)
        bp::raise(bp::ValueError(), "reference data must be a float64 matrix");
    return m;
}

// A new T x N float64 array and its writable buffer.
inline nb::object new_result(std::size_t rows, std::size_t cols, double** out) {
    nb::object np = bp::import("numpy");
    nb::object arr =
        np.attr("empty")(nb::make_tuple(rows, cols), nb::arg("dtype") = np.attr("float64"));
    *out = bp::np::f64_data(arr);
    return arr;
}

// Row driver over Python callables: for each row with a valid value, calls
// `call(row, mask, n_valid)` and lets `store` write its result into row t.
template <class Call, class Store>
nb::object drive_rows(nb::handle data, Call&& call, Store&& store) {
    nb::object np = bp::import("numpy");
    nb::object arr = np.attr("asarray")(bp::np::owned_input(data));
    nb::object shape = arr.attr("shape");
    if (nb::len(shape) < 2)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("not enough values to unpack (expected 2, got ")
                                        .num(static_cast<long long>(nb::len(shape)))
                                        .lit(")"));
    if (nb::len(shape) > 2) bp::raise(bp::ValueError(), "too many values to unpack (expected 2)");
    nb::object out = np.attr("full")(shape, np.attr("nan"), nb::arg("dtype") = np.attr("float64"));
    Py_ssize_t rows = nb::cast<Py_ssize_t>(shape[0]);
    for (Py_ssize_t t = 0; t < rows; ++t) {
        nb::object row = arr[nb::int_(t)];
        nb::object mask = np.attr("logical_not")(np.attr("isnan")(row));
        Py_ssize_t n_valid = nb::cast<Py_ssize_t>(mask.attr("sum")());
        if (n_valid == 0) continue;
        nb::object result = call(row, mask, nb::int_(n_valid));
        store(out[nb::int_(t)], mask, result);
    }
    return out;
}

// An operator's integer parameter (read with the interpreter's int()),
// clamped to the 64-bit range: a window beyond the matrix only means "all rows".
inline std::int64_t int_value(nb::handle raw) {
    nb::object value = bp::builtin("int")(raw);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return INT64_MAX;
    if (overflow < 0) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}
inline std::int64_t int_attr(nb::handle self, const char* name) {
    return int_value(self.attr(name));
}

// An operator's float parameter (the interpreter's float()).
inline double float_attr(nb::handle self, const char* name) {
    nb::object value = self.attr(name);
    PyObject* f = PyNumber_Float(value.ptr());
    if (!f) throw nb::python_error();
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

// The text of a kind argument, or "" when it is not text or not encodable (a
// lone surrogate): no kind matches.
inline std::string kind_text(nb::handle kind) {
    return brindlecap::py::utf8_or_none(kind).value_or(std::string());
}

}  // namespace brindlecap::refs
