// Transcendental functions of one input. Twenty-one operators are made at
// import by `_make_numerical_unary_rotation`, which binds a function index into
// each class's compute; they share one kernel. The signed power is a class of
// its own with the parameter `power`.
#include "brindlecap/core/elementwise/transcendental.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace tr = brindlecap::ops::transcendental;
namespace nb = nanobind;

namespace {

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_34";

constexpr const char* kDoc =
    "Transcendental numerical rotations -- 22 stateless element-wise transforms.\n\n"
    "Each class has a thin public compute that delegates to an inner kernel and is called "
    "by the RotationBase call protocol; twenty-one of them are made by a factory that binds "
    "the kernel's function index into the class. NaN propagation goes through the "
    "precomputed NaN masks, not through NaN arithmetic.";

struct Named {
    const char* name;
    int which;
};
constexpr Named kClasses[tr::kFunctionCount] = {
    {"numerical_transcendental_b54657", 0},  {"numerical_transcendental_d9cba0", 1},
    {"numerical_transcendental_a751e3", 2},  {"numerical_transcendental_f3a53f", 3},
    {"numerical_transcendental_0ff980", 4},  {"numerical_transcendental_a36a33", 5},
    {"numerical_transcendental_b41306", 6},  {"numerical_transcendental_6c4f30", 7},
    {"numerical_transcendental_7fda1a", 8},  {"numerical_transcendental_8cfd84", 9},
    {"numerical_transcendental_6bf698", 10}, {"numerical_transcendental_43950f", 11},
    {"numerical_transcendental_ee7a68", 12}, {"numerical_transcendental_c7c6ca", 13},
    {"numerical_transcendental_476dc4", 14}, {"numerical_transcendental_34f213", 15},
    {"numerical_transcendental_edc0a6", 16}, {"numerical_transcendental_ad1f70", 17},
    {"numerical_transcendental_ec027e", 18}, {"numerical_transcendental_e359d5", 19},
    {"numerical_transcendental_2f4f61", 20},
};


int run_bound_index(const brindlecap::ops::KernelIO& io, const void* params) {
    const auto& kp = *static_cast<const rot::KernelParams*>(params);
    tr::apply((int)kp.i[0], io.args[0], io.masks[0], io.out, io.n);
    return 0;
}

const rot::NativeKernel kBoundIndexKernel{&run_bound_index, &ew::prepare_bound_index};

int inner(nb::handle args, nb::handle nan_masks, nb::handle output_buf, int which, Py_ssize_t n) {
    ew::Buffer x = ew::f64(ew::item(args, 0), "args[0]");
    ew::Buffer out = ew::f64(output_buf, "output_buf");
    ew::Buffer m = ew::u8(ew::item(nan_masks, 0), "nan_masks[0]");
    if (which < 0 || which >= tr::kFunctionCount || n <= 0) return 0;
    ew::require_length(x, n, "args[0]");
    ew::require_length(out, n, "output_buf");
    ew::require_length(m, n, "nan_masks[0]");
    ew::without_gil([&] { tr::apply(which, x.f64(), m.u8(), out.f64(), (std::size_t)n); });
    return 0;
}

nb::object make_rotation(nb::handle module, nb::handle class_name, nb::handle rotation_name,
                         nb::handle which) {
    return ew::make_indexed_rotation(module, kModule, "_compute_inner_1", "_make_numerical_unary_rotation.<locals>.compute", 1, &kBoundIndexKernel,
                                     class_name, rotation_name, which);
}

bool prepare_power(PyObject* self, rot::KernelParams& kp) {
    return ew::prepare_guard([&] { kp.d[0] = ew::double_attr(nb::handle(self), "_power"); });
}

int run_power(const brindlecap::ops::KernelIO& io, const void* params) {
    const auto& kp = *static_cast<const rot::KernelParams*>(params);
    tr::signed_power(kp.d[0], io.args[0], io.masks[0], io.out, io.n);
    return 0;
}

const rot::NativeKernel kPowerKernel{&run_power, &prepare_power};

}  // namespace

BRINDLECAP_MODULE(_kernels_34, m) {
    m.doc() = kDoc;
    m.attr("RotationBase") =
        bp::import("brindlecap.functions.rotations._boilerplate").attr("RotationBase");

    m.def(
        "_compute_inner_1",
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
        "_make_numerical_unary_rotation",
        [module](nb::handle class_name, nb::handle rotation_name, nb::handle which) {
            return make_rotation(module, class_name, rotation_name, which);
        },
        nb::arg("class_name").none(), nb::arg("rotation_name").none(), nb::arg("which").none());

    {
        const char* name = "numerical_transcendental_f78429";
        nb::dict ns = ew::class_namespace(m);
        ns["_name"] = nb::str(name);
        ns["arity"] = 1;
        ns["__init__"] = ew::method(
            m, name, "__init__",
            [](nb::handle self, nb::handle power, nb::handle n_alloc, nb::kwargs kwargs) {
                nb::setattr(self, "_power", ew::py_float(power));
                ew::init_base(self, n_alloc, kwargs);
            },
            nb::arg("power").none() = 2.0, nb::arg("N_alloc").none() = nb::none(),
            nb::arg("kwargs"));
        nb::object compute = ew::method(
            m, name, "compute",
            [](nb::handle self, nb::handle args, nb::handle nan_masks, nb::handle,
               nb::handle output_buf, nb::handle n_obj) {
                ew::Buffer x = ew::f64(ew::item(args, 0), "args[0]");
                ew::Buffer out = ew::f64(output_buf, "output_buf");
                ew::Buffer mk = ew::u8(ew::item(nan_masks, 0), "nan_masks[0]");
                const double power = ew::double_attr(self, "_power");
                const Py_ssize_t n = ew::ssize_of(n_obj);
                if (n <= 0) return 0;
                ew::require_length(x, n, "args[0]");
                ew::require_length(out, n, "output_buf");
                ew::require_length(mk, n, "nan_masks[0]");
                ew::without_gil(
                    [&] { tr::signed_power(power, x.f64(), mk.u8(), out.f64(), (std::size_t)n); });
                return 0;
            },
            nb::arg("args").none(), nb::arg("nan_masks").none(),
            nb::arg("combined_nan_mask").none(), nb::arg("output_buf").none(), nb::arg("N").none());
        rot::register_native(compute, &kPowerKernel);
        ns["compute"] = compute;
        m.attr(name) = ew::make_type(nb::str(name), nb::make_tuple(ew::rotation_base()), ns);
    }

    nb::object factory = m.attr("_make_numerical_unary_rotation");
    for (const Named& c : kClasses) {
        nb::str name(c.name);
        m.attr(c.name) = factory(name, name, c.which);
    }
    m.attr("__test__") = nb::dict();
}
