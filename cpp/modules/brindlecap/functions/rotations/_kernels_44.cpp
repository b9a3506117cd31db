// Two-input numerical combinations: sum, difference, product, quotient, power,
// remainder, floor quotient, maximum, minimum and relative difference. All ten
// classes are made at import by `_make_numerical_binary_rotation`, which binds
// a combination index into each class's compute; they share one kernel.
#include "brindlecap/core/elementwise/combine.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace cb = brindlecap::ops::combine;
namespace nb = nanobind;

namespace {

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_44";

constexpr const char* kDoc =
    "Two-input numerical combination rotations, in index order: numerical_combine_c6128d "
    "(add), numerical_combine_17cf75 (subtract), numerical_combine_d65e04 (multiply), "
    "numerical_combine_99b85f (divide), numerical_combine_d87fdc (power), "
    "numerical_combine_15b872 (remainder), numerical_combine_9c8466 (floor divide), "
    "numerical_combine_3f35d6 (maximum), numerical_combine_8d544a (minimum), "
    "numerical_combine_6ea3a8 (relative difference).\n\n"
    "Missing values are propagated through NaN masks computed beforehand with numpy.";

constexpr const char* kClasses[cb::kCombinationCount] = {
    "numerical_combine_c6128d", "numerical_combine_17cf75", "numerical_combine_d65e04",
    "numerical_combine_99b85f", "numerical_combine_d87fdc", "numerical_combine_15b872",
    "numerical_combine_9c8466", "numerical_combine_3f35d6", "numerical_combine_8d544a",
    "numerical_combine_6ea3a8",
};


int run_bound_index(const brindlecap::ops::KernelIO& io, const void* params) {
    const auto& kp = *static_cast<const rot::KernelParams*>(params);
    cb::apply((int)kp.i[0], io.args[0], io.args[1], io.masks[0], io.masks[1], io.out, io.n);
    return 0;
}

const rot::NativeKernel kBoundIndexKernel{&run_bound_index, &ew::prepare_bound_index};

int inner(nb::handle args, nb::handle nan_masks, nb::handle output_buf, int which, Py_ssize_t n) {
    ew::Buffer a = ew::f64(ew::item(args, 0), "args[0]");
    ew::Buffer b = ew::f64(ew::item(args, 1), "args[1]");
    ew::Buffer out = ew::f64(output_buf, "output_buf");
    ew::Buffer ma = ew::u8(ew::item(nan_masks, 0), "nan_masks[0]");
    ew::Buffer mb = ew::u8(ew::item(nan_masks, 1), "nan_masks[1]");
    if (which == cb::kFloorQuotient && a.size() != b.size() && a.size() != 1 && b.size() != 1) {
        // The floor quotient's finiteness test runs over both whole vectors,
        // which must broadcast together.
        bp::raise(bp::ValueError(),
                  bp::Message() << "operands could not be broadcast together with shapes ("
                                << (long long)a.size() << ",) (" << (long long)b.size() << ",) ");
    }
    if (which < 0 || which >= cb::kCombinationCount || n <= 0) return 0;
    ew::require_length(a, n, "args[0]");
    ew::require_length(b, n, "args[1]");
    ew::require_length(out, n, "output_buf");
    ew::require_length(ma, n, "nan_masks[0]");
    ew::require_length(mb, n, "nan_masks[1]");
    ew::without_gil(
        [&] { cb::apply(which, a.f64(), b.f64(), ma.u8(), mb.u8(), out.f64(), (std::size_t)n); });
    return 0;
}

nb::object make_rotation(nb::handle module, nb::handle class_name, nb::handle rotation_name,
                         nb::handle which) {
    return ew::make_indexed_rotation(module, kModule, "_compute_inner_2", "_make_numerical_binary_rotation.<locals>.compute", 2, &kBoundIndexKernel,
                                     class_name, rotation_name, which);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_44, m) {
    m.doc() = kDoc;
    m.attr("RotationBase") =
        bp::import("brindlecap.functions.rotations._boilerplate").attr("RotationBase");
    m.attr("np") = bp::import("numpy");

    m.def(
        "_compute_inner_2",
        [](nb::handle args, nb::handle nan_masks, nb::handle output_buf, nb::handle which,
           nb::handle n) {
            const int w = ew::int32_of(which);
            const Py_ssize_t count = ew::ssize_of(n);
            return inner(args, nan_masks, output_buf, w, count);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("output_buf").none(),
        nb::arg("which").none(), nb::arg("N").none());

    nb::handle module = m;
    m.def(
        "_make_numerical_binary_rotation",
        [module](nb::handle class_name, nb::handle rotation_name, nb::handle which) {
            return make_rotation(module, class_name, rotation_name, which);
        },
        nb::arg("class_name").none(), nb::arg("rotation_name").none(), nb::arg("which").none());

    nb::object factory = m.attr("_make_numerical_binary_rotation");
    for (int w = 0; w < cb::kCombinationCount; ++w) {
        nb::str name(kClasses[w]);
        m.attr(kClasses[w]) = factory(name, name, w);
    }
    m.attr("__test__") = nb::dict();
}
