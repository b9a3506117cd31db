// Numerical utilities: an affine map, a logistic squashing with a gain, and a
// two-input operator that keeps its first input only where its second input is
// strictly positive.
#include "brindlecap/core/elementwise/utility.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace ut = brindlecap::ops::utility;
namespace nb = nanobind;

namespace {

using brindlecap::ops::KernelIO;

int run_affine(const KernelIO& io, const void* params) {
    const auto& kp = *static_cast<const rot::KernelParams*>(params);
    ut::affine(kp.d[0], kp.d[1], io.args[0], io.masks[0], io.out, io.n);
    return 0;
}
bool prepare_affine(PyObject* self, rot::KernelParams& kp) {
    return ew::prepare_guard([&] {
        kp.d[0] = ew::double_attr(nb::handle(self), "_a");
        kp.d[1] = ew::double_attr(nb::handle(self), "_b");
    });
}

int run_logit(const KernelIO& io, const void* params) {
    const auto& kp = *static_cast<const rot::KernelParams*>(params);
    ut::logit_amplify(kp.d[0], io.args[0], io.masks[0], io.out, io.n);
    return 0;
}
bool prepare_logit(PyObject* self, rot::KernelParams& kp) {
    return ew::prepare_guard([&] { kp.d[0] = ew::double_attr(nb::handle(self), "_k"); });
}

int run_keep(const KernelIO& io, const void*) {
    ut::keep_where_positive(io.args[0], io.args[1], io.masks[0], io.masks[1], io.out, io.n);
    return 0;
}

const rot::NativeKernel kAffine{&run_affine, &prepare_affine};
const rot::NativeKernel kLogit{&run_logit, &prepare_logit};
const rot::NativeKernel kKeep{&run_keep, nullptr};

// compute: the inputs, output_buf, then the masks are taken apart; then N is
// converted and the parameters are read; then the kernel runs.
int masked_compute(const rot::NativeKernel* kernel, int arity, nb::handle self, nb::handle args,
                   nb::handle nan_masks, nb::handle output_buf, nb::handle n_obj) {
    std::vector<ew::Buffer> in = ew::inputs(args, arity, "args");
    ew::Buffer out = ew::f64(output_buf, "output_buf");
    std::vector<ew::Buffer> masks;
    for (int i = 0; i < arity; ++i) masks.push_back(ew::u8(ew::item(nan_masks, i), "nan_masks"));
    const Py_ssize_t n = ew::ssize_of(n_obj);
    rot::KernelParams kp{};
    if (kernel->prepare && !kernel->prepare(self.ptr(), kp)) throw nb::python_error();
    if (n <= 0) return 0;
    const double* a[2] = {nullptr, nullptr};
    const std::uint8_t* mk[2] = {nullptr, nullptr};
    for (int i = 0; i < arity; ++i) {
        ew::require_length(in[(std::size_t)i], n, "args");
        ew::require_length(masks[(std::size_t)i], n, "nan_masks");
        a[i] = in[(std::size_t)i].f64();
        mk[i] = masks[(std::size_t)i].u8();
    }
    ew::require_length(out, n, "output_buf");
    KernelIO io{a, mk, nullptr, out.f64(), (std::size_t)n};
    int rc = 0;
    ew::without_gil([&] { rc = kernel->run(io, &kp); });
    return rc;
}

nb::object compute_for(nb::module_& m, const char* name, const rot::NativeKernel* kernel,
                       int arity) {
    nb::object compute = ew::method(
        m, name, "compute",
        [kernel, arity](nb::handle self, nb::handle args, nb::handle nan_masks, nb::handle,
                        nb::handle output_buf, nb::handle n) {
            return masked_compute(kernel, arity, self, args, nan_masks, output_buf, n);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rot::register_native(compute, kernel);
    return compute;
}

}  // namespace

BRINDLECAP_MODULE(_kernels_43, m) {
    m.doc() = "3 rotations: affine, logit_amplify, null_where_negative_or_nan.";
    m.attr("RotationBase") =
        bp::import("brindlecap.functions.rotations._boilerplate").attr("RotationBase");
    nb::tuple bases = nb::make_tuple(ew::rotation_base());
    {
        const char* name = "numerical_utility_b64840";
        nb::dict ns = ew::class_namespace(m);
        ns["_name"] = nb::str(name);
        ns["arity"] = 1;
        ns["__init__"] = ew::method(
            m, name, "__init__",
            [](nb::handle self, nb::handle a, nb::handle b, nb::handle n_alloc, nb::kwargs kwargs) {
                nb::setattr(self, "_a", ew::py_float(a));
                nb::setattr(self, "_b", ew::py_float(b));
                ew::init_base(self, n_alloc, kwargs);
            },
            nb::arg("a").none() = 1.0, nb::arg("b").none() = 0.0,
            nb::arg("N_alloc").none() = nb::none(), nb::arg("kwargs"));
        ns["compute"] = compute_for(m, name, &kAffine, 1);
        m.attr(name) = ew::make_type(nb::str(name), bases, ns);
    }
    {
        const char* name = "numerical_utility_6febf0";
        nb::dict ns = ew::class_namespace(m);
        ns["_name"] = nb::str(name);
        ns["arity"] = 1;
        ns["__init__"] = ew::method(
            m, name, "__init__",
            [](nb::handle self, nb::handle k, nb::handle n_alloc, nb::kwargs kwargs) {
                nb::setattr(self, "_k", ew::py_float(k));
                ew::init_base(self, n_alloc, kwargs);
            },
            nb::arg("k").none() = 1.0, nb::arg("N_alloc").none() = nb::none(), nb::arg("kwargs"));
        ns["compute"] = compute_for(m, name, &kLogit, 1);
        m.attr(name) = ew::make_type(nb::str(name), bases, ns);
    }
    {
        const char* name = "numerical_utility_04f2c5";
        nb::dict ns = ew::class_namespace(m);
        ns["_name"] = nb::str(name);
        ns["arity"] = 2;
        ns["compute"] = compute_for(m, name, &kKeep, 2);
        m.attr(name) = ew::make_type(nb::str(name), bases, ns);
    }
    m.attr("__test__") = nb::dict();
}
