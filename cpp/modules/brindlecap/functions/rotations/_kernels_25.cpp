// Cross-sectional fills (by the row mean or median), resizes to target
// gross values and one-sided shifts, and the whole-matrix resize of the local
// transform pipeline.
#include "brindlecap/core/xsec/fill.hpp"
#include "brindlecap/py/xsec.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace xs = brindlecap::ops::xsec;
namespace pyx = brindlecap::py::xsec;
namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

constexpr const char* kRef = "brindlecap.functions.rotations.batch_references.latitudinal.fill";
constexpr char kScaled[] = "_scaledsize";
constexpr const char* kLongShort[] = {"_scaledsize_long", "_scaledsize_short"};

int run_mean(const brindlecap::ops::KernelIO& io, const void*) {
    xs::fill_row(io.args[0], io.out, (std::int64_t)io.n, xs::Fill::mean, nullptr);
    return 0;
}

int run_median(const brindlecap::ops::KernelIO& io, const void*) {
    pyx::Scratch s(io.n);
    if (!s.ok()) return 1;
    xs::fill_row(io.args[0], io.out, (std::int64_t)io.n, xs::Fill::median, s.d());
    return 0;
}

int run_resize(const brindlecap::ops::KernelIO& io, const void* params) {
    xs::resize_row(io.args[0], io.out, (std::int64_t)io.n, ew::params_of(params).d[0]);
    return 0;
}

template <xs::SideRule rule>
int run_side(const brindlecap::ops::KernelIO& io, const void* params) {
    const auto& kp = ew::params_of(params);
    const double a = rule == xs::SideRule::by_side ? kp.d[0] * 0.5 : kp.d[0];
    xs::side_row(io.args[0], io.out, (std::int64_t)io.n, rule, a, kp.d[1]);
    return 0;
}

const rot::NativeKernel kMean{&run_mean, nullptr};
const rot::NativeKernel kMedian{&run_median, nullptr};
const rot::NativeKernel kResize{&run_resize, &ew::prepare_attr<kScaled>};
const rot::NativeKernel kBySide{&run_side<xs::SideRule::by_side>, &ew::prepare_attr<kScaled>};
const rot::NativeKernel kLongShortK{&run_side<xs::SideRule::long_short>,
                                    &pyx::prepare_floats<kLongShort, 2>};
const rot::NativeKernel kLongOnly{&run_side<xs::SideRule::long_only>, nullptr};
const rot::NativeKernel kShortOnly{&run_side<xs::SideRule::short_only>, nullptr};

void define(nb::module_& m, const char* name, const rot::NativeKernel* kernel, const char* ref,
            int params, bool nan_transparent = false) {
    ew::OperatorClass c(m, name, 1);
    if (nan_transparent) c.set("nan_transparent", nb::bool_(true));
    if (params == 1) pyx::float_init(c, "scaledsize", 1.0);
    if (params == 2) pyx::float_init(c, "scaledsize_long", 1.0, "scaledsize_short", 1.0);
    c.kernel_compute(kernel, false);
    pyx::batch_reference(c, kRef, ref);
    c.define();
}

nb::object batch_resize(nb::handle data, nb::handle scaledsize) {
    const double scale = ew::double_of(ew::py_float(scaledsize));
    pyx::Matrix x = pyx::batch_matrix(data, "latitudinal_fill_c3d683");
    const Py_ssize_t rows = x.dim(0), cols = x.dim(1);
    pyx::Matrix out = pyx::Matrix::empty(rows, cols);
    {
        nb::gil_scoped_release nogil;
        xs::resize_rows(x.data(), out.data(), rows, cols, scale);
    }
    return out.array();
}

}  // namespace

BRINDLECAP_MODULE(_kernels_25, m) {
    ew::begin_module(m);
    m.attr("np") = bp::import("numpy");
    bp::module_function(m, "batch_apply_76f7d1aed2fd", &batch_resize, nb::arg("data"),
                        nb::arg("scaledsize").none() = 1.0,
                        "Apply canonical latitudinal_fill_c3d683 to every row of a matrix.");
    define(m, "latitudinal_fill_f01ef2", &kMean, "batch_reference_fill_mean", 0, true);
    define(m, "latitudinal_fill_8d7a96", &kMedian, "batch_reference_fill_median", 0, true);
    define(m, "latitudinal_fill_c3d683", &kResize, "batch_reference_resize", 1);
    define(m, "latitudinal_fill_88f164", &kBySide, "batch_reference_resize_by_side", 1);
    define(m, "latitudinal_fill_83a0e3", &kLongShortK, "batch_reference_resize_long_short", 2);
    define(m, "latitudinal_fill_098511", &kLongOnly, "batch_reference_shift_long_only", 0);
    define(m, "latitudinal_fill_de4583", &kShortOnly, "batch_reference_shift_short_only", 0);
}
