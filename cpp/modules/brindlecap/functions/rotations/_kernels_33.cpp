// Elementary functions of one input: absolute value, negation, sign, ceiling,
// floor, rounding to a number of decimal places, reciprocal and fractional
// part.
#include <cmath>

#include "brindlecap/core/elementwise/elementary.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace el = brindlecap::ops::elementary;
namespace nb = nanobind;

namespace {

using Op = el::Op;

constexpr const char* kDoc =
    "Elementary numerical rotations: absolute value, negation, sign, ceiling, floor, "
    "rounding to a number of decimal places, reciprocal and fractional part.\n\n"
    "All of them inherit from RotationBase in its stateless form. NaN propagation goes "
    "through the precomputed NaN masks, not through NaN arithmetic.";

bool prepare_factor(PyObject* self, rot::KernelParams& kp) {
    return ew::prepare_guard([&] { kp.d[0] = ew::double_attr(nb::handle(self), "_factor"); });
}

template <Op op>
int run(const brindlecap::ops::KernelIO& io, const void* params) {
    const auto& kp = *static_cast<const rot::KernelParams*>(params);
    el::apply(op, kp.d[0], io.args[0], io.masks[0], io.out, io.n);
    return 0;
}

template <Op op>
void define(nb::module_& m, const char* name) {
    static const rot::NativeKernel kernel{&run<op>, op == Op::round ? &prepare_factor : nullptr};
    nb::dict ns = ew::class_namespace(m);
    ns["_name"] = nb::str(name);
    ns["arity"] = 1;
    if constexpr (op == Op::round) {
        nb::dict schema, entry;
        entry["type"] = "int";
        entry["default"] = 0;
        schema["decimal_places"] = entry;
        ns["_param_schema"] = schema;
        ns["__init__"] = ew::method(
            m, name, "__init__",
            [](nb::handle self, nb::handle n_alloc, nb::handle decimal_places, nb::kwargs kwargs) {
                ew::init_base(self, n_alloc, kwargs);
                nb::setattr(self, "_decimal_places", ew::py_int(decimal_places));
                const double places = ew::double_of(nb::getattr(self, "_decimal_places"));
                nb::setattr(self, "_factor", nb::float_(std::pow(10.0, places)));
            },
            nb::arg("N_alloc").none() = nb::none(), nb::arg("decimal_places").none() = 0,
            nb::arg("kwargs"));
    }
    nb::object compute = ew::method(
        m, name, "compute",
        [](nb::handle self, nb::handle args, nb::handle nan_masks, nb::handle,
           nb::handle output_buf, nb::handle n_obj) {
            ew::Buffer x = ew::f64(ew::item(args, 0), "args[0]");
            ew::Buffer out = ew::f64(output_buf, "output_buf");
            ew::Buffer m = ew::u8(ew::item(nan_masks, 0), "nan_masks[0]");
            double factor = 1.0;
            if constexpr (op == Op::round) factor = ew::double_attr(self, "_factor");
            const Py_ssize_t n = ew::ssize_of(n_obj);
            if (n <= 0) return 0;
            ew::require_length(x, n, "args[0]");
            ew::require_length(out, n, "output_buf");
            ew::require_length(m, n, "nan_masks[0]");
            ew::without_gil(
                [&] { el::apply(op, factor, x.f64(), m.u8(), out.f64(), (std::size_t)n); });
            return 0;
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rot::register_native(compute, &kernel);
    ns["compute"] = compute;
    m.attr(name) = ew::make_type(nb::str(name), nb::make_tuple(ew::rotation_base()), ns);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_33, m) {
    m.doc() = kDoc;
    m.attr("RotationBase") =
        bp::import("brindlecap.functions.rotations._boilerplate").attr("RotationBase");
    define<Op::absolute>(m, "numerical_elementary_933a24");
    define<Op::negate>(m, "numerical_elementary_2ca140");
    define<Op::sign>(m, "numerical_elementary_980623");
    define<Op::ceiling>(m, "numerical_elementary_428a3a");
    define<Op::floor>(m, "numerical_elementary_ff82b9");
    define<Op::round>(m, "numerical_elementary_6377af");
    define<Op::reciprocal>(m, "numerical_elementary_ef9f6a");
    define<Op::fractional>(m, "numerical_elementary_5c34e2");
}
