#pragma once
// Shared by the whole-array reference modules: the T x N float64 input, the
// NaN-initialised result, and the Python-level row drivers the modules expose.

#include <cstddef>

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
    nb::object np = bp::import("numpy");
    nb::object arr = np.attr("ascontiguousarray")(data, nb::arg("dtype") = np.attr("float64"));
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
    m.data = bp::np::f64_data(arr, &n);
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
    nb::object arr = np.attr("asarray")(data);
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

}  // namespace brindlecap::refs
