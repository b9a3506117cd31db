// Whole-matrix references of the cross-sectional rank operators: each row
// ranked on its own over its valid (non-NaN) cells. No universe is known here:
// callers set cells outside the universe to NaN first. The loops live in the
// core (brindlecap::references) and share nothing with the streaming kernels.
// The runtime's transform pipeline also calls batch_reference_rank by name.

#include "../reference_matrix.hpp"
#include "brindlecap/core/references/latitudinal.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace refs = brindlecap::refs;
namespace core = brindlecap::references;

namespace {

// Ranks one vector, with ties sharing the mean of the places they occupy: [10, 20, 20, 30] gives
// [1, 2.5, 2.5, 4]. Unlike the matrix operators below, it works on a single dimension and rejects
// anything else with ValueError.
nb::object average_ranks(nb::handle values) {
    nb::object arr = bp::np::f64_readable(values);  // aligned, read-only ones included
    if (nb::cast<int>(arr.attr("ndim")) != 1)
        bp::raise(bp::ValueError(), "values must be one-dimensional");
    // Filled in by f64_read_data and then used to size the output, so the order of these calls
    // matters.
    Py_ssize_t n = 0;
    const double* v = bp::np::f64_read_data(arr, &n);
    nb::object out = bp::np::empty_f64(n);
    double* r = bp::np::f64_data(out);
    // An empty input skips the core call and returns the empty array as allocated.
    if (n > 0) core::average_ranks(v, static_cast<std::size_t>(n), r);
    return out;
}

// Common body of the plain and by-sign rank operators, which differ only in the rule passed to the
// core.
nb::object ranked(nb::handle data, core::RowRank rule) {
    refs::Matrix m = refs::as_matrix(data);
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    // Declared last, so it is destroyed first: the GIL is back before `m` lets go of its Python
    // references. An object declared after this line would be destroyed without the GIL.
    nb::gil_scoped_release unlocked;
    core::row_rank(m.data, m.rows, m.cols, rule, out);
    return result;
}

nb::object amgm(nb::handle, nb::handle data_x, nb::handle data_y) {
    refs::Matrix x = refs::as_matrix(data_x);
    refs::Matrix y = refs::as_matrix(data_y);
    // The core gets one pair of sizes for both inputs, so the shapes must match exactly; (4, 3)
    // against (4, 5) raises ValueError. The check runs before anything is allocated and while the
    // GIL is still held, which raising needs.
    if (x.rows != y.rows || x.cols != y.cols)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("data_y must have the shape of data_x, got ")
                                        .str(y.array.attr("shape"))
                                        .lit(" and ")
                                        .str(x.array.attr("shape")));
    double* out = nullptr;
    nb::object result = refs::new_result(x.rows, x.cols, &out);
    nb::gil_scoped_release unlocked;
    core::amgm_rank_delta(x.data, y.data, x.rows, x.cols, out);
    return result;
}

// Hands elem_fn the whole row together with the mask and n, and lets the returned value replace
// the whole output row, cells outside the mask included.
nb::object lat_per_element(nb::handle data, nb::handle elem_fn) {
    return refs::drive_rows(
        data, [&](nb::handle row, nb::handle mask, nb::handle n) { return elem_fn(row, mask, n); },
        [](nb::handle out_row, nb::handle, nb::handle value) {
            // The full slice is Python's out_row[:], which writes into the existing row. None
            // leaves the row as drive_rows prepared it.
            if (!value.is_none()) out_row[nb::slice(nb::none(), nb::none(), nb::none())] = value;
        });
}

// Here the callback gets only the masked cells, and its value goes back to those same cells. A
// scalar is spread over them all.
nb::object lat_broadcast(nb::handle data, nb::handle scalar_fn) {
    return refs::drive_rows(
        data,
        [&](nb::handle row, nb::handle mask, nb::handle n) { return scalar_fn(row[mask], n); },
        [](nb::handle out_row, nb::handle mask, nb::handle value) {
            if (!value.is_none()) out_row[mask] = value;
        });
}

}  // namespace

BRINDLECAP_MODULE(rank, m) {
    m.doc() = "Batch reference implementations for latitudinal rank rotations.";
    m.attr("np") = bp::import("numpy");
    m.def("_average_ranks_one_based", &average_ranks, nb::arg("values").none(),
          "Return average tie ranks in [1, n] without relying on SciPy.");
    m.def("_lat_per_element", &lat_per_element, nb::arg("data").none(), nb::arg("elem_fn").none());
    m.def("_lat_broadcast", &lat_broadcast, nb::arg("data").none(), nb::arg("scalar_fn").none());
    m.def(
        "batch_reference_rank",
        [](nb::handle, nb::handle data) { return ranked(data, core::RowRank::Normalised); },
        nb::arg("self").none(), nb::arg("data").none());
    // Same path as batch_reference_rank, but with the BySign rule in place of Normalised. The
    // first argument is ignored, so None will do.
    m.def(
        "batch_reference_posneg_rank",
        [](nb::handle, nb::handle data) { return ranked(data, core::RowRank::BySign); },
        nb::arg("self").none(), nb::arg("data").none());
    m.def("batch_reference_amgm_rank_delta", &amgm, nb::arg("self").none(),
          nb::arg("data_x").none(), nb::arg("data_y").none());
}
