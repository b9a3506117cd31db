// Numerical utilities: an affine map, a logistic squashing with a gain, and a
// two-input operator that keeps its first input only where its second input is
// strictly positive.
#include "brindlecap/core/elementwise/utility.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace ut = brindlecap::ops::utility;
namespace nb = nanobind;

namespace {

using brindlecap::ops::KernelIO;

int run_affine(const KernelIO& io, const void* params) {
    const auto& kp = ew::params_of(params);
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
    const auto& kp = ew::params_of(params);
    ut::logit_amplify(kp.d[0], io.args[0], io.masks[0], io.out, io.n);
    return 0;
}
constexpr char kK[] = "_k";

int run_keep(const KernelIO& io, const void*) {
    ut::keep_where_positive(io.args[0], io.args[1], io.masks[0], io.masks[1], io.out, io.n);
    return 0;
}

const rot::NativeKernel kAffine{&run_affine, &prepare_affine};
const rot::NativeKernel kLogit{&run_logit, &ew::prepare_attr<kK>};
const rot::NativeKernel kKeep{&run_keep, nullptr};

}  // namespace

BRINDLECAP_MODULE(_kernels_43, m) {
    ew::begin_module(m, "3 rotations: affine, logit_amplify, null_where_negative_or_nan.");
    {
        ew::OperatorClass c(m, "numerical_utility_b64840", 1);
        c.method(
            "__init__",
            [](nb::handle self, nb::handle a, nb::handle b, nb::handle n_alloc, nb::kwargs kwargs) {
                nb::setattr(self, "_a", ew::py_float(a));
                nb::setattr(self, "_b", ew::py_float(b));
                ew::init_base(self, n_alloc, kwargs);
            },
            nb::arg("a").none() = 1.0, nb::arg("b").none() = 0.0,
            nb::arg("N_alloc").none() = nb::none(), nb::arg("kwargs"));
        c.kernel_compute(&kAffine, true);
        c.define();
    }
    {
        ew::OperatorClass c(m, "numerical_utility_6febf0", 1);
        c.float_init("k", 1.0);
        c.kernel_compute(&kLogit, true);
        c.define();
    }
    {
        ew::OperatorClass c(m, "numerical_utility_04f2c5", 2);
        c.kernel_compute(&kKeep, true);
        c.define();
    }
    m.attr("__test__") = nb::dict();
}
