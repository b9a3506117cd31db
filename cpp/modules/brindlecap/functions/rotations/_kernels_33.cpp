// Elementary functions of one input: absolute value, negation, sign, ceiling,
// floor, rounding to a number of decimal places, reciprocal and fractional
// part.
#include <cmath>
#include <cstddef>

#include "brindlecap/core/elementwise/elementary.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace ops = brindlecap::ops;
namespace el = brindlecap::ops::elementary;
namespace nb = nanobind;

namespace {

using Op = el::Op;

// Builds eight one-input operator classes from a single kernel template, with the operation fixed
// as a template argument. Each kernel hands the input, its precomputed NaN mask and a factor to
// el::apply. Rounding alone declares that factor as a parameter: its constructor works the value
// out from decimal_places and stores it on the instance under the name the kernel's parameter
// declaration refers to. The other seven classes pass an empty parameter list and get no
// constructor here.
constexpr const char* kDoc =
    "Elementary numerical rotations: absolute value, negation, sign, ceiling, floor, "
    "rounding to a number of decimal places, reciprocal and fractional part.\n\n"
    "All of them inherit from RotationBase in its stateless form. NaN propagation goes "
    "through the precomputed NaN masks, not through NaN arithmetic.";

// Only rounding reads the factor (10 to the number of decimal places).
struct FactorParams {
    double factor;
};

template <Op op>
struct Elementary : ops::Elementwise<1, true, FactorParams> {
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        el::apply(op, p.factor, io.args[0], io.masks[0], io.out, io.n);
    }
};

// The attribute name must match the one the rounding constructor sets, and the offset ties it to
// the struct field, so a rename has to be made on both sides.
constexpr rot::ParamDecl kFactor[] = {
    {"_factor", rot::ParamKind::f64, offsetof(FactorParams, factor)}};

// compute: args[0], output_buf, nan_masks[0], the factor (rounding only), then N.
template <Op op>
void define(nb::module_& m, const char* name) {
    ew::OperatorClass c(m, name, 1);
    // Stays empty except for rounding. The same span goes to the kernel and to the class, so both
    // agree on which values come before N.
    std::span<const rot::ParamDecl> params;
    if constexpr (op == Op::round) {
        nb::dict schema, entry;
        entry["type"] = "int";
        entry["default"] = 0;
        schema["decimal_places"] = entry;
        c.set("_param_schema", schema);
        c.method(
            "__init__",
            [](nb::handle self, nb::handle n_alloc, nb::handle decimal_places, nb::kwargs kwargs) {
                ew::init_base(self, n_alloc, kwargs);
                // The converted integer is stored first and read back, so the factor comes from
                // the same value the instance shows: 2 gives 100.0, 0 gives 1.0 and -1 gives 0.1.
                // The factor is worked out only here, so code that changes _decimal_places later
                // must also set _factor.
                nb::setattr(self, "_decimal_places", ew::py_int(decimal_places));
                const double places = ew::double_of(nb::getattr(self, "_decimal_places"));
                nb::setattr(self, "_factor", nb::float_(std::pow(10.0, places)));
            },
            nb::arg("N_alloc").none() = nb::none(), nb::arg("decimal_places").none() = 0,
            nb::arg("kwargs"));
        params = kFactor;
    }
    c.unary_compute(rot::native<Elementary<op>>(params),
                    {/*masked=*/true, /*params_before_n=*/true});
    c.params(params);
    c.define();
}

}  // namespace

BRINDLECAP_MODULE(_kernels_33, m) {
    ew::begin_module(m, kDoc);
    define<Op::absolute>(m, "numerical_elementary_933a24");
    define<Op::negate>(m, "numerical_elementary_2ca140");
    define<Op::sign>(m, "numerical_elementary_980623");
    define<Op::ceiling>(m, "numerical_elementary_428a3a");
    define<Op::floor>(m, "numerical_elementary_ff82b9");
    define<Op::round>(m, "numerical_elementary_6377af");
    define<Op::reciprocal>(m, "numerical_elementary_ef9f6a");
    define<Op::fractional>(m, "numerical_elementary_5c34e2");
}
