// Whole-matrix references of the cross-sectional moment operators: each row's
// statistic over its valid values, written into the row's valid cells. The
// loops live in the core (brindlecap::references) and share nothing with the
// streaming kernels.

#include "../reference_matrix.hpp"
#include "brindlecap/core/references/latitudinal.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace refs = brindlecap::refs;
using brindlecap::references::RowMoment;

namespace {

// Shared path of the batch_reference_ functions registered below. The input is viewed as a matrix,
// a result of the same rows and columns is allocated, and the core loop writes through `out`
// straight into that result's buffer.
nb::object reference(nb::handle data, RowMoment stat) {
    refs::Matrix m = refs::as_matrix(data);
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    {
        // Only the core loop runs without the GIL, since it gets nothing but pointers, sizes and
        // an enum. The scope must close before the return, so that the matrix and result objects
        // are handled with the GIL held.
        nb::gil_scoped_release unlocked;
        brindlecap::references::row_moment(m.data, m.rows, m.cols, stat, out);
    }
    return result;
}

// Python-callback counterpart of reference(): scalar_fn sees only the cells picked by the mask,
// plus n, and its value is assigned through the same mask. A None is assigned like any other value
// here, whereas the function of this name in the rank module skips it.
nb::object lat_broadcast(nb::handle data, nb::handle scalar_fn) {
    return refs::drive_rows(
        data,
        [&](nb::handle row, nb::handle mask, nb::handle n) { return scalar_fn(row[mask], n); },
        [](nb::handle out_row, nb::handle mask, nb::handle value) { out_row[mask] = value; });
}

struct Entry {
    const char* name;
    RowMoment stat;
};

// batch_reference_norm_l1 and batch_reference_modulus_sum both map to AbsSum, so a change to that
// statistic moves both.
constexpr Entry kReferences[] = {
    {"batch_reference_mean", RowMoment::Mean},
    {"batch_reference_std", RowMoment::Std},
    {"batch_reference_skewness", RowMoment::Skewness},
    {"batch_reference_kurtosis", RowMoment::Kurtosis},
    {"batch_reference_sum", RowMoment::Sum},
    {"batch_reference_max", RowMoment::Max},
    {"batch_reference_min", RowMoment::Min},
    {"batch_reference_count_non_nulls", RowMoment::CountNonNulls},
    {"batch_reference_count_non_zeros_non_nulls", RowMoment::CountNonZeros},
    {"batch_reference_count_pos_neg", RowMoment::CountPosNeg},
    {"batch_reference_norm_l1", RowMoment::AbsSum},
    {"batch_reference_norm_l2", RowMoment::NormL2},
    {"batch_reference_modulus_sum", RowMoment::AbsSum},
    {"batch_reference_squared_sum", RowMoment::SquaredSum},
};

}  // namespace

BRINDLECAP_MODULE(moments, m) {
    m.doc() = "Batch reference implementations for latitudinal moments rotations.";
    m.attr("np") = bp::import("numpy");
    m.def("_lat_broadcast", &lat_broadcast, nb::arg("data").none(), nb::arg("scalar_fn").none(),
          "Apply scalar_fn row-by-row using numpy. Independent of streaming path.");
    for (const Entry& e : kReferences) {
        // Copied so that each registered function holds its own enum value after the loop ends.
        RowMoment stat = e.stat;
        m.def(
            e.name, [stat](nb::handle, nb::handle data) { return reference(data, stat); },
            nb::arg("self").none(), nb::arg("data").none());
    }
}
