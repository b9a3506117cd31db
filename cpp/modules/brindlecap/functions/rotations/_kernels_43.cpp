// Numerical utilities: an affine map, a logistic squashing with a gain, and a
// two-input operator that keeps its first input only where its second input is
// strictly positive.
#include <cstddef>

#include "brindlecap/core/elementwise/utility.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace ops = brindlecap::ops;
namespace ut = brindlecap::ops::utility;
namespace nb = nanobind;

namespace {

// Defines three operators that work with precomputed NaN masks, each a thin kernel over one ut
// routine. The affine map and the gain operator read their parameters from instance attributes set
// at construction, matched by name through the declaration tables. The third operator has no
// parameters and takes a mask for each of its two inputs.
struct AffineParams {
    double a, b;
};
struct Affine : ops::Elementwise<1, true, AffineParams> {
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        ut::affine(p.a, p.b, io.args[0], io.masks[0], io.out, io.n);
    }
};
// Each entry pairs an attribute with its own field offset; crossing the two offsets would still
// compile but would swap the roles of a and b.
constexpr rot::ParamDecl kAffine[] = {{"_a", rot::ParamKind::f64, offsetof(AffineParams, a)},
                                      {"_b", rot::ParamKind::f64, offsetof(AffineParams, b)}};

struct GainParams {
    double k;
};
struct LogitAmplify : ops::Elementwise<1, true, GainParams> {
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        ut::logit_amplify(p.k, io.args[0], io.masks[0], io.out, io.n);
    }
};
constexpr rot::ParamDecl kGain[] = {{"_k", rot::ParamKind::f64, offsetof(GainParams, k)}};

// The order of the inputs matters: the first holds the values and the second decides. A pair (5,
// 2) keeps 5, whereas (5, 0) and (5, -1) do not, since zero is not strictly positive.
struct KeepWherePositive : ops::Elementwise<2, true> {
    static void run(const Params&, const ops::KernelIO& io) noexcept {
        ut::keep_where_positive(io.args[0], io.args[1], io.masks[0], io.masks[1], io.out, io.n);
    }
};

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
        // The kernel reads io.masks, so it is registered with true.
        c.kernel_compute(rot::native<Affine>(kAffine), true);
        c.params(kAffine);
        c.define();
    }
    {
        ew::OperatorClass c(m, "numerical_utility_6febf0", 1);
        // The argument k has to be available as _k, the attribute named in kGain.
        c.float_init("k", 1.0);
        c.kernel_compute(rot::native<LogitAmplify>(kGain), true);
        c.params(kGain);
        c.define();
    }
    {
        ew::OperatorClass c(m, "numerical_utility_04f2c5", 2);
        c.kernel_compute(rot::native<KeepWherePositive>(), true);
        c.define();
    }
    m.attr("__test__") = nb::dict();
}
