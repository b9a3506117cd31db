// Whole-matrix references of the cross-sectional fill, resize and shift
// operators: every row with a valid value becomes a new row (NaN cells filled
// with the row's mean or median, valid values rescaled to target sizes, or one
// side kept and normalised). The loops live in the core
// (brindlecap::references) and share nothing with the streaming kernels. The
// runtime's transform pipeline also calls batch_reference_resize by name.

#include "../reference_matrix.hpp"
#include "brindlecap/core/references/latitudinal.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace refs = brindlecap::refs;
using brindlecap::references::FillSizes;
using brindlecap::references::RowFill;

namespace {

nb::object reference(nb::handle data, RowFill rule, FillSizes sizes) {
    refs::Matrix m = refs::as_matrix(data);
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    {
        nb::gil_scoped_release unlocked;
        brindlecap::references::row_fill(m.data, m.rows, m.cols, rule, sizes, out);
    }
    return result;
}

// The operator's size attribute, read once per call before any row.
double size_attr(nb::handle self, const char* name) {
    nb::object value = self.attr(name);
    PyObject* f = PyNumber_Float(value.ptr());
    if (!f) throw nb::python_error();
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

nb::object lat_per_element(nb::handle data, nb::handle elem_fn) {
    return refs::drive_rows(
        data, [&](nb::handle row, nb::handle mask, nb::handle n) { return elem_fn(row, mask, n); },
        [](nb::handle out_row, nb::handle, nb::handle value) {
            if (!value.is_none()) out_row[nb::slice(nb::none(), nb::none(), nb::none())] = value;
        });
}

nb::object fill_mean(nb::handle, nb::handle data) { return reference(data, RowFill::FillMean, {}); }
nb::object fill_median(nb::handle, nb::handle data) {
    return reference(data, RowFill::FillMedian, {});
}
nb::object resize(nb::handle self, nb::handle data) {
    FillSizes s;
    s.whole = size_attr(self, "_scaledsize");
    return reference(data, RowFill::Resize, s);
}
nb::object resize_by_side(nb::handle self, nb::handle data) {
    FillSizes s;
    double side = size_attr(self, "_scaledsize") / 2.0;
    s.long_size = side;
    s.short_size = side;
    return reference(data, RowFill::ResizeBySide, s);
}
nb::object resize_long_short(nb::handle self, nb::handle data) {
    FillSizes s;
    s.long_size = size_attr(self, "_scaledsize_long");
    s.short_size = size_attr(self, "_scaledsize_short");
    return reference(data, RowFill::ResizeLongShort, s);
}
nb::object shift_long_only(nb::handle, nb::handle data) {
    return reference(data, RowFill::ShiftLongOnly, {});
}
nb::object shift_short_only(nb::handle, nb::handle data) {
    return reference(data, RowFill::ShiftShortOnly, {});
}

}  // namespace

BRINDLECAP_MODULE(fill, m) {
    m.doc() = "Batch reference implementations for latitudinal fill rotations.";
    m.attr("np") = bp::import("numpy");
    m.def("_lat_per_element", &lat_per_element, nb::arg("data").none(), nb::arg("elem_fn").none());
    auto def = [&](const char* name, nb::object (*fn)(nb::handle, nb::handle)) {
        m.def(name, fn, nb::arg("self").none(), nb::arg("data").none());
    };
    def("batch_reference_fill_mean", &fill_mean);
    def("batch_reference_fill_median", &fill_median);
    def("batch_reference_resize", &resize);
    def("batch_reference_resize_by_side", &resize_by_side);
    def("batch_reference_resize_long_short", &resize_long_short);
    def("batch_reference_shift_long_only", &shift_long_only);
    def("batch_reference_shift_short_only", &shift_short_only);
}
