// Cross-sectional fills (by the row mean or median), resizes to target
// gross values and one-sided shifts, and the whole-matrix resize of the local
// transform pipeline.
#include <cstddef>

#include "brindlecap/core/ops/family.hpp"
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
namespace ops = brindlecap::ops;

// Slots shared by the resize and shift operators. A single-parameter class fills only `a`; the
// long/short class fills `a` with the long target and `b` with the short one. The declarations
// below reach the fields by byte offset, so this must stay a plain standard-layout struct of
// doubles.
struct Targets {
    double a, b;
};
constexpr rot::ParamDecl kScaled[] = {{"_scaledsize", rot::ParamKind::f64, offsetof(Targets, a)}};
constexpr rot::ParamDecl kLongShort[] = {
    {"_scaledsize_long", rot::ParamKind::f64, offsetof(Targets, a)},
    {"_scaledsize_short", rot::ParamKind::f64, offsetof(Targets, b)}};

struct FillMean : ops::RowOperator<1> {
    static void run(const Params&, const ops::KernelIO& io) noexcept {
        xs::fill_row(io.args[0], io.out, (std::int64_t)io.n, xs::Fill::mean, nullptr);
    }
};

struct FillMedian : ops::RowOperator<1> {
    static int run(const Params&, const ops::KernelIO& io) noexcept {
        // The median fill, unlike the mean fill, needs a work buffer of n doubles. When it cannot
        // be had, the kernel returns 1 before touching the output row; that status is why this
        // `run` returns int.
        pyx::Scratch s(io.n);
        if (!s.ok()) return 1;
        xs::fill_row(io.args[0], io.out, (std::int64_t)io.n, xs::Fill::median, s.d());
        return 0;
    }
};

struct Resize : ops::RowOperator<1, Targets> {
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        xs::resize_row(io.args[0], io.out, (std::int64_t)io.n, p.a);
    }
};

template <xs::SideRule rule>
struct BySide : ops::RowOperator<1, Targets> {
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        // Under `by_side` the one target is split evenly: scaledsize 1.0 hands 0.5 to side_row.
        // The other rules receive `a` as it stands, and `b` has a declared source only for
        // `long_short`.
        const double a = rule == xs::SideRule::by_side ? p.a * 0.5 : p.a;
        xs::side_row(io.args[0], io.out, (std::int64_t)io.n, rule, a, p.b);
    }
};

// `params` must agree with the declarations bound into `kernel`: 1 goes with kScaled, 2 with
// kLongShort, and 0 adds neither constructor arguments nor declarations. Everything has to be set
// on `c` before the closing define call.
void define(nb::module_& m, const char* name, const rot::NativeKernel* kernel, const char* ref,
            int params, bool nan_transparent = false) {
    ew::OperatorClass c(m, name, 1);
    if (nan_transparent) c.set("nan_transparent", nb::bool_(true));
    if (params == 1) {
        pyx::float_init(c, "scaledsize", 1.0);
        c.params(kScaled);
    }
    if (params == 2) {
        pyx::float_init(c, "scaledsize_long", 1.0, "scaledsize_short", 1.0);
        c.params(kLongShort);
    }
    c.kernel_compute(kernel, false);
    pyx::batch_reference(c, kRef, ref);
    c.define();
}

nb::object batch_resize(nb::handle data, nb::handle scaledsize) {
    // The scale is converted once, ahead of the row work, so a value that cannot become a float
    // fails before any row is computed. The lambda then holds a plain double and touches no Python
    // object.
    const double scale = ew::double_of(ew::py_float(scaledsize));
    return pyx::batch_rows(data, "latitudinal_fill_c3d683",
                           [scale](const double* in, double* out, std::int64_t r, std::int64_t c) {
                               xs::resize_rows(in, out, r, c, scale);
                           });
}

}  // namespace

BRINDLECAP_MODULE(_kernels_25, m) {
    ew::begin_module(m);
    m.attr("np") = bp::import("numpy");
    bp::module_function(
        m, "batch_apply_76f7d1aed2fd",
        [](nb::args args, nb::kwargs kwargs) {
            // Only `data` is required; an omitted `scaledsize` becomes 1.0, the same default as
            // the class registered under latitudinal_fill_c3d683.
            auto a = pyx::bind_arguments("batch_apply_76f7d1aed2fd", {"data", "scaledsize"}, 1,
                                         nb::make_tuple(1.0), args, kwargs);
            return batch_resize(a[0], a[1]);
        },
        "Apply canonical latitudinal_fill_c3d683 to every row of a matrix.");
    define(m, "latitudinal_fill_f01ef2", rot::native<FillMean>(), "batch_reference_fill_mean", 0,
           true);
    define(m, "latitudinal_fill_8d7a96", rot::native<FillMedian>(), "batch_reference_fill_median",
           0, true);
    define(m, "latitudinal_fill_c3d683", rot::native<Resize>(kScaled), "batch_reference_resize", 1);
    define(m, "latitudinal_fill_88f164", rot::native<BySide<xs::SideRule::by_side>>(kScaled),
           "batch_reference_resize_by_side", 1);
    define(m, "latitudinal_fill_83a0e3", rot::native<BySide<xs::SideRule::long_short>>(kLongShort),
           "batch_reference_resize_long_short", 2);
    // The two shift rules take no target, hence an empty declaration list in the kernel and a
    // parameter count of 0.
    define(m, "latitudinal_fill_098511", rot::native<BySide<xs::SideRule::long_only>>(),
           "batch_reference_shift_long_only", 0);
    define(m, "latitudinal_fill_de4583", rot::native<BySide<xs::SideRule::short_only>>(),
           "batch_reference_shift_short_only", 0);
}
